#!/usr/bin/python3
"""SMTP sink of the demonstration (scripts/demo.sh).

Listens on 127.0.0.1 (the port given, or a free one), demands AUTH LOGIN (or
PLAIN) with the user and password given, without TLS, and keeps every
accepted e-mail: FOLDER/NNNNNN.eml holds the message as received, and one line
per e-mail (time, sender, recipients, subject, file) is appended to
FOLDER/received.log. Every file appears complete (written under a temporary
name, then renamed). Logins are appended to FOLDER/auth.log.

Prints "READY <port>" once it accepts connections and runs until SIGTERM or
SIGINT.

Usage: smtp_sink.py FOLDER USER PASSWORD [PORT]
"""
import email.parser
import email.policy
import logging
import os
import signal
import socket
import sys
import threading
import time
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def text(b):
    return b.decode("latin-1") if isinstance(b, (bytes, bytearray)) else str(b)


class Sink:
    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()
        self.count = len([n for n in os.listdir(folder) if n.endswith(".eml")])

    def write(self, name, data):
        tmp = os.path.join(self.folder, "." + name + ".part")
        with open(tmp, "wb") as f:
            f.write(data)
        os.rename(tmp, os.path.join(self.folder, name))

    async def handle_DATA(self, server, session, envelope):
        content = envelope.original_content or b""
        with self.lock:
            self.count += 1
            name = "%06d.eml" % self.count
            self.write(name, content)
            headers = email.parser.BytesHeaderParser(policy=email.policy.compat32).parsebytes(content)
            line = "%s %s -> %s \"%s\" %s\n" % (
                time.strftime("%Y-%m-%d %H:%M:%S"),
                text(envelope.mail_from),
                ",".join(text(r) for r in envelope.rcpt_tos),
                headers.get("Subject", ""),
                name,
            )
            with open(os.path.join(self.folder, "received.log"), "a", encoding="utf-8") as f:
                f.write(line)
        return "250 OK"


class Authenticator:
    def __init__(self, folder, user, password):
        self.log = os.path.join(folder, "auth.log")
        self.user = user.encode("latin-1")
        self.password = password.encode("latin-1")

    def __call__(self, server, session, envelope, mechanism, auth_data):
        ok = (
            isinstance(auth_data, LoginPassword)
            and auth_data.login == self.user
            and auth_data.password == self.password
        )
        with open(self.log, "a", encoding="latin-1") as f:
            who = text(auth_data.login) if isinstance(auth_data, LoginPassword) else "?"
            f.write("%s %s %s %s\n" % (time.strftime("%Y-%m-%d %H:%M:%S"), mechanism, who,
                                       "ok" if ok else "fail"))
        return AuthResult(success=ok, handled=False, auth_data=auth_data)


def free_port():
    # The server's port settings stop at 65000.
    while True:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        if port <= 65000:
            return port


def main():
    # A plain sink on loopback on purpose: keep the warnings about that quiet.
    warnings.filterwarnings("ignore")
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    if len(sys.argv) < 4:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    folder, user, password = sys.argv[1], sys.argv[2], sys.argv[3]
    wanted = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    os.makedirs(folder, exist_ok=True)
    # Only the wait at the end takes the stop signals (the server's threads
    # inherit the mask).
    stop_signals = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)
    controller = None
    last_error = None
    for _ in range(5):
        port = wanted or free_port()
        controller = Controller(
            Sink(folder),
            hostname="127.0.0.1",
            port=port,
            server_hostname="sink.demo.test",
            authenticator=Authenticator(folder, user, password),
            auth_required=True,
            auth_require_tls=False,
            ready_timeout=10.0,
        )
        try:
            controller.start()
            break
        except Exception as e:  # the port was taken meanwhile: another one
            last_error = e
            controller = None
            if wanted:
                break
    if controller is None:
        print("FAILED %s" % last_error, flush=True)
        return 1
    print("READY %d" % port, flush=True)
    signal.sigwait(stop_signals)
    controller.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
