#!/usr/bin/env bash
# Builds the Debian package of the server into $BUILD_DIR/package (default
# build/package) and checks it: unpacked into a clean folder it holds the
# programs, the unit and the maintainer scripts, and the unit passes
# systemd-analyze verify where that tool exists. Reuses the build folder as it
# is configured (the tests' build), building only what the package holds.
set -euo pipefail
cd "$(dirname "$0")/.."
DIR="${BUILD_DIR:-build}"
TYPE="${1:-RelWithDebInfo}"
if [ ! -f "$DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$DIR" -DCMAKE_BUILD_TYPE="$TYPE"
else
  cmake "$DIR" >/dev/null
fi
# The programs this tree has (written by the configure step).
mapfile -t targets <"$DIR/packaged-programs.txt"
cmake --build "$DIR" -j"$(nproc)" --target "${targets[@]}"

OUT="$DIR/package"
rm -rf "$OUT"
mkdir -p "$OUT"
(cd "$OUT" && cpack -G DEB --config ../CPackConfig.cmake >cpack.log) || {
  cat "$OUT/cpack.log" >&2
  exit 1
}
deb=$(ls "$OUT"/*.deb)
echo "package: $deb"

# Check: unpack into a clean folder as dpkg would lay the files out.
check=$(mktemp -d)
trap 'rm -rf "$check"' EXIT
dpkg-deb -x "$deb" "$check/root"
dpkg-deb -e "$deb" "$check/control"
fail=0
for t in "${targets[@]}"; do
  [ -x "$check/root/usr/bin/$t" ] || { echo "missing in the package: /usr/bin/$t" >&2; fail=1; }
done
unit="$check/root/usr/lib/systemd/system/nv5200.service"
[ -f "$unit" ] || { echo "missing in the package: the systemd unit" >&2; fail=1; }
for s in postinst prerm postrm; do
  [ -x "$check/control/$s" ] || { echo "missing in the package: $s" >&2; fail=1; }
  sh -n "$check/control/$s" || { echo "$s is no valid shell script" >&2; fail=1; }
done
grep -q '^Depends:.*firebird3.0-server-core' "$check/control/control" ||
  { echo "the package does not depend on the database engine" >&2; fail=1; }
# The unpacked server answers, so its libraries resolve on this machine.
"$check/root/usr/bin/NV5200ALM" --help >/dev/null || { echo "the packaged program does not run" >&2; fail=1; }

if command -v systemd-analyze >/dev/null 2>&1; then
  # The unit names /usr/bin/NV5200ALM; verify it against the unpacked tree
  # (with --root where this systemd has it, else a copy pointing there).
  verify="$check/verify"
  mkdir -p "$verify"
  sed "s|/usr/bin/NV5200ALM|$check/root/usr/bin/NV5200ALM|" "$unit" >"$verify/nv5200.service"
  rc=0
  out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify "$verify/nv5200.service" 2>&1) || rc=$?
  # A value systemd ignores is only a warning (exit 0), so any complaint
  # naming the unit fails. Without a running systemd (a container) verify
  # cannot load its own units: that alone skips the check.
  if echo "$out" | grep -q "nv5200.service"; then
    echo "$out" >&2
    fail=1
  elif [ $rc -eq 0 ]; then
    echo "systemd-analyze verify: passed"
  else
    echo "systemd-analyze verify: skipped (no usable systemd here): $out"
  fi
else
  echo "systemd-analyze verify: skipped (not installed)"
fi
exit $fail
