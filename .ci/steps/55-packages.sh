#!/usr/bin/env bash
# The release packages used as a user uses them. The README's command makes
# the Debian packages and the tarball (build/dist) and the zip
# (build/windows-dist). lintian finds nothing in the .debs and .ddebs, even
# pedantic, but the upload-only tag; each names a maintainer at a real
# domain and states the licence; the binaries must carry the hardening a
# distribution's build gives, the library its SONAME in the multiarch
# folder, each -dbgsym the build-id of its binary. The .debs and .ddebs are
# installed by README's own apt-get line, the tarball and the zip unpacked
# into empty folders; against each a C++17 component is built through
# find_package and pkg-config (tests/package/consumer), and with clang++ from
# pkg-config's flags alone (and without -std=c++17: first a clear error), and
# lumo-host runs with its defaults while junk libraries lie where a plug-in
# from outside its install would be found. A threaded component built with
# -fsanitize=thread by g++ and by clang++ runs clean under ThreadSanitizer
# against the installed TSan plug-in. `apt-get remove` must leave nothing
# behind; the packages are purged at the end, also when a check fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd -P)

apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -qq "$@"; }
need=()
for pair in dpkg-shlibdeps:dpkg-dev lintian:lintian pkg-config:pkg-config unzip:unzip \
    clang++:clang file:file x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix \
    x86_64-w64-mingw32-objdump:binutils-mingw-w64-x86-64; do
  command -v "${pair%%:*}" >/dev/null 2>&1 || need+=("${pair#*:}")
done
[ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null 2>&1 || need+=(wine64)
# The ThreadSanitizer runtimes of clang and of g++.
ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.tsan-x86_64.a >/dev/null 2>&1 ||
  need+=(libclang-rt-14-dev)
ls /usr/lib/gcc/x86_64-linux-gnu/*/libtsan.so >/dev/null 2>&1 || need+=(libgcc-12-dev)
if [ ${#need[@]} -gt 0 ]; then
  apt_get update
  apt_get install --no-install-recommends "${need[@]}"
fi
packages=(liblumo1 liblumo-dev lumo-host liblumo1-tsan)
# The lumo packages dpkg knows in any state but not-installed, with it.
lumo_states() {
  dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${packages[@]}" "${packages[@]/%/-dbgsym}" \
    lumo 2>/dev/null | grep -v ' un *$' || true
}
if [ -n "$(lumo_states)" ]; then
  echo "packages: lumo packages are on this machine already; remove them first:" >&2
  lumo_states >&2
  exit 1
fi
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

work=$(mktemp -d)
planted=()
export WINEDEBUG=-all WINEPREFIX=$root/build/windows-dist/wine
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
purge_lumo() {
  if [ -n "$(lumo_states)" ]; then
    apt_get purge "${packages[@]}" >/dev/null
    echo "packages: lumo purged"
  fi
}
cleanup() {
  purge_lumo || true
  [ ${#planted[@]} -eq 0 ] || rm -f "${planted[@]}"
  [ -d "$WINEPREFIX" ] && { "$wineserver" -k 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "packages: $*" >&2; exit 1; }
# Whether what COMMAND... prints has a line matching the ERE PATTERN (read
# whole first: grep -q ending a pipe early would fail the command under
# pipefail).
prints() {
  local pattern=$1 out
  shift
  out=$("$@") && grep -Eq -- "$pattern" <<<"$out"
}
# Junk files at the paths given, named as the plug-in: a host that loads one
# fails. The cleanup removes them.
plant() {
  local file
  for file in "$@"; do
    [ ! -e "$file" ] || fail "$file exists already"
    planted+=("$file")
    echo "not a library" >"$file"
  done
}

# The README's packaging command, into a fresh build/packages.
rm -rf build/packages
cmake --workflow --preset packages >"$work/pack.log" 2>&1 || { cat "$work/pack.log"; exit 1; }
cmake --workflow --preset windows-packages >"$work/pack-win.log" 2>&1 ||
  { cat "$work/pack-win.log"; exit 1; }
shopt -s nullglob
debs=(build/packages/*.deb) ddebs=(build/packages/*.ddeb)
tarballs=(build/packages/lumo-*-Linux-*.tar.gz) zips=(build/packages/lumo-*-win64.zip)
shopt -u nullglob
names=$(for f in "${debs[@]}" "${ddebs[@]}"; do basename "${f%%_*}"; done | sort | xargs)
[ "$names" = "liblumo-dev liblumo1 liblumo1-dbgsym liblumo1-tsan liblumo1-tsan-dbgsym lumo-host lumo-host-dbgsym" ] &&
  [ ${#tarballs[@]} -eq 1 ] && [ ${#zips[@]} -eq 1 ] || {
  ls -l build/packages >&2
  fail "expected liblumo1, liblumo-dev, lumo-host, liblumo1-tsan and their -dbgsym, one .tar.gz and one .zip"
}
tarball=$root/${tarballs[0]} zip=$root/${zips[0]}
ls -l build/packages/*.*

# No tag at all, pedantic ones included, the upload-only tag of a changelog
# that closes no bug apart.
echo "--- lintian"
lintian --fail-on error,warning,info,pedantic --display-info --pedantic \
  --suppress-tags initial-upload-closes-no-bugs "${debs[@]}" "${ddebs[@]}" ||
  fail "lintian reports tags"
# A maintainer one can write to (no domain reserved for examples or tests,
# RFC 2606 and 6761), and the licence stated where apt shows it.
for deb in "${debs[@]}" "${ddebs[@]}"; do
  maintainer=$(dpkg-deb -f "$deb" Maintainer)
  if grep -Eiq '[@.](example|invalid|test|localhost)([.>]|$)|@(example\.(com|net|org))>' <<<"$maintainer"; then
    fail "${deb##*/}: the maintainer $maintainer is a placeholder"
  fi
done
for deb in "${debs[@]}"; do
  dpkg-deb -f "$deb" Description | tr -s ' \n' '  ' | grep -q 'all rights reserved. No licence' ||
    fail "${deb##*/}: the description does not state the licence"
done

# Runs lumo-host; it must load the plug-in at PLUGIN (an ERE) and see every
# check hold.
run_host() {
  local plugin=$1 out=$work/host.out
  shift
  echo "--- $*"
  local status=0
  timeout 300 "$@" --instruments 200 --ticks 20000 </dev/null >"$out.raw" 2>&1 || status=$?
  tr -d '\r' <"$out.raw" >"$out"  # wine's C runtime ends lines with CR LF
  cat "$out"
  [ "$status" -eq 0 ] || fail "$* answered $status"
  grep -Eq "^plug-in +${plugin}\$" "$out" || fail "not the plug-in ${plugin}"
  grep -q '^  checked    no record seen half-updated; every record holds its last update' "$out" ||
    fail "the checks of the run did not hold"
}
# Builds and runs tests/package/consumer in folder NAME against the lumo in
# PREFIX with its libraries in LIBDIR: its CMake package and its pkg-config
# files must be the ones used.
build_consumer() {
  local name=$1 prefix=$2 libdir=$3 dir=$work/$1
  shift 3
  echo "--- consumer against $name"
  cmake -S tests/package/consumer -B "$dir" -G Ninja -DWITH_PKG_CONFIG=ON "$@" >"$dir.log" 2>&1 &&
    cmake --build "$dir" >>"$dir.log" 2>&1 || { cat "$dir.log"; return 1; }
  grep -qx "lumo_DIR:PATH=$prefix/$libdir/cmake/lumo" "$dir/CMakeCache.txt" &&
    grep -qx "LUMO_PC_INCLUDE_DIRS:INTERNAL=$prefix/.*include/lumo" "$dir/CMakeCache.txt" ||
    fail "the consumer did not use the lumo in $prefix"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error
}
# Builds tests/package/consumer/loaded.cc with clang++ and nothing but the
# flags of pkg-config's lumo-headers, and runs it on the plug-in that names;
# with the lumo module's flags, linked.cc must start where the library lies
# in the loader's path (LINKED=yes).
build_with_clang() {
  local linked=$1 dir=$work/clang-$RANDOM
  mkdir "$dir"
  echo "--- clang++ with pkg-config's flags"
  # shellcheck disable=SC2046  # the flags are words
  clang++ -std=c++17 -o "$dir/loaded" tests/package/consumer/loaded.cc \
    $(pkg-config --cflags --libs lumo-headers)
  # clang 14's own standard is C++14: the first error says what to do.
  # shellcheck disable=SC2046
  if clang++ -fsyntax-only tests/package/consumer/component.cc $(pkg-config --cflags lumo-headers) \
      >"$dir/cxx14.out" 2>&1; then
    fail "lumo_client.h compiled as C++14"
  fi
  grep -m1 'error:' "$dir/cxx14.out" | grep -q 'lumo_client.h needs C++17 or later' || {
    cat "$dir/cxx14.out"
    fail "a C++14 compile of a component did not stop first at lumo_client.h's error"
  }
  if prints 'NEEDED.*liblumo' readelf -d "$dir/loaded"; then fail "loaded links liblumo"; fi
  "$dir/loaded" "$(pkg-config --variable=plugin lumo-headers)"
  if [ "$linked" = yes ]; then
    # shellcheck disable=SC2046
    clang++ -std=c++17 -o "$dir/linked" tests/package/consumer/linked.cc $(pkg-config --cflags --libs lumo)
    prints 'NEEDED.*\[liblumo\.so\.1\]' readelf -d "$dir/linked" || fail "linked does not need liblumo.so.1"
    "$dir/linked"
  fi
}

echo "--- the binaries"
unpacked=$work/debs
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$unpacked"; done
library=$unpacked/usr/lib/$arch/liblumo.so.1.0.0
[ -f "$library" ] && [ "$(readlink "$unpacked/usr/lib/$arch/liblumo.so.1")" = liblumo.so.1.0.0 ] &&
  [ "$(readlink "$unpacked/usr/lib/$arch/liblumo.so")" = liblumo.so.1 ] ||
  fail "not liblumo.so.1.0.0 with its links liblumo.so.1 and liblumo.so in /usr/lib/$arch"
prints 'SONAME.*\[liblumo\.so\.1\]' readelf -d "$library" || fail "the SONAME is not liblumo.so.1"
# shlibs and symbols for packages built against it, libc's trigger for the
# loader's cache, and no maintainer script: a postrm would leave the package
# in state rc after remove.
control=$(dpkg-deb --ctrl-tarfile build/packages/liblumo1_*.deb | tar -t | sed 's|^[.]/||' | sort | xargs)
[ "$control" = "control md5sums shlibs symbols triggers" ] ||
  fail "liblumo1's control files are $control, not control md5sums shlibs symbols triggers"
for ddeb in "${ddebs[@]}"; do dpkg-deb -x "$ddeb" "$unpacked"; done
for binary in "$library" "$unpacked/usr/bin/lumo-host"; do
  dynamic=$(readelf -d "$binary")
  grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "$binary: no BIND_NOW"
  prints GNU_RELRO readelf -lW "$binary" || fail "$binary: no RELRO"
  prints ' __stack_chk_fail' readelf --dyn-syms -W "$binary" || fail "$binary: no stack protector"
  # The -dbgsym package holds the debug information under the binary's build-id.
  id=$(readelf -n "$binary" | sed -n 's/^ *Build ID: //p')
  debug=$(find "$unpacked/usr/lib/debug/.build-id" -name "${id:2}.debug" 2>/dev/null || true)
  [ -n "$id" ] && [ "$debug" = "$unpacked/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] ||
    fail "$binary: no debug file for build-id $id"
  [ "$(readelf -n "$debug" | sed -n 's/^ *Build ID: //p')" = "$id" ] &&
    prints '\.debug_info' readelf -SW "$debug" || fail "$debug: not the debug information of $binary"
  echo "$binary: BIND_NOW, RELRO, stack protector; debug information under build-id $id"
done

# README's install line, with apt-get's own questions answered.
install=$(grep -o 'apt-get install \./build/packages/[^`&]*' README.md | head -1)
[ -n "$install" ] || fail "README has no apt-get install line for build/packages"
echo "--- ${install}"
# shellcheck disable=SC2086  # the README's globs
apt_get install ${install#apt-get install } >/dev/null
dpkg-query -W -f='${Package} ${Version} ${Status}: ${Depends}\n' "${packages[@]}" \
  liblumo1-dbgsym lumo-host-dbgsym liblumo1-tsan-dbgsym ||
  fail "README's line did not install every package and each -dbgsym"
(unset PKG_CONFIG_PATH; PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 \
  cmake -DPKG_CONFIG=pkg-config -DPREFIX=/usr -DLIBDIR="lib/$arch" -DINCLUDEDIR=include \
    -P tests/package/pc_paths.cmake)
(unset PKG_CONFIG_PATH; build_consumer deb /usr "lib/$arch" -DEXPECT_TSAN_PLUGIN=ON)
(unset PKG_CONFIG_PATH; build_with_clang yes)
plant /liblumo.so /liblumo.so.1 /liblumo.so.1.0.0
run_host "/usr/lib/$arch/liblumo[.]so[.]1" lumo-host
# The TSan plug-in: a component's threads, its own reads and writes of the
# records included, seen by ThreadSanitizer through the plug-in's locks.
tsan_plugin=$(pkg-config --variable=tsan_plugin lumo-headers)
for compiler in g++ clang++; do
  echo "--- $compiler -fsanitize=thread, against $tsan_plugin"
  # shellcheck disable=SC2046
  "$compiler" -std=c++17 -O1 -g -fsanitize=thread -o "$work/market-$compiler" \
    tests/client/market_component.cc $(pkg-config --cflags --libs lumo-headers) -pthread
  TSAN_OPTIONS=halt_on_error=1 timeout 600 "$work/market-$compiler" "$tsan_plugin" | tail -1 ||
    fail "the $compiler component under ThreadSanitizer failed with the TSan plug-in"
done
echo "--- apt-get remove ${packages[*]}"
apt_get remove "${packages[@]}" >/dev/null
[ -z "$(lumo_states)" ] || { lumo_states >&2; fail "apt-get remove left packages behind"; }

folder=$work/tarball
mkdir "$folder"
echo "--- tar -xzf ${tarball##*/} -C $folder"
tar -xzf "$tarball" -C "$folder"
prefix=$(echo "$folder"/lumo-*)
for binary in "$prefix/lib/$arch/liblumo.so.1.0.0" "$prefix/lib/$arch/lumo/liblumo-tsan.so.1" \
    "$prefix/bin/lumo-host"; do
  if prints '\.debug_info' readelf -SW "$binary"; then fail "$binary is not stripped"; fi
  prints "${binary##*/}[.]debug" readelf -p .gnu_debuglink "$binary" && [ -f "$binary.debug" ] ||
    fail "$binary: no .debug file beside it"
done
PKG_CONFIG_PATH=$prefix/lib/$arch/pkgconfig build_consumer tarball "$prefix" "lib/$arch" \
  -DCMAKE_PREFIX_PATH="$prefix" -DEXPECT_TSAN_PLUGIN=ON
PKG_CONFIG_PATH=$prefix/lib/$arch/pkgconfig build_with_clang no
plant "$folder/liblumo.so" "$folder/liblumo.so.1" "$folder/liblumo.so.1.0.0"
run_host "$prefix/lib/$arch/liblumo[.]so[.]1" "$prefix/bin/lumo-host"

folder=$work/zip
mkdir "$folder"
echo "--- unzip ${zip##*/} -d $folder"
unzip -q "$zip" -d "$folder"
prefix=$(echo "$folder"/lumo-*)
for file in bin/lumo.dll bin/lumo.dll.debug bin/lumo-host.exe share/doc/lumo/copyright \
    share/doc/lumo/NOTICES.txt share/doc/lumo/third-party/mingw-w64.txt \
    share/doc/lumo/third-party/gcc-runtime.txt; do
  [ -f "$prefix/$file" ] || fail "the zip holds no $file"
done
# README.txt loads the DLL by its full path in every example.
if grep -Eq '(Open|LoadLibrary[A-Za-z]*)\("(\.[/\\]+)?lumo\.dll"' "$prefix/README.txt"; then
  fail "README.txt loads lumo.dll by its name alone"
fi
grep -q 'winpthreads' "$prefix/share/doc/lumo/third-party/mingw-w64.txt" &&
  grep -q 'GCC RUNTIME LIBRARY EXCEPTION' "$prefix/share/doc/lumo/third-party/gcc-runtime.txt" ||
  fail "the third-party notices do not name winpthreads and the GCC runtime exception"
# Both files: Windows 6.2 (Windows 8) as OS and subsystem, the project's
# major.minor as image version, and a version resource naming the file and
# the version (its strings are UTF-16).
version=$(sed -n 's/^project(lumo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt's project()"
major=${version%%.*} minor=${version#*.} minor=${minor%%.*}
for file in lumo.dll lumo-host.exe; do
  header=$(x86_64-w64-mingw32-objdump -p "$prefix/bin/$file")
  for field in MajorOSystemVersion:6 MinorOSystemVersion:2 MajorSubsystemVersion:6 \
      MinorSubsystemVersion:2 "MajorImageVersion:$major" "MinorImageVersion:$minor"; do
    grep -Eq "^${field%%:*}[[:space:]]+${field#*:}\$" <<<"$header" ||
      fail "$file: ${field%%:*} is not ${field#*:}"
  done
  resource=$(strings -el "$prefix/bin/$file")
  [ "$(grep -A1 -x FileVersion <<<"$resource" | sed -n 2p)" = "$version" ] &&
    [ "$(grep -A1 -x OriginalFilename <<<"$resource" | sed -n 2p)" = "$file" ] ||
    fail "$file has no version resource naming it and the version $version"
done
echo "lumo.dll, lumo-host.exe: Windows 6.2, image version $major.$minor, version resources; notices and .debug files in the zip"
exe=$prefix/bin/lumo-host.exe
plant "$folder/lumo.dll"
# wine's prefix made first, with its messages apart from lumo-host's.
timeout 300 build/windows-dist/wine-run wineboot </dev/null >/dev/null 2>&1
# wine names the folder Z:\ followed by the path with backslashes.
windows_dll="Z:${prefix//\//\\\\}\\\\bin\\\\lumo[.]dll"
run_host "$windows_dll" build/windows-dist/wine-run "$exe"
echo "packages: the .debs, the tarball and the zip installed, built against and run"
