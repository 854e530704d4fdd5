#!/usr/bin/env bash
# Runs every test: the backend's CTest suite and the page's unit and browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
(cd build && ctest --output-on-failure -j"$(nproc)") || status=1
if [ -f frontend/package.json ] && [ -d frontend/node_modules ]; then
  (cd frontend && npm test --silent) || status=1
  if grep -q '"e2e"' frontend/package.json; then
    (cd frontend && npm run e2e --silent) || status=1
  fi
fi
exit $status
