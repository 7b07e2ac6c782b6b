#!/bin/sh
# Checks that each folder of the library includes only the folders below it:
# t_os and util depend on nothing of the engine (t_os on util's tunables
# alone), the manager on neither the table nor the service, and the
# benchmark on the public headers alone; and
# that no platform header is included outside t_os. A quoted include without
# a folder is a header of include/; `lumo/` holds the helpers of
# lumo_client.h, which no part of the library includes.
set -eu
root="$1"

# folder: the folders its files may include from (itself included).
layers='
t_os: t_os util
util: util
table: table t_os util
manager: manager util
service: service table manager t_os util
plugin: plugin service
bench: bench lumo
'
platform='windows.h|pthread.h|unistd.h|dlfcn.h|sys/.*|linux/.*'

violations=$(echo "$layers" | while IFS=: read -r folder allowed; do
  [ -n "$folder" ] || continue
  allowed=$(echo $allowed)
  for file in $(find "$root/$folder" -name '*.h' -o -name '*.cc' | sort); do
    name=${file#"$root"/}
    sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file" | while read -r header; do
      case "$header" in */*) ;; *) continue ;; esac
      ok=0
      for a in $allowed; do
        case "$header" in "$a"/*) ok=1 ;; esac
      done
      [ "$ok" = 1 ] || echo "$name includes $header (allowed: $allowed)"
    done
    if [ "$folder" != t_os ] && [ "$folder" != bench ]; then
      sed -n 's/^#include <\([^>]*\)>.*/\1/p' "$file" | grep -Ex "$platform" |
        sed "s|^|$name includes the platform header |" || true
    fi
  done
done)

if [ -n "$violations" ]; then
  echo "$violations"
  exit 1
fi
