#!/usr/bin/env bash
# The demonstration as an operator runs it, headless: scripts/demo.sh starts
# the peers and the configured server, an alarm e-mail and an alarm SMS each
# come out as a notification (the alarm commands wait for them and fail
# without), and stop ends everything in order. Skips (exit 77) when a peer or
# a program is not there. Arguments: the source tree, the build tree.
set -euo pipefail
SRC="$1"
export BUILD_DIR="$2"
export DEMO_DIR="$2/demo-test"
export DEMO_NO_INSTALL=1
export DEMO_WAIT=60
unset DISPLAY WAYLAND_DISPLAY
DEMO="$SRC/scripts/demo.sh"

if ! missing="$("$DEMO" check)"; then
  echo "SKIP: $missing"
  exit 77
fi

fail() {
  echo "FAIL: $*" >&2
  for f in "$DEMO_DIR"/logs/*.err "$DEMO_DIR"/logs/dovecot.log; do
    [ -s "$f" ] && {
      echo "--- $f" >&2
      tail -n 20 "$f" >&2
    }
  done
  exit 1
}
stopped=0
trap '[ "$stopped" = 1 ] || "$DEMO" stop >/dev/null 2>&1 || true' EXIT

"$DEMO" start --headless || fail "start"
pids=()
for f in "$DEMO_DIR"/run/*.pid; do pids+=("$(cat "$f")"); done
[ ${#pids[@]} -eq 6 ] || fail "expected six processes, found ${#pids[@]}"

# Every configured service up: the directory, both modems, SMTP.
"$DEMO" status || fail "status: not every service is up"
status="$("$DEMO" status --json)"
grep -q '"started": true' <<<"$status" || fail "the server did not start: $status"

out="$("$DEMO" alarm email LOW 98.50)" || fail "alarm email: $out"
echo "$out"
grep -q '^Subject: Alarm LOW Report' <<<"$out" || fail "no alarm subject in the notification"
grep -q '^To: georgi.petrov@example.net' <<<"$out" || fail "the notification went elsewhere"
grep -q '^Frequency: 98.50 MHz' <<<"$out" || fail "no frequency in the notification"
# Taken from the mailbox once stored.
in_mailbox() { find "$DEMO_DIR/dovecot/home/alarms/Maildir/new" "$DEMO_DIR/dovecot/home/alarms/Maildir/cur" -type f | wc -l; }
for ((i = 0; i < 100; i++)); do
  [ "$(in_mailbox)" -eq 0 ] && break
  sleep 0.1
done
[ "$(in_mailbox)" -eq 0 ] || fail "the alarm e-mail is still in the mailbox"

out="$("$DEMO" alarm sms LOW 98.50)" || fail "alarm sms: $out"
echo "$out"
grep -q 'to +359888100201 ' <<<"$out" || fail "the SMS went elsewhere"
grep -qx '    SOFIA' <<<"$out" || fail "no group line in the SMS"
grep -q '^    LOW:' <<<"$out" || fail "no alarm state in the SMS"

"$DEMO" stop || fail "stop"
stopped=1
for p in "${pids[@]}"; do
  if [ -d "/proc/$p" ] && ! grep -q '^State:.*Z' "/proc/$p/status" 2>/dev/null; then
    fail "process $p still runs after stop"
  fi
done
grep -rqs 'Program Closed' "$DEMO_DIR/server/logs" || fail "the server did not close in order"
rc=0
"$DEMO" status >/dev/null 2>&1 || rc=$?
[ "$rc" -eq 2 ] || fail "status after stop gives $rc, not 2"
echo "demo end to end: passed"
