#!/usr/bin/env bash
# Installs the Debian packages listed in tools/packages.txt (one per line,
# '#' starts a comment) that are not installed yet. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")"

need=()
while read -r pkg _; do
  case "$pkg" in ''|'#'*) continue ;; esac
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done < packages.txt

if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
