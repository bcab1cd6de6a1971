#!/usr/bin/python3
"""Turns the raw benchmark results in OUT into one Markdown table, OUT/table.md, and prints it.

Ratios compare figures measured in the same run; absolute times stand beside them. The goals are
printed next to the figures and are not enforced.
"""
import argparse
import datetime
import glob
import json
import math
import os
import platform

GOAL_STEMFIT_RATIO = 0.10  # stemfit / PCL's clustering at 30k and 300k scan points
GOAL_RING_SCAN_MS = 10.0   # stemfit on the cropped ring scan: 10 % of a 10 Hz lidar's period
GOAL_LATENCY_RATIO = 1.2   # planner / baseline nodelet latency
GOAL_CALLBACK_FLOOR = 4.0  # detector callback / touching every point of the scan once
GOAL_ASCII_READ = 3.0      # PCL's ASCII PCD reader / the inventory's, on the pine plot


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def machine(ctx):
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    if ctx and not cpu:
        cpu = ctx.get("host_name", "")
    load_avg = os.getloadavg()[0]
    return "%s, %d CPUs, Linux %s, load average %.1f at the end, %s" % (
        cpu or "unknown CPU", os.cpu_count(), platform.release(), load_avg,
        datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC"))


def runs(doc, prefix):
    """{arg: median time in ms (cpu), counters} for the iteration runs of one family."""
    by_arg = {}
    for b in doc.get("benchmarks", []):
        if b.get("run_type") != "iteration":
            continue
        name = b.get("run_name", b["name"])
        if not name.startswith(prefix + "/"):
            continue
        arg = name[len(prefix) + 1:]
        by_arg.setdefault(arg, []).append(b)
    out = {}
    for arg, bs in by_arg.items():
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[bs[0].get("time_unit", "ns")]
        times = sorted(b["cpu_time"] * scale for b in bs)
        reals = sorted(b["real_time"] * scale for b in bs)
        out[arg] = dict(ms=times[len(times) // 2], real_ms=reals[len(reals) // 2], runs=len(bs),
                        counters=bs[0])
    return out


def bigo(doc, prefix):
    for b in doc.get("benchmarks", []):
        if b.get("name") == prefix + "_BigO":
            return b.get("big_o", "?")
    return "?"


def fmt(v, digits=3):
    if v is None or (isinstance(v, float) and not math.isfinite(v)):
        return "n/a"
    return ("%." + str(digits) + "g") % v


def stemfit_section(out, lines):
    doc = load(os.path.join(out, "bench_stemfit_scaling.json"))
    if not doc:
        return
    families = [("BM_BareClustering", "PCL clustering"), ("BM_GridClustering", "grid clustering"),
                ("BM_Stemfit", "stemfit"), ("BM_StemfitTransforming", "stemfit (transforming)"),
                ("BM_Floor", "floor (read and hash)")]
    by = {name: runs(doc, name) for name, _ in families}
    bare = by["BM_BareClustering"]
    lines += ["### Trunk extraction against PCL's clustering", "",
              "| scan points | cloud points | trunks | " +
              " | ".join("%s ms | / PCL" % label for _, label in families[1:]) +
              " | PCL clustering ms |", "|---|---|---|" + "---|---|" * (len(families) - 1) + "---|"]
    sizes = sorted(bare, key=int)
    for s in sizes:
        c = bare[s]["counters"]
        b = bare[s]["ms"]
        cells = []
        for name, _ in families[1:]:
            v = by[name].get(s, {}).get("ms")
            cells += [fmt(v), fmt(v / b if v else None)]
        lines.append("| %s | %d | %d | %s | %s |" % (
            s, c.get("cloud_points", 0), c.get("trunks", 0), " | ".join(cells), fmt(b)))
    lines.append("")
    lines.append("Forest scans, tolerance 0.15 m; median of %d runs each, CPU time. Growth with "
                 "the cloud size:" % bare[sizes[0]]["runs"])
    lines.append("")
    lines.append("| benchmark | Google Benchmark fit | exponent k of time ~ n^k, smallest to "
                 "largest cloud |")
    lines.append("|---|---|---|")
    for name, _ in families:
        r = by[name]
        if len(r) < 2:
            continue
        lo, hi = sorted(r, key=int)[0], sorted(r, key=int)[-1]
        n0, n1 = r[lo]["counters"]["cloud_points"], r[hi]["counters"]["cloud_points"]
        k = math.log(r[hi]["ms"] / r[lo]["ms"]) / math.log(n1 / n0)
        lines.append("| %s | O(%s) | %.2f |" % (name, bigo(doc, name).replace("N", "n"), k))
    ring = runs(doc, "BM_RingScanCrop")
    if ring:
        c = next(iter(ring.values()))["counters"]
        lines += ["", "16-ring lidar scan (%d returns) cropped to the flight band as the simulator's "
                  "host crops it: %d points, tolerance 0.4 m:" % (c.get("scan_points", 0),
                                                                  c.get("cloud_points", 0)), "",
                  "| contender | ms |", "|---|---|"]
        for key in ("bare", "grid", "stemfit", "stemfit_transforming", "floor"):
            hit = [v for k, v in ring.items() if k.startswith(key + "/")]
            if hit:
                lines.append("| %s | %s |" % (key.replace("bare", "PCL clustering"),
                                              fmt(hit[0]["ms"])))
    paired = sorted((b for b in doc.get("benchmarks", []) if b["name"].startswith("BM_RatioToBare")
                     and b.get("run_type") == "iteration"), key=lambda b: b["cloud_points"])
    if paired:
        lines += ["", "Back-to-back rounds on the same cloud (median ratio to PCL's clustering over "
                  "the rounds):", "",
                  "| cloud points | tolerance m | rounds | PCL clustering ms | grid / PCL | "
                  "stemfit / PCL | stemfit (transforming) / PCL | floor / PCL |",
                  "|---|---|---|---|---|---|---|---|"]
        for b in paired:
            lines.append("| %d | %.2f | %d | %s | %.4f | %.4f | %.4f | %.4f |" % (
                b["cloud_points"], b["tolerance"], b["rounds"], fmt(b["bare_ms"]),
                b["ratio_grid"], b["ratio_stemfit"], b["ratio_transforming"], b["ratio_floor"]))
    for b in paired:
        if "n:30000/" not in b["name"] and "n:300000/" not in b["name"]:
            continue
        for label, ratio in (("stemfit", b["ratio_stemfit"]),
                             ("stemfit (transforming)", b["ratio_transforming"])):
            verdict = "met" if ratio <= GOAL_STEMFIT_RATIO else "missed by %.1f %%" % (
                100 * (ratio / GOAL_STEMFIT_RATIO - 1))
            lines += ["", "Goal: %s within %.2f of PCL's clustering at %d points: %.3f, %s." %
                      (label, GOAL_STEMFIT_RATIO, b["cloud_points"], ratio, verdict)]
    ring_fit = [b for b in paired if "n:16/" in b["name"]]
    if ring_fit:
        ms = ring_fit[0]["transforming_ms"]
        lines += ["", "Goal: the cropped ring scan fitted (transforming entry point, as the host "
                  "calls it) within %.0f ms, 10 %% of a 10 Hz lidar's period: %s ms, %s." % (
                      GOAL_RING_SCAN_MS, fmt(ms), "met" if ms <= GOAL_RING_SCAN_MS else "missed")]
    lines.append("")


def planner_section(out, lines):
    doc = load(os.path.join(out, "bench_planner_cycle_scaling.json"))
    if not doc:
        return
    runs_by_name = {}
    longrun = None
    for b in doc.get("benchmarks", []):
        if b.get("run_type") != "iteration":
            continue
        if b["name"].startswith("BM_PlannerLongRun"):
            longrun = b
            continue
        if "markers" not in b:
            continue
        runs_by_name.setdefault(b.get("run_name", b["name"]), []).append(b)
    rows = []
    for bs in runs_by_name.values():
        # Median CPU time over the repetitions.
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[bs[0].get("time_unit", "ns")]
        times = sorted(b["cpu_time"] * scale for b in bs)
        b = bs[0]
        rows.append((int(b["markers"]), float(b["goal_m"]), times[len(times) // 2],
                     b.get("points", 0)))
    if rows:
        # Per marker: the increase over the same goal without markers; per point: the whole
        # cycle without markers, divided by its points.
        empty = {g: ns for m, g, ns, _ in rows if m == 0}
        lines += ["### Planning cycle (histogram pass, trajectory assembly, request build)", "",
                  "| markers | goal m | points | us per cycle | ns per marker | ns per point |",
                  "|---|---|---|---|---|---|"]
        for m, g, ns, pts in sorted(rows, key=lambda r: (r[1], r[0])):
            per_marker = (ns - empty[g]) / m if m and g in empty else None
            per_point = ns / pts if pts and m == 0 else None
            marker_text = fmt(per_marker)
            if per_marker is not None and per_marker <= 0:
                marker_text = "below noise"
            lines.append("| %d | %g | %d | %s | %s | %s |" % (
                m, g, pts, fmt(ns / 1e3), marker_text, fmt(per_point)))
        lines += ["", "Per marker: the cycle's increase over the same goal without markers, "
                  "divided by the markers. Per point: the cycle without markers divided by its "
                  "trajectory points.", ""]
    if longrun:
        a, b = longrun.get("rss_kB_after_1e3"), longrun.get("rss_kB_after_1e6")
        if a and b:
            lines += ["Resident size of a long run: %d kB after 10^3 cycles, %d kB after 10^6 "
                      "(%+d kB). Goal: flat: %s." % (a, b, b - a,
                                                     "met" if b <= a else "missed"), ""]


def e2e_section(out, lines):
    recs = load(os.path.join(out, "e2e.json"))
    if not recs:
        return
    finals = [r for r in recs if r["label"] != "ladder"]
    lines += ["### End to end through ROS (publication to tracker request, loopback)", "",
              "| markers | rate Hz | node | answered | median ms | p99 ms | max ms | "
              "manager CPU % | median ratio | p99 ratio |", "|---|---|---|---|---|---|---|---|---|---|"]
    goal_lines = []
    for r in finals:
        lat = r["latency_ms"]
        ratio_med = ratio_p99 = None
        if r["node"].startswith("planner"):
            # The baseline measured in the same run (group) as the planner.
            base = [x for x in finals if x["node"] == "baseline" and x["markers"] == r["markers"]
                    and x["rate_hz"] == r["rate_hz"] and x.get("group") == r.get("group")]
            if base and base[0]["latency_ms"]["median"] and lat["median"]:
                ratio_med = lat["median"] / base[0]["latency_ms"]["median"]
                ratio_p99 = lat["p99"] / base[0]["latency_ms"]["p99"]
                verdict = "met" if ratio_med <= GOAL_LATENCY_RATIO else "missed by %.1f %%" % (
                    100 * (ratio_med / GOAL_LATENCY_RATIO - 1))
                goal_lines.append("- %s, %d markers at %g Hz: median ratio %.2f, %s" % (
                    r["node"], r["markers"], r["rate_hz"], ratio_med, verdict))
        node = r["node"]
        if node == "baseline" and r.get("group") == "as deployed":
            node = "baseline (run beside the planner as deployed)"
        lines.append("| %d | %g | %s | %d/%d | %s | %s | %s | %.1f | %s | %s |" % (
            r["markers"], r["rate_hz"], node, r["answered"], r["published"],
            fmt(lat["median"]), fmt(lat["p99"]), fmt(lat["max"]), r["manager_cpu_percent"],
            fmt(ratio_med), fmt(ratio_p99)))
    tops = {}
    for r in recs:
        if r["label"] == "ladder":
            key = (r["node"], r["markers"])
            tops.setdefault(key, 0)
            if r["kept_up"]:
                tops[key] = max(tops[key], r["rate_hz"])
    lines += ["", "Highest rate of the ladder (10 Hz up) that the planner keeps up with: " +
              "; ".join("%s, %d markers: %s" % (node, m, ("%g Hz" % v) if v else "none")
                        for (node, m), v in sorted(tops.items(), key=lambda kv: kv[0][::-1])) +
              ".", "", "Goal: planner latency within %.1f of the baseline nodelet:" %
              GOAL_LATENCY_RATIO]
    lines += goal_lines + [""]


def detector_section(out, lines):
    doc = load(os.path.join(out, "bench_detector_callback.json"))
    if not doc:
        return
    rows = [b for b in doc.get("benchmarks", [])
            if b.get("run_type") == "iteration" and b["name"].startswith("BM_CallbackRatio/")]
    if not rows:
        return
    lines += ["### Trunk detector callback against its floor (PointCloud2 in, markers out)", "",
              "| rings | ground | returns | band points | rounds | floor ms | callback ms | "
              "/ floor | two-pass ms | / floor | same markers |",
              "|---|---|---|---|---|---|---|---|---|---|---|"]
    goals = []
    for b in rows:
        args = dict(part.split(":") for part in b["name"].split("/")[1:] if ":" in part)
        ground = "scan" if args.get("ground_from_scan") == "1" else "parameter"
        lines.append("| %s | %s | %d | %d | %d | %s | %s | %s | %s | %s | %s |" % (
            args.get("rings"), ground, b["returns"], b["band"], b["rounds"], fmt(b["floor_ms"]),
            fmt(b["callback_ms"]), fmt(b["ratio_callback"]), fmt(b["two_pass_ms"]),
            fmt(b["ratio_two_pass"]), "yes" if b["same_markers"] else "NO"))
        if ground == "parameter" and args.get("rings") in ("16", "128"):
            r = b["ratio_callback"]
            goals.append("- %s rings: %.2f, %s" % (
                args.get("rings"), r, "met" if r <= GOAL_CALLBACK_FLOOR else "missed"))
    lines += ["", "Floor: every return's x, y and z read once from the message. Callback: the "
              "detector core's one-pass read, band, libstemfit and marker store. Two-pass: "
              "readCloud into a cloud, then the cloud path. Medians of rounds taking turns.", "",
              "Goal: detector callback within %.0f times its floor (ground from the parameter):"
              % GOAL_CALLBACK_FLOOR] + goals + [""]


def inventory_section(out, lines):
    doc = load(os.path.join(out, "bench_inventory_reader.json"))
    rows = [b for b in (doc or {}).get("benchmarks", [])
            if b.get("run_type") == "iteration" and b["name"].startswith("BM_ReaderRatio")]
    if not rows:
        return
    b = rows[0]
    r = b["pcl_over_ascii"]
    lines += ["### Trunk inventory's scan reader (pine plot, %d points)" % b["points"], "",
              "| rounds | ASCII PCD ms | PCL's reader ms | PCL / ours | binary PCD ms | "
              "file bytes ms | binary / bytes | same points |",
              "|---|---|---|---|---|---|---|---|",
              "| %d | %s | %s | %s | %s | %s | %s | %s |" % (
                  b["rounds"], fmt(b["ascii_ms"]), fmt(b["ascii_pcl_ms"]), fmt(r),
                  fmt(b["binary_ms"]), fmt(b["bytes_ms"]), fmt(b["binary_over_bytes"]),
                  "yes" if b["same_points"] else "NO"), "",
              "Goal: the ASCII PCD read at least %.0f times faster than PCL's reader: %.2f, %s." % (
                  GOAL_ASCII_READ, r, "met" if r >= GOAL_ASCII_READ else "missed"), ""]


def others_section(out, lines):
    mine = {"bench_stemfit_scaling.json", "bench_planner_cycle_scaling.json", "e2e.json",
            "bench_detector_callback.json", "bench_inventory_reader.json"}
    for path in sorted(glob.glob(os.path.join(out, "*.json"))):
        if os.path.basename(path) in mine:
            continue
        doc = load(path)
        if not isinstance(doc, dict) or "benchmarks" not in doc:
            continue
        lines += ["### %s" % os.path.basename(path)[:-5], "", "| benchmark | CPU time | real time |",
                  "|---|---|---|"]
        for b in doc["benchmarks"]:
            if b.get("run_type") == "iteration":
                u = b.get("time_unit", "ns")
                lines.append("| %s | %s %s | %s %s |" % (b["name"], fmt(b["cpu_time"]), u,
                                                      fmt(b["real_time"]), u))
        lines.append("")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    ctx = None
    for path in glob.glob(os.path.join(args.out, "*.json")):
        doc = load(path)
        if isinstance(doc, dict) and "context" in doc:
            ctx = doc["context"]
            break
    lines = ["Machine: " + machine(ctx), ""]
    stemfit_section(args.out, lines)
    planner_section(args.out, lines)
    e2e_section(args.out, lines)
    detector_section(args.out, lines)
    inventory_section(args.out, lines)
    others_section(args.out, lines)
    text = "\n".join(lines)
    with open(os.path.join(args.out, "table.md"), "w") as f:
        f.write(text + "\n")
    print(text)


if __name__ == "__main__":
    main()
