#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (root or sudo).
set -euo pipefail
cd "$(dirname "$0")/.."
pkgs="cmake ninja-build g++ clang binutils libgtest-dev libgmock-dev libbenchmark-dev"
for f in .ci/packages.d/*.txt; do
  [ -e "$f" ] || continue
  pkgs="$pkgs $(grep -v '^\s*#' "$f" | tr '\n' ' ')"
done
missing=""
for p in $pkgs; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends $missing
fi
