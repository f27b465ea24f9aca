#!/usr/bin/env bash
# Fails when a C++ file of the tree is not laid out as .clang-format says.
# Fix with: scripts/check_style.sh --fix
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=clang-format-16
if ! command -v "$fmt" >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  (export DEBIAN_FRONTEND=noninteractive; $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends clang-format-16) >/dev/null
fi
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  "$fmt" -i "${files[@]}"
  exit 0
fi
if ! "$fmt" --dry-run --Werror "${files[@]}"; then
  echo "check_style: the files above are not laid out as .clang-format says; run scripts/check_style.sh --fix" >&2
  exit 1
fi
echo "check_style: ${#files[@]} files laid out as .clang-format says"
