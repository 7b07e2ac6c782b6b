#!/usr/bin/env bash
# The figures in README.md and bench/README.md are those of the benchmark's
# CSV (bench/results/results.csv): bench/doc_tables.sh makes them again and
# fails on any difference. After a new run, `bench/doc_tables.sh` writes them.
set -euo pipefail
cd "$(dirname "$0")/../.."
bench/doc_tables.sh --check
