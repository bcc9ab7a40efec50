#!/usr/bin/env bash
# Zip extraction benchmark: velta_unzip (the library's extraction) beside
# Python's zipfile (ZipFile.extractall), Info-ZIP's unzip and libarchive's bsdtar
# (Debian libarchive-tools) on the same archives.
#
#   bench/unzip/run.sh [PATH_TO_velta_unzip]
#
# Cases (archives written once by make_archives.py, then kept):
#   small          20,000 entries of 1-4 KiB, deflate, in 200 directories
#   large_deflate  3 entries of 200 MiB compressible data, deflate
#   large_zstd     the same 3 contents as zstd entries (method 93); zipfile, unzip
#                  and bsdtar cannot read them, so the reference there is the zstd
#                  command-line tool decompressing the same 3 frames to one file
#
# Each run extracts into a new empty directory (made before the timed command,
# removed after it); what is timed is the whole process (/usr/bin/time: wall,
# user, system seconds, peak resident KiB). The tools of a case take turns,
# round after round; the medians of RUNS rounds after one warm-up round are
# printed, then velta_unzip's median wall time as a ratio of each other tool's.
# Nothing here judges: read the figures.
#
# Environment: BENCH_DIR (archives; default /tmp/velta-unzip-bench),
# BENCH_OUT (extraction target; default /dev/shm/velta-unzip-out when /dev/shm
# exists, so the figures measure the extractors rather than the disk; set it to
# a directory on disk to include the file system), RUNS (default 5),
# SCALE (divides the sizes, default 1), CASES (default "small large_deflate large_zstd").
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

tool="${1:-}"
if [ -z "$tool" ]; then
  for candidate in "$repo/build/py/velta_unzip" "$repo/build/velta_unzip"; do
    if [ -x "$candidate" ]; then tool="$candidate"; break; fi
  done
fi
if [ -z "$tool" ] || [ ! -x "$tool" ]; then
  echo "velta_unzip not found: build with -DVELTA_BUILD_TESTS=ON or pass its path" >&2
  exit 2
fi
python="${PYTHON:-python3}"
runs="${RUNS:-5}"
scale="${SCALE:-1}"
bench_dir="${BENCH_DIR:-/tmp/velta-unzip-bench}"
archives="$bench_dir/archives"
[ "$scale" != 1 ] && archives="$bench_dir/archives-scale$scale"
if [ -n "${BENCH_OUT:-}" ]; then
  out_base="$BENCH_OUT"
elif [ -d /dev/shm ] && [ -w /dev/shm ]; then
  out_base=/dev/shm/velta-unzip-out
else
  out_base="$bench_dir/out"
fi
mkdir -p "$out_base"

"$python" "$here/make_archives.py" "$archives" --scale "$scale"

# The tools of one case: a label, the file it reads and a command for
# bash -c, in which $0 is that file and $1 the (new, empty) output directory.
labels=(); sources=(); commands=()
tool() { labels+=("$1"); sources+=("$2"); commands+=("$3"); }

# measure: RUNS + 1 rounds (round 0 is the warm-up, not counted), each round
# running every tool once in turn, so that a drift of the machine's speed
# falls on all tools alike; then the median of each tool's figures and
# velta_unzip's median wall time as a ratio of each other tool's.
measure() {
  local stats; stats="$(mktemp -d)"
  local i k out
  for ((i = 0; i <= runs; i++)); do
    for k in "${!labels[@]}"; do
      out="$(mktemp -d -p "$out_base")"
      sync
      if ! /usr/bin/time -f "%e %U %S %M" -o "$stats/one" bash -c "${commands[k]}" "${sources[k]}" "$out" \
          >/dev/null 2>"$stats/err"; then
        echo "${labels[k]}: failed: $(tail -n 3 "$stats/err")" >&2
      fi
      [ "$i" -gt 0 ] && tail -n 1 "$stats/one" >>"$stats/$k"
      rm -rf "$out"
    done
  done
  for k in "${!labels[@]}"; do
    awk -v label="${labels[k]}" '
      { wall[NR] = $1; user[NR] = $2; sys[NR] = $3; peak[NR] = $4 }
      function median(a, n,   i, j, t, b) {
        for (i = 1; i <= n; i++) b[i] = a[i]
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (b[j] < b[i]) { t = b[i]; b[i] = b[j]; b[j] = t }
        return n % 2 ? b[(n + 1) / 2] : (b[n / 2] + b[n / 2 + 1]) / 2
      }
      END { printf "  %-34s wall %7.3f s   user %7.3f s   sys %7.3f s   peak %8d KiB   (median of %d)\n",
                   label, median(wall, NR), median(user, NR), median(sys, NR), median(peak, NR), NR
            printf "%s\t%.3f\n", label, median(wall, NR) > "/dev/stderr" }' "$stats/$k" 2>>"$stats/walls"
  done
  awk -F '\t' 'NR == 1 { mine = $2; next }
                { printf "  velta_unzip / %-32s %5.2fx\n", $1, ($2 > 0 ? mine / $2 : 0) }' "$stats/walls"
  rm -rf "$stats"
}

echo "velta_unzip: $tool"
echo "outputs under: $out_base"
for case in ${CASES:-small large_deflate large_zstd}; do
  archive="$archives/$case.zip"
  echo "$case ($(du -h "$archive" | cut -f1) archive)"
  labels=(); sources=(); commands=()
  tool "velta_unzip" "$archive" "exec \"$tool\" \"\$0\" \"\$1\""
  if [ "$case" = large_zstd ]; then
    echo "  (zipfile, unzip and bsdtar cannot read zstd entries)"
    if command -v zstd >/dev/null; then
      tool "zstd -d (same frames, one file)" "$archives/large_zstd.zst" 'exec zstd -q -d -f "$0" -o "$1/all.bin"'
    fi
  else
    tool "python zipfile extractall" "$archive" \
      "exec \"$python\" -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \"\$0\" \"\$1\""
    if command -v unzip >/dev/null; then
      tool "unzip -q -o" "$archive" 'exec unzip -q -o "$0" -d "$1"'
    fi
    if command -v bsdtar >/dev/null; then
      tool "bsdtar -xf" "$archive" 'exec bsdtar -xf "$0" -C "$1"'
    fi
  fi
  measure
done
rmdir "$out_base" 2>/dev/null || true
