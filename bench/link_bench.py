#!/usr/bin/env python3
"""Whole-run benchmark on shaped links: `vortanexa-uploader upload` of a
synthetic tree (20,000 files unless --tree-files says otherwise) to
`vortanexa-devserver`, with the loopback shaped to a fixed rate.

Each shaped link is a network namespace that the benchmark creates
(`ip netns add`) and removes at the end, whatever happens: its loopback gets
a 1500-byte MTU and a token-bucket filter (`tc qdisc ... tbf`) at the rate,
and the server and every client run inside it. The plain loopback of the
host is measured too. Needs root (or CAP_NET_ADMIN); where a namespace
cannot be made, the shaped links are skipped with a message and only the
plain loopback is measured.

Per link, in rounds whose job order rotates:
  run       the uploader of --build
  before    the uploader of --before BUILD (the same run, an older build)
  baseline  bench/shell_baseline.sh: `zip -5` and `curl -F` per 2,000 files
and the wire limit: the bytes the server stored in a run, divided by the
rate. Figures: wall (median), and ratios of the run to the wire limit, to
`before` and to the baseline. At 1000 Mbit/s the run is also set against
the larger of the wire limit and the plain loopback run (where the
compressors, not the link, set the pace).

  sudo python3 bench/link_bench.py --build build --before ../old/build [--runs 2]
      [--rates 10,100,1000] [--json-out FILE]

Not part of ./scripts/test. The tree is shared with bench/run_bench.py
($VX_BENCH_DIR, default /tmp/vx-bench-tree).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_bench import (BATCH, EMAIL, PASSWORD, Server, ensure_tree, list_xml, log,  # noqa: E402
                       timed)

FILES = 20_000
JOBS = ("run", "before", "baseline")


class Namespace:
    """A network namespace with its loopback shaped to `mbit`, removed on exit."""

    def __init__(self, mbit):
        self.name = f"vx-link-{os.getpid()}-{mbit}"
        self.mbit = mbit

    def __enter__(self):
        subprocess.run(["ip", "netns", "add", self.name], check=True, capture_output=True)
        try:
            rate_bytes = self.mbit * 1_000_000 // 8
            burst = max(16 * 1024, rate_bytes // 100)  # 10 ms of the rate
            for cmd in (["ip", "link", "set", "lo", "mtu", "1500"],
                        ["ip", "link", "set", "lo", "up"],
                        ["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate",
                         f"{self.mbit}mbit", "burst", str(burst), "latency", "100ms"]):
                subprocess.run(self.wrap(cmd), check=True, capture_output=True)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)

    def wrap(self, argv):
        return ["ip", "netns", "exec", self.name, *argv]


class Plain:
    """The host's own loopback, unshaped."""
    mbit = None

    def wrap(self, argv):
        return list(argv)


def can_make_namespaces():
    ns = f"vx-link-probe-{os.getpid()}"
    r = subprocess.run(["ip", "netns", "add", ns], capture_output=True, text=True)
    if r.returncode != 0:
        return r.stderr.strip() or f"ip netns add: exit {r.returncode}"
    subprocess.run(["ip", "netns", "del", ns], capture_output=True)
    if shutil.which("tc") is None:
        return "tc not found"
    return None


class Bench:
    def __init__(self, args):
        b = os.path.abspath(args.build)
        self.uploaders = {"run": os.path.join(b, "cmd/uploader/vortanexa-uploader")}
        if args.before:
            self.uploaders["before"] = os.path.join(os.path.abspath(args.before),
                                                    "cmd/uploader/vortanexa-uploader")
        self.devserver = os.path.join(b, "tools/devserver/vortanexa-devserver")
        self.gentree = os.path.join(b, "tools/gentree/vortanexa-gentree")
        self.baseline = os.path.join(os.path.dirname(os.path.abspath(__file__)), "shell_baseline.sh")
        for exe in [*self.uploaders.values(), self.devserver, self.gentree]:
            if not os.access(exe, os.X_OK):
                raise SystemExit(f"missing {exe}: build it first")
        self.args = args
        self.work = tempfile.mkdtemp(prefix="vx-link-bench-")

    def run_job(self, job, link, server, folder, files):
        expect = -(-files // BATCH)
        if job == "baseline":
            work = tempfile.mkdtemp(dir=self.work, prefix="baseline-")
            argv = ["bash", self.baseline, server.url, EMAIL, PASSWORD, folder, work]
            wall, ru, rc = timed(link.wrap(argv), stdin=subprocess.DEVNULL)
            shutil.rmtree(work)
            archives, stored = server.take_stored()
            if rc != 0 or archives != expect:
                raise SystemExit(f"baseline failed: exit {rc}, {archives} archives")
            return {"wall": wall, "stored": stored}
        appdata = tempfile.mkdtemp(dir=self.work, prefix="appdata-")
        env = dict(os.environ, VORTANEXA_SERVER_URL=server.url, VORTANEXA_EMAIL=EMAIL,
                   VORTANEXA_PASSWORD=PASSWORD, APPDATA=appdata)
        out = os.path.join(self.work, "upload.jsonl")
        argv = [self.uploaders[job], "upload", "--json", folder]
        threads = {}
        with open(out, "w") as f:
            wall, ru, rc = timed(link.wrap(argv), threads, env=env, stdout=f,
                                 stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        with open(out) as f:
            last = json.loads(f.read().splitlines()[-1])
        archives, stored = server.take_stored()
        shutil.rmtree(appdata)
        if rc != 0 or last.get("files_sent") != files or last.get("errors") != 0 \
                or archives != expect:
            raise SystemExit(f"{job} failed: exit {rc}, final {last}, {archives} archives")
        return {"wall": wall, "cpu": ru.ru_utime + ru.ru_stime, "stored": stored,
                "rss_mb": threads.get("peak_rss_kb", 0) / 1024}

    def measure(self, link, folder, files):
        jobs = [j for j in JOBS if j != "before" or "before" in self.uploaders]
        res = {j: [] for j in jobs}
        server = Server(self.devserver, os.path.join(self.work, "store"), link.wrap([]))
        try:
            for r in range(self.args.runs):
                order = jobs[r % len(jobs):] + jobs[:r % len(jobs)]
                for job in order:
                    fig = self.run_job(job, link, server, folder, files)
                    res[job].append(fig)
                    log(f"  {link.mbit or 'loopback'} {job}: {fig['wall']:.2f} s")
        finally:
            server.stop()
        out = {j: {"wall": statistics.median(f["wall"] for f in figs), "walls": [f["wall"] for f in figs],
                   **({"cpu": statistics.median(f["cpu"] for f in figs),
                       "rss_mb": max(f["rss_mb"] for f in figs)} if j != "baseline" else {})}
               for j, figs in res.items()}
        stored = statistics.median(f["stored"] for f in res["run"])
        out["stored_bytes"] = stored
        if link.mbit:
            out["wire"] = stored * 8 / (link.mbit * 1_000_000)
        return out

    def main(self):
        a = self.args
        tree = ensure_tree(self.gentree, a.tree_files)
        files = len(list_xml(tree))
        results = {"files": files, "links": {}}
        log(f"plain loopback, {files} files")
        results["links"]["loopback"] = self.measure(Plain(), tree, files)
        why = can_make_namespaces()
        if why:
            log(f"shaped links skipped: cannot make a network namespace ({why})")
            results["skipped"] = why
        else:
            for mbit in a.rates:
                log(f"{mbit} Mbit/s")
                with Namespace(mbit) as ns:
                    results["links"][f"{mbit}mbit"] = self.measure(ns, tree, files)
        shutil.rmtree(self.work, ignore_errors=True)
        return results


def report(res):
    lines = [f"{res['files']} files"]
    loop = res["links"]["loopback"]["run"]["wall"]
    for name, r in res["links"].items():
        run = r["run"]["wall"]
        parts = [f"{name:>9}: run {run:6.2f} s"]
        if "before" in r:
            parts.append(f"before {r['before']['wall']:6.2f} s ({run / r['before']['wall']:.2f}x)")
        parts.append(f"baseline {r['baseline']['wall']:6.2f} s ({run / r['baseline']['wall']:.2f}x)")
        if "wire" in r:
            parts.append(f"wire {r['wire']:6.2f} s ({run / r['wire']:.2f}x)")
            parts.append(f"vs max(wire, loopback run) {run / max(r['wire'], loop):.2f}x")
        parts.append(f"rss {r['run']['rss_mb']:.0f} MB")
        lines.append(", ".join(parts))
    if "skipped" in res:
        lines.append(f"shaped links skipped: {res['skipped']}")
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build")
    p.add_argument("--before", metavar="BUILD", help="the build to compare with")
    p.add_argument("--runs", type=int, default=2, help="rounds per link (default 2)")
    p.add_argument("--tree-files", type=int, default=FILES)
    p.add_argument("--rates", type=lambda s: [int(x) for x in s.split(",")],
                   default=[10, 100, 1000], help="shaped rates in Mbit/s (default 10,100,1000)")
    p.add_argument("--json-out")
    args = p.parse_args()
    res = Bench(args).main()
    print(report(res))
    if args.json_out:
        with open(args.json_out, "w") as f:
            json.dump(res, f, indent=1)


if __name__ == "__main__":
    main()
