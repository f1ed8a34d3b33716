"""An independent peer for the v2 control-stream crypto, built on python3-cryptography
(SHA-256, HKDF, AES-GCM) and python3-nacl (XChaCha20-Poly1305).

  keys ALG IKM_HEX CLIENT_HELLO_FILE SERVER_HELLO_FILE
      prints the transcript hash, the client-to-server and the server-to-client key (hex)
  open ALG KEY_HEX WIRE_FILE
      opens one direction of an authenticated stream and prints {"records": [plain lengths],
      "plain": base64}; every record is sealed again and must give the same bytes
  seal ALG KEY_HEX NONCE_HEX PLAIN_FILE SIZE...
      writes one direction to stdout: the nonce, then one record per SIZE of PLAIN_FILE
"""
import base64
import hashlib
import json
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from nacl import bindings

TAG = 16


class Cipher:
    def __init__(self, alg, key):
        self.alg = alg
        self.key = key
        self.aes = None
        if alg == "aes-256-gcm":
            self.nonce_size = 12
            self.aes = AESGCM(key)
        elif alg == "xchacha20-poly1305":
            self.nonce_size = bindings.crypto_aead_xchacha20poly1305_ietf_NPUBBYTES
        else:
            raise SystemExit("unknown algorithm " + alg)

    def seal(self, nonce, plain, aad):
        if self.aes:
            return self.aes.encrypt(nonce, plain, aad)
        return bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(plain, aad, nonce, self.key)

    def open(self, nonce, sealed, aad):
        if self.aes:
            return self.aes.decrypt(nonce, sealed, aad)
        return bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(sealed, aad, nonce, self.key)


def next_nonce(nonce):
    n = (int.from_bytes(nonce, "big") + 1) % (1 << (8 * len(nonce)))
    return n.to_bytes(len(nonce), "big")


def keys(alg, ikm, client_hello, server_hello):
    def part(name, data):
        return b"\0" + name + b"\0" + struct.pack(">Q", len(data)) + data

    transcript = hashlib.sha256(
        b"trl wire v2 crypto transcript"
        + part(b"client hello", client_hello)
        + part(b"server hello", server_hello)
    ).digest()
    out = [transcript.hex()]
    for direction in ("client-to-server", "server-to-client"):
        info = ("trl wire v2 control aead %s %s" % (alg, direction)).encode()
        hkdf = HKDF(algorithm=hashes.SHA256(), length=32, salt=transcript, info=info)
        out.append(hkdf.derive(ikm).hex())
    print(" ".join(out))


def open_stream(alg, key, wire):
    c = Cipher(alg, key)
    stream_nonce = wire[: c.nonce_size]
    nonce = stream_nonce
    pos = c.nonce_size
    plain = b""
    records = []
    while pos < len(wire):
        length_bytes = wire[pos : pos + 4]
        (length,) = struct.unpack(">I", length_bytes)
        sealed = wire[pos + 4 : pos + 4 + length]
        if len(sealed) != length:
            raise SystemExit("record cut short")
        aad = stream_nonce + length_bytes
        p = c.open(nonce, sealed, aad)
        if c.seal(nonce, p, aad) != sealed:
            raise SystemExit("sealing again gave other bytes")
        plain += p
        records.append(len(p))
        nonce = next_nonce(nonce)
        pos += 4 + length
    json.dump({"records": records, "plain": base64.b64encode(plain).decode()}, sys.stdout)


def seal_stream(alg, key, stream_nonce, plain, sizes):
    c = Cipher(alg, key)
    out = bytearray(stream_nonce)
    nonce = stream_nonce
    pos = 0
    for size in sizes:
        p = plain[pos : pos + size]
        pos += size
        length_bytes = struct.pack(">I", len(p) + TAG)
        out += length_bytes + c.seal(nonce, p, stream_nonce + length_bytes)
        nonce = next_nonce(nonce)
    sys.stdout.buffer.write(bytes(out))


def main():
    mode, alg = sys.argv[1], sys.argv[2]
    if mode == "keys":
        ikm = bytes.fromhex(sys.argv[3])
        with open(sys.argv[4], "rb") as f, open(sys.argv[5], "rb") as g:
            keys(alg, ikm, f.read(), g.read())
    elif mode == "open":
        with open(sys.argv[4], "rb") as f:
            open_stream(alg, bytes.fromhex(sys.argv[3]), f.read())
    elif mode == "seal":
        with open(sys.argv[5], "rb") as f:
            plain = f.read()
        seal_stream(
            alg,
            bytes.fromhex(sys.argv[3]),
            bytes.fromhex(sys.argv[4]),
            plain,
            [int(s) for s in sys.argv[6:]],
        )
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
