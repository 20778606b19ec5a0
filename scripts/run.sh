#!/usr/bin/env bash
# Installs what is needed, builds Release and starts the server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD_DIR=build-release scripts/build.sh Release NV5200ALM nv5200-gsmsim
exec build-release/NV5200ALM "$@"
