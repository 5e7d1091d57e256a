#!/usr/bin/env python3
"""Regenerates the Unicode tables of natural.cpp from Python's unicodedata.

    python3 src/lib/natural_table.py            print the tables
    python3 src/lib/natural_table.py --write    replace them in natural.cpp
    python3 src/lib/natural_table.py --check    exit 1 when natural.cpp differs

The tables hold the Unicode version Python was built with (Debian 12's python3 carries
14.0.0, the version in natural.cpp); another version is refused rather than mixed in.

- kLowerRuns: the simple lower-case mapping, as runs of code points that share one delta
  and step by a fixed stride (1 for neighbours, 2 for the alternating upper/lower blocks).
- kCased: letters of category Lu, Ll or Lt and every character with a case mapping.
- kCaseIgnorable: the Case_Ignorable property, read back from how Python lower-cases a
  capital sigma after a character (its final-sigma rule skips exactly these).
"""
import pathlib
import sys
import unicodedata

VERSION = "14.0.0"
SOURCE = pathlib.Path(__file__).with_name("natural.cpp")
FIRST_LINE = "// Generated from the Unicode Character Database (lower-case mapping), version "
LAST_TABLE = "constexpr Range kCaseIgnorable[] = {"


def scalars():
    return (c for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF)


def simple_lower(c):
    low = chr(c).lower()
    return ord(low) if len(low) == 1 else c


def is_cased(c):
    s = chr(c)
    return unicodedata.category(s) in ("Lu", "Ll", "Lt") or s.lower() != s or s.upper() != s or s.title() != s


def is_case_ignorable(c):
    s = chr(c)
    # "Σ" after a cased letter and case-ignorable characters ends a word (final form).
    # "1" is neither, so a cased character is told apart by what it does alone. Cased is
    # Python's own property here (Lowercase, Uppercase or Lt), wider than kCased.
    if s.islower() or s.isupper() or s.istitle():
        return not ("1" + s + "\u03a3").lower().endswith("\u03c2")
    return ("A" + s + "\u03a3").lower().endswith("\u03c2")


def lower_runs():
    runs = []  # [first, last, delta, stride]
    for c in scalars():
        # ASCII and "İ" (lower-cased with its combining dot) are handled in the code.
        if c < 0x80 or c == 0x130:
            continue
        low = simple_lower(c)
        if low == c:
            continue
        delta = low - c
        if runs:
            r = runs[-1]
            if r[2] == delta:
                step = c - r[1]
                if r[0] == r[1] and step in (1, 2):
                    r[1], r[3] = c, step
                    continue
                if r[0] != r[1] and step == r[3]:
                    r[1] = c
                    continue
        runs.append([c, c, delta, 1])
    # The table starts with ASCII all the same.
    return [[0x41, 0x5A, 32, 1]] + runs


def ranges(pred):
    out = []
    for c in scalars():
        if not pred(c):
            continue
        if out and out[-1][1] == c - 1:
            out[-1][1] = c
        else:
            out.append([c, c])
    return out


def range_lines(rs, width=110):
    lines, line = [], "   "
    for first, last in rs:
        item = " {0x%X, 0x%X}," % (first, last)
        if len(line) + len(item) > width:
            lines.append(line)
            line = "   "
        line += item
    lines.append(line)
    return lines


def generate():
    out = [FIRST_LINE + VERSION + ".", "constexpr LowerRun kLowerRuns[] = {"]
    out += ["    {0x%X, 0x%X, %d, %d}," % tuple(r) for r in lower_runs()]
    out += ["};", "constexpr Range kCased[] = {"] + range_lines(ranges(is_cased))
    out += ["};", LAST_TABLE] + range_lines(ranges(is_case_ignorable)) + ["};"]
    return "\n".join(out) + "\n"


def split_source(text):
    start = text.index(FIRST_LINE)
    end = text.index("};\n", text.index(LAST_TABLE)) + 3
    return text[:start], text[start:end], text[end:]


def main(argv):
    if unicodedata.unidata_version != VERSION:
        sys.exit("natural_table.py: Python carries Unicode %s, the tables are %s"
                 % (unicodedata.unidata_version, VERSION))
    tables = generate()
    if len(argv) < 2:
        sys.stdout.write(tables)
        return 0
    before, current, after = split_source(SOURCE.read_text(encoding="utf-8"))
    if argv[1] == "--write":
        SOURCE.write_text(before + tables + after, encoding="utf-8")
        return 0
    if argv[1] == "--check":
        if current == tables:
            return 0
        import difflib
        sys.stdout.writelines(difflib.unified_diff(current.splitlines(True), tables.splitlines(True),
                                                   "natural.cpp", "regenerated"))
        return 1
    sys.exit("usage: natural_table.py [--write|--check]")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
