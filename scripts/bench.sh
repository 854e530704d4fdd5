#!/usr/bin/env bash
# Builds and runs every benchmark under bench/ and prints their figures.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
for b in build/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
if [ -f frontend/package.json ] && grep -q '"bench"' frontend/package.json; then
  (cd frontend && npm run bench --silent) || true
fi
