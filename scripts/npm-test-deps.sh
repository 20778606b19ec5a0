#!/usr/bin/env bash
# Installs the npm packages the tests use (a second SMTP server
# implementation) into a folder outside the source tree, by default
# build/npm. Quick when they are there already; safe to run from parallel
# test processes (one installs, the others wait).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DIR="${1:-$ROOT/build/npm}"
PACKAGES=(smtp-server@3)
command -v npm >/dev/null || { echo "npm is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }
mkdir -p "$DIR"
exec 9>"$DIR/.install.lock"
flock 9
if [ -f "$DIR/node_modules/smtp-server/package.json" ]; then
  exit 0
fi
[ -f "$DIR/package.json" ] || echo '{"name":"nv5200-test-deps","private":true}' >"$DIR/package.json"
npm install --prefix "$DIR" --no-audit --no-fund --loglevel=error "${PACKAGES[@]}" </dev/null
