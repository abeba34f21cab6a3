"""Fails when a test secret reached a log: python tests/check_secret_leaks.py DIR

Every secret and security token the test fixtures hand out carries LEAK_CANARY; DIR holds
everything the test run logged (scripts/run-tests collects it there). The check searches
every file under DIR, and fails as well when DIR holds nothing, so that a run whose logs
went elsewhere cannot pass it unseen. It names the files and lines, not the secrets.
"""
import os
import sys

from vxs_store_fixture import LEAK_CANARY


def leaks(directory: str):
    """(path, line number) of every line under `directory` holding the canary."""
    marker = LEAK_CANARY.encode()
    found = []
    for dirpath, _, files in os.walk(directory):
        for name in sorted(files):
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                for number, line in enumerate(f, 1):
                    if marker in line:
                        found.append((path, number))
    return found


def main(argv) -> int:
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[0])
        return 2
    directory = argv[1]
    files = [f for _, _, fs in os.walk(directory) for f in fs]
    if not files:
        print("secret-leak check: no logs under %s" % directory)
        return 1
    found = leaks(directory)
    for path, number in found:
        print("secret-leak check: a test secret is logged at %s:%d" % (path, number))
    if found:
        return 1
    print("secret-leak check: %d log files, no secret" % len(files))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
