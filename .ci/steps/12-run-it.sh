#!/usr/bin/env bash
# README's "Run it" command, as it stands there, on a fresh copy of the tree
# with what it claims to need alone: CMake and a compiler. GoogleTest is
# made unfindable (a toolchain file of the environment sets
# CMAKE_DISABLE_FIND_PACKAGE_GTest) and Ninja fails if anything runs it;
# lumo-host must run to the end with every check held.
set -euo pipefail
cd "$(dirname "$0")/../.."
# CMake's default build tool, which Debian's cmake recommends.
if ! command -v make >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends make
fi

# The first line indented as code after the heading.
run=$(awk '/^## Run it$/ { inside = 1; next } inside && /^## / { exit }
           inside && /^    [^ ]/ { sub(/^    /, ""); print; exit }' README.md)
[ -n "$run" ] || { echo "run-it: no command under README's \"Run it\"" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tree" "$work/bin"
tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$work/tree"
printf '#!/bin/sh\necho "ninja: not installed" >&2\nexit 127\n' >"$work/bin/ninja"
chmod +x "$work/bin/ninja"
echo 'set(CMAKE_DISABLE_FIND_PACKAGE_GTest ON)' >"$work/no-gtest.cmake"

echo "run-it: $run"
status=0
(cd "$work/tree" && env -u CMAKE_GENERATOR PATH="$work/bin:$PATH" \
  CMAKE_TOOLCHAIN_FILE="$work/no-gtest.cmake" bash -c "$run") >"$work/out" 2>&1 || status=$?
if [ "$status" -ne 0 ] ||
    ! grep -q '^  checked    no record seen half-updated; every record holds its last update' "$work/out"; then
  cat "$work/out" >&2
  echo "run-it: README's command answered $status without every check held" >&2
  exit 1
fi
grep -E '^(plug-in|  checked)' "$work/out"
echo "run-it: README's command ran with CMake and a compiler alone"
