#!/usr/bin/env bash
# CPU and memory of the whole server at rest: the built NV5200ALM --headless
# with all its services connected to idle peers (both mailboxes, the SMTP
# sink, both simulated modems and the directory server, started by
# scripts/demo.sh with the server's default check intervals), measured over
# a minute (BENCH_SECONDS) once every service is up:
#   CPU  user+system time of the server process (/proc/<pid>/stat) over the
#        window, as a share of one core; target <= 0.5 %
#   RSS  VmRSS at the start and end of the window, its peak over one-second
#        samples, and the process's high-water mark VmHWM
# and the load average of the machine while measured. The threads that used
# the most CPU in the window are listed by name, with how often each woke up
# (context switches per second), which shows a thread that polls.
#
#   bench/server_idle.sh            (BUILD_DIR, default build: the built programs)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD_DIR:-build}"
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
SECONDS_WANTED="${BENCH_SECONDS:-60}"
SETTLE="${BENCH_SETTLE:-15}"
export BUILD_DIR="$BUILD"
export DEMO_DIR="$BUILD/bench-server-idle"
export DEMO_INTERVALS="${BENCH_INTERVALS:-default}"
DEMO="$ROOT/scripts/demo.sh"

cleanup() { "$DEMO" stop >/dev/null 2>&1 || true; }
trap cleanup EXIT

"$DEMO" start --headless >"$BUILD/bench-server-idle.start.log" 2>&1 || {
  cat "$BUILD/bench-server-idle.start.log" >&2
  exit 1
}
PID="$(cat "$DEMO_DIR/run/server.pid")"
TICK="$(getconf CLK_TCK)"

# Every configured service up (exit code 0 of the status query), then a few
# seconds more for the first directory load, mailbox checks and modem polls.
for ((i = 0; i < 300; i++)); do
  "$DEMO" status >/dev/null 2>&1 && break
  sleep 0.2
done
"$DEMO" status >/dev/null || {
  echo "not every service came up:" >&2
  "$DEMO" status >&2 || true
  exit 1
}
sleep "$SETTLE"

cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
rss_kb() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
# "<tid> <ticks> <context switches> <name>" per thread of the server.
thread_ticks() {
  local t sw
  for t in /proc/"$PID"/task/*; do
    [ -r "$t/stat" ] || continue
    sw="$(awk '/ctxt_switches:/ { n += $2 } END { print n + 0 }' "$t/status" 2>/dev/null || echo 0)"
    awk -v tid="${t##*/}" -v sw="$sw" '{ name = $0; sub(/^[^(]*\(/, "", name);
      sub(/\).*$/, "", name); gsub(/ /, "_", name);
      sub(/^.*\) /, ""); print tid, $12 + $13, sw, name }' "$t/stat" 2>/dev/null || true
  done
}

LOAD_START="$(cut -d' ' -f1-3 /proc/loadavg)"
THREADS_START="$(thread_ticks)"
CPU_START="$(cpu_ticks "$PID")"
RSS_START="$(rss_kb "$PID" VmRSS)"
T_START="$(date +%s.%N)"
PEAK="$RSS_START"
for ((s = 0; s < SECONDS_WANTED; s++)); do
  sleep 1
  kill -0 "$PID" 2>/dev/null || {
    echo "the server ended during the measurement" >&2
    exit 1
  }
  r="$(rss_kb "$PID" VmRSS)"
  [ "$r" -gt "$PEAK" ] && PEAK="$r"
done
T_END="$(date +%s.%N)"
CPU_END="$(cpu_ticks "$PID")"
RSS_END="$(rss_kb "$PID" VmRSS)"
HWM="$(rss_kb "$PID" VmHWM)"
THREADS_END="$(thread_ticks)"
LOAD_END="$(cut -d' ' -f1-3 /proc/loadavg)"
NTHREADS="$(awk '$1 == "Threads:" { print $2 }' "/proc/$PID/status")"

awk -v c0="$CPU_START" -v c1="$CPU_END" -v t0="$T_START" -v t1="$T_END" -v hz="$TICK" \
  -v r0="$RSS_START" -v r1="$RSS_END" -v peak="$PEAK" -v hwm="$HWM" -v n="$NTHREADS" \
  -v l0="$LOAD_START" -v l1="$LOAD_END" 'BEGIN {
  wall = t1 - t0; cpu = (c1 - c0) / hz; share = 100 * cpu / wall;
  printf "server_idle: NV5200ALM --headless, all services connected to idle peers, %d threads\n", n;
  printf "  window       %.1f s\n", wall;
  printf "  CPU          %.2f s user+system = %.3f %% of one core (target <= 0.5 %%: %s)\n",
         cpu, share, share <= 0.5 ? "met" : "NOT met";
  printf "  VmRSS        start %.1f MiB, end %.1f MiB, peak %.1f MiB (VmHWM %.1f MiB)\n",
         r0 / 1024, r1 / 1024, peak / 1024, hwm / 1024;
  printf "  load average %s at the start, %s at the end\n", l0, l1;
}'
echo "  busiest threads in the window (CPU seconds, wake-ups per second):"
LC_ALL=C join <(LC_ALL=C sort <<<"$THREADS_START") <(LC_ALL=C sort <<<"$THREADS_END") |
  awk -v hz="$TICK" -v wall="$(awk -v a="$T_START" -v b="$T_END" 'BEGIN { print b - a }')" '{
    d = $5 - $2; w = ($6 - $3) / wall;
    if (d > 0 || w >= 1) printf "    %-16s %.2f %7.1f\n", $4, d / hz, w }' |
  sort -k2,2nr -k3,3nr | head -n 12
