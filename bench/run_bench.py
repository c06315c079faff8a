#!/usr/bin/env python3
"""Whole-run benchmark: `vortanexa-uploader upload` over the 100,000-file
synthetic tree against `vortanexa-devserver` on loopback.

Measured, in rounds (the order of the three timed jobs rotates each round):
  run       the uploader, a fresh state folder each time; wall, CPU
            (user+sys, from wait4) and peak RSS (ru_maxrss)
  limit     the same bytes deflated at level 5 on one reused raw-Deflate
            stream (run_bench_helper limit); files read untimed
  baseline  bench/shell_baseline.sh: find | sort | split, then per 2,000
            files `zip -5 -q -j` and `curl -F` to the same server
Then, once:
  memory    peak RSS of the uploader on the first 10,000 and 50,000 files
            (hard-linked subsets of the tree) and the heap bytes of the
            sent-names set at each size (run_bench_helper names)
  state     SaveState over a 1,000,000-file run: the 501 saves at
            k = 2,000, 4,000, ..., 1,000,000 names and the run's last save,
            timed (run_bench_helper saves, names made from the tree's), or
            with --state-estimate interpolated from state_bench's
            BM_SaveState medians at 0, 10k, 100k and 1M names; against the
            run's time scaled to 1,000,000 files

With --report-cost, instead of the above: the run with `--report FILE.csv`
against the run without, in pairs whose order alternates (plain first in
odd pairs, report first in even ones), wall and CPU per pair; then peak RSS
with and without the report at the --mem-sizes and at the whole tree.

The server runs with --no-verify (it reads only the archive's central
directory) so its own inflating does not compete for the cores.

The tree is generated once into $VX_BENCH_DIR (default /tmp/vx-bench-tree),
the same folder the scan benchmark uses. Takes about 15 minutes on a busy
2-core machine. Not part of ./scripts/test.

  python3 bench/run_bench.py --build build [--runs 3] [--json-out FILE]

With --uploader build-windows/cmd/uploader/vortanexa-uploader.exe and
--wine-prefix build-windows/wineprefix, the run is the Windows program under
wine (its paths as Z:\..., its state in the prefix's own APPDATA); the
server, the generator and the helper still come from --build.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

FILES = 100_000
FOLDERS = 100
BYTES = 10_240
SEED = 1
BATCH = 2_000
EMAIL = "bench@example.com"
PASSWORD = "bench-pw"

TARGET_LIMIT = 1.25
TARGET_BASELINE = 0.75
TARGET_RSS_MB = 150
TARGET_STATE = 0.15
TARGET_REPORT = 1.05


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def bench_base():
    return os.environ.get("VX_BENCH_DIR") or "/tmp/vx-bench-tree"


def tree_dir():
    return os.path.join(bench_base(), f"nfe-{FILES}x{FOLDERS}-{BYTES}-s{SEED}")


def ensure_tree(gentree):
    tree = tree_dir()
    if not os.path.exists(os.path.join(tree, ".complete")):
        log(f"generating {tree} ...")
        shutil.rmtree(tree, ignore_errors=True)
        subprocess.run([gentree, "--files", str(FILES), "--folders", str(FOLDERS),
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


def timed(argv, threads=None, **kw):
    """Runs argv to its end; wall seconds, rusage, exit code. With a dict
    `threads`, fills it with each thread's CPU seconds, polled every 50 ms
    (a thread's last 50 ms may be missed)."""
    t0 = time.monotonic()
    p = subprocess.Popen(argv, **kw)
    while True:
        pid, status, ru = os.wait4(p.pid, os.WNOHANG if threads is not None else 0)
        if pid != 0:
            break
        try:
            for tid in os.listdir(f"/proc/{p.pid}/task"):
                threads[tid] = max(threads.get(tid, 0), proc_cpu(f"{p.pid}/task/{tid}"))
        except OSError:
            pass
        time.sleep(0.05)
    wall = time.monotonic() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    return wall, ru, p.returncode


class Server:
    def __init__(self, exe, store):
        self.store = store
        os.makedirs(store, exist_ok=True)
        self.proc = subprocess.Popen(
            [exe, "--account", f"{EMAIL}:{PASSWORD}", "--store", store, "--no-verify", "--quiet"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.url = self.proc.stdout.readline().strip()
        if not self.url.startswith("http://127.0.0.1:"):
            raise SystemExit(f"devserver printed {self.url!r}")

    def cpu(self):
        return proc_cpu(self.proc.pid)

    def take_archives(self):
        """Number of archives stored since the last call; removes them."""
        names = [n for n in os.listdir(self.store) if not n.startswith(".")]
        for n in os.listdir(self.store):
            os.unlink(os.path.join(self.store, n))
        return len(names)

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
        self.state_bench = os.path.join(b, "bench/state_bench")
        self.baseline = os.path.join(os.path.dirname(os.path.abspath(__file__)), "shell_baseline.sh")
        needed = [self.uploader, self.devserver, self.gentree]
        if not args.report_cost:
            needed += [self.helper, self.state_bench]
        for exe in needed:
            if not os.access(exe, os.X_OK):
                raise SystemExit(f"missing {exe}: build it first (see docs/benchmarks.md)")
        for tool in ("zip", "curl", "bash") if not args.report_cost else ():
            if shutil.which(tool) is None:
                raise SystemExit(f"{tool} not found")
        self.args = args
        self.work = tempfile.mkdtemp(prefix="vx-run-bench-")
        self.server = None

    def run_upload(self, folder, expect_files, report=False):
        appdata = tempfile.mkdtemp(dir=self.work, prefix="appdata-")
        env = dict(os.environ, VORTANEXA_SERVER_URL=self.server.url, VORTANEXA_EMAIL=EMAIL,
                   VORTANEXA_PASSWORD=PASSWORD, APPDATA=appdata)
        out = os.path.join(self.work, "upload.jsonl")
        report_path = os.path.join(self.work, "relatorio.csv")
        extra = ["--report", report_path] if report else []
        argv = [self.uploader, "upload", "--json", *extra, folder]
        if self.args.wine_prefix:
            # The Windows program under wine: Linux paths are drive Z:.
            # Wine gives it the prefix's own APPDATA, emptied by each clean run.
            argv = ["wine", *["Z:" + a.replace("/", "\\") if a.startswith("/") else a
                              for a in argv]]
            env.update(WINEPREFIX=os.path.abspath(self.args.wine_prefix), WINEDEBUG="-all",
                       LC_ALL="C.UTF-8")
        s0 = self.server.cpu()
        threads = {}
        with open(out, "w") as f:
            wall, ru, rc = timed(argv, threads,
                                 env=env, stdout=f, stderr=subprocess.DEVNULL,
                                 stdin=subprocess.DEVNULL)
        server_cpu = self.server.cpu() - s0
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
        return {"wall": wall, "cpu": ru.ru_utime + ru.ru_stime, "rss_mb": ru.ru_maxrss / 1024,
                "server_cpu": server_cpu, "busiest_thread_cpu": max(threads.values(), default=0)}

    def run_limit(self, list_file):
        r = subprocess.run([self.helper, "limit", list_file, str(BATCH)], check=True,
                           capture_output=True, text=True)
        j = json.loads(r.stdout)
        return {"wall": j["deflate_s"], "cpu": j["deflate_cpu_s"], "read": j["read_s"],
                "bytes": j["bytes"], "out_bytes": j["out_bytes"]}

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

    def save_times_from_state_bench(self):
        """Median SaveState seconds by number of names, from state_bench."""
        r = subprocess.run([self.state_bench, "--benchmark_filter=^BM_SaveState/",
                            f"--benchmark_repetitions={max(3, self.args.runs)}",
                            "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
                           check=True, capture_output=True, text=True)
        points = {}
        for b in json.loads(r.stdout)["benchmarks"]:
            if b.get("aggregate_name") == "median":
                n = int(b["run_name"].split("/")[1])
                scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
                points[n] = b["real_time"] * scale
        return sorted(points.items())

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
        tree = ensure_tree(self.gentree)
        paths = list_xml(tree)
        if len(paths) != FILES:
            raise SystemExit(f"{tree} holds {len(paths)} .xml files, expected {FILES}")
        full_tree, full_paths = tree, paths
        files = a.files
        if files < FILES:
            tree = ensure_subset(full_tree, full_paths, files)
            paths = list_xml(tree)
        results["files"] = files
        list_file = os.path.join(self.work, "files.txt")
        write_list(paths, list_file)
        self.server = Server(self.devserver, os.path.join(self.work, "store"))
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
            for r in range(a.runs):
                order = jobs[r % len(jobs):] + jobs[:r % len(jobs)]
                rnd = {}
                for job in order:
                    log(f"round {r + 1}/{a.runs}: {job} ...")
                    if job == "limit":
                        rnd[job] = self.run_limit(list_file)
                    elif job == "run":
                        rnd[job] = self.run_upload(tree, files)
                    else:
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
            log("state saving ...")
            st = {}
            if not a.state_estimate:
                d = os.path.join(self.work, "saves")
                os.makedirs(d)
                r = subprocess.run([self.helper, "saves", list_file, d, "1000000", str(BATCH)],
                                   check=True, capture_output=True, text=True)
                st["measured"] = json.loads(r.stdout)
                st["sum_s"] = st["measured"]["total_s"]
            else:
                pts = self.save_times_from_state_bench()
                st["points"] = pts

                def at(k):
                    for (n0, t0), (n1, t1) in zip(pts, pts[1:]):
                        if n0 <= k <= n1:
                            return t0 + (t1 - t0) * (k - n0) / (n1 - n0)
                    raise ValueError(k)

                ks = list(range(BATCH, 1_000_000 + 1, BATCH)) + [1_000_000]
                st["sum_s"] = sum(at(k) for k in ks)
            results["state"] = st

        shutil.rmtree(self.work, ignore_errors=True)
        report(results)
        if a.json_out:
            with open(a.json_out, "w") as f:
                json.dump(results, f, indent=1)


def med(xs):
    return statistics.median(xs)


def spread(xs, fmt="{:.2f}"):
    return f"{fmt.format(med(xs))} ({fmt.format(min(xs))}-{fmt.format(max(xs))})"


def report(res):
    rounds = res["rounds"]
    run = [r["run"]["wall"] for r in rounds]
    lim = [r["limit"]["wall"] for r in rounds]
    print()
    print(f"rounds: {len(rounds)}; medians (min-max); seconds unless marked")
    print(f"run wall                {spread(run)}")
    print(f"run CPU (user+sys)      {spread([r['run']['cpu'] for r in rounds])}")
    print(f"run busiest thread CPU  {spread([r['run']['busiest_thread_cpu'] for r in rounds])}")
    print(f"run server CPU          {spread([r['run']['server_cpu'] for r in rounds])}")
    print(f"limit deflate wall      {spread(lim)}")
    print(f"limit deflate CPU       {spread([r['limit']['cpu'] for r in rounds])}")
    print(f"limit read (untimed)    {spread([r['limit']['read'] for r in rounds])}")
    print(f"input MB / deflated MB  {rounds[0]['limit']['bytes'] / 1e6:.0f} / "
          f"{rounds[0]['limit']['out_bytes'] / 1e6:.0f}")
    ratio_lim = [r["run"]["wall"] / r["limit"]["wall"] for r in rounds]
    ratio_lim_cpu = [r["run"]["cpu"] / r["limit"]["cpu"] for r in rounds]
    ratio_lim_thread = [r["run"]["busiest_thread_cpu"] / r["limit"]["cpu"] for r in rounds]
    rows = [("run / limit, wall", ratio_lim, f"<= {TARGET_LIMIT}", med(ratio_lim) <= TARGET_LIMIT),
            ("run / limit, CPU", ratio_lim_cpu, "(context)", None),
            ("busiest thread / limit, CPU", ratio_lim_thread, "(context)", None)]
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
        projected = med(run) * 1_000_000 / res["files"]
        share = st["sum_s"] / projected
        if "measured" in st:
            m = st["measured"]
            how = (f"timed; CPU {m['total_cpu_s']:.1f} s, longest save {m['max_s']:.2f} s, "
                   f"file {m['file_bytes'] / 1e6:.0f} MB")
        else:
            how = "from state_bench " + ", ".join(f"{n}: {t * 1e3:.1f} ms" for n, t in st["points"])
        print(f"state saving, 1M run: {st['sum_s']:.1f} s ({how}); "
              f"projected run {projected:.0f} s")
        rows.append(("state saving / 1M run", [share], f"<= {TARGET_STATE}", share <= TARGET_STATE))
    print()
    print(f"{'figure':<28}{'median (min-max)':<26}{'target':<12}verdict")
    for name, xs, target, ok in rows:
        verdict = "" if ok is None else ("met" if ok else "MISSED")
        print(f"{name:<28}{spread(xs):<26}{target:<12}{verdict}")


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
    p.add_argument("--files", type=int, default=FILES,
                   help="run on the first N files of the tree only (a quick try; default all)")
    p.add_argument("--mem-sizes", type=lambda s: [int(x) for x in s.split(",")],
                   default=[10_000, 50_000], help="smaller runs for the memory curve")
    p.add_argument("--mem-runs", type=int, default=1, help="runs per smaller size (default 1)")
    p.add_argument("--state-estimate", action="store_true",
                   help="interpolate the saves of a 1M-file run from state_bench instead of "
                   "timing them (quicker)")
    p.add_argument("--skip-baseline", action="store_true")
    p.add_argument("--skip-memory", action="store_true")
    p.add_argument("--skip-state", action="store_true")
    p.add_argument("--report-cost", action="store_true",
                   help="time runs with --report against runs without, in pairs, and their "
                   "peak memory, instead of the usual jobs")
    p.add_argument("--json-out", help="write the raw figures here")
    return p.parse_args()


if __name__ == "__main__":
    Bench(parse_args()).main()
