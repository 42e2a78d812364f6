"""Runs the real dravik-stub.exe once, with standard input from bytes and both
outputs caught, under Wine when an emulator is given.

Under Wine the program is copied into the prefix's C: drive first: the test
prefix has no Z: drive, so a program started from a host path could not open
its own file (it hashes itself for the claim).

Outputs go to temporary files, never to pipes: Wine's background services
inherit the standard handles, and a reader waiting for the end of a pipe would
wait for them too. Standard input is a file for the same reason.
"""
import collections
import contextlib
import glob
import os
import shutil
import subprocess
import tempfile
import time

Run = collections.namedtuple("Run", "code stdout stderr seconds")

PREFIX_FOLDER = "dravik-e2e"


class Program:
    """`folder`: the folder of C: (of %TEMP% when run natively) the program
    is copied into and started from; the default keeps it where it is natively.
    `prefix`: the Wine prefix to run in (a private one, say); by default the
    one WINEPREFIX names."""

    def __init__(self, exe, emulator=None, folder=None, prefix=None):
        self.emulator = emulator
        if emulator:
            prefix = prefix or os.environ.get("WINEPREFIX")
            if not prefix:
                raise SystemExit("WINEPREFIX must name the test prefix")
            self.prefix = prefix
            folder = folder or PREFIX_FOLDER
            host_folder = os.path.join(prefix, "drive_c", folder)
            os.makedirs(host_folder, exist_ok=True)
            self.host_exe = os.path.join(host_folder, os.path.basename(exe))
            shutil.copyfile(exe, self.host_exe)
            self.command = [emulator, "C:\\" + folder + "\\" + os.path.basename(exe)]
            self.windows_exe = self.command[1]
        else:
            self.prefix = None
            self.host_exe = os.path.abspath(exe)
            if folder:
                host_folder = os.path.join(tempfile.gettempdir(), folder)
                os.makedirs(host_folder, exist_ok=True)
                self.host_exe = os.path.join(host_folder, os.path.basename(exe))
                shutil.copyfile(exe, self.host_exe)
            self.command = [self.host_exe]
            self.windows_exe = self.host_exe

    def recent_folder(self):
        """The user's Recent folder as (host path, Windows path)."""
        if not self.emulator:
            path = os.path.join(os.environ["APPDATA"], "Microsoft", "Windows", "Recent")
            return path, path
        pattern = os.path.join(self.prefix, "drive_c", "users", "*", "AppData", "Roaming", "Microsoft", "Windows",
                               "Recent")
        found = [p for p in glob.glob(pattern) if os.sep + "Public" + os.sep not in p]
        user = os.environ.get("USER", "")
        preferred = [p for p in found if os.sep + user + os.sep in p] or found
        if not preferred:
            raise AssertionError("no Recent folder under " + pattern)
        host = preferred[0]
        relative = os.path.relpath(host, os.path.join(self.prefix, "drive_c"))
        return host, "C:\\" + relative.replace(os.sep, "\\")

    def run(self, args, stdin=b"", lang=None, timeout=60, watch=None):
        """`watch`: a context manager held open while the program runs (one
        that measures it from outside, say)."""
        env = dict(os.environ)
        # Wine takes the Windows display language from the locale variables;
        # LC_ALL is the one it follows even when the host lacks that locale.
        env["LC_ALL"] = lang or "en_US.UTF-8"
        if self.emulator:
            env["WINEPREFIX"] = self.prefix
        with tempfile.TemporaryFile() as fin, tempfile.TemporaryFile() as fout, tempfile.TemporaryFile() as ferr, \
                (watch or contextlib.nullcontext()):
            fin.write(stdin)
            fin.flush()
            fin.seek(0)
            started = time.monotonic()
            process = subprocess.Popen(self.command + list(args), stdin=fin, stdout=fout, stderr=ferr, env=env)
            try:
                code = process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                raise AssertionError("dravik-stub %s did not end within %d s" % (" ".join(args), timeout))
            seconds = time.monotonic() - started
            fout.seek(0)
            ferr.seek(0)
            return Run(code, fout.read(), ferr.read(), seconds)
