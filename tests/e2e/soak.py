#!/usr/bin/env python3
"""Crash-and-resume soak of `vortanexa-uploader` against `vortanexa-devserver`.

A generated tree of kept documents (plus files the scan must ignore) is
uploaded with `upload`, and the upload is killed with SIGKILL at random
moments; every later round continues with `upload --resume`. After a fixed
number of kills one last round runs to its end, which must be clean (exit 0).

After every kill:
  - the state file is loadable: when present it parses as JSON and
    `status --json` says has_pending true; when absent, has_pending false;
  - every name the state records as sent is held by the server (a recorded
    name that never arrived would be lost for good: resume skips it);
  - of the archives the server stored during the round, every one is either
    wholly recorded in the state or not at all, and the unrecorded ones are
    the round's last ones. The run's save policy (pipeline/save_policy.h)
    bounds them: all but the last were stored less than k times the
    duration of the last completed save after that save ended (k =
    kWindowFactor; the saves are timed from outside with inotify, see
    state_watch.py, so the check allows 0.25 s and a tenth of the window for
    the timing). The last one was in flight at the kill (the server had
    stored it, the client had not recorded it) or its save was under way.
    While saves are cheap, every accepted batch is saved, and only the
    round's last archive can be unrecorded.

At the end every kept file is at the server with its exact bytes, nothing
else is, and each name arrived exactly 1 + (number of archives unrecorded at
a kill that hold it) times. So duplicates come only from those.

--state-names N starts from a pending session of the folder whose state
already holds N made-up names (not in the folder): every save then writes
them too, so saves are slow enough for the policy to defer them, and kills
land inside its windows.

The kill moments come from a seeded RNG; the seed is printed, and
--seed (or VX_SOAK_SEED) repeats a run's choices."""

import argparse
import collections
import hashlib
import json
import math
import os
import pathlib
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import zipfile

from state_watch import SaveWatcher

EMAIL = "soak@exemplo.com.br"
PASSWORD = "s0ak-senha"
BATCH = 2000
STATE_NAME = "upload-state.json"


class Failures:
    def __init__(self):
        self.items = []

    def check(self, ok, text):
        if not ok:
            self.items.append(text)
            print("FALHA: " + text, flush=True)
        return ok


class Round:
    """One `upload --json` run; its progress records are read as they come."""

    def __init__(self, cmd, env, out_path, err_path):
        self.err_path = err_path
        with open(err_path, "w") as err:
            self.proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=err,
                                         stdin=subprocess.DEVNULL, text=True)
        self.started = time.monotonic()
        self.lock = threading.Lock()
        self.batch_seen = {}  # batches_sent value -> when it was first seen
        self.reader = threading.Thread(target=self._read, args=(out_path,), daemon=True)
        self.reader.start()

    def _read(self, out_path):
        with open(out_path, "w") as out:
            for line in self.proc.stdout:
                out.write(line)
                try:
                    n = json.loads(line)["batches_sent"]
                except (ValueError, KeyError, TypeError):
                    continue
                with self.lock:
                    self.batch_seen.setdefault(n, time.monotonic())

    def wait_for_batch(self, n, timeout):
        """True once the run has taken up batch n (at once for 0); False when
        it ended first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if n == 0 or any(k >= n for k in self.batch_seen):
                    return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.01)
        raise RuntimeError(f"batch {n} not taken up within {timeout} s")

    def stderr_text(self):
        return pathlib.Path(self.err_path).read_text()


class Timing:
    """What earlier rounds took: from the start to the first batch, and per batch."""

    def __init__(self, delay):
        self.firsts = [1.0]
        self.batches = [delay + 0.5]

    def learn(self, run):
        with run.lock:
            seen = sorted((n, t) for n, t in run.batch_seen.items() if n > 0)
        if seen and seen[0][0] == 1:
            self.firsts.append(seen[0][1] - run.started)
        for (a, ta), (b, tb) in zip(seen, seen[1:]):
            if b == a + 1:
                self.batches.append(tb - ta)

    def first_batch(self):
        return statistics.median(self.firsts)

    def per_batch(self):
        return statistics.median(self.batches)


def stored_archives(store):
    """Stored archive files by sequence number (temporary .part files left out)."""
    out = {}
    for p in store.iterdir() if store.exists() else []:
        m = re.match(r"^(\d+)-", p.name)
        if m and not p.name.startswith("."):
            out[int(m.group(1))] = p
    return out


def server_holds_connection(port):
    """True while the server still has a connection open on `port`: it is
    then not done with what a killed client sent."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = pathlib.Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            local, state = fields[1], fields[3]
            # 01 established, 03 SYN received, 08 close wait: the peer's end
            # may be gone, but the server has not finished with it.
            if int(local.rsplit(":", 1)[1], 16) == port and state in ("01", "03", "08"):
                return True
    return False


def settle(store, port):
    """Waits until the server has finished with whatever the killed client
    left in its socket: no connection open, no partial file, and the
    listing unchanged for a moment."""
    last = None
    since = time.monotonic()
    deadline = since + 60
    while time.monotonic() < deadline:
        names = sorted(p.name for p in store.iterdir()) if store.exists() else []
        if names != last or server_holds_connection(port):
            last, since = names, time.monotonic()
        elif not any(n.startswith(".") for n in names) and time.monotonic() - since >= 0.2:
            return
        time.sleep(0.02)
    raise RuntimeError("the server did not settle within 60 s")


def archive_names(path):
    with zipfile.ZipFile(path) as z:
        return [info.filename for info in z.infolist()]


def window_factor():
    """k of the run's save policy, from its header."""
    header = pathlib.Path(__file__).resolve().parents[2] / "pipeline" / "save_policy.h"
    m = re.search(r"kWindowFactor = (\d+);", header.read_text())
    if not m:
        raise RuntimeError(f"no kWindowFactor in {header}")
    return int(m.group(1))


def seed_state(path, folder, server, count):
    """A pending session of `folder` whose state holds `count` made-up names
    (sorted, as the program writes them); returns them."""
    names = [f"semeado-{i:09d}.xml" for i in range(count)]
    started = "2025-01-02T03:04:05-03:00"
    head = (f'{{\n  "session_id": "{uuid.uuid4()}",\n  "folder": {json.dumps(str(folder))},\n'
            f'  "server": {json.dumps(server)},\n  "started_at": "{started}",\n'
            '  "total_xml": 0,\n  "total_ignored": 0,\n  "batches_sent": 0,\n'
            '  "batches_total": 0,\n  "sent_files": {')
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w") as f:
        f.write(head)
        f.write(",".join(f'\n    "{n}": true' for n in names))
        f.write('\n  },\n  "errors": null\n}')
    return set(names)


def make_tree(args, work):
    """The folder to upload. With --tree it is made once and kept for later
    runs (the upload never changes it); otherwise it lives in `work`."""
    gen = [args.gentree, "--files", str(args.files), "--folders", "20", "--bytes", "5000",
           "--seed", "1", "--mixed"]
    if not args.tree:
        subprocess.run([*gen, str(work / "docs")], check=True, capture_output=True)
        return work / "docs"
    tree = pathlib.Path(args.tree).resolve()
    marker = tree.parent / (tree.name + ".made")
    if marker.exists() and marker.read_text() == " ".join(gen[1:]) and tree.is_dir():
        return tree
    shutil.rmtree(tree, ignore_errors=True)
    marker.unlink(missing_ok=True)
    subprocess.run([*gen, str(tree)], check=True, capture_output=True)
    marker.write_text(" ".join(gen[1:]))
    return tree


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--uploader", required=True)
    p.add_argument("--devserver", required=True)
    p.add_argument("--gentree", required=True)
    p.add_argument("--files", type=int, default=20000)
    p.add_argument("--kills", type=int, default=10)
    p.add_argument("--delay-ms", type=int, default=200,
                   help="the server holds every answer this long after storing the archive")
    p.add_argument("--state-names", type=int, default=0,
                   help="start from a pending session whose state holds this many made-up names")
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--tree", help="where to keep the generated folder between runs")
    p.add_argument("--keep", action="store_true", help="keep the work folder")
    args = p.parse_args()

    seed = args.seed
    if seed is None and os.environ.get("VX_SOAK_SEED"):
        seed = int(os.environ["VX_SOAK_SEED"])
    if seed is None:
        seed = int.from_bytes(os.urandom(4), "big")
    print(f"soak: seed {seed} (repeat with --seed {seed})", flush=True)
    rng = random.Random(seed)
    fail = Failures()

    work = pathlib.Path(tempfile.mkdtemp(prefix="vx-soak-"))
    store, appdata = work / "store", work / "appdata"
    state_path = appdata / "Vortanexa" / STATE_NAME
    started = time.monotonic()

    docs = make_tree(args, work)
    kept = {}
    for f in docs.rglob("NFe*.xml"):
        if f.name in kept:
            raise RuntimeError("gentree wrote one name twice: " + f.name)
        kept[f.name] = hashlib.sha256(f.read_bytes()).digest()
    if len(kept) != args.files:
        raise RuntimeError(f"gentree wrote {len(kept)} documents, not {args.files}")
    print(f"soak: {len(kept)} kept documents in {docs} "
          f"({time.monotonic() - started:.1f}s to make or find)", flush=True)

    server = subprocess.Popen(
        [args.devserver, "--account", f"{EMAIL}:{PASSWORD}", "--store", str(store), "--no-verify",
         "--quiet", "--delay-ms", str(args.delay_ms)],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    url = server.stdout.readline().strip()
    if not url.startswith("http://127.0.0.1:"):
        raise RuntimeError("devserver did not start: " + url)
    port = int(url.rsplit(":", 1)[1])

    env = {k: v for k, v in os.environ.items() if not k.startswith("VORTANEXA_")}
    env.update(APPDATA=str(appdata), VORTANEXA_SERVER_URL=url, VORTANEXA_EMAIL=EMAIL,
               VORTANEXA_PASSWORD=PASSWORD)
    for k in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(k, None)

    delay = args.delay_ms / 1000.0
    timing = Timing(delay)
    k = window_factor()
    rounds = kills = corrupt = leftover_tmp = recorded_not_stored = 0
    clean = False
    # Per name: how many archives that were unrecorded at a kill hold it.
    unrecorded_at_kill = collections.Counter()
    unrecorded_archives = []  # (round, archive file name, entries)
    deferred_seen = 0  # unrecorded archives before a round's last one
    seen_seqs = set()
    names_at_server = set()
    seeded = set()
    if args.state_names:
        seeded = seed_state(state_path, docs, url, args.state_names)
        print(f"soak: pending session with {len(seeded)} made-up names", flush=True)
    state_path.parent.mkdir(parents=True, exist_ok=True)  # watched from the start

    try:
        while not clean and rounds <= args.kills:
            rounds += 1
            resume = rounds > 1 or bool(seeded)
            cmd = [args.uploader, "upload", "--json"] + (["--resume"] if resume else []) + [str(docs)]
            out_path = work / f"round-{rounds}.jsonl"
            # The kill moment: a random batch of those left (0: before the
            # first one is taken up, during sign-in and scan), then a random
            # time within that batch, from what earlier batches took.
            recorded_before = 0
            if state_path.exists():
                try:
                    recorded_before = len(set(json.loads(state_path.read_text())["sent_files"]
                                              or {}) - seeded)
                except (ValueError, KeyError, TypeError, AttributeError):
                    pass
            remaining = math.ceil(max(len(kept) - recorded_before, 0) / BATCH)
            watch = SaveWatcher(str(state_path.parent))
            run = Round(cmd, env, out_path, work / f"round-{rounds}.err")
            kill_at, target = None, None
            if kills < args.kills:
                target = rng.randint(0, remaining)
                if target == 0:
                    offset = rng.uniform(0.0, timing.first_batch())
                else:
                    offset = rng.uniform(0.0, timing.per_batch())
                if run.wait_for_batch(target, timeout=300):
                    time.sleep(offset)
                    kill_at = time.monotonic() - run.started
                    run.proc.send_signal(signal.SIGKILL)
            try:
                run.proc.wait(timeout=300)
            except subprocess.TimeoutExpired:
                run.proc.kill()
                run.proc.wait()
                raise RuntimeError(f"round {rounds}: the upload did not end within 300 s")
            watch.close()
            run.reader.join()
            timing.learn(run)
            # It may have ended on its own just before the signal.
            killed = run.proc.returncode == -signal.SIGKILL
            stderr = run.stderr_text()
            settle(store, port)

            archives = stored_archives(store)
            new = sorted(s for s in archives if s not in seen_seqs)
            seen_seqs.update(new)
            new_names = [(archives[s].name, archive_names(archives[s])) for s in new]
            for _, names in new_names:
                names_at_server.update(names)

            if not killed:
                fail.check(run.proc.returncode == 0,
                           f"round {rounds}: exit {run.proc.returncode}: {stderr.strip()}")
                lines = out_path.read_text().splitlines()
                final = json.loads(lines[-1]) if lines else {}
                fail.check(final.get("done") is True and final.get("errors") == 0
                           and final.get("files_sent") == len(kept)
                           and final.get("valid_found") == len(kept),
                           f"round {rounds}: final record {final}")
                fail.check(not state_path.exists(), f"round {rounds}: state file left after a clean run")
                clean = run.proc.returncode == 0
                print(f"round {rounds}: ran to its end, exit {run.proc.returncode} "
                      f"({len(new)} archives stored)", flush=True)
                break

            kills += 1
            # The state file after the kill.
            state = None
            if state_path.exists():
                try:
                    state = json.loads(state_path.read_text())
                except ValueError as e:
                    corrupt += 1
                    fail.check(False, f"kill {kills}: state file does not parse: {e}")
            if (state_path.parent / (STATE_NAME + ".tmp")).exists():
                leftover_tmp += 1
            st = subprocess.run([args.uploader, "status", "--json"], env=env, capture_output=True,
                                text=True, timeout=60)
            try:
                pending = json.loads(st.stdout)["has_pending"]
            except (ValueError, KeyError):
                pending = None
            if not fail.check(pending == state_path.exists(),
                              f"kill {kills}: status says has_pending {pending}, "
                              f"state file {'present' if state_path.exists() else 'absent'}"):
                corrupt += 1 if state_path.exists() else 0

            recorded = set()
            if isinstance(state, dict):
                sent = state.get("sent_files") or {}
                recorded = {n for n, v in sent.items() if v is True}
                fail.check(len(recorded) == len(sent), f"kill {kills}: names recorded as not sent")
                fail.check(seeded <= recorded, f"kill {kills}: made-up names went missing")
                recorded -= seeded
                fail.check(state.get("folder") == str(docs), f"kill {kills}: state folder {state.get('folder')}")
            missing = recorded - names_at_server
            recorded_not_stored += len(missing)
            fail.check(not missing, f"kill {kills}: {len(missing)} names recorded as sent are not at "
                                    f"the server, e.g. {sorted(missing)[:3]}")

            finished = not state_path.exists() and names_at_server >= set(kept) and bool(new_names)
            if finished:
                # Killed after the run removed its state, before it exited:
                # everything was sent and recorded; a further `--resume`
                # would start a new session.
                print(f"round {rounds}: killed at {kill_at:.2f}s, after the run had ended", flush=True)
                clean = True
                break

            unrecorded = []
            for i, (arc, names) in enumerate(new_names):
                inside = sum(1 for n in names if n in recorded)
                if inside == len(names):
                    continue
                fail.check(inside == 0, f"kill {kills}: archive {arc} is partly recorded "
                                        f"({inside} of {len(names)})")
                unrecorded.append((i, arc, names))
            # The unrecorded archives are the round's last ones.
            first = len(new_names) - len(unrecorded)
            fail.check([i for i, _, _ in unrecorded] == list(range(first, len(new_names))),
                       f"kill {kills}: unrecorded archives {[a for _, a, _ in unrecorded]} are not "
                       f"the round's last {len(unrecorded)}")
            # All but the last were stored within the window after the last
            # completed save of the round (or, with none, of the round's start).
            last = watch.last_completed()
            window = k * (last.end - last.start) if last else 0.0
            since = last.end_wall if last else None
            for i, arc, names in unrecorded[:-1]:
                deferred_seen += 1
                stored = archives[new[i]].stat().st_mtime
                fail.check(since is not None and stored - since < window * 1.1 + 0.25,
                           f"kill {kills}: unrecorded archive {arc} stored "
                           f"{stored - since if since else float('nan'):.2f} s after the last save "
                           f"ended; window {window:.2f} s")
            for i, arc, names in unrecorded:
                unrecorded_at_kill.update(names)
                unrecorded_archives.append((rounds, arc, len(names)))
            print(f"round {rounds}: killed in batch {target} at {kill_at:.2f}s; {len(new)} archives "
                  f"stored, {len(unrecorded)} unrecorded; {len(recorded)} names recorded; "
                  f"{len(watch.saves)} saves, the last {last.end - last.start if last else 0:.2f} s",
                  flush=True)

        if not clean:
            fail.check(False, f"no clean run after {rounds} rounds")

        # Every kept file at the server, byte-identical; nothing else.
        arrivals = collections.Counter()
        for seq in sorted(seen_seqs):
            path = stored_archives(store)[seq]
            with zipfile.ZipFile(path) as z:
                for info in z.infolist():
                    data = z.read(info)
                    arrivals[info.filename] += 1
                    want = kept.get(info.filename)
                    fail.check(want is not None, f"{path.name}: {info.filename} is no kept document")
                    if want is not None:
                        fail.check(hashlib.sha256(data).digest() == want,
                                   f"{path.name}: {info.filename} differs from the file on disk")
        lost = [n for n in kept if arrivals[n] == 0]
        fail.check(not lost, f"{len(lost)} kept files never reached the server, e.g. {lost[:3]}")
        unexplained = [n for n in kept
                       if arrivals[n] > 0 and arrivals[n] != 1 + unrecorded_at_kill[n]]
        fail.check(not unexplained,
                   f"{len(unexplained)} names arrived other than 1 + unrecorded-at-a-kill times, "
                   f"e.g. {[(n, arrivals[n], unrecorded_at_kill[n]) for n in unexplained[:3]]}")
        duplicates = sum(c - 1 for c in arrivals.values() if c > 1)
        unrecorded_files = sum(unrecorded_at_kill.values())
        fail.check(duplicates <= unrecorded_files,
                   f"duplicates {duplicates}, unrecorded at kills {unrecorded_files}")
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()

    print()
    print(f"soak report (seed {seed}, {len(kept)} kept files, delay {args.delay_ms} ms, "
          f"{time.monotonic() - started:.0f}s)")
    print(f"  rounds:                 {rounds}")
    print(f"  kills:                  {kills}")
    print(f"  lost files:             {len(lost) + recorded_not_stored}")
    print(f"  corrupt state files:    {corrupt}")
    print(f"  leftover .tmp files:    {leftover_tmp} (harmless: the next save replaces it)")
    print(f"  archives stored:        {len(seen_seqs)}")
    print(f"  unrecorded at a kill:   {len(unrecorded_archives)} archives, {unrecorded_files} files; "
          f"{deferred_seen} of them deferred saves (not the round's last)")
    print(f"  duplicates:             {duplicates} (bound: the files unrecorded at a kill, "
          f"{unrecorded_files})")
    if fail.items:
        print(f"soak: {len(fail.items)} failed checks; work folder kept in {work}")
        return 1
    if args.keep:
        print(f"soak: work folder kept in {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
