#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Quick when everything is already there.
set -euo pipefail
PKGS=(
  cmake make g++ pkg-config
  qt6-base-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  firebird-dev firebird3.0-server-core
  zlib1g-dev libminizip-dev unzip
  dovecot-core dovecot-pop3d python3-aiosmtpd
  gammu fetchmail
  dpkg-dev
  libssl-dev openssl
)
# node and npm run the second SMTP test server (npm package smtp-server, see
# scripts/npm-test-deps.sh); Debian's packages unless a node is there already
# (a NodeSource node brings its own npm and conflicts with Debian's).
command -v node >/dev/null || PKGS+=(nodejs)
command -v npm >/dev/null || PKGS+=(npm)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
