# The differential fuzzer: built with clang's libFuzzer, ASan and UBSan; it
# replays the committed corpus, then fuzzes for a bounded time from a fixed,
# printed seed. A finding is left in $LUMO_FUZZ_OUT (default a temp folder)
# and belongs in tests/fuzz/corpus/ as a regression case.
set -euo pipefail
cd "$(dirname "$0")/../.."
seed="${LUMO_FUZZ_SEED:-20080927}"
seconds="${LUMO_FUZZ_SECONDS:-60}"
out="${LUMO_FUZZ_OUT:-$(mktemp -d)}"
mkdir -p "$out/new"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
fuzzer=build/fuzz/tests/fuzz/lumo_store_fuzzer
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "replaying tests/fuzz/corpus"
"$fuzzer" -runs=0 -timeout=10 tests/fuzz/corpus

echo "fuzzing for ${seconds} s with -seed=${seed}; findings go to ${out}"
"$fuzzer" -seed="$seed" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$out/" "$out/new" tests/fuzz/corpus >"$out/fuzz.log" 2>&1 || {
  tail -n 60 "$out/fuzz.log"
  echo "the fuzzer found a fault: see ${out}"
  exit 1
}
grep -a -E '^stat::(number_of_executed_units|peak_rss_mb)' "$out/fuzz.log"
[ -n "${LUMO_FUZZ_OUT:-}" ] || rm -rf "$out"  # nothing found: drop the temp folder
