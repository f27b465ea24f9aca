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
  curl sqlite3 unzip zip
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
