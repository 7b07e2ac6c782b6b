#!/usr/bin/env bash
# Writes the benchmark's figures into the docs from the CSV of its last run:
#   bench/doc_tables.sh [--check] [--csv=FILE] [DOC...]
# In each DOC (default README.md, bench/README.md and bench/results/FIGURES.md)
# every block
#   <!-- doc_tables.sh NAME [GROUP] -->
#   ...
#   <!-- /doc_tables.sh -->
# is replaced by table NAME made from FILE (default bench/results/results.csv):
#   note            the run's conditions (each piece's first line once, load averages left out)
#   headline        the library against TBB, libcuckoo and std, all four groups
#   nodes           N/8 against 1000 hash nodes: insert, find, memory
#   feed            the latency feed's kept rate and read p99, every latency group
#   group GROUP     every store's figure of one group, and the library's ratios
#   batched GROUP   the batched calls of one group against one key at a time
#   latency GROUP   one latency group's percentiles
#   rows GROUP      every figure of one group, a line per workload and store
# --check changes nothing and fails, showing the difference, when a DOC does
# not hold what the CSV makes. Ratios are "how many times better the library
# is", above 1 when it wins.
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
csv=bench/results/results.csv
docs=()
for arg in "$@"; do
  case "$arg" in
    --check) check=1 ;;
    --csv=*) csv=${arg#--csv=} ;;
    -*) echo "doc_tables.sh: unknown option $arg" >&2; exit 2 ;;
    *) docs+=("$arg") ;;
  esac
done
[ ${#docs[@]} -gt 0 ] || docs=(README.md bench/README.md bench/results/FIGURES.md)
[ -r "$csv" ] || { echo "doc_tables.sh: cannot read $csv" >&2; exit 2; }

generate() {  # generate DOC: DOC with its blocks made again, on stdout
  awk -F, -v csv="$csv" '
    function fmt(v) {
      if (v == "") return "-"
      v += 0
      if (v >= 100) return sprintf("%.0f", v)
      if (v >= 0.01) return sprintf("%.2f", v)
      return sprintf("%.3g", v)
    }
    # Splits a CSV line into f; a quoted field may hold commas.
    function csv_split(line, f,   n, c, i, quoted, field) {
      n = 0; field = ""; quoted = 0
      for (i = 1; i <= length(line); i++) {
        c = substr(line, i, 1)
        if (c == "\"") quoted = !quoted
        else if (c == "," && !quoted) { f[++n] = field; field = "" }
        else field = field c
      }
      f[++n] = field
      return n
    }
    function has(g, w, s) { return ((g, w, s) in val) }
    function get(g, w, s) { return has(g, w, s) ? val[g, w, s] : "" }
    # How many times better store a is than store b (above 1 when a wins).
    function adv(g, w, a, b,   x, y) {
      if (!has(g, w, a) || !has(g, w, b)) return "-"
      x = val[g, w, a] + 0; y = val[g, w, b] + 0
      if (x <= 0 || y <= 0) return "-"
      return sprintf("%.2fx", better[g, w] == "lower" ? y / x : x / y)
    }
    # The best of std, TBB and libcuckoo at workload w.
    function best(g, w,   s, i, pick, v) {
      split("std+shared_mutex tbb cuckoo", s, " ")
      pick = ""
      for (i = 1; i <= 3; i++) {
        if (!has(g, w, s[i])) continue
        v = val[g, w, s[i]] + 0
        if (pick == "" || (better[g, w] == "lower" ? v < val[g, w, pick] + 0 : v > val[g, w, pick] + 0)) pick = s[i]
      }
      return pick
    }
    # The groups of the core workloads ("I keys N=10000"), not the insert-cost,
    # latency or changes ones.
    function core_groups(   i) {
      n_core = 0
      for (i = 1; i <= n_groups; i++) if (groups[i] ~ /^[IS] keys N=/) core[++n_core] = groups[i]
    }
    function lat_groups(   i) {
      n_lat = 0
      for (i = 1; i <= n_groups; i++) if (groups[i] ~ /^latency/) lat[++n_lat] = groups[i]
    }
    # "I keys N=10000" -> "I 10^4"
    function short(g,   k, n) {
      k = substr(g, 1, 1); n = g; sub(/.*N=/, "", n); sub(/[^0-9].*/, "", n)
      return k " 10^" (length(n) - 1)
    }
    # A headline row: the library store ls at workload w in every group, with
    # its ratios against the peers of `kind`.
    function headline_row(label, w, ls, kind,   i, g, cell, b, against) {
      against["pair"] = "TBB / libcuckoo"; against["best"] = "the best of std, TBB, libcuckoo"
      against["batch"] = "libcuckoo / lumo, one key a call"; against["mem"] = "-"
      printf "| %s | %s |", label, against[kind]
      for (i = 1; i <= n_core; i++) {
        g = core[i]
        cell = fmt(get(g, w, ls))
        if (kind == "pair") cell = cell " (" adv(g, w, ls, "tbb") " / " adv(g, w, ls, "cuckoo") ")"
        if (kind == "best") { b = best(g, w); cell = cell " (" adv(g, w, ls, b) " " peer_name[b] ")" }
        if (kind == "batch") cell = cell " (" adv(g, w, ls, "1-key cuckoo") " / " adv(g, w, ls, "1-key lumo N/8") ")"
        if (kind == "mem") cell = cell " (TBB " fmt(get(g, w, "tbb")) ", libcuckoo " fmt(get(g, w, "cuckoo")) ")"
        printf " %s |", cell
      }
      printf "\n"
    }
    # The head of a table of one column per core group: "| first | extra |
    # I 10^4 | ..." and its rule; `tail` follows each group name.
    function group_header(first, extra, tail,   i, g, n) {
      printf "| %s |%s", first, extra == "" ? "" : " " extra " |"
      for (i = 1; i <= n_core; i++) {
        g = core[i]; n = g; sub(/.*N=/, "", n)
        printf " %s%s |", short(g), tail == "" ? "" : sprintf(tail, n / 1000)
      }
      printf "\n|---|%s", extra == "" ? "" : "---|"
      for (i = 1; i <= n_core; i++) printf "---:|"
      printf "\n"
    }
    # Rows given as "label|workload|store|kind", separated by ";".
    function headline_rows(list,   rows, n, i, f) {
      n = split(list, rows, ";")
      for (i = 1; i <= n; i++) { split(rows[i], f, "|"); headline_row(f[1], f[2], f[3], f[4]) }
    }
    function headline() {
      core_groups()
      group_header("lumo, N/8 hash nodes (Mops/s)", "against", "")
      headline_rows("8 readers, table brackets|read x8|lumo N/8|pair;" \
        "8 readers, extension copies|read x8|lumo ext N/8|pair;" \
        "8 updaters, extension|update x8|lumo ext N/8|pair;" \
        "1 updater + 7 readers, extension, all operations|1 updater + 7 readers: all operations|lumo ext N/8|pair;" \
        "1 updater + 7 readers, extension, the updater|1 updater + 7 readers: updates|lumo ext N/8|pair;" \
        "one thread: insert|insert|lumo N/8|best;" \
        "one thread: find hit|find hit|lumo N/8|best;" \
        "one thread: update, extension|update x1|lumo ext N/8|best;" \
        "one thread: read, extension copy|read x1|lumo ext N/8|best;" \
        "batched find x64|batched find x64|lumo ext N/8|batch;" \
        "batched read x64|batched read x64|lumo ext N/8|batch;" \
        "memory per record (B)|memory per record|lumo N/8|mem;" \
        "memory per record, 1000 nodes (B)|memory per record|lumo 1000|mem")
    }
    function ns(v) { return v == "" || v + 0 <= 0 ? "-" : sprintf("%.0f ns", 1000 / v) }
    # One row of the node-count table: workload w with N/8 and with 1000 nodes;
    # "ns" shows a rate as the time of one operation, `unit` follows the pair.
    function nodes_row(label, w, how, unit,   i, a, b) {
      printf "| %s |", label
      for (i = 1; i <= n_core; i++) {
        a = get(core[i], w, "lumo N/8"); b = get(core[i], w, "lumo 1000")
        printf " %s / %s%s |", how == "ns" ? ns(a) : fmt(a), how == "ns" ? ns(b) : fmt(b), unit
      }
      printf "\n"
    }
    function nodes() {
      core_groups()
      group_header("N/8 nodes / 1000 nodes", "", " (8 / %d a node)")
      nodes_row("insert, one thread", "insert", "ns", "")
      nodes_row("find of a present key, one thread", "find hit", "ns", "")
      nodes_row("8 readers, table brackets (Mops/s)", "read x8", "", "")
      nodes_row("memory per record", "memory per record", "", " B")
    }
    function lat_label(g,   head) {
      sub(/^latency /, "", g); sub(/; feed .*/, "", g)
      head = g; sub(/;.*/, "", head); sub(/^[^;]*/, "", g)
      return short(head) g
    }
    function feed(   i, j, s, g) {
      lat_groups()
      printf "| feed kept (M updates/s) / read p99 |"
      for (i = 1; i <= n_lat; i++) printf " %s |", lat_label(lat[i])
      printf "\n|---|"
      for (i = 1; i <= n_lat; i++) printf "---:|"
      printf "\n"
      for (j = 1; j <= n_stores; j++) {
        s = stores[j]
        if (!has(lat[1], "feed rate", s) || mark[lat[1], "feed rate", s] != "") continue
        printf "| %s |", s
        for (i = 1; i <= n_lat; i++) {
          g = lat[i]
          printf " %s / %s ns |", fmt(get(g, "feed rate", s)), fmt(get(g, "read p99", s))
        }
        printf "\n"
      }
    }
    function group_table(g,   j, k, s, w) {
      printf "| %s |", g
      k = 0
      for (j = 1; j <= n_stores; j++) if (has(g, "insert", stores[j])) { printf " %s |", stores[j]; cols[++k] = stores[j] }
      printf " lumo N/8 vs tbb / cuckoo | lumo ext N/8 vs tbb / cuckoo |\n|---|"
      for (j = 1; j <= k + 2; j++) printf "---:|"
      printf "\n"
      for (w = 1; w <= n_work; w++) {
        if (!((g, works[w]) in better) || works[w] ~ /^batched/) continue
        printf "| %s |", works[w]
        for (j = 1; j <= k; j++) printf " %s |", fmt(get(g, works[w], cols[j]))
        printf " %s / %s | %s / %s |\n", adv(g, works[w], "lumo N/8", "tbb"), adv(g, works[w], "lumo N/8", "cuckoo"),
               adv(g, works[w], "lumo ext N/8", "tbb"), adv(g, works[w], "lumo ext N/8", "cuckoo")
      }
    }
    function batched_table(g,   w, one) {
      printf "| %s, batched (lumo ext N/8) | Mops/s | over lumo `Find` / read bracket (1 key) | over the extension'"'"'s 1 key | over libcuckoo'"'"'s 1 key |\n", g
      printf "|---|---:|---:|---:|---:|\n"
      for (w = 1; w <= n_work; w++) {
        if (!((g, works[w]) in better) || works[w] !~ /^batched/) continue
        printf "| %s | %s | %s | %s | %s |\n", works[w], fmt(get(g, works[w], "lumo ext N/8")),
               adv(g, works[w], "lumo ext N/8", "1-key lumo N/8"), adv(g, works[w], "lumo ext N/8", "1-key lumo ext N/8"),
               adv(g, works[w], "lumo ext N/8", "1-key cuckoo")
      }
    }
    function latency_table(g,   j, s, c, cols_n, col) {
      cols_n = split("update p50,update p99,update p99.9,update max,read p50,read p99,read p99.9,read max,reads,feed rate", col, ",")
      printf "| %s | update p50 | p99 | p99.9 | max | read p50 | p99 | p99.9 | max | reads Mops/s | feed M updates/s |\n", substr(g, 9)
      printf "|---|"
      for (c = 1; c <= cols_n; c++) printf "---:|"
      printf "\n"
      for (j = 1; j <= n_stores; j++) {
        s = stores[j]
        if (!has(g, "feed rate", s)) continue
        printf "| %s%s |", s, mark[g, "feed rate", s] != "" ? " (feed behind)" : ""
        for (c = 1; c <= cols_n; c++) printf " %s |", fmt(get(g, col[c], s))
        printf "\n"
      }
    }
    # Every figure of one group as it stands, one line per workload and store.
    function rows_table(g,   i, ws, w, s) {
      printf "| %s | store | figure |\n|---|---|---:|\n", g
      for (i = 1; i <= n_in[g]; i++) {
        split(in_group[g, i], ws, SUBSEP); w = ws[1]; s = ws[2]
        printf "| %s | %s | %s %s%s |\n", w, s, fmt(val[g, w, s]), unit[g, w],
               mark[g, w, s] != "" ? " (" mark[g, w, s] ")" : ""
      }
    }
    function table(name, arg) {
      if (name == "note") { print note; return }
      if (name == "headline") { headline(); return }
      if (name == "nodes") { nodes(); return }
      if (name == "feed") { feed(); return }
      if (!((arg) in known_group)) { printf "doc_tables.sh: no group \"%s\" in %s\n", arg, csv > "/dev/stderr"; failed = 1; return }
      if (name == "group") { group_table(arg); return }
      if (name == "batched") { batched_table(arg); return }
      if (name == "latency") { latency_table(arg); return }
      if (name == "rows") { rows_table(arg); return }
      printf "doc_tables.sh: no table \"%s\"\n", name > "/dev/stderr"; failed = 1
    }
    BEGIN {
      peer_name["std+shared_mutex"] = "std"; peer_name["tbb"] = "TBB"; peer_name["cuckoo"] = "libcuckoo"
      while ((getline line < csv) > 0) {
        if (line ~ /^#/) {
          this = line; sub(/^# machine: /, "", this)
          gsub(/; load average before: [^;]*/, "", this)
          if (!(this in noted)) { noted[this] = 1; note = note == "" ? this : note " / " this }
          continue
        }
        n = csv_split(line, f)
        if (f[1] == "group" || n < 6) continue
        g = f[1]; w = f[2]; s = f[3]
        if (!(g in known_group)) { known_group[g] = 1; groups[++n_groups] = g }
        if (!(w in known_work)) { known_work[w] = 1; works[++n_work] = w }
        if (s !~ /^1-key / && !(s in known_store)) { known_store[s] = 1; stores[++n_stores] = s }
        val[g, w, s] = f[4]; unit[g, w] = f[5]; better[g, w] = f[6]; mark[g, w, s] = f[11]
        in_group[g, ++n_in[g]] = w SUBSEP s
      }
    }
    skipping && /^<!-- \/doc_tables.sh -->$/ { skipping = 0 }
    skipping { next }
    { print }
    /^<!-- doc_tables.sh [a-z]+( .*)? -->$/ {
      marker = $0; sub(/^<!-- doc_tables.sh /, "", marker); sub(/ -->$/, "", marker)
      name = marker; sub(/ .*/, "", name)
      arg = marker; if (arg == name) arg = ""; else sub(/^[a-z]+ /, "", arg)
      table(name, arg)
      skipping = 1
    }
    END {
      if (skipping) { print "doc_tables.sh: a block is not closed with <!-- /doc_tables.sh -->" > "/dev/stderr"; exit 1 }
      if (failed) exit 1
    }' "$1"
}

status=0
for doc in "${docs[@]}"; do
  made=$(mktemp)
  if ! generate "$doc" >"$made"; then
    rm -f "$made"
    exit 1
  fi
  if ((check)); then
    if ! diff -u "$doc" "$made" >&2; then
      echo "doc_tables.sh: $doc does not hold the figures of $csv; run bench/doc_tables.sh" >&2
      status=1
    fi
    rm -f "$made"
  elif cmp -s "$doc" "$made"; then
    rm -f "$made"
  else
    cat "$made" >"$doc"
    rm -f "$made"
    echo "$doc"
  fi
done
exit $status
