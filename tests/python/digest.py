"""A short fingerprint of all six functions' results on one tree set, for comparing processes."""

import array
import hashlib

from conftest import ALL_FUNCTIONS, call


def digest(trees):
    fingerprint = hashlib.sha256()
    for function in ALL_FUNCTIONS:
        for part in call(function, trees):
            if isinstance(part, bytes):
                fingerprint.update(part)
            elif isinstance(part, int):
                fingerprint.update(str(part).encode())
            elif part and isinstance(part[0], float):
                fingerprint.update(array.array("d", part).tobytes())
            else:
                fingerprint.update("\0".join(part).encode())
            fingerprint.update(b"|")
    return fingerprint.hexdigest()
