#!/usr/bin/env bash
# Installs what is needed, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh RelWithDebInfo
scripts/npm-test-deps.sh build/npm
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 300
