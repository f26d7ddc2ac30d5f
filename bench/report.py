#!/usr/bin/env python3
"""The figures of scripts/bench.sh: reads the raw records of a run's directory and prints them.

  report.py line DIR WORKLOAD CONTENDER ROUND   the line of one run, as it ends
  report.py table DIR                           the tables: medians over the rounds, ratios of medians,
                                                then the notes

DIR holds what scripts/bench.sh writes as it goes:
  results.txt     "workload contender round key value": the raw figures of each run (counts, durations,
                  nanoseconds of CPU, kB of memory), as measured
  contenders.txt  "id kind label...", in the order of the table's rows
  workloads.txt   "workload contender...": the workloads run and the contenders of each
  meta.txt        "key value": rounds, seconds, wrk_threads, connections and the connection
                  loads' sizes
"""
import collections
import os
import statistics
import sys

UPLOADS = ("1k-new", "1k-same", "1m-new", "1m-same", "tus-1k")
GETS = ("get-1k", "get-1m")
BIG = ("256m", "tus-256m", "tus-8m")


def ReadMeta(directory):
    meta = {}
    with open(os.path.join(directory, "meta.txt")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition(" ")
            meta[key] = value
    return meta


def ReadContenders(directory):
    contenders = collections.OrderedDict()
    with open(os.path.join(directory, "contenders.txt")) as f:
        for line in f:
            ident, kind, label = line.rstrip("\n").split(" ", 2)
            contenders[ident] = (kind, label)
    return contenders


def ReadWorkloads(directory):
    workloads = collections.OrderedDict()
    with open(os.path.join(directory, "workloads.txt")) as f:
        for line in f:
            words = line.split()
            workloads[words[0]] = words[1:]
    return workloads


def ReadResults(directory):
    """{(workload, contender, round): {key: value}}, in the order the runs were made."""
    runs = collections.OrderedDict()
    path = os.path.join(directory, "results.txt")
    if not os.path.exists(path):
        return runs
    with open(path) as f:
        for line in f:
            w, c, r, key, value = line.rstrip("\n").split(" ", 4)
            runs.setdefault((w, c, r), {})[key] = value
    return runs


def Num(raw, key):
    return float(raw[key])


def Kind(w):
    if w in UPLOADS or w in GETS:
        return "wrk"
    return w


def Derive(w, raw, meta):
    """The figures of one run from its raw record: {metric: value}; a metric without a value is left out."""
    out = {}
    if "hwm_kib" in raw:
        out["rss"] = Num(raw, "hwm_kib") / 1024
        out["over"] = (Num(raw, "hwm_kib") - Num(raw, "idle_kib")) / 1024
    kind = Kind(w)
    if kind == "wrk":
        seconds = Num(raw, "duration_us") / 1e6
        requests = Num(raw, "requests")
        out["rps"] = requests / seconds
        out["mbps"] = out["rps"] * Num(raw, "size") / 1e6
        out["p99"] = Num(raw, "p99_us") / 1000
        out["cpu"] = Num(raw, "cpu_ns") / 1e6 / requests
        client = Num(raw, "client_user") + Num(raw, "client_sys")
        out["busy"] = 100 * client / seconds / Num(raw, "threads")
    elif w in BIG:
        secs = Num(raw, "secs")
        if secs <= 0:
            secs = 1e-9
        out["secs"] = secs
        out["mbps"] = Num(raw, "bytes") / secs / 1e6
        if "cpu_ns" in raw:
            out["cpu"] = Num(raw, "cpu_ns") / 1e6
    elif w == "32x8m":
        out["secs"] = Num(raw, "wall_ns") / 1e9
        out["mbps"] = Num(raw, "bytes") / out["secs"] / 1e6
        out["cpu"] = Num(raw, "cpu_ns") / 1e6 / Num(raw, "parts")
    elif kind in ("idle", "slow", "trickle"):
        out["cpu"] = Num(raw, "cpu_ns") / 1e9
        out["idle_ms"] = Num(raw, "idle_ms")
        out["probes"] = Num(raw, "probes")
        out["served"] = Num(raw, "served")
        if out["served"] > 0:
            out["ms"] = Num(raw, "ms")
            out["max_ms"] = Num(raw, "max_ms")
            if out["idle_ms"] > 0:
                out["slowdown"] = out["ms"] / out["idle_ms"]
        for key in ("held", "take_s", "open", "opened", "connections", "trickling"):
            if key in raw:
                out[key] = Num(raw, key)
    return out


# ---------------------------------------------------------------------------------------------------
# One run's line

def Line(w, label, raw, f, meta):
    kind = Kind(w)
    if kind == "wrk":
        return ("  %-8s %-28s %9.0f req/s %8.1f MB/s  p99 %8.2f ms  CPU %7.3f ms/req  RSS %6.1f MiB  wrk %3.0f%%"
                % (w, label, f["rps"], f["mbps"], f["p99"], f["cpu"], f["rss"], f["busy"]))
    if w in BIG and "cpu" not in f:
        return "  %-8s %-28s %8.1f MB/s %8.3f s" % (w, label, f["mbps"], f["secs"])
    if w in BIG:
        return ("  %-8s %-28s %8.1f MB/s %8.3f s  CPU %7.1f ms  RSS %6.1f MiB (idle + %.1f)"
                % (w, label, f["mbps"], f["secs"], f["cpu"], f["rss"], f["over"]))
    if w == "32x8m":
        return ("  %-8s %-28s %8.3f s %8.1f MB/s  CPU %7.1f ms/req  RSS %6.1f MiB (idle + %.1f)"
                % (w, label, f["secs"], f["mbps"], f["cpu"], f["rss"], f["over"]))
    probe = "upload served %d of %d" % (f["served"], f["probes"])
    if f["served"] > 0:
        probe += ", %.1f ms (max %.1f)" % (f["ms"], f["max_ms"])
    probe += ", %.1f ms on the idle server" % f["idle_ms"]
    if raw.get("first", "-") != "-":
        probe += ", first not served: %s" % raw["first"]
    memory = "RSS %6.1f MiB (idle + %.1f)" % (f["rss"], f["over"])
    if w == "idle":
        text = "held %5d of %d in %6.2f s, %d open at the end" % (
            f["held"], f["connections"], f["take_s"], f["open"])
        if f["held"] < f["connections"]:
            text += " (not held: %s refused, %s failed, %s unanswered; first: %s)" % (
                raw["refused"], raw["failed"], raw["unanswered"], raw.get("first_refusal", "-"))
        return "  %-8s %-28s %s  %s  CPU %.2f s\n  %-8s %-28s %s" % (w, label, text, memory, f["cpu"], "", "", probe)
    if w == "slow":
        return "  %-8s %-28s %s; %s addresses opened %d connections  %s" % (
            w, label, probe, raw["addresses"], f["opened"], memory)
    return "  %-8s %-28s %s; %d of %s trickling, %d of %s idle held  %s" % (
        w, label, probe, f["trickling"], raw["trickle"], f["held"], raw["idle"], memory)


# ---------------------------------------------------------------------------------------------------
# The tables

# Metrics shown per workload: (metric, heading, format, how); how: "median" (the median over the rounds,
# with a ratio row) or "sum" (served of probes, summed over the rounds, no ratio).
WRK_COLUMNS = [("rps", "req/s", "%.0f"), ("mbps", "MB/s", "%.1f"), ("p99", "p99 ms", "%.2f"),
               ("cpu", "CPU ms/req", "%.3f"), ("rss", "peak RSS MiB", "%.1f"), ("over", "RSS over idle MiB", "%.1f")]
BIG_COLUMNS = [("mbps", "MB/s", "%.1f"), ("secs", "s", "%.3f"), ("cpu", "CPU ms", "%.1f"),
               ("rss", "peak RSS MiB", "%.1f"), ("over", "RSS over idle MiB", "%.1f")]
PARALLEL_COLUMNS = [("secs", "wall s", "%.3f"), ("mbps", "MB/s", "%.1f"), ("cpu", "CPU ms/req", "%.1f"),
                    ("rss", "peak RSS MiB", "%.1f"), ("over", "RSS over idle MiB", "%.1f")]
PROBE_COLUMNS = [("ms", "upload ms", "%.1f"), ("max_ms", "max ms", "%.1f"),
                 ("idle_ms", "upload ms, idle server", "%.1f"), ("slowdown", "upload / idle", "%.2f"),
                 ("served", "uploads served", "sum")]
IDLE_COLUMNS = [("held", "held", "%.0f"), ("take_s", "take s", "%.2f"), ("open", "open at the end", "%.0f"),
                ("rss", "peak RSS MiB", "%.1f"), ("over", "RSS over idle MiB", "%.1f"), ("cpu", "CPU s", "%.2f")
                ] + PROBE_COLUMNS
SLOW_COLUMNS = PROBE_COLUMNS + [("opened", "connections opened", "%.0f"), ("rss", "peak RSS MiB", "%.1f")]
TRICKLE_COLUMNS = PROBE_COLUMNS + [("held", "idle held", "%.0f"), ("rss", "peak RSS MiB", "%.1f"),
                                   ("over", "RSS over idle MiB", "%.1f")]


def Columns(w):
    return {"256m": BIG_COLUMNS, "tus-256m": BIG_COLUMNS, "tus-8m": BIG_COLUMNS, "32x8m": PARALLEL_COLUMNS, "idle": IDLE_COLUMNS, "slow": SLOW_COLUMNS,
            "trickle": TRICKLE_COLUMNS}.get(w, WRK_COLUMNS)


def Connections(count):
    return "one connection" if count == "1" else "%s connections" % count


def Title(w, meta):
    wrk = "(wrk -t%s -c%s, %s s)" % (meta["wrk_threads"], meta["connections"], meta["seconds"])
    return {
        "1k-new": "1 KiB files, a new name for every request " + wrk,
        "1k-same": "1 KiB files, one name replaced by every request " + wrk,
        "1m-new": "1 MiB files, a new name for every request " + wrk,
        "1m-same": "1 MiB files, one name replaced by every request " + wrk,
        "256m": "one 256 MiB upload (curl)",
        "tus-256m": "one 256 MiB upload: tus creation, then one PATCH (curl); the form: one upload (curl)",
        "tus-8m": "one 256 MiB upload: tus creation, then 32 PATCHes of 8 MiB on one connection (curl); the form: "
                  "one upload (curl)",
        "tus-1k": "1 KiB files, a new name for every request: tus creation-with-upload, one POST each; the form: "
                  "one POST each " + wrk,
        "32x8m": "32 uploads of 8 MiB at once (curl, wall time until the last answer)",
        "get-1k": "GET of a stored 1 KiB file, keep-alive " + wrk,
        "get-1m": "GET of a stored 1 MiB file, keep-alive " + wrk,
        "idle": "%s idle keep-alive connections held at once, then a 100 kB upload from a fresh connection"
                % meta["idle_connections"],
        "slow": "%s client addresses each holding %s with half a header, a 100 kB upload from another address "
                "once a second for %s s" % (meta["slow_addresses"], Connections(meta["slow_per_address"]),
                                            meta["slow_seconds"]),
        "trickle": "%s uploads trickling 30 MB bodies at 1 byte/s and %s idle connections, then a 100 kB upload"
                   % (meta["trickle_uploads"], meta["trickle_idle"]),
    }[w]


def Median(values):
    return statistics.median(values) if values else None


def Row(name, values):
    return "| %s |" % name + "".join(" %s |" % v for v in values)


def Table(w, contenders, ids, figures, meta, out):
    columns = Columns(w)
    out.append("")
    out.append("### %s, median of %s" % (Title(w, meta), meta["rounds"]))
    out.append(Row("contender", [heading for _, heading, _ in columns]))
    out.append(Row("---", ["---:" for _ in columns]))

    def Values(c, metric):
        return [f[metric] for f in figures.get((w, c), []) if metric in f]

    def Cell(c, metric, fmt):
        if fmt == "sum":
            runs = figures.get((w, c), [])
            if not runs:
                return ""
            return "%d of %d" % (sum(f["served"] for f in runs), sum(f["probes"] for f in runs))
        m = Median(Values(c, metric))
        return "" if m is None else fmt % m

    for c in ids:
        out.append(Row(contenders[c][1], [Cell(c, metric, fmt) for metric, _, fmt in columns]))
    # The ratios: every sitedrop contender against nginx, against dd for the 256 MiB upload, and the
    # --compare build against this one; a resumable contender also against the form of the same
    # durability and against @tus/server.
    for c in ids:
        if contenders[c][0] != "sitedrop":
            continue
        refs = ["nginx", "dd", "cmp" + c[2:] if c.startswith("sd") else c]
        if c.endswith("-tus"):
            refs += [FormOf(c), "tuspeer"]
        for ref in refs:
            if ref == c or ref not in ids:
                continue
            values = []
            for metric, _, fmt in columns:
                # A ratio of two rises over idle says little (nginx's is often near 0): the rows above show them.
                # The attackers' count of connections is what the server let them open, not a pace.
                if metric in ("over", "opened") or fmt == "sum" or (ref == "dd" and metric not in ("mbps", "secs")):
                    values.append("")
                    continue
                a, b = Median(Values(c, metric)), Median(Values(ref, metric))
                values.append("%.2f" % (a / b) if a is not None and b is not None and b > 0 else "")
            out.append(Row("%s / %s" % (contenders[c][1], contenders[ref][1]), values))


def FormOf(c):
    """The form contender of a resumable one: the same durability, this build's form."""
    return "sd-nd" if c.endswith("-nd-tus") else "sd"


# The goals of the resumable uploads: (workload, metric, contender, against, at least | at most, bound);
# against "idle" compares the rise of peak RSS over idle (MiB) with the bound.
GOALS = [(w, metric, c, ref, bound) for w, metric, factor in
         (("tus-256m", "mbps", 0.9), ("tus-8m", "mbps", 0.7), ("tus-1k", "rps", 0.5))
         for c in ("sd-tus", "sd-nd-tus")
         for ref, bound in ((FormOf(c), factor), ("tuspeer", 1.0))] + \
        [("tus-256m", "over", c, "idle", 32.0) for c in ("sd-tus", "sd-nd-tus")]


def Goals(contenders, workloads, figures, out):
    rows = []
    for w, metric, c, ref, bound in GOALS:
        if w not in workloads or c not in workloads[w]:
            continue
        mine = Median([f[metric] for f in figures.get((w, c), []) if metric in f])
        if ref == "idle":
            if mine is not None:
                rows.append(Row("%s: peak RSS of %s over idle" % (w, contenders[c][1]),
                                ["at most %.0f MiB" % bound, "%.1f MiB" % mine, "met" if mine <= bound else "NOT met"]))
            continue
        if ref not in workloads[w]:
            continue
        theirs = Median([f[metric] for f in figures.get((w, ref), []) if metric in f])
        if mine is None or not theirs:
            continue
        ratio = mine / theirs
        rows.append(Row("%s: %s / %s (%s)" % (w, contenders[c][1], contenders[ref][1], metric),
                        ["at least %.2f" % bound, "%.2f" % ratio, "met" if ratio >= bound else "NOT met"]))
    if rows:
        out.append("")
        out.append("### Goals of the resumable uploads (ratios of the medians)")
        out.append(Row("goal", ["bound", "measured", ""]))
        out.append(Row("---", ["---:", "---:", "---"]))
        out.extend(rows)


def Main(argv):
    if len(argv) < 3 or argv[1] not in ("line", "table") or (argv[1] == "line" and len(argv) != 6):
        sys.stderr.write(__doc__)
        return 2
    directory = argv[2]
    meta = ReadMeta(directory)
    contenders = ReadContenders(directory)
    runs = ReadResults(directory)
    if argv[1] == "line":
        w, c, r = argv[3:6]
        raw = runs[(w, c, r)]
        print(Line(w, contenders[c][1], raw, Derive(w, raw, meta), meta))
        return 0
    figures = {}
    notes = []
    for (w, c, _), raw in runs.items():
        f = Derive(w, raw, meta)
        figures.setdefault((w, c), []).append(f)
        # wrk must not be what limits the pace: say how busy its threads were.
        if "busy" in f and f["busy"] > 80:
            notes.append("%s %s: wrk's threads were %d %% busy: the client may be what limits it"
                         % (w, contenders[c][1], int(f["busy"])))
    out = ["", "## Results: median of %s rounds (ratios: medians divided)" % meta["rounds"]]
    workloads = ReadWorkloads(directory)
    for w, ids in workloads.items():
        Table(w, contenders, ids, figures, meta, out)
    Goals(contenders, workloads, figures, out)
    out.extend("note: " + n for n in notes)
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(Main(sys.argv))
