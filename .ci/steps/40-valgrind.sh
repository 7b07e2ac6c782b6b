# The unit test programs of the release build (not the sanitizer builds) under
# valgrind's memcheck: no errors and no definite leaks. Every program ctest
# runs directly is checked; the exports check is a shell script over nm and
# is left out.
set -euo pipefail
if ! command -v valgrind >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends valgrind
fi
cmake --preset release >/dev/null
cmake --build --preset release

status=0
while IFS= read -r command; do
  program="${command%% *}"
  case "$(basename "$program")" in sh | bash) continue ;; esac
  echo "valgrind: $command"
  start=$SECONDS
  # shellcheck disable=SC2086  # the arguments ctest gives, split as ctest does
  if ! valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
      --show-leak-kinds=definite $command >/dev/null; then
    echo "valgrind: FAILED $command"
    status=1
  fi
  echo "valgrind: $((SECONDS - start)) s"
done < <(ctest --preset release -N -V | sed -n 's/^[0-9]*: Test command: //p' | tr -d '"')
exit $status
