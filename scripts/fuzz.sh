#!/usr/bin/env bash
# Builds every libFuzzer target (preset "fuzz", clang) and runs each for SECONDS seconds.
# Usage: scripts/fuzz.sh SECONDS     Exits non-zero when a target crashes.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:?usage: scripts/fuzz.sh SECONDS}"

cmake --preset fuzz >/dev/null
targets=$(cmake --build --preset fuzz --target help | sed -n 's/^\(fuzz-[A-Za-z0-9_-]*\):.*/\1/p' | sort -u)
if [ -z "$targets" ]; then
  echo "fuzz.sh: no fuzz targets"
  exit 0
fi
# shellcheck disable=SC2086
cmake --build --preset fuzz -j "$(nproc)" --target $targets

status=0
for target in $targets; do
  corpus="build/fuzz/corpus/$target"
  mkdir -p "$corpus"
  # Seeds live under the program's name or its source file's name.
  seeds=()
  for dir in "tests/fuzz/corpus/$target" "tests/fuzz/corpus/${target/fuzz-/fuzz_}"; do
    if [ -d "$dir" ]; then seeds+=("$dir"); fi
  done
  log="build/fuzz/$target.log"
  echo "fuzz.sh: $target for ${seconds}s"
  if ! "build/fuzz/bin/$target" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
       -artifact_prefix=build/fuzz/ -print_final_stats=1 "$corpus" "${seeds[@]}" 2>"$log"; then
    echo "fuzz.sh: $target failed; see $log and build/fuzz/crash-*"
    tail -n 40 "$log"
    status=1
  else
    grep -E '^stat::number_of_executed_units' "$log" || true
  fi
done
exit $status
