#!/usr/bin/env bash
# Turns the CSV of lumo_bench (--csv=FILE) into PNG charts with gnuplot:
#   bench/charts.sh results.csv [output-dir]
# One chart per key type and N for the single-thread operations, the thread
# counts and the mixed workload, one for memory, one per insert-cost series and one of
# latency percentiles per latency group (log scale).
set -euo pipefail
csv=${1:?usage: charts.sh results.csv [output-dir]}
out=${2:-.}
command -v gnuplot >/dev/null || { echo "charts.sh needs gnuplot (apt-get install gnuplot-nox)" >&2; exit 1; }
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# rows GROUP_REGEX WORKLOAD_REGEX: tab-separated matrix, one row per matching
# (group, workload) in CSV order, one column per store; the row label is the
# workload, or the group when the workload is the same throughout. A store
# whose figures are marked is labelled so.
rows() {
  awk -F, -v g="$1" -v w="$2" -v by_group="${3:-0}" '
    /^#/ || $1 == "group" { next }
    { for (i = 1; i <= NF; i++) gsub(/"/, "", $i) }
    $1 ~ g && $2 ~ w {
      label = by_group ? $1 : $2
      if (!(label in seen)) { seen[label] = 1; labels[++nl] = label }
      store = $11 == "" ? $3 : $3 " (feed behind)"
      if (!(store in known)) { known[store] = 1; stores[++ns] = store }
      v[label, store] = $4
      unit = $5
    }
    END {
      if (nl == 0) exit
      printf "%s", unit
      for (s = 1; s <= ns; s++) printf "\t%s", stores[s]
      print ""
      for (l = 1; l <= nl; l++) {
        printf "%s", labels[l]
        for (s = 1; s <= ns; s++) printf "\t%s", ((labels[l], stores[s]) in v) ? v[labels[l], stores[s]] : "NaN"
        print ""
      }
    }' "$csv"
}

# chart FILE TITLE DATA [log]: a clustered bar chart of a rows() matrix, on a
# log scale when the fourth argument is "log".
chart() {
  local file=$1 title=$2 data=$3 scale="set yrange [0:*]"
  if [ "${4:-}" = log ]; then scale="set logscale y"; fi
  [ -s "$data" ] || return 0
  local columns unit
  columns=$(head -1 "$data" | awk -F'\t' '{ print NF }')
  unit=$(head -1 "$data" | cut -f1)
  gnuplot <<EOF
set terminal pngcairo size 1100,520 font "sans,10"
set output "$out/$file"
set datafile separator "\t"
set termoption noenhanced
set title "$title"
set ylabel "$unit"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set key outside right top
set grid ytics
$scale
set xtics rotate by -20
plot for [i=2:$columns] "$data" using i:xtic(1) title columnheader(i)
EOF
  echo "$out/$file"
}

groups=$(awk -F, '/^#/ || $1 == "group" { next } { gsub(/"/, "", $1); print $1 }' "$csv" | awk '!seen[$0]++')
while IFS= read -r group; do
  [ -n "$group" ] || continue
  slug=$(echo "$group" | tr -c 'A-Za-z0-9\n' '-' | tr -s '-' | sed 's/-$//')
  case "$group" in
    latency*)
      rows "^$group\$" '^(update|read) (p|max)' >"$tmp/d"
      chart "$slug.png" "$group: bracket times (ns)" "$tmp/d" log
      ;;
    "insert cost"*)
      rows "^$group\$" '^N=' >"$tmp/d"
      chart "$slug.png" "$group (ns per record)" "$tmp/d"
      ;;
    *)
      rows "^$group\$" '^(insert|find hit|find miss|update x1|read x1)$' >"$tmp/d"
      chart "$slug-single.png" "$group: one thread" "$tmp/d"
      rows "^$group\$" '^(update|read) x' >"$tmp/d"
      chart "$slug-threads.png" "$group: updates and reads by thread count" "$tmp/d"
      rows "^$group\$" 'updater' >"$tmp/d"
      chart "$slug-mixed.png" "$group: one updater with readers" "$tmp/d"
      ;;
  esac
done <<<"$groups"
rows 'keys N=' '^memory per record$' 1 >"$tmp/d"
chart "memory.png" "memory per 128-byte record" "$tmp/d"
