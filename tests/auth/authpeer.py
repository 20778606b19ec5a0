#!/usr/bin/python3
"""An independent implementation of the authentication line protocol, built on
Python's own zlib, to check our server's encoder and our client's decoder.

  authpeer.py client PORT PASSWORD   fetch ADMINGA, print each record as NAME<TAB>HEX
  authpeer.py server PASSWORD FILE   serve one exchange with the records in FILE
                                     (NAME<TAB>HEX lines); prints the port first
"""
import socket
import struct
import sys
import zlib

SEP = b" \x80\x12\x14"  # the separator as a 1251 code page writes it
UNESC = {ord("C"): 0x0D, ord("F"): 0x12, ord("L"): 0x0A, ord("N"): 0x00, ord("R"): 0x14}
ESC = {v: k for k, v in UNESC.items()}
ESC[0x7F] = 0x7F


def xor(data, key):
    out = bytearray(data)
    for i in range(len(out)) if key else ():
        out[i] ^= key[i % len(key)]
    return bytes(out)


def unescape(p):
    out, i = bytearray(), 0
    while i < len(p):
        if p[i] == 0x7F:
            i += 1
            out.append(UNESC.get(p[i], p[i]))
        else:
            out.append(p[i])
        i += 1
    return bytes(out)


def escape(p):
    out = bytearray()
    for b in p:
        if b in ESC:
            out += bytes([0x7F, ESC[b]])
        else:
            out.append(b)
    return bytes(out)


def client(port, password):
    s = socket.create_connection(("127.0.0.1", port))
    f = s.makefile("rb")
    if f.readline() != b"NV5200SRV5\r\n":
        sys.exit("wrong banner")
    s.sendall(b"ADMINGA" + SEP + password + b"\r\n")
    line = f.readline()[:-2]
    space = line.index(b" ")
    if line[:space] != b"200":
        sys.exit("answer " + line[:space].decode())
    echo = space + 4
    end = line.index(b"\x12", echo + 1)
    if line[echo:end] != b"ADMINGA":
        sys.exit("echo mismatch")
    raw = xor(zlib.decompress(unescape(line[end + 4:])), password)
    pos = 0
    while pos < len(raw):
        nl, dl = struct.unpack_from("<HH", raw, pos)
        pos += 4
        name, data = raw[pos:pos + nl], raw[pos + nl:pos + nl + dl]
        pos += nl + dl
        print(name.decode("latin-1") + "\t" + data.hex())
    s.close()


def server(password, path):
    records = b""
    with open(path) as f:
        for line in f:
            name, data = line.rstrip("\n").split("\t")
            name, data = name.encode("latin-1"), bytes.fromhex(data)
            records += struct.pack("<HH", len(name), len(data)) + name + data
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(1)
    print(ls.getsockname()[1], flush=True)
    c, _ = ls.accept()
    c.sendall(b"NV5200SRV5\r\n")
    f = c.makefile("rb")
    req = f.readline()[:-2]
    cut = req.index(b"\x12\x14")
    cmd, pw = req[:cut - 2], req[cut + 2:]
    if pw != password:
        c.sendall(b"601" + SEP + b"\r\n")
    else:
        payload = escape(zlib.compress(xor(records, password), 9))
        c.sendall(b"200" + SEP + cmd + b"\x12\x14\x14\x14" + payload + b"\r\n")
    f.read()  # until the client closes
    c.close()


if __name__ == "__main__":
    if sys.argv[1] == "client":
        client(int(sys.argv[2]), sys.argv[3].encode("cp1252"))
    else:
        server(sys.argv[2].encode("cp1252"), sys.argv[3])
