#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR) with the given build type;
# further arguments name the targets to build (default: everything).
set -euo pipefail
cd "$(dirname "$0")/.."
TYPE="${1:-RelWithDebInfo}"
shift || true
DIR="${BUILD_DIR:-build}"
cmake -S . -B "$DIR" -DCMAKE_BUILD_TYPE="$TYPE"
if [ $# -gt 0 ]; then
  cmake --build "$DIR" -j"$(nproc)" --target "$@"
else
  cmake --build "$DIR" -j"$(nproc)"
fi
