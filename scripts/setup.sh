#!/usr/bin/env bash
# Installs everything Quorvel needs on Debian 12: system packages (only the missing ones,
# after one `apt-get update`) and the page's npm packages from the committed lock file.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config ccache
  libsqlite3-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libpugixml-dev
  libre2-dev libzip-dev libspdlog-dev libfmt-dev libcpp-httplib-dev duktape-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libxml2-utils gpsbabel xvfb
  nodejs npm chromium
  wrk nginx-light imagemagick
)

missing=()
for p in "${packages[@]}"; do
  # nodejs from another repository brings npm along; do not ask apt for Debian's npm then.
  if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
  if [ "$p" = nodejs ] && command -v node >/dev/null 2>&1; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [ -f frontend/package-lock.json ]; then
  (cd frontend && npm ci --no-audit --no-fund)
fi
