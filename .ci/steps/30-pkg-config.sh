#!/usr/bin/env bash
# The package test builds its consumer through pkg-config too: install
# pkg-config when it is missing and run the package tests again with it.
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! command -v pkg-config >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends pkg-config
  cmake --preset release -U LUMO_PKG_CONFIG >/dev/null
  cmake --build --preset release
fi
ctest --preset release -R '^package[.]'
