#!/usr/bin/env python3
"""Prints the summary table of one make bench run from the JSON files that
every bench_* binary wrote into the directory given as the argument."""
import json
import os
import sys


def load(directory):
    runs, cpus = {}, None
    for name in sorted(os.listdir(directory)):
        if not name.endswith(".json"):
            continue
        with open(os.path.join(directory, name)) as f:
            data = json.load(f)
        cpus = data["context"].get("num_cpus", cpus)
        for b in data["benchmarks"]:
            # Repeated benchmarks count by their median, the others as run.
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            key = b.get("run_name", b["name"])
            if b.get("run_type") == "aggregate" or key not in runs:
                runs[key] = b
    return runs, cpus


SCALE = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def ms(runs, name):
    b = runs.get(name)
    if b is None or b.get("error_occurred"):
        return None
    return b["real_time"] * SCALE[b.get("time_unit", "ns")]


def counter(runs, name, key):
    b = runs.get(name)
    return None if b is None or b.get("error_occurred") else b.get(key)


def main():
    runs, cpus = load(sys.argv[1])
    rows = []

    def row(what, ours, ref, ref_name, unit="ms"):
        if ours is None or ref is None:
            rows.append((what, "missing", "missing", ref_name, "-"))
            return
        rows.append((what, f"{ours:.4g} {unit}", f"{ref:.4g} {unit}", ref_name, f"{ours / ref:.3g}"))

    scale = "scale/3840x2160->1920x1080/{}/repeats:9/real_time"
    ours = ms(runs, scale.format("ours"))
    copy = ms(runs, "memcpy/3840x2160/repeats:9/real_time")
    row("scaler 3840x2160->1920x1080", ours, ms(runs, scale.format("libyuv")), "libyuv")
    row("scaler 3840x2160->1920x1080", ours, ms(runs, scale.format("opencv")), "OpenCV")
    row("scaler 3840x2160->1920x1080", ours, copy, "memcpy of the input")
    intake_copy = ms(runs, "BM_Memcpy3840x2160")
    row("frame intake 3840x2160", ms(runs, "BM_ProvideFrame3840x2160"), intake_copy, "memcpy of the frame")
    row("queue round trip, 2 threads, 12441600 B", ms(runs, "BM_RoundTripTwoThreads/12441600/real_time"),
        intake_copy, "memcpy of the frame")
    row("stabilization, 1000 entries", ms(runs, "BM_Stabilize1000_SteadyPan"), 1000.0 / 30.0,
        "one frame interval at 30 fps")
    fps = counter(runs, "BM_EndToEnd300Frames3840x2160/iterations:1/real_time", "fps")
    row("end-to-end pipeline, 3840x2160 input", fps, 30.0, "30 fps camera", unit="fps")
    whole = "BM_WholeCapture300Frames/iterations:2/real_time"
    ffmpeg = "BM_FfmpegCommand300Frames/iterations:2/real_time"
    row("whole capture, 300 frames 3840x2160", ms(runs, whole), ms(runs, ffmpeg), "FFmpeg command line")
    row("peak memory of that capture", counter(runs, whole, "peakRssMiB"), counter(runs, ffmpeg, "peakRssMiB"),
        "FFmpeg command line", unit="MiB")

    for cores, name in [("2 cores", "TwoCores"), ("all cores", "AllCores")]:
        b = f"BM_ToolCapture1080p30{name}/iterations:1/manual_time"
        took = ms(runs, b)
        row(f"driftscape capture, 8 s 1080p30 clip, {cores}", None if took is None else took / 1000.0, 8.0,
            "the clip's duration", unit="s")
    row("driftscape render, 1080p output", counter(runs, "BM_ToolRender1080p/iterations:1/manual_time", "fps"),
        30.0, "30 fps", unit="fps")

    print()
    print(f"Summary of this run (ratio = ours / reference; cores: {cpus or os.cpu_count()})")
    widths = [max(len(r[i]) for r in rows + [("measure", "ours", "reference", "against", "ratio")])
              for i in range(5)]
    header = ("measure", "ours", "reference", "against", "ratio")
    for r in [header] + rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    missing = [r[0] for r in rows if r[1] == "missing"]
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
