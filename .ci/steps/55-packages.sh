#!/usr/bin/env bash
# The release packages used as a user uses them. The README's command makes
# the Debian package and the tarball from the release build and the zip from
# the Windows build (reusing build/release and build/windows where they are
# built). lintian checks the .deb; the .deb is installed with apt-get, the
# tarball unpacked into an empty prefix, and against each a C++17 component
# is built through find_package and through pkg-config (tests/package/consumer)
# and lumo-host runs with its defaults; the zip is unpacked into an empty
# folder and its lumo-host.exe runs under wine with the DLL beside it. The
# package is purged at the end, also when a check fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd -P)

apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -qq "$@"; }
need=()
for pair in dpkg-shlibdeps:dpkg-dev lintian:lintian pkg-config:pkg-config unzip:unzip \
    x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix \
    x86_64-w64-mingw32-strip:binutils-mingw-w64-x86-64; do
  command -v "${pair%%:*}" >/dev/null 2>&1 || need+=("${pair#*:}")
done
[ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null 2>&1 || need+=(wine64)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
if [ ${#need[@]} -gt 0 ]; then
  apt_get update
  apt_get install --no-install-recommends "${need[@]}"
fi
# What dpkg knows of a lumo package: nothing, or installed, unpacked, ...
lumo_state() { dpkg-query -W -f='${db:Status-Status}' lumo 2>/dev/null | grep -v '^not-installed$'; }
if lumo_state >/dev/null; then
  echo "packages: a lumo package is on this machine already; remove it first (apt-get purge lumo)" >&2
  exit 1
fi

work=$(mktemp -d)
export WINEDEBUG=-all WINEPREFIX=$root/build/windows/wine
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
purge_lumo() {
  if lumo_state >/dev/null; then
    apt_get purge lumo >/dev/null
    echo "packages: lumo purged"
  fi
}
cleanup() {
  purge_lumo || true
  [ -d "$WINEPREFIX" ] && { "$wineserver" -k 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

# The README's packaging command, into a fresh build/packages.
rm -rf build/packages
cmake --workflow --preset packages >"$work/pack.log" 2>&1 || { cat "$work/pack.log"; exit 1; }
cmake --workflow --preset windows-packages >"$work/pack-win.log" 2>&1 ||
  { cat "$work/pack-win.log"; exit 1; }
shopt -s nullglob
debs=(build/packages/lumo_*.deb) tarballs=(build/packages/lumo-*-Linux-*.tar.gz)
zips=(build/packages/lumo-*-win64.zip)
shopt -u nullglob
if [ ${#debs[@]} -ne 1 ] || [ ${#tarballs[@]} -ne 1 ] || [ ${#zips[@]} -ne 1 ]; then
  echo "packages: expected one .deb, one .tar.gz and one .zip in build/packages:" >&2
  ls -l build/packages >&2
  exit 1
fi
deb=$root/${debs[0]} tarball=$root/${tarballs[0]} zip=$root/${zips[0]}
ls -l "$deb" "$tarball" "$zip"

echo "--- lintian ${deb##*/}"
lintian --fail-on error --pedantic "$deb" || { echo "packages: lintian reports errors" >&2; exit 1; }

# lumo-host with its defaults must load the plug-in at PLUGIN (an ERE) and
# see every check hold.
run_host() {
  local plugin=$1 out=$work/host.out
  shift
  echo "--- $*"
  local status=0
  timeout 300 "$@" </dev/null >"$out.raw" 2>&1 || status=$?
  tr -d '\r' <"$out.raw" >"$out"  # wine's C runtime ends lines with CR LF
  cat "$out"
  [ "$status" -eq 0 ] || { echo "packages: $* answered $status" >&2; return 1; }
  grep -Eq "^plug-in +${plugin}\$" "$out" || { echo "packages: not the plug-in ${plugin}" >&2; return 1; }
  grep -q '^  checked    no record seen half-updated; every record holds its last update' "$out"
}
# Builds and runs tests/package/consumer in folder NAME against the lumo in
# PREFIX: its CMake package and its pkg-config file must be the ones used.
build_consumer() {
  local name=$1 prefix=$2 dir=$work/$1
  shift 2
  echo "--- consumer against $name"
  cmake -S tests/package/consumer -B "$dir" -G Ninja -DWITH_PKG_CONFIG=ON "$@" >"$dir.log" 2>&1 &&
    cmake --build "$dir" >>"$dir.log" 2>&1 || { cat "$dir.log"; return 1; }
  grep -qx "lumo_DIR:PATH=$prefix/lib/cmake/lumo" "$dir/CMakeCache.txt" &&
    grep -qx "LUMO_PC_INCLUDE_DIRS:INTERNAL=$prefix/.*include/lumo" "$dir/CMakeCache.txt" ||
    { echo "packages: the consumer did not use the lumo in $prefix" >&2; return 1; }
  ctest --test-dir "$dir" --output-on-failure --no-tests=error
}

echo "--- apt-get install ${deb##*/}"
apt_get install "$deb" >/dev/null
dpkg -s lumo | grep -E '^(Status|Version|Depends):'
(unset PKG_CONFIG_PATH; PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 \
  cmake -DPKG_CONFIG=pkg-config -DPREFIX=/usr -DLIBDIR=lib -DINCLUDEDIR=include \
    -P tests/package/pc_paths.cmake)
(unset PKG_CONFIG_PATH; build_consumer deb /usr)
run_host /usr/lib/liblumo.so lumo-host
purge_lumo

prefix=$work/prefix
mkdir "$prefix"
echo "--- tar -xzf ${tarball##*/} -C $prefix --strip-components=1"
tar -xzf "$tarball" -C "$prefix" --strip-components=1
PKG_CONFIG_PATH=$prefix/lib/pkgconfig build_consumer tarball "$prefix" -DCMAKE_PREFIX_PATH="$prefix"
run_host "$prefix/lib/liblumo.so" "$prefix/bin/lumo-host"

folder=$work/zip
mkdir "$folder"
echo "--- unzip ${zip##*/} -d $folder"
unzip -q "$zip" -d "$folder"
exe=$(find "$folder" -name lumo-host.exe)
dll_dir=$(dirname "$exe")
[ -f "$dll_dir/lumo.dll" ] || { echo "packages: lumo.dll is not beside lumo-host.exe" >&2; exit 1; }
# wine names the folder Z:\ followed by the path with backslashes.
windows_dll="Z:${dll_dir//\//\\\\}\\\\lumo[.]dll"
run_host "$windows_dll" build/windows/wine-run "$exe"
echo "packages: the .deb, the tarball and the zip installed, built against and run"
