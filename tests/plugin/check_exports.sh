#!/bin/sh
# Checks the built plug-in: its dynamic symbol table defines exactly the four
# exports, it has no dynamic initialisers, and it registers no destructors to
# run at exit or unload. (A thread's own destructor, registered at its first
# use by __cxa_thread_atexit, runs when that thread ends, and the C library
# keeps the plug-in loaded until then.)
set -eu
lib="$1"
fail=0

defined=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort | tr '\n' ' ')
want="GetlumoDependSvr GetlumoInfo GetlumoInstance lumoInit "
if [ "$defined" != "$want" ]; then
  echo "exports: want '$want', have '$defined'"
  fail=1
fi

inits=$(nm "$lib" | grep -E '_GLOBAL__sub_I|_GLOBAL__I_' || true)
if [ -n "$inits" ]; then
  echo "dynamic initialisers found: $inits"
  fail=1
fi

atexit=$(nm -D --undefined-only "$lib" | awk '{print $NF}' | grep -E '^(__cxa_atexit|atexit|on_exit)(@|$)' || true)
if [ -n "$atexit" ]; then
  echo "exit-time destructors registered through: $atexit"
  fail=1
fi

[ "$fail" -eq 0 ] && echo "exports and load-time code: ok"
exit "$fail"
