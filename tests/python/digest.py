"""Short fingerprints of results, for comparing what separate processes computed."""

import array
import hashlib

from conftest import ALL_FUNCTIONS, call


def update(fingerprint, result):
    """Adds every part of one result tuple, whole: bytes as they are, float lists by their bits."""
    for part in result:
        if isinstance(part, bytes):
            fingerprint.update(part)
        elif isinstance(part, int):
            fingerprint.update(str(part).encode())
        elif part and isinstance(part[0], float):
            fingerprint.update(array.array("d", part).tobytes())
        else:
            fingerprint.update("\0".join(part).encode())
        fingerprint.update(b"|")


def result_digest(result):
    fingerprint = hashlib.sha256()
    update(fingerprint, result)
    return fingerprint.hexdigest()


def digest(trees):
    """One fingerprint of all six functions' results on one tree set."""
    fingerprint = hashlib.sha256()
    for function in ALL_FUNCTIONS:
        update(fingerprint, call(function, trees))
    return fingerprint.hexdigest()
