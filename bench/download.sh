#!/usr/bin/env bash
# Downloads the same large file over loopback with the engine and with `curl -o`, prints the
# throughput ratio, and the engine's peak memory for a small and a large file (it must not grow
# with the size). Usage: bench/download.sh [BUILD_DIR]   (default build/linux)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/linux}
bin=$build/bench/trovane-bench-download
[ -x "$bin" ] || { echo "build first: cmake --build --preset linux" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/trovane-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs one server of SIZE_MB in the background; sets url, sha, size, and server_in (its stdin).
start_server() {
  coproc SERVER { "$bin" serve "$1"; }
  read -r url sha size <&"${SERVER[0]}"
}
stop_server() {
  exec {SERVER[1]}>&-
  wait "$SERVER_PID" 2>/dev/null || true
}

# The machine may be shared, so the two take turns, PAIRS times (default 5), each pair in the
# other order than the last, and the ratio is the median of the pairs'; the times shown are
# each side's best. Each download's file goes as soon as it is checked, so that every run
# starts just after the last one freed its memory: memory left free for a while costs more to
# fill on a virtual machine, which would favour whichever side comes first.
pairs=${PAIRS:-5}
declare -A peak
times=""
engine() {
  read -r engine_s peak_kib < <("$bin" fetch "$url" "$sha" "$size" "$work/engine.bin")
  rm -f "$work/engine.bin"  # the engine checked its digest
}
curl_o() {
  curl_s=$(curl -s -o "$work/curl.bin" -w '%{time_total}' "$url")
  [ "$(stat -c %s "$work/curl.bin")" = "$size" ] || { echo "curl got a short file" >&2; exit 1; }
  rm -f "$work/curl.bin"
}
for mb in 64 512; do
  start_server "$mb"
  runs=1
  [ "$mb" = 512 ] && runs=$pairs
  for i in $(seq "$runs"); do
    [ "$mb" = 512 ] || { engine; peak[$mb]=$peak_kib; continue; }
    if [ $((i % 2)) = 1 ]; then engine; curl_o; else curl_o; engine; fi
    peak[$mb]=$peak_kib
    times+="$engine_s $curl_s"$'\n'
  done
  stop_server
done

median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio=$(printf '%s' "$times" | awk '{ print $2 / $1 }' | median)
engine_s=$(printf '%s' "$times" | cut -d' ' -f1 | sort -g | head -1)
curl_s=$(printf '%s' "$times" | cut -d' ' -f2 | sort -g | head -1)
awk -v e="$engine_s" -v c="$curl_s" -v r="$ratio" -v n="$pairs" -v size="$size" 'BEGIN {
  mb = size / 1048576
  printf "512 MB over loopback: engine %.2f s (%.0f MB/s), curl -o %.2f s (%.0f MB/s) at best; ratio %.2f (median of %d pairs)\n",
         e, mb / e, c, mb / c, r, n
}'
echo "engine peak memory: ${peak[64]} KiB for 64 MB, ${peak[512]} KiB for 512 MB"
