"""The set-up step of ./scripts/test on a machine without GoogleTest: it installs the packages with
apt-get, directly as root and through sudo otherwise, non-interactively either way, and says what
to do when it cannot. Runs a copy of the script in --system-only mode with its GoogleTest check
pointed at a missing file, and a PATH holding only stub `id`, `sudo` and `apt-get` commands that
record how they were called, plus the few real tools the script uses."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parent.parent / "scripts" / "test"
INSTALL = "install -y -qq libgtest-dev cmake g++"

STUBS = {
    # `id -u` answers the uid the case asks for.
    "id": '#!/bin/sh\n[ "$1" = "-u" ] && echo "$FAKE_UID"\n',
    "sudo": '#!/bin/sh\necho "sudo $*" >> "$CALLS"\nexec "$@"\n',
    # Records the variable as apt-get sees it, then its arguments.
    "apt-get": '#!/bin/sh\necho "apt-get [DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-unset}] $*" >> "$CALLS"\n',
}


def run_setup(tmp_path, uid, with_sudo, header_exists=False):
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    for name, text in STUBS.items():
        if name == "sudo" and not with_sudo:
            continue
        (stubs / name).write_text(text)
        (stubs / name).chmod(0o755)
    for tool in ("env", "dirname"):
        os.symlink(shutil.which(tool), stubs / tool)
    repo = tmp_path / "repo"
    (repo / "scripts").mkdir(parents=True)
    shutil.copy(SCRIPT, repo / "scripts" / "test")
    header = tmp_path / "gtest.h"
    if header_exists:
        header.write_text("")
    calls = tmp_path / "calls"
    calls.write_text("")
    env = {"PATH": str(stubs), "FAKE_UID": str(uid), "CALLS": str(calls),
           "VORPEX_GTEST_HEADER": str(header), "HOME": str(tmp_path)}
    r = subprocess.run([shutil.which("bash"), str(repo / "scripts" / "test"), "--system-only"],
                       cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    return r, calls.read_text().splitlines()


@pytest.mark.parametrize(
    "uid, with_sudo, expected",
    [
        (0, True, ["apt-get [DEBIAN_FRONTEND=unset] update -qq",
                   f"apt-get [DEBIAN_FRONTEND=noninteractive] {INSTALL}"]),
        (1000, True, ["sudo apt-get update -qq",
                      "apt-get [DEBIAN_FRONTEND=unset] update -qq",
                      f"sudo env DEBIAN_FRONTEND=noninteractive apt-get {INSTALL}",
                      f"apt-get [DEBIAN_FRONTEND=noninteractive] {INSTALL}"]),
    ],
    ids=["root", "user with sudo"],
)
def test_installs_googletest_when_missing(tmp_path, uid, with_sudo, expected):
    r, calls = run_setup(tmp_path, uid, with_sudo)
    assert r.returncode == 0, r.stdout + r.stderr
    assert calls == expected


def test_user_without_sudo_is_told_what_to_install(tmp_path):
    r, calls = run_setup(tmp_path, 1000, with_sudo=False)
    assert r.returncode != 0
    assert "install libgtest-dev, cmake and g++ as root" in r.stderr
    assert calls == []


def test_nothing_is_installed_when_googletest_is_present(tmp_path):
    r, calls = run_setup(tmp_path, 1000, with_sudo=True, header_exists=True)
    assert r.returncode == 0, r.stdout + r.stderr
    assert calls == []


def test_unknown_option_is_refused(tmp_path):
    r = subprocess.run([shutil.which("bash"), str(SCRIPT), "--bogus"], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 2
    assert "usage:" in r.stderr
