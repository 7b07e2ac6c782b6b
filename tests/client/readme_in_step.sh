#!/bin/sh
# README's example of the helpers against the program that runs it: every
# statement of the example, its comments and layout aside, appears in the
# program. The README opens the install at "/usr" where the program opens
# the one it is given.
set -eu
readme="$1"
program="$2"

# The C++ block that starts by including lumo_client.h, one statement a line.
statements=$(awk '/^```cpp/ { start = 1; next }
                  start { start = 0; inside = /lumo_client[.]h/ }
                  inside && /^```/ { exit }
                  inside { print }' "$readme" |
  sed -e 's#//.*##' -e 's#/\*[^*]*\*/##g' -e 's#"/usr"#argv[1]#' |
  tr -d ' \t' | sed -e 's/[{};]*$//' -e '/^#include/d' -e '/^usingnamespace/d' -e '/^$/d')
if [ -z "$statements" ]; then
  echo "$readme: no C++ block including lumo_client.h"
  exit 1
fi

flat=$(sed 's#//.*##' "$program" | tr -d ' \t\n')
fail=0
checked=0
while IFS= read -r statement; do
  checked=$((checked + 1))
  case "$flat" in
    *"$statement"*) ;;
    *) printf '%s lacks the README%ss: %s\n' "$program" "'" "$statement"; fail=1 ;;
  esac
done <<END
$statements
END
echo "readme_in_step: $checked statements checked"
exit $fail
