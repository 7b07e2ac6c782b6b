# The plug-in cross-built as a 64-bit Windows DLL with its test suite run
# under wine64, then the DLL's export and import tables checked.
set -euo pipefail

need=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || need+=(g++-mingw-w64-x86-64-posix)
command -v x86_64-w64-mingw32-objdump >/dev/null 2>&1 || need+=(binutils-mingw-w64-x86-64)
[ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null 2>&1 || need+=(wine64)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

# Quiet wine; the toolchain keeps its prefix in build/windows/wine.
export WINEDEBUG=-all
export WINEPREFIX=$PWD/build/windows/wine
cmake --preset windows >/dev/null
# One wineserver with wine's own services for the whole run, started with
# their output apart from ctest's pipes: otherwise every test starts them
# anew and ctest waits seconds for them to exit after each test.
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
mkdir -p "$WINEPREFIX"
"$wineserver" -p </dev/null >/dev/null 2>&1 || echo "note: no persistent wineserver"
trap '"$wineserver" -k || true' EXIT
timeout 300 build/windows/wine-run wineboot </dev/null >/dev/null 2>&1
cmake --workflow --preset windows

dll=build/windows/lumo.dll
dump=$(x86_64-w64-mingw32-objdump -p "$dll")

# Exactly four exports, all named, at ordinals 1-4 (objdump lists each name
# with its ordinal less the ordinal base).
exports=$(awk '
  /Ordinal Base/ { base = $NF }
  /\+base\[/ { slots++ }
  /\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
  names && NF == 0 { names = 0 }
  names { gsub(/[][]/, " "); print $1 + base, $2 }
  END { print "slots", slots }' <<<"$dump" | sort)
want=$(printf '%s\n' "1 lumoInit" "2 GetlumoDependSvr" "3 GetlumoInfo" "4 GetlumoInstance" \
  "slots 4" | sort)
echo "exports of $dll:"
sed 's/^/  /' <<<"$exports"
if [ "$exports" != "$want" ]; then
  echo "FAIL: the export table is not exactly lumoInit@1 GetlumoDependSvr@2 GetlumoInfo@3 GetlumoInstance@4" >&2
  exit 1
fi

# Only DLLs that every 64-bit Windows has in System32: the kernel, its API
# sets, and the system C runtimes (msvcrt.dll, which MinGW-w64 links by
# default, and the universal CRT of Windows 10 on). The GCC runtime and
# winpthread DLLs, or a compiler's redistributable runtime, must not show up:
# they are linked in statically.
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump")
echo "imports of $dll:"
sed 's/^/  /' <<<"$imports"
foreign=$(grep -viE '^(kernel32|ntdll|msvcrt|ucrtbase|api-ms-win-(core|crt)-[a-z0-9-]+)\.dll$' \
  <<<"$imports" || true)
if [ -n "$foreign" ]; then
  echo "FAIL: $dll imports DLLs that are not part of Windows: $foreign" >&2
  exit 1
fi
echo "windows: DLL exports and imports as required"
