# Builds the benchmark with whichever peer maps are installed and runs a tiny
# smoke of every workload, so the program cannot rot. No figure is checked;
# the program itself fails on a lost update or a half-updated read.
set -euo pipefail
cmake --preset bench >/dev/null
cmake --build --preset bench
./build/bench/bench/lumo_bench --smoke --csv=build/bench/smoke.csv >build/bench/smoke.txt
grep -q '^"I keys N=4000","update x2","lumo N/8",' build/bench/smoke.csv
# The latency workload ran on the library over all records and over one node.
grep -q '^"latency I keys N=4000; feed [^"]*","update p99","lumo N/8",' build/bench/smoke.csv
grep -q '^"latency I keys N=4000; one node of [0-9]* keys; feed [^"]*","read p99.9","lumo N/8",' build/bench/smoke.csv
grep -q '^"changes: quiet table of [0-9]* nodes[^"]*","empty poll","lumo ChangedRecords, open cursor",' build/bench/smoke.csv
grep -q '^"wake I keys N=4000; feed [^"]*","wake p99","lumo WaitWatch, 64 keys",' build/bench/smoke.csv
# The line floors: stops on a lost update.
./build/bench/bench/line_floor --threads=1,2 --readers=1 --ms=20 >build/bench/floor.txt
grep -q '^1 updater + 1 spin-readers' build/bench/floor.txt
# The writer's wait behind readers that never leave a node free.
./build/bench/bench/lumo_writer_wait 0.2 >build/bench/writer_wait.txt
grep -q '^hold    0.2 ms: median .* ms, worst .* ms$' build/bench/writer_wait.txt
# Two builds taking turns in one process (here the same build twice).
./build/bench/bench/lumo_ab build/bench/liblumo.so build/bench/liblumo.so --size=4000 \
  --workload=copy --secs=0.2 >build/bench/ab.txt
grep -q '^copy, I keys N=4000, 1 thread(s): A .* B/A ' build/bench/ab.txt
echo "bench smoke ran: $(grep -c '^"' build/bench/smoke.csv) figures"
