"""Mounts bench/share_rig (a slow, read-only pass-through FUSE share) over a
folder for the length of a `with` block, and unmounts it afterwards, also
when the block fails:

    with ShareRig(rig_exe, source, delay_us=1000, threads=64) as rig:
        ... read under rig.mountpoint ...
    rig.stats   # the calls it served, by kind (after the block)

With `cpus`, the rig runs on those processors only (a file server is
another machine: keep its work off the client's processors). The mount
point is a fresh temporary folder, removed afterwards. The rig
runs in the foreground as a child; leaving the block runs `fusermount3 -u`,
waits for the child, and if it does not end, stops it and detaches the
mount (`fusermount3 -u -z`).
"""

import json
import os
import shutil
import subprocess
import tempfile
import time


def missing_reason(rig_exe):
    """Why the rig cannot run here, or None."""
    if not rig_exe or not os.access(rig_exe, os.X_OK):
        return "share_rig not built (libfuse3 not found when configuring)"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse on this machine"
    if shutil.which("fusermount3") is None:
        return "fusermount3 not found (apt-get install fuse3)"
    return None


class ShareRig:
    def __init__(self, rig_exe, source, delay_us=1000, threads=64, attr_timeout=1.0,
                 cpus=None, mount_timeout=30):
        self.rig_exe = rig_exe
        self.source = os.path.abspath(source)
        self.delay_us = delay_us
        self.threads = threads
        self.attr_timeout = attr_timeout
        self.cpus = cpus  # processors the rig may run on (None: as this process)
        self.mount_timeout = mount_timeout
        self.mountpoint = None
        self.stats = None
        self._proc = None
        self._dir = None

    def __enter__(self):
        reason = missing_reason(self.rig_exe)
        if reason:
            raise RuntimeError(reason)
        self._dir = tempfile.mkdtemp(prefix="vx-share-")
        self.mountpoint = os.path.join(self._dir, "mnt")
        os.mkdir(self.mountpoint)
        self._stats_file = os.path.join(self._dir, "stats.json")
        self._proc = subprocess.Popen(
            [self.rig_exe, "--delay-us", str(self.delay_us), "--threads", str(self.threads),
             "--attr-timeout", str(self.attr_timeout), "--stats", self._stats_file,
             self.source, self.mountpoint],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            preexec_fn=(lambda: os.sched_setaffinity(0, self.cpus)) if self.cpus else None)
        try:
            line = self._proc.stdout.readline().strip()
            if line != "mounted":
                self._proc.wait(timeout=self.mount_timeout)
                raise RuntimeError(f"share_rig did not mount: {self._proc.stderr.read().strip()}")
            deadline = time.monotonic() + self.mount_timeout
            while not os.path.ismount(self.mountpoint):
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{self.mountpoint} is not a mount point")
                time.sleep(0.01)
        except BaseException:
            self._stop()
            raise
        return self

    def __exit__(self, *exc):
        self._stop()
        return False

    def _stop(self):
        if self._proc is None:
            return
        if os.path.ismount(self.mountpoint):
            subprocess.run(["fusermount3", "-u", self.mountpoint], stderr=subprocess.DEVNULL)
        try:
            self._proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self._proc.terminate()
            try:
                self._proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        if os.path.ismount(self.mountpoint):
            subprocess.run(["fusermount3", "-u", "-z", self.mountpoint], stderr=subprocess.DEVNULL)
        self._proc.stdout.close()
        self._proc.stderr.close()
        self._proc = None
        try:
            with open(self._stats_file) as f:
                self.stats = json.load(f)
        except (OSError, ValueError):
            self.stats = None
        if not os.path.ismount(self.mountpoint):
            shutil.rmtree(self._dir, ignore_errors=True)
