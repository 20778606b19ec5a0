#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR) with the given build type.
set -euo pipefail
cd "$(dirname "$0")/.."
TYPE="${1:-RelWithDebInfo}"
DIR="${BUILD_DIR:-build}"
cmake -S . -B "$DIR" -DCMAKE_BUILD_TYPE="$TYPE"
cmake --build "$DIR" -j"$(nproc)"
