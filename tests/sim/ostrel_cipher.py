#!/usr/bin/python3
"""The link's encrypted text form, as the vehicle side speaks it, for tests and simulators.

A text (a link message or the pairing file) travels as:
    Base64 (standard alphabet, "=" padding, no line breaks) of
    AES-256-CBC with PKCS#7 padding of
    zlib (level 9) of the text's UTF-8 bytes followed by one NUL byte.
Key (32 bytes) and IV (16 bytes) come from OpenSSL's EVP_BytesToKey with SHA-1 and 5 rounds over
the key text's bytes and the salt's eight bytes; the salt is a 64-bit number, given as 16 hex
digits, whose bytes go in least significant first. Decryption gives the text up to its first NUL.

Module use (the vehicle simulator imports it):
    encrypt_text(text, key, salt_hex) -> str
    decrypt_text(text, key, salt_hex) -> str        raises CipherError on any failure
    derive_key_iv(key, salt_hex) -> (key_bytes, iv_bytes)

Command use (standard input to standard output, bytes as they are, no line break added):
    ostrel_cipher.py encrypt --key K --salt HEX
    ostrel_cipher.py decrypt --key K --salt HEX     exit status 1 when the text cannot be read
"""

import argparse
import base64
import binascii
import hashlib
import sys
import zlib

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

ROUNDS = 5
KEY_LENGTH = 32
IV_LENGTH = 16
BLOCK_BITS = 128


class CipherError(ValueError):
    """The text is not in the encrypted form for this key and salt."""


def _as_bytes(value):
    return value.encode("utf-8") if isinstance(value, str) else bytes(value)


def salt_bytes(salt_hex):
    if len(salt_hex) != 16:
        raise ValueError("the salt is 16 hex digits")
    return int(salt_hex, 16).to_bytes(8, "little")


def derive_key_iv(key, salt_hex):
    """EVP_BytesToKey: D_i = SHA1^rounds(D_(i-1) || key || salt), concatenated."""
    password = _as_bytes(key)
    salt = salt_bytes(salt_hex)
    material = b""
    block = b""
    while len(material) < KEY_LENGTH + IV_LENGTH:
        block = hashlib.sha1(block + password + salt).digest()
        for _ in range(ROUNDS - 1):
            block = hashlib.sha1(block).digest()
        material += block
    return material[:KEY_LENGTH], material[KEY_LENGTH : KEY_LENGTH + IV_LENGTH]


def encrypt_bytes(data, key, salt_hex):
    aes_key, iv = derive_key_iv(key, salt_hex)
    compressed = zlib.compress(_as_bytes(data) + b"\0", 9)
    padder = padding.PKCS7(BLOCK_BITS).padder()
    padded = padder.update(compressed) + padder.finalize()
    encryptor = Cipher(algorithms.AES(aes_key), modes.CBC(iv)).encryptor()
    sealed = encryptor.update(padded) + encryptor.finalize()
    return base64.b64encode(sealed).decode("ascii")


def decrypt_bytes(text, key, salt_hex):
    aes_key, iv = derive_key_iv(key, salt_hex)
    try:
        sealed = base64.b64decode(_as_bytes(text), validate=True)
    except (binascii.Error, ValueError) as e:
        raise CipherError("not Base64: %s" % e) from None
    if not sealed or len(sealed) % (BLOCK_BITS // 8):
        raise CipherError("not a whole number of cipher blocks")
    decryptor = Cipher(algorithms.AES(aes_key), modes.CBC(iv)).decryptor()
    padded = decryptor.update(sealed) + decryptor.finalize()
    unpadder = padding.PKCS7(BLOCK_BITS).unpadder()
    try:
        compressed = unpadder.update(padded) + unpadder.finalize()
    except ValueError:
        raise CipherError("bad padding (wrong key or salt, or a damaged text)") from None
    try:
        data = zlib.decompress(compressed)
    except zlib.error as e:
        raise CipherError("not a zlib stream: %s" % e) from None
    nul = data.find(b"\0")
    return data if nul < 0 else data[:nul]


def encrypt_text(text, key, salt_hex):
    return encrypt_bytes(text, key, salt_hex)


def decrypt_text(text, key, salt_hex):
    try:
        return decrypt_bytes(text, key, salt_hex).decode("utf-8")
    except UnicodeDecodeError:
        raise CipherError("the text is not UTF-8") from None


def main(argv=None):
    parser = argparse.ArgumentParser(description="The link's encrypted text form (stdin to stdout).")
    parser.add_argument("direction", choices=["encrypt", "decrypt"])
    parser.add_argument("--key", required=True, help="the key text (may be empty)")
    parser.add_argument("--salt", required=True, help="the salt, 16 hex digits")
    args = parser.parse_args(argv)
    data = sys.stdin.buffer.read()
    try:
        if args.direction == "encrypt":
            out = encrypt_bytes(data, args.key, args.salt).encode("ascii")
        else:
            out = decrypt_bytes(data, args.key, args.salt)
    except CipherError as e:
        sys.stderr.write("ostrel_cipher: %s\n" % e)
        return 1
    sys.stdout.buffer.write(out)
    sys.stdout.buffer.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
