# Concurrent histories checked for linearizability against the reference
# model, for a bounded time in the plain and the ThreadSanitizer build, from a
# printed seed. A failure prints the history; LUMO_LIN_SEED with
# LUMO_LIN_REPEAT retries it.
set -euo pipefail
cd "$(dirname "$0")/../.."
seed="${LUMO_LIN_SEED:-$(date +%s)}"
seconds="${LUMO_LIN_SECONDS:-30}"  # per build
export LUMO_LIN_SEED="$seed" LUMO_LIN_SECONDS="$seconds" LUMO_LIN_HISTORIES=1000000000
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

for preset in release tsan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target lumo_linearizability_test
  echo "linearizability ($preset): ${seconds} s from LUMO_LIN_SEED=${seed}"
  "build/$preset/tests/linearizability/lumo_linearizability_test" --gtest_brief=1
done
