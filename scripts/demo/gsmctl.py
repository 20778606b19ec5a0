#!/usr/bin/python3
"""Sends one command to a running nv5200-gsmsim through its control socket
(its --control PATH) and prints the answer lines before the final "OK".

Exit code 0 when the simulator answered OK, 1 on "ERROR <reason>" (printed on
standard error), 2 when the socket cannot be reached.

Usage: gsmctl.py SOCKET COMMAND...   (the words are joined with spaces;
see tools/gsmsim/Control.h for the commands and the escapes \\n \\r \\t \\xHH)
"""
import socket
import sys


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    path, command = sys.argv[1], " ".join(sys.argv[2:])
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect(path)
    except OSError as e:
        print("gsmctl: %s: %s" % (path, e), file=sys.stderr)
        return 2
    with s:
        s.sendall(command.encode("utf-8") + b"\n")
        buf = b""
        while True:
            while b"\n" not in buf:
                chunk = s.recv(65536)
                if not chunk:
                    print("gsmctl: the simulator closed the line", file=sys.stderr)
                    return 2
                buf += chunk
            line, buf = buf.split(b"\n", 1)
            line = line.rstrip(b"\r").decode("utf-8", "replace")
            if line == "OK":
                return 0
            if line.startswith("ERROR"):
                print("gsmctl: %s" % line, file=sys.stderr)
                return 1
            print(line)


if __name__ == "__main__":
    sys.exit(main())
