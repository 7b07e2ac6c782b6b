#!/usr/bin/env bash
# Two builds of the packages from one tree give the same bytes. The README's
# packaging command runs twice with one SOURCE_DATE_EPOCH (the last
# commit's, unless set), as a release build sets it, in two copies of the
# tree at paths of different lengths, under different umasks, time zones
# and locales, at different times: every .deb and .ddeb and the tarball must
# be byte for byte the same. The build date is SOURCE_DATE_EPOCH's: no
# __DATE__ is compiled (-Wdate-time, in the packages' flags, says nothing)
# and the plug-in reports that day.
set -euo pipefail
cd "$(dirname "$0")/../.."
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 1700000000)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "reproducible: $*" >&2; exit 1; }

# Packs a copy of the tree in $work/NAME with umask UMASK, TZ and LC_ALL.
pack() {
  local name=$1 tree=$work/$1
  mkdir "$tree"
  tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$tree"
  (cd "$tree" && umask "$2" && TZ=$3 LC_ALL=$4 cmake --workflow --preset packages) >"$work/$name.log" 2>&1 ||
    { cat "$work/$name.log"; fail "the packages of $name did not build"; }
  if grep -F -- '[-Wdate-time]' "$work/$name.log"; then fail "$name compiled __DATE__ or __TIME__"; fi
  echo "reproducible: packed in $tree (umask $2, TZ=$3, LC_ALL=$4)"
}
pack one 022 UTC C
pack second-tree 002 Asia/Tokyo C.UTF-8

shopt -s nullglob
files=("$work"/one/build/packages/*.deb "$work"/one/build/packages/*.ddeb "$work"/one/build/packages/*.tar.gz)
shopt -u nullglob
[ ${#files[@]} -ge 3 ] || fail "no packages in $work/one/build/packages"
differ=0
for file in "${files[@]}"; do
  other=$work/second-tree/build/packages/${file##*/}
  if cmp -s "$file" "$other"; then
    echo "same    ${file##*/} ($(sha256sum <"$file" | cut -c1-16))"
  else
    echo "DIFFERS ${file##*/}"
    differ=1
  fi
done
[ "$differ" -eq 0 ] || fail "two builds of one tree gave different packages"

# The plug-in of the tarball reports SOURCE_DATE_EPOCH's day as its build date.
mkdir "$work/unpacked"
tar -xzf "$work"/one/build/packages/lumo-*-Linux-*.tar.gz -C "$work/unpacked" --strip-components=1
want=$(LC_ALL=C date -u -d "@$SOURCE_DATE_EPOCH" '+%b %e %Y')
built=$("$work/unpacked/bin/lumo-host" --instruments 10 --ticks 10 | sed -n 's/^  built      //p')
[ "$built" = "$want" ] || fail "the plug-in was built '$built', not SOURCE_DATE_EPOCH's '$want'"
echo "reproducible: ${#files[@]} packages the same from two builds; built $built"
