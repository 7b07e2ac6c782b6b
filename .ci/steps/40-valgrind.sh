# The unit test programs of the release build (not the sanitizer builds) under
# valgrind's memcheck: no errors and no definite leaks. Every program of the
# build's tests/ that ctest runs directly is checked; the scripted checks
# (exports, reference host, package) run other programs and are left out.
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! command -v valgrind >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends valgrind
fi
cmake --preset release >/dev/null
cmake --build --preset release

root="$(pwd -P)"
status=0
checked=0
while IFS= read -r command; do
  program="${command%% *}"
  case "$program" in "$root/build/release/tests/"*) ;; *) continue ;; esac
  checked=$((checked + 1))
  echo "valgrind: $command"
  start=$SECONDS
  # nouserintercepts: a test that replaces operator new with its own (on
  # malloc) keeps it, and valgrind checks the malloc and free underneath.
  # fair-sched: threads that wait for each other get turns in order; without
  # it one test's handshakes took from 1 s to 90 s.
  # shellcheck disable=SC2086  # the arguments ctest gives, split as ctest does
  if ! valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
      --show-leak-kinds=definite --soname-synonyms=somalloc=nouserintercepts --fair-sched=yes \
      $command >/dev/null; then
    echo "valgrind: FAILED $command"
    status=1
  fi
  echo "valgrind: $((SECONDS - start)) s"
done < <(ctest --preset release -N -V | sed -n 's/^[0-9]*: Test command: //p' | tr -d '"')
echo "valgrind: ${checked} programs checked"
[ "$checked" -gt 0 ] || { echo "valgrind: found no test program to check"; exit 1; }
exit $status
