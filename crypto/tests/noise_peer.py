#!/usr/bin/python3
"""An independent Noise_XX_25519_ChaChaPoly_BLAKE2s peer (dissononce) driven over a pipe.

Usage: noise_peer.py initiator|responder <static secret key, hex>

Every line is hex. Handshake messages go out on stdout and come in on stdin, each carrying the
payload b"dissononce msg N". After the handshake the peer prints "hash <h>", "rs <remote static>",
then sends one transport message sealed with its sending cipher ("transport <ciphertext>"),
reads the other side's transport message from stdin and prints "reply <plaintext>".
"""
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def read_hex():
    line = sys.stdin.readline()
    if not line:
        sys.exit(3)
    return bytes.fromhex(line.strip())


def main():
    role = sys.argv[1]
    initiator = role == "initiator"
    dh = X25519DH()
    static = dh.generate_keypair(PrivateKey(bytes.fromhex(sys.argv[2])))
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)
    hs.initialize(XXHandshakePattern(), initiator, b"", s=static)

    result = None
    for n in range(3):
        writes = (n % 2 == 0) == initiator
        if writes:
            buf = bytearray()
            result = hs.write_message(b"dissononce msg %d" % n, buf)
            out(bytes(buf).hex())
        else:
            payload = bytearray()
            result = hs.read_message(read_hex(), payload)
            out("payload " + bytes(payload).hex())

    c1, c2 = result  # initiator->responder, responder->initiator
    send, recv = (c1, c2) if initiator else (c2, c1)
    out("hash " + hs.symmetricstate.get_handshake_hash().hex())
    out("rs " + hs.rs.data.hex())
    out("transport " + send.encrypt_with_ad(b"", b"hello from dissononce").hex())
    out("reply " + recv.decrypt_with_ad(b"", read_hex()).hex())


if __name__ == "__main__":
    main()
