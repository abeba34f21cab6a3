"""The log check that scripts/run-tests runs at the end must be able to fail."""
import os
import subprocess
import sys

from vxs_store_fixture import TEST_SECRET, TEST_TOKEN, canary_secret

CHECKER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                       "check_secret_leaks.py")


def check(directory):
    return subprocess.run([sys.executable, CHECKER, str(directory)], stdout=subprocess.PIPE,
                          universal_newlines=True, timeout=60)


def test_a_planted_secret_fails_the_check(tmp_path):
    logs = tmp_path / "logs"
    (logs / "pytest").mkdir(parents=True)
    (logs / "ctest.out").write_text("update cred, accessKeyID: test-ak\n")
    assert check(logs).returncode == 0
    for n, secret in enumerate([TEST_SECRET, TEST_TOKEN, canary_secret("sk-9")]):
        planted = logs / "pytest" / ("leak%d.log" % n)
        planted.write_text("line one\nx-vxs-security-token:%s\n" % secret)
        res = check(logs)
        assert res.returncode == 1
        assert "%s:2" % planted in res.stdout and secret not in res.stdout
        planted.unlink()


def test_an_empty_log_directory_fails_the_check(tmp_path):
    assert check(tmp_path).returncode == 1
    assert check(tmp_path / "missing").returncode == 1
