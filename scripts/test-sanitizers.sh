#!/usr/bin/env bash
# Builds the test programs twice more and runs the tests in each tree:
#   build-asan/  AddressSanitizer with UndefinedBehaviorSanitizer (and LeakSanitizer)
#   build-tsan/  ThreadSanitizer
# Arguments pick the trees (address, thread; default both). Any report in
# project code fails the run. Reports from code the sanitizers cannot see into
# (Firebird, Qt, glibc) are suppressed by the files in tests/sanitizers/, each
# entry naming that library with the reason.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
SUPP="$ROOT/tests/sanitizers"
scripts/install-deps.sh

KINDS=("$@")
[ ${#KINDS[@]} -gt 0 ] || KINDS=(address thread)

# Tests ThreadSanitizer cannot judge, left out of its run (ASan runs them):
# - Test programs labelled "widgets" (tests/CMakeLists.txt: they link Qt
#   widgets; today test_ui with the main window, the splash, the image lists
#   and the program tests, and test_settings with the settings dialog).
#   QPainter and QImage spread their work over Qt's thread pool and hand it
#   over with Qt's own wait conditions, which TSan cannot see (Qt is built
#   without it): false races in every window test. The server behind the
#   window is judged through test_server.
# - Single tests listed in TSAN_SKIP (ctest name patterns), each with the
#   library whose work TSan cannot judge there. None today.
# Programs are started with a plain fork and exec (tests/support/ChildProcess.h),
# which TSan follows; QProcess starts them with a vfork-style clone in which
# the child runs in this program's memory, which TSan cannot follow (false
# races afterwards), so no test program TSan runs uses it.
TSAN_SKIP=(
)

# ASan, LSan and TSan write every report to a file of its own under the tree
# (also from programs the tests start, whose exit codes a test may not look
# at); any such file fails the run. UBSan (inside the ASan runtime) writes to
# standard error and ends the process with exit code 1, which fails the test.
# What failed, printed again at the very end: a CI log is often read from its
# tail, and a tree's failures would otherwise sit above the next tree's run.
SUMMARY=()
note_failed() {
  local failed="$2/Testing/Temporary/LastTestsFailed.log"
  if [ -s "$failed" ]; then
    while IFS= read -r line; do SUMMARY+=("$1: test failed: $line"); done <"$failed"
  fi
  rm -f "$failed"
}

run_tree() {
  local kind="$1" dir target
  if [ "$kind" = address ]; then
    dir=build-asan target=nv5200tests
  else
    dir=build-tsan target=nv5200tests_nowidgets
  fi
  echo "=== $kind: configure and build ($dir)"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNV5200_SANITIZE="$kind" \
    -DNV5200_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir" -j"$(nproc)" --target "$target"

  local reports="$ROOT/$dir/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  local ctest_args=(--output-on-failure -j"$(nproc)" --timeout 600)
  local rc=0
  rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
  echo "=== $kind: tests"
  if [ "$kind" = address ]; then
    # intercept_tls_get_addr=0: LeakSanitizer's tracking of dynamically loaded
    # thread-local storage crashes its scan (signal 11 in the tracer) at the
    # exit of the program the program tests start (g++ 12, glibc 2.36).
    export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:intercept_tls_get_addr=0:log_path=$reports/asan"
    export LSAN_OPTIONS="suppressions=$SUPP/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$SUPP/ubsan.supp"
    (cd "$dir" && ctest "${ctest_args[@]}") || rc=$?
    note_failed "$kind" "$dir"
  else
    # (The widget programs are not built here: ctest lists them as *_NOT_BUILT.)
    ctest_args+=(-E "$(IFS='|'; echo "${TSAN_SKIP[*]+${TSAN_SKIP[*]}|}")_NOT_BUILT\$")
    local tsan="halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$SUPP/tsan.supp:print_suppressions=0:log_path=$reports/tsan"
    # Programs that run the Firebird engine (label "firebird") go without the
    # lock-order (deadlock) detector: the engine holds more locks at once than
    # the detector can track, and it aborts inside isc_attach_database and
    # isc_create_database. (Telling TSan to ignore the engine's lock calls
    # instead ends every such program with an error when the engine plug-in
    # is unloaded at exit.) Races are still detected there; the other programs
    # keep the detector.
    (cd "$dir" && TSAN_OPTIONS="$tsan" ctest "${ctest_args[@]}" -LE 'firebird|widgets') || rc=$?
    note_failed "$kind" "$dir"
    (cd "$dir" && TSAN_OPTIONS="$tsan:detect_deadlocks=0" ctest "${ctest_args[@]}" -L firebird) || rc=$?
    note_failed "$kind" "$dir"
  fi
  if compgen -G "$reports/*" >/dev/null; then
    echo "=== $kind: sanitizer reports"
    for f in "$reports"/*; do
      echo "--- $f"
      cat "$f"
    done
    for f in "$reports"/*; do
      SUMMARY+=("$kind: report $(basename "$f"): $(grep -m1 -E 'ERROR|WARNING|SUMMARY' "$f" || head -c 200 "$f")")
    done
    rc=1
  fi
  unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
  if [ "$rc" -eq 0 ]; then
    echo "=== $kind: clean"
  else
    SUMMARY+=("$kind: not clean (exit code $rc)")
  fi
  return "$rc"
}

status=0
for kind in "${KINDS[@]}"; do
  case "$kind" in
    address | thread) run_tree "$kind" || status=1 ;;
    *)
      echo "unknown sanitizer '$kind' (address or thread)" >&2
      exit 2
      ;;
  esac
done
if [ ${#SUMMARY[@]} -gt 0 ]; then
  echo "=== summary of what failed"
  printf '%s\n' "${SUMMARY[@]}"
fi
exit "$status"
