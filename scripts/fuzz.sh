#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# into build-fuzz, then runs each for SECONDS (default 60) from its committed seed corpus; inputs
# found along the way stay in build-fuzz/corpus. Fails if any target finds a crash, a leak or an
# input that takes longer than the per-input limit.
# Usage: ./scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift

. scripts/boost-packages.sh
packages=(clang libclang-rt-14-dev cmake ninja-build pkg-config "${boost_packages[@]}" libre2-dev
  libssl-dev libgtest-dev libgmock-dev python3 ccache)
./scripts/install-missing.sh fuzz "${packages[@]}"

dir=build-fuzz
config=(-G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"
  -DVELMORA_SANITIZE=address,undefined,fuzzer-no-link)
if command -v ccache >/dev/null; then config+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
start=$(date +%s)
cmake -S . -B "$dir" "${config[@]}" >/dev/null
nice -n 10 cmake --build "$dir" --target fuzz
echo "fuzz: build $(($(date +%s) - start))s" >&2

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
failed=()
summary=()
for target in "${targets[@]}"; do
  case "$target" in
    json_fuzz | config_fuzz | diagnostics_fuzz) dict=fuzz/json.dict ;;
    *) dict=fuzz/http.dict ;;
  esac
  corpus=$dir/corpus/$target
  mkdir -p "$corpus" "$dir/artifacts"
  log=$dir/$target.log
  echo "fuzz: $target for ${seconds}s" >&2
  status=0
  "$dir/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -dict="$dict" -print_final_stats=1 -artifact_prefix="$dir/artifacts/$target-" \
    "$corpus" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  # The last status line of a run reads "#N DONE cov: C ft: F corp: K/S exec/s: E rss: R".
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  eps=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  line=$(printf '%-22s runs %9s  exec/s %7s  cov %5s  ft %6s  corpus %5s' "$target" \
    "${runs:-?}" "${eps:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}")
  if [ "$status" -ne 0 ]; then
    failed+=("$target")
    line+="  FAILED (status $status, see $log)"
    tail -n 40 "$log" >&2
  fi
  summary+=("$line")
done

echo "fuzz: ${seconds}s per target"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
