# Builds the benchmark with whichever peer maps are installed and runs a tiny
# smoke of every workload, so the program cannot rot. No figure is checked.
set -euo pipefail
cmake --preset bench >/dev/null
cmake --build --preset bench
./build/bench/bench/lumo_bench --smoke --csv=build/bench/smoke.csv >build/bench/smoke.txt
grep -q '^"I keys N=4000","update x2","lumo N/8",' build/bench/smoke.csv
echo "bench smoke ran: $(grep -c '^"' build/bench/smoke.csv) figures"
