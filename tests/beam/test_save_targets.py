"""Which files a save replaces and which it writes in place, as an ordinary user
and as root see them: a save succeeds and fails where writing in place did,
keeps the file's owner, group, mode, links and attributes, and a full disk
never costs the old file."""
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

import pytest

import _Halvex
import halvex
from test_files import EVERY_WRITER, make_bunch, open_failure, write_failure

USER = GROUP = 65534  # nobody, nogroup: the ordinary user of these tests
OTHER = 4242  # another user, who owns files in shared directories
OLD = b"the old file\n" * 70

# The child that saves: it drops to the given user, then saves one bunch with
# every writer to its target and prints each result with what the library printed.
SAVER = r"""
import importlib.util, json, os, resource, signal, sys, tempfile
params = json.loads(sys.argv[1])
sys.dont_write_bytecode = True
spec = importlib.util.spec_from_file_location("file_tests", params["tests"])
tests = importlib.util.module_from_spec(spec)
spec.loader.exec_module(tests)
bunch = tests.make_bunch(params["particles"])
quiet, err, out = os.open(os.devnull, os.O_WRONLY), tempfile.TemporaryFile(), []
# Last: the interpreter's own files may be out of the user's reach.
if params["user"] is not None:
    os.setgroups([])
    os.setgid(params["user"])
    os.setuid(params["user"])
if params["limit"] is not None:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (params["limit"], params["limit"]))
for kind, path in params["saves"]:
    os.dup2(quiet, 2)
    tests.halvex.Bunch6d_info().get_bunch_info("%reset " + kind)  # a line equal to the one before is dropped
    err.seek(0)
    err.truncate()
    os.dup2(err.fileno(), 2)
    result = tests.EVERY_WRITER[kind](bunch, path)
    os.dup2(quiet, 2)
    err.seek(0)
    out.append([result, err.read().decode()])
print(json.dumps(out))
"""


def save_as(user, saves, particles=3, limit=None):
    env = dict(os.environ, HALVEX_NO_UPDATE_CHECK="1", HALVEX_NOSPLASH="1")
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.abspath(_Halvex.__file__)), os.path.dirname(os.path.dirname(halvex.__file__))])
    params = dict(user=user, saves=saves, particles=particles, limit=limit,
                  tests=os.path.join(os.path.dirname(__file__), "test_files.py"))
    child = subprocess.run([sys.executable, "-c", SAVER, json.dumps(params)], env=env, capture_output=True,
                           text=True, timeout=120, cwd="/")
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout)


def attributes(path):
    try:
        return {name: os.getxattr(path, name) for name in os.listxattr(path)}
    except OSError:
        return {}


def set_attribute(path, name, value):
    try:
        os.setxattr(path, name, value)
    except OSError as e:
        pytest.skip("the file system takes no %s attribute: %s" % (name, e))


def make_file(directory, owner=(0, 0), mode=0o644, name="f.dat"):
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(OLD)
    os.chown(path, *owner)
    os.chmod(path, mode)
    return path


def mount(args, where, mounts):
    result = subprocess.run(["mount", *args, where], capture_output=True, text=True)
    if result.returncode != 0:
        pytest.skip("cannot mount (needs CAP_SYS_ADMIN): " + result.stderr.strip())
    mounts.append(where)


# Each setup makes its target in an empty directory d (root's, 0755) and
# returns its path; `mounts` collects what must be unmounted.


def own_file(d, mounts):
    os.chown(d, USER, GROUP)
    return make_file(d, (USER, GROUP), 0o640)


def own_read_only_file(d, mounts):
    os.chown(d, USER, GROUP)
    return make_file(d, (USER, GROUP), 0o444)


def root_file_in_own_directory(d, mounts):
    os.chown(d, USER, GROUP)
    return make_file(d, (0, 0), 0o644)


def group_shared_file(d, mounts):
    os.chown(d, USER, GROUP)
    return make_file(d, (0, GROUP), 0o664)


def other_users_file_in_sticky_directory(d, mounts):
    os.chmod(d, 0o1777)
    return make_file(d, (OTHER, OTHER), 0o666)


def writable_file_in_read_only_directory(d, mounts):
    return make_file(d, (USER, GROUP), 0o644)


def attribute_the_user_cannot_set(d, mounts):
    os.chown(d, USER, GROUP)
    path = make_file(d, (USER, GROUP), 0o644)
    set_attribute(path, "security.halvex_test", b"label")
    return path


def second_hard_link(d, mounts):
    path = make_file(d)
    os.link(path, os.path.join(d, "other name"))
    return path


def second_hard_link_on_a_file_system_without_fallocate(d, mounts):
    # ramfs reserves no room ahead: that must not refuse a save that fits.
    mount(["-t", "ramfs", "ramfs"], d, mounts)
    return second_hard_link(d, mounts)


def user_attributes(d, mounts):
    path = make_file(d, mode=0o600)
    set_attribute(path, "user.origin", b"run 7")
    set_attribute(path, "user.empty", b"")
    return path


def access_control_list(d, mounts):
    path = make_file(d, mode=0o640)
    # version 2; owner rw, user OTHER r, owning group r, mask r, others none
    entries = [(0x01, 6, 0xFFFFFFFF), (0x02, 4, OTHER), (0x04, 4, 0xFFFFFFFF), (0x10, 4, 0xFFFFFFFF),
               (0x20, 0, 0xFFFFFFFF)]
    set_attribute(path, "system.posix_acl_access",
                  struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries))
    return path


def bind_mounted_file(d, mounts):
    source = make_file(os.path.dirname(d), name=os.path.basename(d) + ".source")
    path = os.path.join(d, "f.dat")
    open(path, "wb").close()
    mount(["--bind", source], path, mounts)
    return path


def path_near_the_limit(d, mounts):
    # 4090 bytes: the target fits in PATH_MAX (4096 with its NUL), the hidden
    # name beside it (10 bytes longer) does not.
    path = d
    while 4084 - len(path) > 256:
        path = os.path.join(path, "d" * 200)
    path = os.path.join(path, "d" * (4084 - len(path) - 1))
    os.makedirs(path)
    path = make_file(path)
    assert len(path) == 4090
    return path


def disk_with_room_for_the_old_file_only(d, mounts):
    mount(["-t", "tmpfs", "-o", "size=64k", "tmpfs"], d, mounts)
    path = make_file(d)
    with open(os.path.join(d, "filler"), "wb", buffering=0) as f:
        try:
            while True:
                f.write(bytes(4096))
        except OSError:
            pass
    return path


# target, who saves (None: root), what becomes of the file
TARGETS = [
    (own_file, USER, "replaced"),
    (own_read_only_file, USER, "refused"),
    (root_file_in_own_directory, USER, "refused"),
    (group_shared_file, USER, "in place"),
    (other_users_file_in_sticky_directory, USER, "in place"),
    (writable_file_in_read_only_directory, USER, "in place"),
    (attribute_the_user_cannot_set, USER, "in place"),
    (second_hard_link, None, "in place"),
    (second_hard_link_on_a_file_system_without_fallocate, None, "in place"),
    (user_attributes, None, "replaced"),
    (access_control_list, None, "replaced"),
    (bind_mounted_file, None, "in place"),
    (path_near_the_limit, None, "in place"),
    (disk_with_room_for_the_old_file_only, None, "kept"),
]


def state(path):
    st = os.stat(path)
    return dict(inode=st.st_ino, owner=st.st_uid, group=st.st_gid, mode=stat.S_IMODE(st.st_mode),
                links=st.st_nlink, attributes=attributes(path), beside=sorted(os.listdir(os.path.dirname(path))))


def make_targets(base, mounts, setup):
    """One target per writer, each made by setup in a directory of its own."""
    targets = {}
    for kind in EVERY_WRITER:
        d = os.path.join(base, kind)
        os.mkdir(d, 0o755)
        targets[kind] = setup(d, mounts)
    return targets


needs_root = pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                                reason="making other users' files and dropping to another user needs root")


@pytest.fixture
def scratch():
    """A directory every user may pass through, and what was mounted in it."""
    base = tempfile.mkdtemp(prefix="halvex_saves_")
    os.chmod(base, 0o755)
    mounts = []
    yield base, mounts
    for where in reversed(mounts):
        subprocess.run(["umount", where], check=True)
    shutil.rmtree(base)


@needs_root
@pytest.mark.parametrize("setup,user,outcome", TARGETS, ids=[t[0].__name__ for t in TARGETS])
def test_save_over_target(tmp_path, scratch, setup, user, outcome):
    base, mounts = scratch
    new = {}
    for kind in EVERY_WRITER:
        assert EVERY_WRITER[kind](make_bunch(3), str(tmp_path / kind))
        new[kind] = (tmp_path / kind).read_bytes()
    targets = make_targets(base, mounts, setup)
    before = {kind: state(path) for kind, path in targets.items()}
    results = save_as(user, list(targets.items()))
    for (kind, path), (result, message) in zip(targets.items(), results):
        written = outcome in ("replaced", "in place")
        expected_message = {"refused": open_failure(kind, path), "kept": write_failure(kind, path)}.get(outcome, "")
        assert (kind, result, message) == (kind, written, expected_message)
        with open(path, "rb") as f:
            assert (kind, f.read()) == (kind, new[kind] if written else OLD)
        after = state(path)
        assert (kind, after["inode"] != before[kind]["inode"]) == (kind, outcome == "replaced")
        after["inode"] = before[kind]["inode"]
        assert (kind, after) == (kind, before[kind])
        if "other name" in after["beside"]:  # a second hard link
            with open(os.path.join(os.path.dirname(path), "other name"), "rb") as f:
                assert f.read() == new[kind]


IN_PLACE = [(setup, user) for setup, user, outcome in TARGETS if outcome == "in place"]


@needs_root
@pytest.mark.parametrize("setup,user", IN_PLACE, ids=[t[0].__name__ for t in IN_PLACE])
def test_save_in_place_beyond_the_size_limit_keeps_the_old_file(scratch, setup, user):
    """Under a file-size limit below the new file's size (200 particles: at
    least 9.6 kB in every format) a save that must write into the old file
    fails before it writes, and the old file keeps every byte."""
    base, mounts = scratch
    targets = make_targets(base, mounts, setup)
    before = {kind: state(path) for kind, path in targets.items()}
    results = save_as(user, list(targets.items()), particles=200, limit=8192)
    for (kind, path), (result, message) in zip(targets.items(), results):
        assert (kind, result, message) == (kind, False, write_failure(kind, path))
        with open(path, "rb") as f:
            assert (kind, f.read()) == (kind, OLD)
        assert (kind, state(path)) == (kind, before[kind])


@pytest.mark.parametrize("function", [
    halvex.Bunch6d.save, halvex.Beam.save, halvex.Bunch6dT.save, halvex.BeamT.save,
    halvex.Bunch6d.save_as_sdds_file, halvex.Bunch6dT.save_as_sdds_file,
    halvex.Bunch6d.save_as_dst_file, halvex.Bunch6dT.save_as_dst_file,
], ids=lambda f: f.__qualname__)
def test_help_says_when_a_save_writes_in_place(function):
    text = " ".join(function.__doc__.split())
    assert all(w in text for w in ["only once the new one is whole", "in place", "more than one link", "owner, group",
                                   "bind-mounted", "a full disk, a quota or an I/O error never"]), text
