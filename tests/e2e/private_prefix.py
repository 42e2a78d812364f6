"""A Wine prefix of one's own for one end-to-end run, so that runs which
plant floods or hold a server's attention can go at the same time without
seeing each other's files, registry or processes.

The copy is made from the snapshot the test set-up leaves beside the shared
prefix (`<prefix>.base`, taken once the set-up's registry was on disk, with
the test CA trusted and no Z: drive). The large folders of Wine's own
programs are linked, not copied: nothing writes them. Everything else (the
registry files, the user's folders) is copied, so what one run plants stays
in its prefix, which is removed afterwards with its own Wine server.
"""
import os
import shutil
import subprocess
import tempfile

# Wine's own program files: read, never written by a run.
LINKED = ("drive_c/windows/system32", "drive_c/windows/syswow64", "drive_c/windows/winsxs")


def base_of(shared_prefix):
    return shared_prefix.rstrip("/") + ".base"


def _copy(source, target):
    os.makedirs(target)
    for linked in LINKED:
        if os.path.isdir(os.path.join(source, linked)):
            os.makedirs(os.path.dirname(os.path.join(target, linked)), exist_ok=True)
            subprocess.run(["cp", "-al", os.path.join(source, linked), os.path.join(target, linked)], check=True)

    def ignore(folder, names):
        relative = os.path.relpath(folder, source)
        return [n for n in names if os.path.normpath(os.path.join(relative, n)) in LINKED]
    shutil.copytree(source, target, symlinks=True, ignore=ignore, dirs_exist_ok=True)


class PrivatePrefix:
    """Context manager: `path` is the new prefix; `env(base_env)` gives an
    environment that runs Wine in it."""

    def __init__(self, shared_prefix=None, label="run"):
        self.shared = shared_prefix or os.environ["WINEPREFIX"]
        self.label = label
        self.root = None
        self.path = None

    def __enter__(self):
        base = base_of(self.shared)
        if not os.path.isdir(base):
            raise AssertionError("no prefix snapshot at " + base + ": run the test set-up first")
        # Beside the shared prefix: inside the build folder, never elsewhere on the host.
        self.root = tempfile.mkdtemp(prefix="e2e-" + self.label + "-", dir=os.path.dirname(self.shared.rstrip("/")))
        self.path = os.path.join(self.root, "prefix")
        _copy(base, self.path)
        return self

    def env(self, base_env=None):
        env = dict(base_env if base_env is not None else os.environ)
        env["WINEPREFIX"] = self.path
        return env

    def __exit__(self, *exc):
        if self.path:
            subprocess.run(["wineserver", "-k"], env=self.env(), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run(["wineserver", "-w"], env=self.env(), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.root:
            # Not shutil.rmtree: a run may leave a folder chain deeper than
            # it can recurse, or than a path the host can name.
            subprocess.run(["rm", "-rf", "--one-file-system", self.root], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
