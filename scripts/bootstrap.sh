#!/usr/bin/env bash
# Installs what the build and the tests need. Idempotent: apt-get runs only
# when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  libsqlite3-dev libcpp-httplib-dev libcurl4-openssl-dev nlohmann-json3-dev
  libpugixml-dev libzip-dev zlib1g-dev libssl-dev libhpdf-dev libqrencode-dev
  libxlsxwriter-dev libgumbo-dev libre2-dev libutf8proc-dev libfmt-dev
  libhowardhinnant-date-dev libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl sqlite3 unzip zip poppler-utils zbar-tools python3-openpyxl libreoffice-calc-nogui
  chromium nodejs fonts-noto-color-emoji
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "bootstrap: instalando ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser tests: playwright-core drives Debian's chromium; it never
# downloads a browser of its own.
ui_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/ui"
if [ ! -f "$ui_dir/node_modules/playwright-core/package.json" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    # Debian's nodejs ships npm apart; other builds of nodejs carry it.
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
  fi
  echo "bootstrap: instalando playwright-core para las pruebas de interfaz"
  (cd "$ui_dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
