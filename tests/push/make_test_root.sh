#!/usr/bin/env bash
# Makes the certificate authority of the RTMPS tests at build time and a root table holding
# only its certificate, in the form of the program's built-in table (src/push/roots_table.cpp).
# A test binary that compiles that table in links it in place of the built-in one, so the
# program's own TLS client and roots file trust the test servers there and nowhere else.
#   make_test_root.sh OUT_DIR   -> test_root.key, test_root.pem, test_root.der, test_roots_table.cpp
set -euo pipefail
out="$1"
mkdir -p "$out"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$out/test_root.key" \
  -out "$out/test_root.pem" -days 3650 -subj "/CN=Orvellascope Build Test Root" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl x509 -in "$out/test_root.pem" -outform der -out "$out/test_root.der"
b64="$(openssl base64 -A -in "$out/test_root.der")"
cat >"$out/test_roots_table.cpp.tmp" <<CPP
// Made by tests/push/make_test_root.sh for the RTMPS tests; never part of the program.
#include "push/roots.h"

namespace rtmpkey {

const std::string_view kRootCertificates[] = {
    "$b64",
};

const std::size_t kRootCertificateCount = sizeof kRootCertificates / sizeof kRootCertificates[0];

}  // namespace rtmpkey
CPP
mv "$out/test_roots_table.cpp.tmp" "$out/test_roots_table.cpp"
