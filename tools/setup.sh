#!/usr/bin/env bash
# Installs what building and testing need: the Debian packages listed in
# tools/packages.txt (one per line, '#' starts a comment) that are not
# installed yet. None of them starts or enables a service. Safe to run again.
#
#   bash tools/setup.sh           build and test needs
#   bash tools/setup.sh --bench   the peers of `make bench` (tools/bench-packages.txt):
#                                 clients installed, servers only unpacked into .peers/
set -euo pipefail
cd "$(dirname "$0")"

list=packages.txt
case "${1:-}" in
  '') ;;
  --bench) list=bench-packages.txt ;;
  *) echo "usage: bash tools/setup.sh [--bench]" >&2; exit 2 ;;
esac

need=()
unpack=()
while read -r pkg how _; do
  case "$pkg" in ''|'#'*) continue ;; esac
  if [ "${how:-}" = unpack ]; then
    [ -d "../.peers/$pkg" ] || unpack+=("$pkg")
  else
    dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
  fi
done < "$list"

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if [ ${#need[@]} -gt 0 ] || [ ${#unpack[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
fi
if [ ${#need[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
# A package with a service is never installed: its files are unpacked into
# .peers/PKG/ (git ignores it), so no unit, init script or maintainer script
# ever runs.
for pkg in "${unpack[@]}"; do
  tmp=$(mktemp -d)
  chmod 755 "$tmp"  # apt downloads as its own user
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$tmp"; fi
  (cd "$tmp" && apt-get download -qq "$pkg")
  mkdir -p "../.peers/$pkg"
  dpkg-deb -x "$tmp"/"$pkg"_*.deb "../.peers/$pkg"
  rm -rf "$tmp"
  echo "setup: $pkg unpacked into .peers/$pkg (not installed; no service)"
done
