#!/usr/bin/env bash
# Compares two builds of lumo_bench on this machine, fairly:
#   bench/compare.sh OLD_BINARY NEW_BINARY [lumo_bench args...]
# Runs the two binaries alternately K times (env K, default 3; the order
# flips each round, old-new then new-old, so that a drift of the machine
# falls on both), each run under `flock /tmp/lumo-bench.lock` with --csv,
# and prints per group, workload and store the median over the runs of OLD
# and of NEW, NEW/OLD, and the spread of each (old_sprd, new_sprd: max/min
# over the runs).
# NEW/OLD is the ratio of the figures themselves: above 1 is better for a
# rate (Mops/s), worse for a cost (ns, B/record; the "better" column says
# which). "*" marks a row whose ranges over the runs of OLD and NEW do not
# overlap (by more than half a percent).
# The CSVs of every run stay in $KEEP (default: a fresh directory under /tmp,
# printed at the end).
set -euo pipefail
old=${1:?usage: compare.sh OLD_BINARY NEW_BINARY [lumo_bench args...]}
new=${2:?usage: compare.sh OLD_BINARY NEW_BINARY [lumo_bench args...]}
shift 2
runs=${K:-3}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "compare.sh: K must be a positive count, not '$runs'" >&2; exit 2; }
for b in "$old" "$new"; do
  [[ -x $b ]] || { echo "compare.sh: $b is not an executable" >&2; exit 2; }
done
dir=${KEEP:-$(mktemp -d /tmp/lumo-compare.XXXXXX)}
mkdir -p "$dir"

run() {  # run WHICH BINARY ROUND [lumo_bench args...]
  local which=$1 binary=$2 round=$3
  shift 3
  echo "round $round/$runs: $which ($binary)" >&2
  if ! flock /tmp/lumo-bench.lock "$binary" "$@" --csv >"$dir/$which.$round.csv" \
      2>"$dir/$which.$round.log"; then
    echo "compare.sh: $binary failed; see $dir/$which.$round.log" >&2
    exit 1
  fi
}
for ((r = 1; r <= runs; ++r)); do
  if ((r % 2 == 1)); then
    run old "$old" "$r" "${@}"
    run new "$new" "$r" "${@}"
  else
    run new "$new" "$r" "${@}"
    run old "$old" "$r" "${@}"
  fi
done

for ((r = 1; r <= runs; ++r)); do
  echo "old.$r: $(head -1 "$dir/old.$r.csv" | sed 's/^# //')"
  echo "new.$r: $(head -1 "$dir/new.$r.csv" | sed 's/^# //')"
done
# Every run's figure of each (group, workload, store) in first-seen order;
# the CSV's fields hold no commas.
awk -F, -v runs="$runs" '
  function median(list, n,   a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) { t = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    lo = a[1]; hi = a[n]
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  FNR == 1 { side = FILENAME ~ /\/old\.[0-9]+\.csv$/ ? "old" : "new" }
  /^#/ || $1 == "group" { next }
  {
    for (i = 1; i <= 6; i++) gsub(/"/, "", $i)
    key = $1 SUBSEP $2 SUBSEP $3
    if (!(key in seen)) { seen[key] = 1; order[++rows] = key; unit[key] = $5; better[key] = $6 }
    values[side, key] = values[side, key] " " $4
  }
  END {
    printf "%-44s %-34s %-18s %-9s %-6s %10s %10s %8s %8s %8s\n", "group", "workload", "store", "unit", "better", "old", "new", "new/old", "old_sprd", "new_sprd"
    for (r = 1; r <= rows; r++) {
      key = order[r]
      split(key, part, SUBSEP)
      if (!((("old" SUBSEP key) in values) && (("new" SUBSEP key) in values))) {
        printf "%-44s %-34s %-18s in one build only\n", part[1], part[2], part[3]
        continue
      }
      o = median(values["old", key]); olo = lo; ohi = hi
      n = median(values["new", key]); nlo = lo; nhi = hi
      ratio = (o > 0 && n > 0) ? n / o : 0
      # Apart, and by more than the rounding of the figures.
      mark = ((nlo > ohi * 1.005) || (nhi * 1.005 < olo)) ? " *" : ""
      ospread = olo > 0 ? ohi / olo : 0
      nspread = nlo > 0 ? nhi / nlo : 0
      printf "%-44s %-34s %-18s %-9s %-6s %10.4g %10.4g %7.3fx %7.2fx %7.2fx%s\n", part[1], part[2], part[3], unit[key],
             better[key], o, n, ratio, ospread, nspread, mark
    }
  }' $(for ((r = 1; r <= runs; ++r)); do echo "$dir/old.$r.csv" "$dir/new.$r.csv"; done)
echo "runs kept in $dir" >&2
