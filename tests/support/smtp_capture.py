#!/usr/bin/python3
"""SMTP capture server for the mail tests.

Listens on 127.0.0.1, demands AUTH LOGIN (or PLAIN) without TLS, and writes
every accepted message to the folder given: NNNNNN.eml holds the data as
received (after the server removed the dot-stuffing), NNNNNN.json the
envelope. Each file appears complete (written under a temporary name, then
renamed). Successful and failed logins are appended to auth.log.

Test behaviours (the same in smtp_capture.js, the second implementation):
a recipient whose address starts with "refuse" is refused with 550; a
message containing the line "X-Test: drop-once" is stored, but the first
time the link is dropped instead of answering its end of data; the first
message with a recipient starting with "hold" is neither stored nor ever
answered (a server that hangs after the data), and "HELD" is appended to
held.log; every QUIT appends a line "QUIT" to quit.log. Started again on the
same folder, it numbers on after the messages already there.

Prints "READY <port>" once it accepts connections and runs until its standard
input closes, so it never outlives the test program that started it.

With the optional TLS arguments the server speaks TLS with the certificate
and key given: "starttls" offers STARTTLS and refuses every other command
before it (and announces AUTH only after it); "implicit" speaks TLS from the
first byte.

Usage: smtp_capture.py FOLDER USER PASSWORD [PORT [starttls|implicit CERT KEY]]
"""
import asyncio
import json
import logging
import os
import socket
import ssl
import sys
import threading
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def latin1(b):
    return b.decode("latin-1") if isinstance(b, (bytes, bytearray)) else str(b)


class Capture:
    def __init__(self, folder):
        self.folder = folder
        # A server started again on the same folder keeps the earlier messages.
        self.count = len([f for f in os.listdir(folder) if f.endswith(".json")])
        self.dropped = False
        self.held = False
        self.lock = threading.Lock()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().startswith("refuse"):
            return "550 5.1.1 <%s>: recipient refused" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_QUIT(self, server, session, envelope):
        with open(os.path.join(self.folder, "quit.log"), "a") as f:
            f.write("QUIT\n")
        return "221 Bye"

    def write(self, name, data):
        tmp = os.path.join(self.folder, "." + name + ".part")
        with open(tmp, "wb") as f:
            f.write(data)
        os.rename(tmp, os.path.join(self.folder, name))

    async def handle_DATA(self, server, session, envelope):
        if not self.held and any(latin1(r).lower().startswith("hold") for r in envelope.rcpt_tos):
            self.held = True
            with open(os.path.join(self.folder, "held.log"), "a") as f:
                f.write("HELD\n")
            # No answer until the client gives up (the task ends with the link).
            await asyncio.sleep(3600)
            return "451 4.3.0 held too long"
        with self.lock:
            self.count += 1
            n = self.count
        env = {
            "mail_from": latin1(envelope.mail_from),
            "rcpt_tos": [latin1(r) for r in envelope.rcpt_tos],
            "login": latin1(session.auth_data.login) if isinstance(session.auth_data, LoginPassword) else "",
        }
        content = envelope.original_content or b""
        # The envelope file is written last: its presence marks a complete message.
        self.write("%06d.eml" % n, content)
        self.write("%06d.json" % n, json.dumps(env).encode("ascii"))
        if b"\r\nX-Test: drop-once\r\n" in content and not self.dropped:
            # Stored, but the answer never arrives: the link goes first.
            self.dropped = True
            server.transport.abort()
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
            who = latin1(auth_data.login) if isinstance(auth_data, LoginPassword) else "?"
            f.write("%s %s %s\n" % (mechanism, who, "ok" if ok else "fail"))
        return AuthResult(success=ok, handled=False, auth_data=auth_data)


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    # The capture server is plain on purpose: keep its warnings about that quiet.
    warnings.filterwarnings("ignore")
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    if len(sys.argv) < 4:
        print("usage: smtp_capture.py FOLDER USER PASSWORD [PORT]", file=sys.stderr)
        return 2
    folder, user, password = sys.argv[1], sys.argv[2], sys.argv[3]
    wanted = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    tls = {}
    if len(sys.argv) > 7:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(sys.argv[6], sys.argv[7])
        if sys.argv[5] == "starttls":
            tls = {"tls_context": context, "require_starttls": True, "auth_require_tls": True}
        elif sys.argv[5] == "implicit":
            tls = {"ssl_context": context}
    controller = None
    last_error = None
    for _ in range(5):
        port = wanted or free_port()
        controller = Controller(
            Capture(folder),
            hostname="127.0.0.1",
            port=port,
            server_hostname="capture.test",
            authenticator=Authenticator(folder, user, password),
            auth_required=True,
            ready_timeout=5.0,
            **({"auth_require_tls": False} | tls),
        )
        try:
            controller.start()
            break
        except Exception as e:  # port taken meanwhile: try another one
            last_error = e
            controller = None
            if wanted:
                break
    if controller is None:
        print("FAILED %s" % last_error, flush=True)
        return 1
    print("READY %d" % port, flush=True)
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    controller.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
