// Shared repeat logic of the script benchmarks (the same rules as abba.h): ours and the
// peer run in alternating order (A B, then B A, ...), and each cell reports the median and
// the spread of both sides and of the per-round ratio ours / peer.

/** Median, minimum and maximum of finite numbers. */
export function spread(xs) {
  const s = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (!s.length) return { median: NaN, min: NaN, max: NaN, n: 0 };
  const n = s.length;
  const median = n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
  return { median, min: s[0], max: s[n - 1], n };
}

/**
 * Runs `rounds` rounds of the two async measurements, ours first in even rounds and the
 * peer first in odd ones. A measurement answers a number, or null when it failed.
 */
export async function alternate(rounds, ours, peer) {
  const cell = { ours: [], peer: [] };
  for (let i = 0; i < rounds; i++) {
    let a;
    let b;
    if (i % 2 === 0) {
      a = await ours();
      b = await peer();
    } else {
      b = await peer();
      a = await ours();
    }
    cell.ours.push(a ?? NaN);
    cell.peer.push(b ?? NaN);
  }
  return cell;
}

/** Per-round ratios ours / peer. */
export const ratios = (cell) => cell.ours.map((a, i) => a / cell.peer[i]).filter((r) => Number.isFinite(r));

const fmt = (s) => `${s.median.toFixed(1)} [${s.min.toFixed(1)}-${s.max.toFixed(1)}]`;

/** One table row: label, ours, peer, ratio (each median [min-max]). */
export function row(label, cell) {
  const r = spread(ratios(cell));
  const failed = spread(cell.ours).n === 0;
  return [
    label,
    failed ? 'failed' : fmt(spread(cell.ours)),
    fmt(spread(cell.peer)),
    failed ? '-' : `${r.median.toFixed(2)} [${r.min.toFixed(2)}-${r.max.toFixed(2)}]`,
  ];
}
