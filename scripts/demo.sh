#!/usr/bin/env bash
# The alarm server with every peer it talks to, on this machine, on loopback:
# two POP3 mailboxes (Dovecot), an SMTP sink with AUTH LOGIN (aiosmtpd), two
# simulated GSM modems (nv5200-gsmsim) and the directory server with its sample
# directory (nv5200-dirsrv). Everything lives in the demo folder (build/demo,
# or $DEMO_DIR): the peers' configuration, mailboxes and logs, the received
# e-mails, and the server's own data folder.
#
#   scripts/demo.sh [start] [--window|--headless]
#                                  start the peers, configure the server, start it
#   scripts/demo.sh alarm email [STATE [MHZ]]
#                                  a receiver's alarm e-mail into mailbox 1; waits for
#                                  the e-mail notification in the sink and prints it
#   scripts/demo.sh alarm sms [STATE [MHZ]]
#                                  a receiver's alarm SMS onto the GSM In modem; waits for
#                                  the SMS notification GSM Out sends and prints it
#   scripts/demo.sh status [--json]   the server's state (NV5200ALM --status)
#   scripts/demo.sh mails          the e-mails the sink received
#   scripts/demo.sh sent           the SMS the GSM Out modem sent
#   scripts/demo.sh stop           stop the server, then the peers
#   scripts/demo.sh check          say whether everything needed is there (exit 1 if not)
#
# Environment: DEMO_DIR (the demo folder), BUILD_DIR (the build tree, default
# build, or build-release when only scripts/run.sh built there; missing
# programs are built into it), DEMO_NO_INSTALL=1 (never install packages or
# build: fail instead), DEMO_WAIT (seconds an alarm command waits for its
# notification, default 60), DEMO_INTERVALS=default (keep the server's default
# check intervals instead of the demo's short ones).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_TYPE=RelWithDebInfo
if [ -n "${BUILD_DIR:-}" ]; then
  BUILD="$BUILD_DIR"
elif [ ! -x "$ROOT/build/NV5200ALM" ] && [ -x "$ROOT/build-release/NV5200ALM" ]; then
  # The Release tree of scripts/run.sh.
  BUILD=build-release BUILD_TYPE=Release
else
  BUILD=build
fi
[[ "$BUILD" = /* ]] || BUILD="$ROOT/$BUILD"
DEMO="${DEMO_DIR:-$ROOT/build/demo}"
[[ "$DEMO" = /* ]] || DEMO="$(pwd)/$DEMO"
DEMO="${DEMO%/}"

PY=/usr/bin/python3
DOVECOT=/usr/sbin/dovecot
PROGRAM="$BUILD/NV5200ALM"
CONFIG="$BUILD/tools/config/nv5200-config"
GSMSIM="$BUILD/tools/gsmsim/nv5200-gsmsim"
DIRSRV="$BUILD/tools/dirsrv/nv5200-dirsrv"
SAMPLE_DIRECTORY="$ROOT/tools/dirsrv/directory.json"
SINK="$ROOT/scripts/demo/smtp_sink.py"
GSMCTL="$ROOT/scripts/demo/gsmctl.py"

# The sample directory's receiver "Vitosha Transmitter" (group SOFIA): Georgi
# Petrov gets its 98.50 MHz alarms by e-mail, Maria Ivanova by SMS.
DEVICE_SERIAL="NV5200-10231"
DEVICE_GSM="+359889200001"
DEVICE_NAME="Vitosha Transmitter"

MARKER="$DEMO/.nv5200-demo"
ENV_FILE="$DEMO/demo.env"
RUN="$DEMO/run"
LOGS="$DEMO/logs"
DATA="$DEMO/server"
# The database engine's lock files too (the server and nv5200-config).
export FIREBIRD_LOCK="$DEMO/firebird"

say() { printf '%s\n' "$*"; }
die() {
  printf 'demo: %s\n' "$*" >&2
  exit 1
}

# --- what is needed ---------------------------------------------------------

missing_parts() {
  local m=()
  [ -x "$DOVECOT" ] && [ -x /usr/lib/dovecot/pop3 ] && [ -x /usr/lib/dovecot/pop3-login ] ||
    m+=("Dovecot POP3 (packages dovecot-core dovecot-pop3d)")
  { [ -x "$PY" ] && "$PY" -c 'import aiosmtpd.controller' 2>/dev/null; } ||
    m+=("aiosmtpd (package python3-aiosmtpd)")
  command -v setsid >/dev/null || m+=("setsid (package util-linux)")
  local p
  for p in "$PROGRAM" "$CONFIG" "$GSMSIM" "$DIRSRV"; do
    [ -x "$p" ] || m+=("$p (not built)")
  done
  if [ ${#m[@]} -gt 0 ]; then printf '%s\n' "${m[@]}"; fi
}

ensure_parts() {
  local missing
  missing="$(missing_parts)"
  [ -z "$missing" ] && return 0
  if [ "${DEMO_NO_INSTALL:-0}" = 1 ]; then
    printf 'demo: missing:\n%s\n' "$missing" >&2
    exit 1
  fi
  say "Installing packages and building what the demo needs ..."
  "$ROOT/scripts/install-deps.sh"
  BUILD_DIR="$BUILD" "$ROOT/scripts/build.sh" "$BUILD_TYPE" NV5200ALM nv5200-config \
    nv5200-gsmsim nv5200-dirsrv
  missing="$(missing_parts)"
  [ -z "$missing" ] || die "still missing: $missing"
}

# --- processes --------------------------------------------------------------

# A free TCP port on 127.0.0.1 (the server's port settings stop at 65000).
free_port() {
  "$PY" - <<'EOF'
import socket
while True:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    if p <= 65000:
        print(p)
        break
EOF
}

# Whether the process in run/NAME.pid still runs (a zombie counts as gone).
alive() {
  local f="$RUN/$1.pid" pid state
  [ -f "$f" ] || return 1
  pid="$(cat "$f")"
  [ -r "/proc/$pid/stat" ] || return 1
  state="$(sed 's/^.*) //' "/proc/$pid/stat" | cut -d' ' -f1)"
  [ "$state" != Z ]
}

# Starts a program in a session of its own (no terminal signals reach it),
# its output into logs/NAME.out and logs/NAME.err; remembers its process.
launch() {
  local name="$1"
  shift
  setsid "$@" </dev/null >"$LOGS/$name.out" 2>"$LOGS/$name.err" &
  echo $! >"$RUN/$name.pid"
}

# Stops the process of run/NAME.pid: SIGTERM, then SIGKILL after $2 seconds.
halt() {
  local name="$1" grace="${2:-10}" pid i
  alive "$name" || {
    rm -f "$RUN/$name.pid"
    return 0
  }
  pid="$(cat "$RUN/$name.pid")"
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < grace * 10; i++)); do
    alive "$name" || break
    sleep 0.1
  done
  if alive "$name"; then
    say "  $name did not stop within ${grace}s: killed"
    kill -KILL "$pid" 2>/dev/null || true
    sleep 0.2
  fi
  rm -f "$RUN/$name.pid"
}

# Waits up to $2 seconds for the first line of logs/NAME.out; prints it.
first_line() {
  local name="$1" limit="$2" i
  for ((i = 0; i < limit * 10; i++)); do
    if [ -s "$LOGS/$name.out" ] && [ "$(wc -l <"$LOGS/$name.out")" -ge 1 ]; then
      head -n1 "$LOGS/$name.out"
      return 0
    fi
    alive "$name" || break
    sleep 0.1
  done
  return 1
}

# Whether the server on 127.0.0.1:$1 greets with $2 within a few seconds.
greets() {
  local port="$1" prefix="$2" i line
  for ((i = 0; i < 50; i++)); do
    if { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; then
      line=""
      read -r -t 2 line <&3 || true
      exec 3<&- 3>&-
      [[ "$line" == "$prefix"* ]] && return 0
    fi
    sleep 0.1
  done
  return 1
}

load_env() {
  [ -f "$ENV_FILE" ] || die "no demo runs in $DEMO (start it with scripts/demo.sh start)"
  # shellcheck source=/dev/null
  . "$ENV_FILE"
}

server_status() { "$PROGRAM" --status --data "$DATA" "$@"; }

# --- start ------------------------------------------------------------------

prepare_folder() {
  if [ -d "$DEMO" ] && [ -n "$(ls -A "$DEMO")" ]; then
    [ -f "$MARKER" ] || die "$DEMO is not empty and holds no demo; choose another DEMO_DIR"
    local n
    for n in server gsm-in gsm-out dirsrv smtp-sink dovecot; do
      alive "$n" && die "the demo in $DEMO still runs (scripts/demo.sh stop first)"
    done
    # A fresh demo each time: the peers' ports and passwords change anyway.
    find "$DEMO" -mindepth 1 -delete
  fi
  mkdir -p "$DEMO"
  : >"$MARKER"
  mkdir -p "$RUN" "$LOGS" "$DATA" "$DEMO/mail" "$DEMO/dirsrv" "$DEMO/dovecot"
  mkdir "$FIREBIRD_LOCK"
  chmod 700 "$FIREBIRD_LOCK"
  if [ "$(id -u)" -eq 0 ]; then
    # Dovecot's mail processes run as nobody and must reach the mailboxes.
    chmod 755 "$DEMO" "$DEMO/dovecot"
    setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$DEMO/dovecot" 2>/dev/null ||
      die "the mail user nobody cannot reach $DEMO (a parent folder is closed); choose another DEMO_DIR"
  fi
  local sock="$DEMO/gsm-out.ctl"
  [ ${#sock} -lt 100 ] || die "the path $DEMO is too long for the modems' control sockets"
}

secret() { od -An -tx1 -N9 /dev/urandom | tr -d ' \n'; }

start_dovecot() {
  local d="$DEMO/dovecot" uid gid user group u
  if [ "$(id -u)" -eq 0 ]; then
    uid="$(id -u nobody)"
    gid="$(id -g nobody)"
  else
    uid="$(id -u)"
    gid="$(id -g)"
  fi
  mkdir -p "$d/run" "$d/state"
  : >"$d/passwd"
  chmod 600 "$d/passwd"
  for u in "alarms:$POP1_PASS" "alarms2:$POP2_PASS"; do
    user="${u%%:*}"
    printf '%s:{PLAIN}%s:%s:%s::%s\n' "$user" "${u#*:}" "$uid" "$gid" "$d/home/$user" >>"$d/passwd"
    mkdir -p "$d/home/$user/Maildir/"{new,cur,tmp}
  done
  if [ "$(id -u)" -eq 0 ]; then
    chown -R "$uid:$gid" "$d/home"
    # Dovecot's authentication process runs as its internal user.
    chgrp "$(id -gn dovecot 2>/dev/null || echo dovecot)" "$d/passwd" && chmod 640 "$d/passwd"
  fi
  {
    cat <<EOF
protocols = pop3
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_failure_delay = 0
base_dir = $d/run
state_dir = $d/state
log_path = $LOGS/dovecot.log
mail_location = maildir:~/Maildir
first_valid_uid = 1
passdb {
  driver = passwd-file
  args = scheme=PLAIN $d/passwd
}
userdb {
  driver = passwd-file
  args = $d/passwd
}
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = $POP_PORT
  }
EOF
    if [ "$(id -u)" -eq 0 ]; then
      echo "}"
    else
      # A plain user cannot switch users or chroot: everything runs as that user.
      user="$(id -un)"
      group="$(id -gn)"
      printf '  chroot =\n}\nservice anvil {\n  chroot =\n}\n'
      printf 'default_internal_user = %s\ndefault_login_user = %s\ndefault_internal_group = %s\n' \
        "$user" "$user" "$group"
    fi
  } >"$d/dovecot.conf"
  launch dovecot "$DOVECOT" -F -c "$d/dovecot.conf"
  greets "$POP_PORT" "+OK" ||
    die "Dovecot did not greet on port $POP_PORT (see $LOGS/dovecot.log, $LOGS/dovecot.err)"
}

start_sink() {
  launch smtp-sink "$PY" "$SINK" "$DEMO/mail" "$SMTP_USER" "$SMTP_PASS"
  local line
  line="$(first_line smtp-sink 20)" || die "the SMTP sink did not start (see $LOGS/smtp-sink.err)"
  [[ "$line" == READY* ]] || die "the SMTP sink did not start: $line"
  SMTP_PORT="${line#READY }"
}

start_modem() {
  local name="$1" line
  launch "$name" "$GSMSIM" --control "$DEMO/$name.ctl"
  line="$(first_line "$name" 10)" || die "the $name modem did not start (see $LOGS/$name.err)"
  [[ "$line" == pts/* ]] || die "the $name modem gave no port: $line"
  printf '%s' "$line"
}

start_dirsrv() {
  (
    umask 077
    printf '%s\n' "$AUTH_PASS" >"$DEMO/dirsrv/password"
  )
  launch dirsrv "$DIRSRV" --directory "$SAMPLE_DIRECTORY" --listen 127.0.0.1 --port "$AUTH_PORT" \
    --password-file "$DEMO/dirsrv/password"
  local line
  line="$(first_line dirsrv 10)" || die "the directory server did not start (see $LOGS/dirsrv.err)"
  [[ "$line" == listening* ]] || die "the directory server did not start: $line"
}

configure_server() {
  local fast=""
  if [ "${DEMO_INTERVALS:-fast}" != default ]; then
    # Mailboxes and modems checked every 2 s, e-mails sent after 1 s.
    fast=$'POP3_RECHECK=2\nGSM_SMS_RECHECK=2\nSMTP_Wait=1\nSMTP_Delay=1'
  fi
  # Through the standard input: the passwords stay off the command line.
  "$CONFIG" --data "$DATA" import - >"$LOGS/config.out" 2>&1 <<EOF || die "nv5200-config refused the settings: $(cat "$LOGS/config.out")"
Serv_Autostart=1
MSG_Save_Local=1
AUTH_Host=127.0.0.1
AUTH_Port=$AUTH_PORT
AUTH_Pass=$AUTH_PASS
POP31_Host=127.0.0.1
POP31_Port=$POP_PORT
POP31_User=alarms
POP31_Pass=$POP1_PASS
POP32_Host=127.0.0.1
POP32_Port=$POP_PORT
POP32_User=alarms2
POP32_Pass=$POP2_PASS
SMTP_Host=127.0.0.1
SMTP_Port=$SMTP_PORT
SMTP_User=$SMTP_USER
SMTP_Pass=$SMTP_PASS
COM_IN=$GSM_IN_PORT
COM_OUT=$GSM_OUT_PORT
GSM_PERMIT=359
$fast
EOF
}

start_server() {
  local mode="$1" i code
  # The desktop autostart entry the server keeps (or removes) goes here too,
  # never into the user's own configuration.
  mkdir -p "$DEMO/config"
  if [ "$mode" = window ]; then
    launch server env XDG_CONFIG_HOME="$DEMO/config" "$PROGRAM" --data "$DATA"
  else
    launch server env XDG_CONFIG_HOME="$DEMO/config" "$PROGRAM" --headless --data "$DATA"
  fi
  code=2
  for ((i = 0; i < 300; i++)); do
    alive server || die "the server ended at start (see $LOGS/server.err)"
    code=0
    server_status >/dev/null 2>&1 || code=$?
    [ "$code" -eq 0 ] && break
    sleep 0.2
  done
  [ "$code" -ne 2 ] || die "the server does not answer its status query (see $LOGS/server.err)"
  if [ "$code" -ne 0 ]; then
    say "Not every service is up yet:"
    return 0
  fi
  # Both modems through their initialisation, so that alarms go out at once.
  for ((i = 0; i < 150; i++)); do
    [ "$(server_status 2>/dev/null | grep -c '^  initialized: on$' || true)" -ge 2 ] && break
    sleep 0.2
  done
}

cmd_start() {
  local mode=headless
  [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && mode=window
  while [ $# -gt 0 ]; do
    case "$1" in
      --window) mode=window ;;
      --headless) mode=headless ;;
      *) die "unknown option $1 (--window or --headless)" ;;
    esac
    shift
  done
  ensure_parts
  prepare_folder
  # A start that fails half-way leaves nothing running.
  trap 'stop_all >/dev/null' EXIT

  POP1_PASS="$(secret)" POP2_PASS="$(secret)" SMTP_PASS="$(secret)" AUTH_PASS="$(secret)"
  SMTP_USER="alarm-server@demo.test"
  POP_PORT="$(free_port)"
  AUTH_PORT="$(free_port)"
  while [ "$AUTH_PORT" -lt 1024 ] || [ "$AUTH_PORT" = "$POP_PORT" ]; do AUTH_PORT="$(free_port)"; done

  say "Demo folder: $DEMO"
  start_dovecot
  say "  POP3 mailboxes 'alarms' and 'alarms2': Dovecot on 127.0.0.1:$POP_PORT"
  start_sink
  say "  SMTP sink (login $SMTP_USER): 127.0.0.1:$SMTP_PORT, e-mails into $DEMO/mail"
  GSM_IN_PORT="$(start_modem gsm-in)"
  GSM_OUT_PORT="$(start_modem gsm-out)"
  say "  GSM In modem: /dev/$GSM_IN_PORT, GSM Out modem: /dev/$GSM_OUT_PORT"
  start_dirsrv
  say "  Directory server with $SAMPLE_DIRECTORY: 127.0.0.1:$AUTH_PORT"

  (
    umask 077
    cat >"$ENV_FILE" <<EOF
POP_PORT=$POP_PORT
POP1_PASS=$POP1_PASS
POP2_PASS=$POP2_PASS
SMTP_PORT=$SMTP_PORT
SMTP_USER=$SMTP_USER
SMTP_PASS=$SMTP_PASS
AUTH_PORT=$AUTH_PORT
AUTH_PASS=$AUTH_PASS
GSM_IN_PORT=$GSM_IN_PORT
GSM_OUT_PORT=$GSM_OUT_PORT
MODE=$mode
EOF
  )
  configure_server
  say "  Server data folder $DATA configured with nv5200-config"
  start_server "$mode"
  trap - EXIT
  say "NV5200ALM runs ($mode, process $(cat "$RUN/server.pid")):"
  server_status || true
  say ""
  say "Next: scripts/demo.sh alarm email | alarm sms | status | mails | sent | stop"
}

# --- alarms -----------------------------------------------------------------

# The e-mail a receiver sends when an alarm starts.
alarm_email_text() {
  local state="$1" mhz="$2" now
  now="$(date +%s)"
  cat <<EOF
Return-Path: <${DEVICE_SERIAL,,}@receivers.demo.test>
Received: from receiver.demo.test ([127.0.0.1]) by mail.demo.test; $(date -R -d "@$now")
Date: $(date -R -d "@$now")
From: "$DEVICE_NAME" <${DEVICE_SERIAL,,}@receivers.demo.test>
To: alarms@demo.test
Subject: NV5200 $DEVICE_SERIAL Alarm
Message-ID: <$now.$$.${RANDOM}@receivers.demo.test>
MIME-Version: 1.0
Content-Type: text/plain; charset=us-ascii
Content-Transfer-Encoding: 7bit

$DEVICE_SERIAL
Date:$(date -d "@$now" '+%d.%m.%y; Time:%H:%M:%S')
Receiver reports $state alarm on, frequency: $mhz MHz!

RF Level: 12 dBuV
Left: -3 dB
Right: -4 dB
Station: Radio Sofia
EOF
}

mail_count() { find "$DEMO/mail" -maxdepth 1 -name '*.eml' | wc -l; }

sent_list() { "$PY" "$GSMCTL" "$DEMO/gsm-out.ctl" SENT; }

wait_for() {
  local what="$1" check="$2" limit="${DEMO_WAIT:-60}" i
  for ((i = 0; i < limit * 5; i++)); do
    if $check; then return 0; fi
    sleep 0.2
  done
  local log
  log="$(find "$DATA/logs" -name Messenger.log 2>/dev/null | sort | tail -n1)"
  if [ -n "$log" ]; then
    say "The messenger's last lines ($log):" >&2
    tail -n 5 "$log" | tr -d '\r' >&2
  fi
  die "no $what within ${limit}s (see the server's logs in $DATA/logs)"
}

cmd_alarm() {
  local kind="${1:-}" state="${2:-LOW}" mhz="${3:-98.50}"
  load_env
  alive server || die "the server does not run (scripts/demo.sh start)"
  case "$kind" in
    email)
      local before maildir name
      before="$(mail_count)"
      maildir="$DEMO/dovecot/home/alarms/Maildir"
      name="$(date +%s).M${RANDOM}P$$.demo"
      alarm_email_text "$state" "$mhz" >"$maildir/tmp/$name"
      [ "$(id -u)" -ne 0 ] || chown nobody: "$maildir/tmp/$name"
      mv "$maildir/tmp/$name" "$maildir/new/$name"
      say "Alarm e-mail from $DEVICE_SERIAL ($state, $mhz MHz) put into mailbox 1 (alarms)."
      say "Waiting for the e-mail notification in $DEMO/mail ..."
      new_mail() { [ "$(mail_count)" -gt "$before" ]; }
      wait_for "e-mail notification" new_mail
      local file
      file="$(find "$DEMO/mail" -maxdepth 1 -name '*.eml' | sort | tail -n1)"
      say "Received by the sink: $file"
      tail -n1 "$DEMO/mail/received.log"
      say "----"
      tr -d '\r' <"$file"
      say "----"
      ;;
    sms)
      local before text
      before="$(sent_list | grep -c '^SENT ' || true)"
      text="$state:\\n$(date '+%d.%m.%y %H:%M:%S')\\nFREQ:${mhz}MHz Lvl:12dBuV\\nLeft:-3dB Right:-4dB"
      "$PY" "$GSMCTL" "$DEMO/gsm-in.ctl" SMS "$DEVICE_GSM" "$text" >/dev/null ||
        die "the GSM In modem did not take the SMS"
      say "Alarm SMS from $DEVICE_GSM ($DEVICE_SERIAL, $state, $mhz MHz) stored on the GSM In modem."
      say "Waiting for the SMS notification on the GSM Out modem ..."
      new_sms() { [ "$(sent_list | grep -c '^SENT ' || true)" -gt "$before" ]; }
      wait_for "SMS notification" new_sms
      say "Sent by GSM Out:"
      sent_list | grep '^SENT ' | tail -n +"$((before + 1))" | print_sent
      ;;
    *) die "usage: scripts/demo.sh alarm email|sms [STATE [MHZ]]" ;;
  esac
}

# "SENT <ref> <number> <escaped text>" lines as readable blocks.
print_sent() {
  "$PY" -c '
import sys
for line in sys.stdin:
    _, ref, number, raw = (line.rstrip("\n").split(" ", 3) + [""])[:4]
    text = raw.encode("latin-1", "backslashreplace").decode("unicode_escape")
    print("  to %s (message reference %s):" % (number, ref))
    for l in text.replace("\r", "").split("\n"):
        print("    " + l)
'
}

# --- the rest ---------------------------------------------------------------

cmd_stop() {
  [ -f "$MARKER" ] || die "no demo in $DEMO"
  say "Stopping the demo in $DEMO"
  stop_all
  say "Stopped. The logs and received e-mails stay in $DEMO until the next start."
}

# The server first (its orderly shutdown), then the peers.
stop_all() {
  if alive server; then
    say "  server (waits for its orderly shutdown)"
    halt server 60
  fi
  local n
  for n in gsm-in gsm-out dirsrv smtp-sink dovecot; do
    if alive "$n"; then
      say "  $n"
      halt "$n" 10
    fi
    rm -f "$RUN/$n.pid"
  done
  rm -f "$ENV_FILE"
}

cmd_check() {
  local missing
  missing="$(missing_parts)"
  if [ -n "$missing" ]; then
    printf 'missing:\n%s\n' "$missing"
    return 1
  fi
  say "everything the demo needs is there"
}

main() {
  local cmd="${1:-start}"
  [ $# -eq 0 ] || shift
  case "$cmd" in
    start) cmd_start "$@" ;;
    --window | --headless) cmd_start "$cmd" "$@" ;;
    alarm) cmd_alarm "$@" ;;
    status)
      [ -x "$PROGRAM" ] || die "$PROGRAM is not built"
      server_status "$@"
      ;;
    mails)
      if [ -f "$DEMO/mail/received.log" ]; then
        cat "$DEMO/mail/received.log"
      else
        say "no e-mail received yet"
      fi
      ;;
    sent)
      load_env
      sent_list | grep '^SENT ' | print_sent || say "no SMS sent yet"
      ;;
    stop) cmd_stop ;;
    check) cmd_check ;;
    -h | --help | help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//' ;;
    *) die "unknown command $cmd (start, alarm, status, mails, sent, stop, check)" ;;
  esac
}

main "$@"
