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

    def row(what, ours, ref, ref_name, unit="ms", target=""):
        if ours is None or ref is None:
            rows.append((what, "missing", "missing", ref_name, "-", target))
            return
        rows.append((what, f"{ours:.4g} {unit}", f"{ref:.4g} {unit}", ref_name, f"{ours / ref:.3g}", target))

    scale = "scale/3840x2160->1920x1080/{}/repeats:9/real_time"
    ours = ms(runs, scale.format("ours"))
    copy = ms(runs, "memcpy/3840x2160/repeats:9/real_time")
    row("scaler 3840x2160->1920x1080", ours, ms(runs, scale.format("libyuv")), "libyuv")
    row("scaler 3840x2160->1920x1080", ours, ms(runs, scale.format("opencv")), "OpenCV")
    row("scaler 3840x2160->1920x1080", ours, copy, "memcpy of the input")
    four_three = "scale/4032x3024->1920x1080/{}/repeats:9/real_time"
    row("scaler 4032x3024->1920x1080", ms(runs, four_three.format("ours")), ms(runs, four_three.format("libyuv")),
        "libyuv", target="<= 0.5")
    same = "scale/1920x1080->1920x1080/{}/repeats:9/real_time"
    row("scaler 1920x1080->1920x1080 (same size)", ms(runs, same.format("ours")), ms(runs, same.format("libyuv")),
        "libyuv", target="<= 1.0")
    intake_copy = ms(runs, "BM_Memcpy3840x2160")
    row("frame intake 3840x2160", ms(runs, "BM_ProvideFrame3840x2160"), intake_copy, "memcpy of the frame")
    row("queue round trip, 2 threads, 12441600 B", ms(runs, "BM_RoundTripTwoThreads/12441600/real_time"),
        intake_copy, "memcpy of the frame")
    row("stabilization, 1000 entries", ms(runs, "BM_Stabilize1000_SteadyPan"), 1000.0 / 30.0,
        "one frame interval at 30 fps")
    fps = counter(runs, "BM_EndToEnd300Frames3840x2160/cores:0/iterations:1/manual_time", "fps")
    row("end-to-end pipeline, 3840x2160 input", fps, 30.0, "30 fps camera", unit="fps")
    whole = "BM_WholeCapture300Frames/cores:{}/iterations:2/real_time"
    ffmpeg = "BM_FfmpegCommand300Frames/cores:{}/iterations:2/real_time"
    row("whole capture, 300 frames 3840x2160", ms(runs, whole.format(0)), ms(runs, ffmpeg.format(0)),
        "FFmpeg command line")
    row("peak memory of that capture", counter(runs, whole.format(0), "peakRssMiB"),
        counter(runs, ffmpeg.format(0), "peakRssMiB"), "FFmpeg command line", unit="MiB")

    # Rows with a target; "2 cores" rows ran pinned to the same two cores.
    row("whole capture, 300 frames, 2 cores", ms(runs, whole.format(2)), ms(runs, ffmpeg.format(2)),
        "FFmpeg command line, 2 cores", target="<= 0.6")
    for fps in (30, 60):
        paced = f"BM_CaptureAtCameraPace/fps:{fps}/iterations:3/manual_time"
        row(f"intake p99 at {fps} fps, 3840x2160, 2 cores", counter(runs, paced, "p99Ms"),
            counter(runs, paced, "copyP99Ms"), "memcpy p99, same gaps", target="<= 1.5")
        row(f"first intake call of a capture at {fps} fps", counter(runs, paced, "firstMs"),
            counter(runs, paced, "copyFirstMs"), "memcpy, same gaps", target="<= 2")
        share = counter(runs, paced, "systemShare")
        row(f"system time share at {fps} fps", None if share is None else 100.0 * share, 3.0, "3 %", unit="%",
            target="< 1")
    paced = "BM_CaptureAtCameraPace/fps:30/iterations:3/manual_time"
    row("CPU time per frame, whole process at 30 fps", counter(runs, paced, "cpuMsPerFrame"),
        counter(runs, paced, "writerCpuMsPerFrame"), "our writer alone, same frames and pace", target="<= 1.15")
    row("startDriftscape latency (median)", counter(runs, "BM_StartDriftscape/iterations:15/manual_time",
        "medianMs"), 20.0, "20 ms", target="< 1")
    row("resident above baseline, 300 frames at 30 fps, 2 cores",
        counter(runs, "BM_Resident300Frames30fps/cores:2/iterations:1/real_time", "residentAboveBaselineMiB"),
        80.0, "80 MiB", unit="MiB", target="<= 1")
    stop = "BM_StopToResult999Frames30fps/logFile:{}/iterations:1/manual_time"
    with_file, without = ms(runs, stop.format(1)), ms(runs, stop.format(0))
    row("stop to onResult, 999 frames at 30 fps: log file minus none",
        None if with_file is None or without is None else with_file - without, 30.0, "30 ms", target="<= 1")

    # Fed as fast as possible: reported, no target. What must hold there is
    # that no frame is lost and the memory is handed back (the benchmark
    # fails otherwise, and its rows then read "missing").
    fast = "BM_ProvideFrameFedFast/iterations:3/real_time"
    against_writer = "BM_EndToEndAgainstWriterAlone/cores:2/iterations:3/manual_time"
    row("fed fast: intake p99", counter(runs, fast, "p99Ms"), intake_copy, "memcpy of the frame")
    share = counter(runs, fast, "systemShare")
    row("fed fast: system time share", None if share is None else 100.0 * share, 3.0, "3 %", unit="%")
    row("fed fast: end-to-end 3840x2160, 2 cores", counter(runs, against_writer, "fps"),
        counter(runs, against_writer, "writerFps"), "our writer alone, 1920x1080, 2 cores", unit="fps")
    row("fed fast: peak resident above baseline", counter(runs, fast, "peakAboveBaselineMiB"), 80.0,
        "80 MiB (the 30 fps bound)", unit="MiB")
    row("fed fast: frames lost", counter(runs, fast, "framesLost"), 900.0, "frames sent", unit="frames",
        target="= 0")
    row("fed fast: resident kept after the result", counter(runs, fast, "keptAfterResultMiB"), 11.87,
        "one input slot", unit="MiB", target="< 1")

    for cores, name in [("2 cores", "TwoCores"), ("all cores", "AllCores")]:
        b = f"BM_ToolCapture1080p30{name}/iterations:1/manual_time"
        took = ms(runs, b)
        row(f"driftscape capture, 8 s 1080p30 clip, {cores}", None if took is None else took / 1000.0, 8.0,
            "the clip's duration", unit="s")
    row("driftscape render, 1080p output", counter(runs, "BM_ToolRender1080p/iterations:1/manual_time", "fps"),
        30.0, "30 fps", unit="fps")

    print()
    print(f"Summary of this run (ratio = ours / reference; cores: {cpus or os.cpu_count()})")
    header = ("measure", "ours", "reference", "against", "ratio", "target")
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
    for r in [header] + rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    missing = [r[0] for r in rows if r[1] == "missing"]
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
