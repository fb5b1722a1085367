#!/usr/bin/python3
"""Growth report of a soak run (tools/soak.sh): resident memory by kind of
mapping over the run, and its growth per hour.

Kinds of mapping, as /proc/PID/smaps shows them:
  Java heap        anonymous, below 32 GiB (the VM's compressed-oops heap)
  Java class space anonymous, 32-36 GiB (next to the class data archive)
  JIT code cache   anonymous and executable
  thread stacks    the mappings holding a thread's stack pointer (from
                   /proc/PID/task/*/syscall, sampled by soak.sh) and the
                   guard page below each
  malloc arenas    anonymous mappings at a 64 MiB boundary, with the
                   reserved rest of the 64 MiB after them; [heap] (brk)
  Mesa             files of Mesa and LLVM (llvmpipe)
  Java files       libjvm, the class archive, the modules image
  other files      every other file-backed mapping
  other anonymous  the rest (Mesa's and the VM's own mmaps among them)

Usage: soak_report.py RUN_DIR [--skip-minutes M]
"""
import glob
import gzip
import os
import re
import sys

ARENA = 64 << 20
HEADER = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$")
MESA = ("swrast_dri", "libLLVM", "libgallium", "libGLX_mesa", "libEGL_mesa", "libglapi", "libdrm", "dri/")
JAVA = ("/usr/lib/jvm/",)


def parse_smaps(path):
    entries = []
    with gzip.open(path, "rt", errors="replace") as f:
        cur = None
        for line in f:
            m = HEADER.match(line)
            if m:
                cur = {"start": int(m.group(1), 16), "end": int(m.group(2), 16), "perms": m.group(3),
                       "path": m.group(4).strip(), "rss": 0}
                entries.append(cur)
            elif line.startswith("Rss:") and cur is not None:
                cur["rss"] = int(line.split()[1])
    return entries


def stack_pointers(run):
    sps = set()
    for path in glob.glob(os.path.join(run, "samples", "*.syscall")):
        with open(path, errors="replace") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 3 and parts[-2].startswith("0x"):
                    sps.add(int(parts[-2], 16))
    return sorted(sps)


def classify(entries, sps):
    kinds = {}
    stack_idx = set()
    for i, e in enumerate(entries):
        if e["path"] in ("", "[stack]") and any(e["start"] <= sp < e["end"] for sp in sps):
            stack_idx.add(i)
            if i > 0 and entries[i - 1]["end"] == e["start"] and entries[i - 1]["perms"].startswith("---"):
                stack_idx.add(i - 1)
    for i, e in enumerate(entries):
        p = e["path"]
        if i in stack_idx or p == "[stack]":
            k = "thread stacks"
        elif p == "[heap]":
            k = "malloc arenas"
        elif p == "" or p.startswith("[anon"):
            nxt = entries[i + 1] if i + 1 < len(entries) else None
            if e["start"] < (32 << 30):
                k = "Java heap"
            elif e["start"] < (36 << 30):
                k = "Java class space"
            elif "x" in e["perms"]:
                k = "JIT code cache"
            elif e["start"] % ARENA == 0 and (
                    e["end"] % ARENA == 0 or
                    (nxt and nxt["start"] == e["end"] and nxt["perms"].startswith("---") and nxt["end"] % ARENA == 0)):
                k = "malloc arenas"
            elif e["perms"].startswith("---") and e["end"] % ARENA == 0 and i > 0 and \
                    entries[i - 1]["start"] % ARENA == 0 and entries[i - 1]["end"] == e["start"]:
                k = "malloc arenas"
            else:
                k = "other anonymous"
        elif any(m in p for m in MESA):
            k = "Mesa"
        elif any(p.startswith(j) for j in JAVA):
            k = "Java files"
        else:
            k = "other files"
        kinds[k] = kinds.get(k, 0) + e["rss"]
    return kinds


def read_status(path):
    out = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2:
                out[parts[0].rstrip(":")] = float(parts[1])
    return out


def slope_per_hour(ts, ys):
    n = len(ts)
    if n < 2:
        return 0.0
    mt, my = sum(ts) / n, sum(ys) / n
    den = sum((t - mt) ** 2 for t in ts)
    return 0.0 if den == 0 else sum((t - mt) * (y - my) for t, y in zip(ts, ys)) / den * 3600


def main():
    run = sys.argv[1]
    skip = 5.0
    if "--skip-minutes" in sys.argv:
        skip = float(sys.argv[sys.argv.index("--skip-minutes") + 1])
    sps = stack_pointers(run)
    rows = []
    for status in sorted(glob.glob(os.path.join(run, "samples", "*.status"))):
        smaps = status[:-len(".status")] + ".smaps.gz"
        if not os.path.exists(smaps):
            continue
        st = read_status(status)
        if "VmRSS" not in st:
            continue
        try:
            kinds = classify(parse_smaps(smaps), sps)
        except (OSError, EOFError):
            continue
        rows.append((st["t"], st, kinds))
    if len(rows) < 3:
        print("soak report: too few samples in", run)
        return 1
    kinds = sorted({k for _, _, ks in rows for k in ks})
    late = [r for r in rows if r[0] >= skip * 60] or rows
    ts = [r[0] for r in late]
    span = rows[-1][0] - rows[0][0]
    print("Soak report: %s (%d samples over %.1f min; growth fitted after the first %g min)" %
          (run, len(rows), span / 60, skip))
    first = rows[:10]
    last = rows[-10:]
    mean = lambda rs, key: sum(r[1][key] for r in rs) / len(rs)
    hours = (sum(r[0] for r in last) / len(last) - sum(r[0] for r in first) / len(first)) / 3600
    print("  VmRSS  first ten %.1f MB, last ten %.1f MB (%+.2f MB/h between them); fitted %+.2f MiB/h" %
          (mean(first, "VmRSS") / 1000, mean(last, "VmRSS") / 1000,
           (mean(last, "VmRSS") - mean(first, "VmRSS")) / 1000 / hours if hours > 0 else 0.0,
           slope_per_hour(ts, [r[1]["VmRSS"] for r in late]) / 1024))
    for key in ("Threads", "FDs"):
        vals = [r[1].get(key, 0) for r in rows]
        print("  %-6s %d to %d" % (key, min(vals), max(vals)))
    print("  %-18s %10s %10s %12s" % ("mapping kind", "start kB", "end kB", "MiB/h"))
    for k in kinds:
        ys = [r[2].get(k, 0) for r in late]
        print("  %-18s %10d %10d %+12.2f" % (k, rows[0][2].get(k, 0), rows[-1][2].get(k, 0),
                                             slope_per_hour(ts, ys) / 1024))
    return 0


if __name__ == "__main__":
    sys.exit(main())
