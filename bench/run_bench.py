#!/usr/bin/env python3
"""Whole-run benchmark: `vortanexa-uploader upload` over a synthetic tree
(100,000 files unless --tree-files says otherwise) against
`vortanexa-devserver` on loopback.

Measured, in rounds (the timed jobs' order is reversed every other round, so
each pair of jobs swaps its order from one round to the next):
  run       the uploader, a fresh state folder each time; wall, CPU
            (user+sys, from wait4), peak RSS (VmHWM, polled every 50 ms),
            and its saves of the state file, timed from outside with
            inotify (tests/e2e/state_watch.py): how many, how long in all;
            the machine's 1-minute load average at its start and end
  run_b     with --compare BUILD: the uploader of another build, right
            before or after `run` (the order alternates), for paired A/B
  limit     the least work any upload of the same files must do
            (run_bench_helper limit): each file opened, read whole, its
            CRC-32 computed and its bytes raw-Deflated at level 5 by the
            archive's own Deflate (libdeflate), on as many threads as the
            run compresses on; wall and CPU (user+sys)
  baseline  bench/shell_baseline.sh: find | sort | split, then per 2,000
            files `zip -5 -q -j` and `curl -F` to the same server
Then, once:
  memory    peak RSS of the uploader on smaller runs (hard-linked subsets of
            the tree) and the heap bytes of the sent-names set at each size
            (run_bench_helper names)
  state     a run of --simulate-files files (default 1,000,000) under the
            run's save policy, with real saves (fsync included) and each
            batch's own work taken from this run (run_bench_helper
            simulate); then LoadState of the file it leaves, in a fresh
            process (run_bench_helper load)

With --report-cost, instead of the above: the run with `--report FILE.csv`
against the run without, in pairs whose order alternates (plain first in
odd pairs, report first in even ones), wall and CPU per pair; then peak RSS
with and without the report at the --mem-sizes and at the whole tree.

With --share-delay-ms D, instead of the above: the files are read over a
slow network share, bench/share_rig.c (a read-only FUSE pass-through that
sleeps D ms in every call it serves), mounted afresh for each job by
bench/share_rig.py and run on the processors this script may not use (all
of them when it may use every one). In rounds whose order alternates:
  share_run    the uploader's whole run over the mount (as `run`)
  share_run_b  with --compare, the other build's
  share_limit  run_bench_helper share-limit: each file opened, read whole,
               its CRC-32 computed and deflated, on --share-limit-threads
               threads (default 32) over the mount, taking the folders in
               turn (the rig's lookups in one folder go one at a time; an
               SMB share's do not): the least time any upload could take
               with that many calls in flight
  share_limit_list  the same in the run's order, folder after folder
with the calls the rig served for each, by kind.

The server runs with --no-verify (it reads only the archive's central
directory) so its own inflating does not compete for the cores.

The tree is generated once into $VX_BENCH_DIR (default /tmp/vx-bench-tree),
the same folder the scan benchmark uses: about 1 GB for 100,000 files, 10 GB
for 1,000,000. The default run takes about 15 minutes on a busy 2-core
machine. Not part of ./scripts/test.

  python3 bench/run_bench.py --build build [--runs 3] [--json-out FILE]
  python3 bench/run_bench.py --build build --compare ../old/build --skip-limit \\
      --skip-baseline --skip-memory --skip-state --runs 6      # paired A/B
  python3 bench/run_bench.py --build build --tree-files 1000000 --runs 1 \\
      --skip-limit --skip-baseline --mem-sizes 100000          # a 1M-file run

With --uploader build-windows/cmd/uploader/vortanexa-uploader.exe and
--wine-prefix build-windows/wineprefix, the run is the Windows program under
wine (its paths as Z:\..., its state in the prefix's own APPDATA); the
server, the generator and the helper still come from --build.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from state_watch import SaveWatcher  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from share_rig import ShareRig, missing_reason  # noqa: E402

FILES = 100_000
FOLDERS = 100
BYTES = 10_240
SEED = 1
BATCH = 2_000
EMAIL = "bench@example.com"
PASSWORD = "bench-pw"

# Against the limit on the run's own compressor threads and Deflate (the
# server shares the processors with the run, not with the limit), and
# against the zip + curl script.
TARGET_LIMIT = 1.5
TARGET_BASELINE = 0.3
TARGET_RSS_MB = 150
TARGET_STATE = 0.10
TARGET_LOAD_S = 10
TARGET_REPORT = 1.05


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def bench_base():
    return os.environ.get("VX_BENCH_DIR") or "/tmp/vx-bench-tree"


def tree_dir(files):
    return os.path.join(bench_base(), f"nfe-{files}x{FOLDERS}-{BYTES}-s{SEED}")


def ensure_tree(gentree, files):
    tree = tree_dir(files)
    if not os.path.exists(os.path.join(tree, ".complete")):
        log(f"generating {tree} ...")
        shutil.rmtree(tree, ignore_errors=True)
        subprocess.run([gentree, "--files", str(files), "--folders", str(FOLDERS),
                        "--bytes", str(BYTES), "--seed", str(SEED), tree], check=True)
        open(os.path.join(tree, ".complete"), "w").close()
    return tree


def list_xml(folder):
    """The .xml files under folder, each folder's names in byte order."""
    out = []
    for root, dirs, files in os.walk(folder):
        dirs.sort(key=os.fsencode)
        for name in sorted(files, key=os.fsencode):
            if name.lower().endswith(".xml"):
                out.append(os.path.join(root, name))
    return out


def write_list(paths, path):
    with open(path, "w") as f:
        f.write("".join(p + "\n" for p in paths))


def ensure_subset(tree, paths, n):
    """A tree of the first n files of `paths`, hard links into `tree`."""
    sub = os.path.join(bench_base(), f"run-bench-first-{n}-of-{os.path.basename(tree)}")
    if not os.path.exists(os.path.join(sub, ".complete")):
        shutil.rmtree(sub, ignore_errors=True)
        for p in paths[:n]:
            dst = os.path.join(sub, os.path.relpath(p, tree))
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            os.link(p, dst)
        open(os.path.join(sub, ".complete"), "w").close()
    return sub


def warm(paths):
    for p in paths:
        with open(p, "rb") as f:
            while f.read(1 << 20):
                pass


def proc_cpu(pid):
    """User+system seconds of a running process, or thread ("PID/task/TID")."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_kb(pid):
    """The peak resident memory of a running process (VmHWM), in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def timed(argv, threads=None, **kw):
    """Runs argv to its end; wall seconds, rusage, exit code. With a dict
    `threads`, fills it with each thread's CPU seconds, polled every 50 ms
    (a thread's last 50 ms may be missed), and its key "peak_rss_kb" with
    the process's peak resident memory as last seen. (The rusage's
    ru_maxrss is no use for that: a child keeps the high-water mark of the
    process it was forked from, and this script holds every path of the
    tree, a few hundred MB for a large one.)"""
    t0 = time.monotonic()
    p = subprocess.Popen(argv, **kw)
    peak = 0
    try:
        while True:
            pid, status, ru = os.wait4(p.pid, os.WNOHANG if threads is not None else 0)
            if pid != 0:
                break
            try:
                peak = max(peak, peak_rss_kb(p.pid))
                for tid in os.listdir(f"/proc/{p.pid}/task"):
                    threads[tid] = max(threads.get(tid, 0), proc_cpu(f"{p.pid}/task/{tid}"))
            except OSError:
                pass
            time.sleep(0.05)
    except BaseException:
        # Stopped (a signal, Ctrl-C): the child goes too, so that nothing
        # keeps a share mounted or a server busy.
        p.kill()
        p.wait()
        raise
    if threads is not None:
        threads["peak_rss_kb"] = peak
    wall = time.monotonic() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    return wall, ru, p.returncode


class Server:
    """The development server on loopback; `prefix` runs it through another
    command (a network namespace's `ip netns exec NAME`)."""

    def __init__(self, exe, store, prefix=()):
        self.store = store
        os.makedirs(store, exist_ok=True)
        self.proc = subprocess.Popen(
            [*prefix, exe, "--account", f"{EMAIL}:{PASSWORD}", "--store", store, "--no-verify",
             "--quiet"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.url = self.proc.stdout.readline().strip()
        if not self.url.startswith("http://127.0.0.1:"):
            raise SystemExit(f"devserver printed {self.url!r}")

    def cpu(self):
        return proc_cpu(self.proc.pid)

    def take_stored(self):
        """Count and bytes of the archives stored since the last call; removes them."""
        names = [n for n in os.listdir(self.store) if not n.startswith(".")]
        size = sum(os.path.getsize(os.path.join(self.store, n)) for n in names)
        for n in os.listdir(self.store):
            os.unlink(os.path.join(self.store, n))
        return len(names), size

    def take_archives(self):
        """Number of archives stored since the last call; removes them."""
        return self.take_stored()[0]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


class Bench:
    def __init__(self, args):
        b = os.path.abspath(args.build)
        self.uploader = os.path.abspath(args.uploader
                                        or os.path.join(b, "cmd/uploader/vortanexa-uploader"))
        self.devserver = os.path.join(b, "tools/devserver/vortanexa-devserver")
        self.gentree = os.path.join(b, "tools/gentree/vortanexa-gentree")
        self.helper = os.path.join(b, "bench/run_bench_helper")
        self.share_rig_exe = os.path.join(b, "bench/share_rig")
        self.state_bench = os.path.join(b, "bench/state_bench")
        self.baseline = os.path.join(os.path.dirname(os.path.abspath(__file__)), "shell_baseline.sh")
        needed = [self.uploader, self.devserver, self.gentree]
        if not args.report_cost:
            needed += [self.helper, self.state_bench]
        for exe in needed:
            if not os.access(exe, os.X_OK):
                raise SystemExit(f"missing {exe}: build it first (see docs/benchmarks.md)")
        if args.share_delay_ms is not None:
            reason = missing_reason(self.share_rig_exe)
            if reason:
                raise SystemExit(f"--share-delay-ms: {reason}")
        for tool in ("zip", "curl", "bash") if not (args.report_cost or
                                                    args.share_delay_ms is not None) else ():
            if shutil.which(tool) is None:
                raise SystemExit(f"{tool} not found")
        self.other = None
        if args.compare:
            self.other = os.path.join(os.path.abspath(args.compare), "cmd/uploader/vortanexa-uploader")
            if not os.access(self.other, os.X_OK):
                raise SystemExit(f"missing {self.other}")
        self.args = args
        self.work = tempfile.mkdtemp(prefix="vx-run-bench-")
        self.server = None

    def run_upload(self, folder, expect_files, uploader=None, report=False):
        appdata = tempfile.mkdtemp(dir=self.work, prefix="appdata-")
        env = dict(os.environ, VORTANEXA_SERVER_URL=self.server.url, VORTANEXA_EMAIL=EMAIL,
                   VORTANEXA_PASSWORD=PASSWORD, APPDATA=appdata)
        out = os.path.join(self.work, "upload.jsonl")
        report_path = os.path.join(self.work, "relatorio.csv")
        extra = ["--report", report_path] if report else []
        state_dir = os.path.join(appdata, "Vortanexa")
        os.makedirs(state_dir)  # watched from before the first save
        argv = [uploader or self.uploader, "upload", "--json", *extra, folder]
        if self.args.wine_prefix:
            # The Windows program under wine: Linux paths are drive Z:.
            # Wine gives it the prefix's own APPDATA, emptied by each clean run
            # (so no save is seen in state_dir).
            argv = ["wine", *["Z:" + a.replace("/", "\\") if a.startswith("/") else a
                              for a in argv]]
            env.update(WINEPREFIX=os.path.abspath(self.args.wine_prefix), WINEDEBUG="-all",
                       LC_ALL="C.UTF-8")
        s0 = self.server.cpu()
        load0 = os.getloadavg()[0]
        threads = {}
        with open(out, "w") as f, SaveWatcher(state_dir) as watch:
            wall, ru, rc = timed(argv, threads, env=env, stdout=f, stderr=subprocess.DEVNULL,
                                 stdin=subprocess.DEVNULL)
        server_cpu = self.server.cpu() - s0
        saves = [s.end - s.start for s in watch.saves]
        peak_kb = threads.pop("peak_rss_kb")
        with open(out) as f:
            records = [json.loads(line) for line in f.read().splitlines()]
        last = records[-2] if report else records[-1]
        if report:
            with open(report_path, "rb") as f:
                rows = f.read().count(b"\r\n") - 1
            os.unlink(report_path)
            if rows != expect_files or records[-1].get("report") != report_path:
                raise SystemExit(f"report run: {rows} rows, summary {records[-1]}")
        archives = self.server.take_archives()
        ok = (rc == 0 and last.get("done") and last.get("files_sent") == expect_files
              and last.get("errors") == 0 and archives == -(-expect_files // BATCH))
        if not ok:
            raise SystemExit(f"upload run failed: exit {rc}, final {last}, {archives} archives")
        shutil.rmtree(appdata)
        return {"wall": wall, "cpu": ru.ru_utime + ru.ru_stime, "rss_mb": peak_kb / 1024,
                "server_cpu": server_cpu, "busiest_thread_cpu": max(threads.values(), default=0),
                "saves": len(saves), "saving_s": sum(saves), "max_save_s": max(saves, default=0),
                "load": [load0, os.getloadavg()[0]]}

    def run_limit(self, list_file):
        r = subprocess.run([self.helper, "limit", list_file], check=True,
                           capture_output=True, text=True)
        j = json.loads(r.stdout)
        return {"wall": j["wall_s"], "cpu": j["cpu_s"], "threads": j["threads"],
                "bytes": j["bytes"], "out_bytes": j["out_bytes"]}

    def share_rig(self, tree):
        """The rig mounted over `tree`, on the processors this process may
        not use (all of them when it may use every one)."""
        mine = os.sched_getaffinity(0)
        others = set(range(os.cpu_count() or 1)) - mine
        a = self.args
        return ShareRig(self.share_rig_exe, tree, delay_us=round(a.share_delay_ms * 1000),
                        threads=a.share_threads, attr_timeout=a.share_attr_timeout,
                        cpus=others or None)

    def share_rounds(self, tree, files, paths):
        """Rounds of the run over the rig against the share limit over it."""
        a = self.args
        res = {"files": files, "delay_ms": a.share_delay_ms, "rig_threads": a.share_threads,
               "attr_timeout": a.share_attr_timeout, "rounds": []}
        jobs = (["share_limit", "share_limit_list", "share_run"] +
                (["share_run_b"] if self.other else []))
        for r in range(a.runs):
            rnd = {}
            for job in round_order(jobs, r):
                log(f"round {r + 1}/{a.runs}: {job} ...")
                with self.share_rig(tree) as rig:
                    mounted = [os.path.join(rig.mountpoint, os.path.relpath(p, tree))
                               for p in paths]
                    if job in ("share_limit", "share_limit_list"):
                        # The limit takes the files one folder after another
                        # in turn, so its calls in flight spread over the
                        # folders: the rig's lookups within one folder go one
                        # at a time (libfuse's), an SMB share's do not.
                        # share_limit_list keeps the run's order instead.
                        if job == "share_limit":
                            mounted = across_folders(mounted)
                        list_file = os.path.join(self.work, "share-files.txt")
                        write_list(mounted, list_file)
                        load0 = os.getloadavg()[0]
                        out = subprocess.run([self.helper, "share-limit", list_file,
                                              str(a.share_limit_threads)],
                                             check=True, capture_output=True, text=True)
                        j = json.loads(out.stdout)
                        if j["files"] != files:
                            raise SystemExit(f"share limit read {j['files']} files")
                        rnd[job] = {"wall": j["wall_s"], "cpu": j["cpu_s"],
                                    "threads": j["threads"], "load": [load0, os.getloadavg()[0]]}
                    else:
                        exe = self.other if job == "share_run_b" else None
                        rnd[job] = self.run_upload(rig.mountpoint, files, exe)
                rnd[job]["rig_calls"] = rig.stats
                log(f"  {json.dumps(rnd[job])}")
            res["rounds"].append(rnd)
        return res

    def run_baseline(self, folder, expect_files):
        work = tempfile.mkdtemp(dir=self.work, prefix="baseline-")
        s0 = self.server.cpu()
        wall, ru, rc = timed(["bash", self.baseline, self.server.url, EMAIL, PASSWORD, folder, work],
                             stdin=subprocess.DEVNULL)
        server_cpu = self.server.cpu() - s0
        archives = self.server.take_archives()
        if rc != 0 or archives != -(-expect_files // BATCH):
            raise SystemExit(f"shell baseline failed: exit {rc}, {archives} archives")
        shutil.rmtree(work)
        return {"wall": wall, "cpu": ru.ru_utime + ru.ru_stime, "server_cpu": server_cpu}

    def report_cost(self, tree, files, paths, full_tree, full_paths):
        """Pairs of runs with and without --report, order alternating."""
        a = self.args
        res = {"files": files, "pairs": []}
        for i in range(a.runs):
            order = [False, True] if i % 2 == 0 else [True, False]
            pair = {}
            for with_report in order:
                name = "report" if with_report else "plain"
                log(f"pair {i + 1}/{a.runs}: {name} ...")
                pair[name] = self.run_upload(tree, files, report=with_report)
                log(f"  {json.dumps(pair[name])}")
            res["pairs"].append(pair)
        mem = []
        for n in a.mem_sizes:
            if n >= files:
                continue
            sub = ensure_subset(full_tree, full_paths, n)
            for with_report in (False, True):
                log(f"memory: {n} files, report {with_report} ...")
                rss = [self.run_upload(sub, n, report=with_report)["rss_mb"]
                       for _ in range(a.mem_runs)]
                mem.append({"files": n, "report": with_report, "rss_mb": rss})
        for with_report in (False, True):
            mem.append({"files": files, "report": with_report,
                        "rss_mb": [p["report" if with_report else "plain"]["rss_mb"]
                                   for p in res["pairs"]]})
        res["memory"] = mem
        return res

    def main(self):
        a = self.args
        results = {"rounds": []}
        tree = ensure_tree(self.gentree, a.tree_files)
        paths = list_xml(tree)
        if len(paths) != a.tree_files:
            raise SystemExit(f"{tree} holds {len(paths)} .xml files, expected {a.tree_files}")
        full_tree, full_paths = tree, paths
        files = min(a.files or a.tree_files, a.tree_files)
        if files < a.tree_files:
            tree = ensure_subset(full_tree, full_paths, files)
            paths = list_xml(tree)
        results["files"] = files
        list_file = os.path.join(self.work, "files.txt")
        write_list(paths, list_file)
        self.server = Server(self.devserver, os.path.join(self.work, "store"))
        if a.share_delay_ms is not None:
            try:
                log("warming the page cache ...")
                warm(paths)
                res = self.share_rounds(tree, files, paths)
            finally:
                self.server.stop()
                shutil.rmtree(self.work, ignore_errors=True)
            share_text(res)
            if a.json_out:
                with open(a.json_out, "w") as f:
                    json.dump(res, f, indent=1)
            return
        if a.report_cost:
            try:
                log("warming the page cache ...")
                warm(paths)
                res = self.report_cost(tree, files, paths, full_tree, full_paths)
            finally:
                self.server.stop()
            shutil.rmtree(self.work, ignore_errors=True)
            report_cost_text(res)
            if a.json_out:
                with open(a.json_out, "w") as f:
                    json.dump(res, f, indent=1)
            return
        try:
            log("warming the page cache ...")
            warm(paths)
            jobs = ["limit", "run", "baseline"]
            if a.skip_baseline:
                jobs.remove("baseline")
            if a.skip_limit:
                jobs.remove("limit")
            for r in range(a.runs):
                order = round_order(jobs, r)
                rnd = {}
                for job in order:
                    if job == "limit":
                        log(f"round {r + 1}/{a.runs}: limit ...")
                        rnd[job] = self.run_limit(list_file)
                    elif job == "run":
                        # With --compare, the two builds run back to back,
                        # each first in every other round.
                        pair = [("run", None)]
                        if self.other:
                            pair = [("run", None), ("run_b", self.other)][::1 if r % 2 == 0 else -1]
                        for name, exe in pair:
                            log(f"round {r + 1}/{a.runs}: {name} ...")
                            rnd[name] = self.run_upload(tree, files, exe)
                            log(f"  {json.dumps(rnd[name])}")
                        continue
                    else:
                        log(f"round {r + 1}/{a.runs}: baseline ...")
                        rnd[job] = self.run_baseline(tree, files)
                    log(f"  {json.dumps(rnd[job])}")
                results["rounds"].append(rnd)

            if not a.skip_memory:
                mem = []
                for n in a.mem_sizes:
                    if n >= files:
                        continue
                    sub = ensure_subset(full_tree, full_paths, n)
                    log(f"memory: {n} files ...")
                    rss = [self.run_upload(sub, n)["rss_mb"] for _ in range(a.mem_runs)]
                    mem.append({"files": n, "rss_mb": rss})
                mem.append({"files": files, "rss_mb": [x["run"]["rss_mb"] for x in results["rounds"]]})
                for m in mem:
                    r = subprocess.run([self.helper, "names", list_file, str(m["files"])],
                                       check=True, capture_output=True, text=True)
                    m["names_mb"] = json.loads(r.stdout)["map_bytes"] / 2**20
                results["memory"] = mem
        finally:
            self.server.stop()

        if not a.skip_state:
            # Each batch's own work, from this run: its time less its saves.
            runs = [r["run"] for r in results["rounds"]]
            batches = -(-files // BATCH)
            batch_s = med([(x["wall"] - x["saving_s"]) / batches for x in runs])
            log(f"state saving: a simulated run of {a.simulate_files} files, "
                f"{batch_s:.3f} s a batch ...")
            d = os.path.join(self.work, "simulate")
            os.makedirs(d)
            load0 = os.getloadavg()[0]
            r = subprocess.run([self.helper, "simulate", list_file, d, str(a.simulate_files),
                                str(BATCH), f"{batch_s:.4f}"],
                               check=True, capture_output=True, text=True)
            st = {"batch_s": batch_s, "simulated": json.loads(r.stdout)}
            st["simulated"]["load"] = [load0, os.getloadavg()[0]]
            log("LoadState of the file it left ...")
            load0 = os.getloadavg()[0]
            r = subprocess.run([self.helper, "load", os.path.join(d, "upload-state.json")],
                               check=True, capture_output=True, text=True)
            st["load"] = json.loads(r.stdout)
            st["load"]["load"] = [load0, os.getloadavg()[0]]
            shutil.rmtree(d)
            results["state"] = st

        shutil.rmtree(self.work, ignore_errors=True)
        report(results)
        if a.json_out:
            with open(a.json_out, "w") as f:
                json.dump(results, f, indent=1)


def across_folders(paths):
    """`paths` reordered to take one file of each folder in turn: the first
    of every folder, then the second of every folder, and so on."""
    by_folder = {}
    for p in paths:
        by_folder.setdefault(os.path.dirname(p), []).append(p)
    lists = list(by_folder.values())
    return [l[i] for i in range(max(map(len, lists), default=0)) for l in lists if i < len(l)]


def round_order(jobs, r):
    """The jobs' order in round r (from 0): as listed in even rounds,
    reversed in odd ones, so that every pair of jobs swaps its order from
    one round to the next."""
    return list(jobs) if r % 2 == 0 else jobs[::-1]


def med(xs):
    return statistics.median(xs)


def spread(xs, fmt="{:.2f}"):
    return f"{fmt.format(med(xs))} ({fmt.format(min(xs))}-{fmt.format(max(xs))})"


def report(res):
    rounds = res["rounds"]
    run = [r["run"]["wall"] for r in rounds]
    print()
    print(f"files: {res['files']}; rounds: {len(rounds)}; medians (min-max); seconds unless marked")
    print(f"run wall                {spread(run)}")
    print(f"run CPU (user+sys)      {spread([r['run']['cpu'] for r in rounds])}")
    print(f"run busiest thread CPU  {spread([r['run']['busiest_thread_cpu'] for r in rounds])}")
    print(f"run server CPU          {spread([r['run']['server_cpu'] for r in rounds])}")
    print(f"run peak RSS MB         {spread([r['run']['rss_mb'] for r in rounds], '{:.1f}')}")
    print(f"run saves               {spread([r['run']['saves'] for r in rounds], '{:.0f}')}")
    print(f"run saving              {spread([r['run']['saving_s'] for r in rounds])}; "
          f"longest save {max(r['run']['max_save_s'] for r in rounds):.3f}")
    print(f"load average (1 min)    {spread([x for r in rounds for x in r['run']['load']], '{:.1f}')}"
          " at the runs' starts and ends")
    share = [r["run"]["saving_s"] / r["run"]["wall"] for r in rounds]
    rows = [("state saving / run", share, f"<= {TARGET_STATE}", max(share) <= TARGET_STATE)]
    if "limit" in rounds[0]:
        lim = rounds[0]["limit"]
        ratio_lim = [r["run"]["wall"] / r["limit"]["wall"] for r in rounds]
        ratio_lim_cpu = [r["run"]["cpu"] / r["limit"]["cpu"] for r in rounds]
        print(f"limit: open, read, CRC-32 and Deflate of each file on {lim['threads']} threads; "
              f"input MB / deflated MB {lim['bytes'] / 1e6:.0f} / {lim['out_bytes'] / 1e6:.0f}")
        print(f"  {'':<22}{'wall':<22}CPU (user+sys)")
        for name, xs, ys in (
                ("run", [r["run"]["wall"] for r in rounds], [r["run"]["cpu"] for r in rounds]),
                ("limit", [r["limit"]["wall"] for r in rounds],
                 [r["limit"]["cpu"] for r in rounds])):
            print(f"  {name:<22}{spread(xs):<22}{spread(ys)}")
        print(f"  {'run / limit':<22}{spread(ratio_lim, '{:.3f}'):<22}"
              f"{spread(ratio_lim_cpu, '{:.3f}')}")
        rows += [("run / limit, wall", ratio_lim, f"<= {TARGET_LIMIT}",
                  med(ratio_lim) <= TARGET_LIMIT),
                 ("run / limit, CPU", ratio_lim_cpu, "(context)", None)]
    if "baseline" in rounds[0]:
        base = [r["baseline"]["wall"] for r in rounds]
        print(f"baseline wall           {spread(base)}")
        print(f"baseline CPU            {spread([r['baseline']['cpu'] for r in rounds])}")
        print(f"baseline server CPU     {spread([r['baseline']['server_cpu'] for r in rounds])}")
        ratio_base = [r["run"]["wall"] / r["baseline"]["wall"] for r in rounds]
        ratio_base_cpu = [r["run"]["cpu"] / r["baseline"]["cpu"] for r in rounds]
        rows.append(("run / baseline, wall", ratio_base, f"<= {TARGET_BASELINE}",
                     med(ratio_base) <= TARGET_BASELINE))
        rows.append(("run / baseline, CPU", ratio_base_cpu, "(context)", None))
    if "run_b" in rounds[0]:
        print("paired with the other build (this / other, per round, in order; "
              "rounds alternate which runs first):")
        for key, label in (("wall", "wall"), ("cpu", "CPU"), ("rss_mb", "peak RSS")):
            ratios = [r["run"][key] / r["run_b"][key] for r in rounds]
            print(f"  {label:<9} {' '.join(f'{x:.3f}' for x in ratios)}   "
                  f"this {spread([r['run'][key] for r in rounds])}, "
                  f"other {spread([r['run_b'][key] for r in rounds])}")
            rows.append((f"A/B {label}, this / other", ratios, "(paired)", None))
    if "memory" in res:
        print("memory: files  peak RSS MB (min-max)    sent-names set MB  RSS minus set MB")
        for m in res["memory"]:
            print(f"  {m['files']:>12}  {spread(m['rss_mb'], '{:.1f}'):<24} {m['names_mb']:>8.1f}"
                  f"  {med(m['rss_mb']) - m['names_mb']:>8.1f}")
        peak = max(med(m["rss_mb"]) for m in res["memory"])
        rest = [med(m["rss_mb"]) - m["names_mb"] for m in res["memory"]]
        rows.append(("peak RSS MB", [peak], f"<= {TARGET_RSS_MB}", peak <= TARGET_RSS_MB))
        rows.append(("RSS minus set, max-min MB", [max(rest) - min(rest)], "flat", None))
    if "state" in res:
        st = res["state"]
        m = st["simulated"]
        print(f"simulated run of {m['names']} files, {st['batch_s']:.3f} s a batch: "
              f"{m['saves']} saves, {m['saving_s']:.1f} s of {m['run_s']:.0f} s "
              f"({m['share'] * 100:.1f}%); longest save {m['max_save_s']:.2f} s, last "
              f"{m['last_save_s']:.2f} s; crash window at the end {m['window_s']:.1f} s; "
              f"recording names {m['record_s']:.1f} s; file {m['file_bytes'] / 1e6:.0f} MB; "
              f"names {m['names_MB']:.1f} MB; helper peak RSS {m['peak_rss_MB']:.0f} MB; "
              f"load average {m['load'][0]:.1f} / {m['load'][1]:.1f}")
        ld = st["load"]
        print(f"LoadState of it, fresh process: {ld['load_s']:.2f} s ({ld['cpu_s']:.2f} s CPU), "
              f"names {ld['names_MB']:.1f} MB, peak RSS {ld['peak_rss_MB']:.0f} MB; "
              f"load average {ld['load'][0]:.1f} / {ld['load'][1]:.1f}")
        rows.append(("simulated saving / run", [m["share"]], f"<= {TARGET_STATE}",
                     m["share"] <= TARGET_STATE))
        rows.append(("LoadState s", [ld["load_s"]], f"<= {TARGET_LOAD_S}",
                     ld["load_s"] <= TARGET_LOAD_S))
    print()
    print(f"{'figure':<28}{'median (min-max)':<26}{'target':<12}verdict")
    for name, xs, target, ok in rows:
        verdict = "" if ok is None else ("met" if ok else "MISSED")
        print(f"{name:<28}{spread(xs, '{:.3f}'):<26}{target:<12}{verdict}")


def share_text(res):
    rounds = res["rounds"]
    print()
    print(f"over the share rig: {res['files']} files, {res['delay_ms']} ms a call, "
          f"{res['rig_threads']} calls in flight at most, attr_timeout {res['attr_timeout']} s; "
          f"{len(rounds)} rounds; medians (min-max), seconds")
    names = [j for j in ("share_run", "share_run_b", "share_limit", "share_limit_list")
             if j in rounds[0]]
    for job in names:
        xs = [r[job] for r in rounds]
        calls = xs[0]["rig_calls"] or {}
        kinds = ", ".join(f"{k} {v}" for k, v in calls.items() if v and k not in ("calls", "short"))
        print(f"{job:<12} wall {spread([x['wall'] for x in xs])}  CPU {spread([x['cpu'] for x in xs])}"
              f"  load {spread([v for x in xs for v in x['load']], '{:.1f}')}")
        print(f"{'':<12} calls {calls.get('calls')} ({kinds})")
    ratio = [r["share_run"]["wall"] / r["share_limit"]["wall"] for r in rounds]
    print(f"run / share limit, wall   {spread(ratio, '{:.2f}')}   per round: "
          f"{' '.join(f'{x:.2f}' for x in ratio)}")
    ratio = [r["share_run"]["wall"] / r["share_limit_list"]["wall"] for r in rounds]
    print(f"run / share limit in the run's order, wall   {spread(ratio, '{:.2f}')}")
    if "share_run_b" in rounds[0]:
        ab = [r["share_run"]["wall"] / r["share_run_b"]["wall"] for r in rounds]
        print(f"this / other build, wall  {spread(ab, '{:.3f}')}")


def report_cost_text(res):
    pairs = res["pairs"]
    print()
    print(f"{len(pairs)} pairs over {res['files']} files; medians (min-max)")
    for what in ("wall", "cpu", "busiest_thread_cpu"):
        print(f"{what + ' plain':<26}{spread([p['plain'][what] for p in pairs])}")
        print(f"{what + ' report':<26}{spread([p['report'][what] for p in pairs])}")
    ratio = [p["report"]["wall"] / p["plain"]["wall"] for p in pairs]
    ratio_cpu = [p["report"]["cpu"] / p["plain"]["cpu"] for p in pairs]
    print("memory: files  report  peak RSS MB (min-max)")
    for m in res["memory"]:
        print(f"  {m['files']:>12}  {str(m['report']):<6}  {spread(m['rss_mb'], '{:.1f}')}")
    print()
    print(f"{'figure':<28}{'median (min-max)':<26}{'target':<12}verdict")
    ok = med(ratio) <= TARGET_REPORT
    print(f"{'report / plain, wall':<28}{spread(ratio, '{:.3f}'):<26}{'<= ' + str(TARGET_REPORT):<12}"
          f"{'met' if ok else 'MISSED'}")
    print(f"{'report / plain, CPU':<28}{spread(ratio_cpu, '{:.3f}'):<26}{'(context)':<12}")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build", help="build folder (default: build)")
    p.add_argument("--uploader", help="the uploader program (default: the build folder's)")
    p.add_argument("--wine-prefix", help="run --uploader (a Windows .exe) under wine with this "
                   "prefix, made and warmed beforehand (scripts/test-windows)")
    p.add_argument("--runs", type=int, default=3, help="rounds of run/limit/baseline (default 3)")
    p.add_argument("--tree-files", type=int, default=FILES,
                   help=f"files of the generated tree (default {FILES})")
    p.add_argument("--files", type=int, default=0,
                   help="run on the first N files of the tree only (a quick try; default all)")
    p.add_argument("--compare", metavar="BUILD",
                   help="also run the uploader of another build folder, paired with each run")
    p.add_argument("--mem-sizes", type=lambda s: [int(x) for x in s.split(",")],
                   default=[10_000, 50_000], help="smaller runs for the memory curve")
    p.add_argument("--mem-runs", type=int, default=1, help="runs per smaller size (default 1)")
    p.add_argument("--simulate-files", type=int, default=1_000_000,
                   help="files of the simulated run of the state section (default 1,000,000)")
    p.add_argument("--skip-limit", action="store_true")
    p.add_argument("--skip-baseline", action="store_true")
    p.add_argument("--skip-memory", action="store_true")
    p.add_argument("--skip-state", action="store_true")
    p.add_argument("--report-cost", action="store_true",
                   help="time runs with --report against runs without, in pairs, and their "
                   "peak memory, instead of the usual jobs")
    p.add_argument("--share-delay-ms", type=float,
                   help="run over the slow-share rig with this delay per call, against the "
                   "share limit, instead of the usual jobs")
    p.add_argument("--share-threads", type=int, default=64,
                   help="calls the rig serves at once at most (default 64)")
    p.add_argument("--share-attr-timeout", type=float, default=1.0,
                   help="the rig's attr_timeout and entry_timeout in seconds (default 1)")
    p.add_argument("--share-limit-threads", type=int, default=32,
                   help="threads of the share limit (default 32)")
    p.add_argument("--json-out", help="write the raw figures here")
    return p.parse_args()


if __name__ == "__main__":
    # A stop by signal unwinds like an error: children killed, the share
    # rig unmounted, the work folder removed.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    Bench(parse_args()).main()
