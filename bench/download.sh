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

min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }

# The machine is shared, so each side gets three runs, interleaved, and keeps its best.
declare -A peak
engine_s="" curl_s=""
for mb in 64 512; do
  start_server "$mb"
  runs=1
  [ "$mb" = 512 ] && runs=3
  for _ in $(seq "$runs"); do
    read -r t peak_kib < <("$bin" fetch "$url" "$sha" "$size" "$work/engine.bin")
    peak[$mb]=$peak_kib
    [ "$mb" = 512 ] || { rm -f "$work/engine.bin"; continue; }
    engine_s=$(min "$t" "$engine_s")
    t=$(curl -s -o "$work/curl.bin" -w '%{time_total}' "$url")
    curl_s=$(min "$t" "$curl_s")
    cmp -s "$work/engine.bin" "$work/curl.bin" || { echo "downloads differ" >&2; exit 1; }
    rm -f "$work"/*.bin
  done
  stop_server
done

awk -v e="$engine_s" -v c="$curl_s" -v size="$size" 'BEGIN {
  mb = size / 1048576
  printf "512 MB over loopback: engine %.2f s (%.0f MB/s), curl -o %.2f s (%.0f MB/s), ratio %.2f\n",
         e, mb / e, c, mb / c, (mb / e) / (mb / c)
}'
echo "engine peak memory: ${peak[64]} KiB for 64 MB, ${peak[512]} KiB for 512 MB"
