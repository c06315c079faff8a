"""Times the saves of a state file from outside the program, with inotify.

A save opens (creates or truncates) `upload-state.json.tmp`, writes and
flushes it, renames it over `upload-state.json`, then opens the folder to
flush it and closes it again. SaveWatcher watches the folder and records
each save as the time from the opening of the temporary file to the closing
of the folder after the rename (the stat of the folder before the opening
is left out: a few microseconds). Times are taken when the events are read, on a thread that
does nothing else, so each end can be late by a scheduling delay.

Linux only; the folder must exist before the program's first save.

    with SaveWatcher(folder) as w:
        ... run the program ...
    w.saves  # [Save(start, end, start_wall, end_wall)], time.monotonic() and time.time()
"""

import collections
import ctypes
import os
import select
import struct
import threading
import time

IN_CLOSE_NOWRITE = 0x010
IN_OPEN = 0x020
IN_MOVED_TO = 0x080
IN_ISDIR = 0x40000000

STATE_NAME = "upload-state.json"

Save = collections.namedtuple("Save", "start end start_wall end_wall")


class SaveWatcher:
    def __init__(self, folder, name=STATE_NAME):
        self.folder = folder
        self.name = name.encode()
        self.tmp = (name + ".tmp").encode()
        self.saves = []
        self._lock = threading.Lock()
        libc = ctypes.CDLL(None, use_errno=True)
        self._fd = libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
        if self._fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        mask = IN_MOVED_TO | IN_OPEN | IN_CLOSE_NOWRITE
        if libc.inotify_add_watch(self._fd, os.fsencode(folder), mask) < 0:
            raise OSError(ctypes.get_errno(), f"inotify_add_watch {folder}")
        self._stop_r, self._stop_w = os.pipe()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self._thread is None:
            return
        time.sleep(0.05)  # the last events in flight
        os.write(self._stop_w, b"x")
        self._thread.join()
        self._thread = None
        for fd in (self._fd, self._stop_r, self._stop_w):
            os.close(fd)

    def snapshot(self):
        with self._lock:
            return list(self.saves)

    def last_completed(self):
        """The last save that completed, or None."""
        saves = self.snapshot()
        return saves[-1] if saves else None

    def _run(self):
        start = None  # (monotonic, wall) of the temporary file's opening
        renamed = False
        while True:
            ready, _, _ = select.select([self._fd, self._stop_r], [], [])
            now, wall = time.monotonic(), time.time()
            if self._stop_r in ready and self._fd not in ready:
                return
            try:
                data = os.read(self._fd, 65536)
            except BlockingIOError:
                continue
            at = 0
            while at < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + length].rstrip(b"\0")
                at += 16 + length
                if mask & IN_OPEN and name == self.tmp:
                    start, renamed = (now, wall), False
                elif mask & IN_MOVED_TO and name == self.name and start is not None:
                    renamed = True
                elif mask & IN_CLOSE_NOWRITE and mask & IN_ISDIR and not name and renamed:
                    with self._lock:
                        self.saves.append(Save(start[0], now, start[1], wall))
                    start, renamed = None, False
