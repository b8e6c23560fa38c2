#!/usr/bin/env bash
# Compares the engine's stabilization with FFmpeg's deshake and vid.stab
# (vidstabdetect + vidstabtransform) on the same input: the 1920x1080 video
# that `driftscape capture` records of the synthetic pan. Each result is
# measured the same way, by `driftscape measure` (phase correlation between
# consecutive frames), in pixels of the 1920x1080 working frame:
#   across: standard deviation of the frame-to-frame motion across the pan,
#           as a fraction of the input's (what is left of the shake);
#   along:  standard deviation along the pan minus the input's (what the
#           smoothing adds to a steady pan).
# A second clip is a hand-held 1920x1080 pan over a photograph (from the
# lomiri-wallpapers-20.04 package) with an object of an eighth of the frame
# crossing it: every stabilizer works from its own tracking of that clip, and
# the results are measured with `measure --tracker corners`, which follows
# the background (whole-frame phase correlation would measure the object).
# Usage: bench/compare_stabilizers.sh [output-dir]   (default out/compare)
# DRIFTSCAPE names the tool binary (default build/tools/driftscape).
set -euo pipefail
cd "$(dirname "$0")/.."

tool=${DRIFTSCAPE:-build/tools/driftscape}
dir=${1:-out/compare}
[[ -x "$tool" ]] || { echo "no $tool: run make first" >&2; exit 1; }
mkdir -p "$dir"

echo "== capture (synthetic pan, generator's shifts)"
"$tool" -q capture --out "$dir" --name pan
"$tool" -q render "$dir/pan.mp4" "$dir/pan.dsmeta" -o "$dir/ours.mp4"

echo "== capture (the recorded pan again, shifts from the tracker)"
"$tool" -q capture --input "$dir/pan.mp4" --out "$dir" --name tracked
"$tool" -q render "$dir/tracked.mp4" "$dir/tracked.dsmeta" -o "$dir/ours-tracked.mp4"

echo "== deshake (64-pixel search)"
ffmpeg -v error -y -i "$dir/pan.mp4" -vf deshake=rx=64:ry=64 -c:v libx264 -preset veryfast -crf 16 \
    "$dir/deshake.mp4"

echo "== vid.stab (smoothing 10, no zoom)"
ffmpeg -v error -y -i "$dir/pan.mp4" -vf "vidstabdetect=result=$dir/vidstab.trf" -f null -
ffmpeg -v error -y -i "$dir/pan.mp4" \
    -vf "vidstabtransform=input=$dir/vidstab.trf:smoothing=10:optzoom=0" \
    -c:v libx264 -preset veryfast -crf 16 "$dir/vidstab.mp4"

# Our output shows the crop window scaled up to 1920x1080; scale its motion
# back to working pixels.
crop_w() { "$tool" inspect --json "$1" | python3 -c 'import json,sys; print(json.load(sys.stdin)["record"]["cropParam"][2])'; }
ours_scale=$(python3 -c "print($(crop_w "$dir/pan.dsmeta") / 1920)")
tracked_scale=$(python3 -c "print($(crop_w "$dir/tracked.dsmeta") / 1920)")

"$tool" measure --json "$dir/pan.mp4" > "$dir/m-input.json"
"$tool" measure --json --scale "$ours_scale" "$dir/ours.mp4" > "$dir/m-ours.json"
"$tool" measure --json --scale "$tracked_scale" "$dir/ours-tracked.mp4" > "$dir/m-ours-tracked.json"
"$tool" measure --json "$dir/deshake.mp4" > "$dir/m-deshake.json"
"$tool" measure --json "$dir/vidstab.mp4" > "$dir/m-vidstab.json"

photo=/usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg
echo "== occluded pan over a photograph"
# 150 frames: the pan stays over the textured part of the picture; further
# on its background is a smooth blur in which the object holds most corners.
"$tool" -q synth -o "$dir/occluded.mp4" --preview 1920x1080 --frames 150 --photo "$photo" --object
"$tool" -q capture --input "$dir/occluded.mp4" --out "$dir" --name occ-tracked
"$tool" -q render "$dir/occ-tracked.mp4" "$dir/occ-tracked.dsmeta" -o "$dir/occ-ours.mp4"
ffmpeg -v error -y -i "$dir/occluded.mp4" -vf deshake=rx=64:ry=64 -c:v libx264 -preset veryfast -crf 16 \
    "$dir/occ-deshake.mp4"
ffmpeg -v error -y -i "$dir/occluded.mp4" -vf "vidstabdetect=result=$dir/occ-vidstab.trf" -f null -
ffmpeg -v error -y -i "$dir/occluded.mp4" \
    -vf "vidstabtransform=input=$dir/occ-vidstab.trf:smoothing=10:optzoom=0" \
    -c:v libx264 -preset veryfast -crf 16 "$dir/occ-vidstab.mp4"
occ_scale=$(python3 -c "print($(crop_w "$dir/occ-tracked.dsmeta") / 1920)")
corners=(--tracker corners)
"$tool" measure --json "${corners[@]}" "$dir/occ-tracked.mp4" > "$dir/m-occ-input.json"
"$tool" measure --json "${corners[@]}" --scale "$occ_scale" "$dir/occ-ours.mp4" > "$dir/m-occ-ours.json"
"$tool" measure --json "${corners[@]}" "$dir/occ-deshake.mp4" > "$dir/m-occ-deshake.json"
"$tool" measure --json "${corners[@]}" "$dir/occ-vidstab.mp4" > "$dir/m-occ-vidstab.json"

python3 - "$dir" <<'PY'
import json, sys
d = sys.argv[1]
load = lambda n: json.load(open(f"{d}/m-{n}.json"))

def table(title, inp, rows):
    inp = load(inp)
    print()
    print(f"{title}: {inp['frames']} frames; across-pan std {inp['y']['std']:.3f} px, "
          f"along-pan std {inp['x']['std']:.3f} px")
    print(f"{'stabilizer':<34} {'across std':>10} {'of input':>9} {'along std':>10} {'added':>7}")
    for name, label in rows:
        m = load(name)
        print(f"{label:<34} {m['y']['std']:>10.3f} {m['y']['std'] / inp['y']['std']:>9.3f} "
              f"{m['x']['std']:>10.3f} {m['x']['std'] - inp['x']['std']:>+7.3f}")

table("synthetic pan", "input", [("ours", "driftscape (generator's shifts)"),
                                 ("ours-tracked", "driftscape (tracked shifts)"),
                                 ("deshake", "ffmpeg deshake rx=ry=64"),
                                 ("vidstab", "ffmpeg vid.stab smoothing=10")])
table("occluded pan over a photograph", "occ-input", [("occ-ours", "driftscape (tracked shifts)"),
                                                       ("occ-deshake", "ffmpeg deshake rx=ry=64"),
                                                       ("occ-vidstab", "ffmpeg vid.stab smoothing=10")])
PY
