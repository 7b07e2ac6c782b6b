/*
 * Groups benchmark figures into tables and prints them as aligned text or CSV, setting each row
 * against the stores whose names begin with "lumo". Both printers regroup the stored figures
 * through the same helpers, so row order and ratios agree. The median and argument helpers stand
 * apart and touch no report state.
 */
#include "bench/report.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace bench {

namespace {

// A backward search from position 0 can match just at the start, making this a prefix test.
bool IsLibrary(const Figure& f) { return f.store.rfind("lumo", 0) == 0; }

// The figures of each (group, workload), in the order first seen.
std::vector<std::vector<const Figure*>> Tables(const std::vector<Figure>& figures) {
  // Holds pointers into `figures`, which must stay alive and unmodified while the tables are used.
  // A table is created with its first figure, so front() below is valid.
  std::vector<std::vector<const Figure*>> tables;
  for (const Figure& f : figures) {
    auto it = std::find_if(tables.begin(), tables.end(), [&](const auto& t) {
      return t.front()->group == f.group && t.front()->workload == f.workload;
    });
    if (it == tables.end()) {
      tables.push_back({&f});
    } else {
      it->push_back(&f);
    }
  }
  return tables;
}

// How many times better `lib` is than `other`.
double Advantage(const Figure& lib, const Figure& other) {
  // Zero stands for "no ratio" and keeps the division defined.
  if (lib.value <= 0 || other.value <= 0) return 0;
  // Above 1 means `lib` wins in both directions: 200 against 100 with higher better gives 2, and
  // so does 5 against 10 with lower better.
  return lib.higher_is_better ? lib.value / other.value : other.value / lib.value;
}

std::vector<const Figure*> Libraries(const std::vector<const Figure*>& table) {
  std::vector<const Figure*> libs;
  for (const Figure* f : table) {
    if (IsLibrary(*f)) libs.push_back(f);
  }
  return libs;
}

}  // namespace

// Reorders the caller's vector by sorting it in place. {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
double Median(std::vector<double>& values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void Report::PrintTables(std::FILE* out) const {
  for (const auto& table : Tables(figures_)) {
    const Figure& head = *table.front();
    const auto libs = Libraries(table);
    std::fprintf(out, "\n%s: %s [%s, %s is better]\n", head.group.c_str(), head.workload.c_str(),
                 head.unit.c_str(), head.higher_is_better ? "higher" : "lower");
    std::fprintf(out, "  %-18s %12s", "store", head.unit.c_str());
    for (const Figure* lib : libs) std::fprintf(out, "  %14s", (lib->store + " adv.").c_str());
    std::fprintf(out, "\n");
    for (const Figure* f : table) {
      std::fprintf(out, "  %-18s %12.3f", f->store.c_str(), f->value);
      // A library's own row shows 1.00x when its value is positive.
      for (const Figure* lib : libs) std::fprintf(out, "  %13.2fx", Advantage(*lib, *f));
      if (!f->mark.empty()) std::fprintf(out, "  * %s", f->mark.c_str());
      std::fprintf(out, "\n");
    }
  }
  std::fflush(out);
}

void Report::PrintCsv(std::FILE* out) const {
  std::fprintf(out, "group,workload,store,value,unit,better,lib_a,adv_a,lib_b,adv_b,mark,min,max\n");
  for (const auto& table : Tables(figures_)) {
    const auto libs = Libraries(table);
    for (const Figure* f : table) {
      std::fprintf(out, "\"%s\",\"%s\",\"%s\",%.6g,%s,%s", f->group.c_str(), f->workload.c_str(),
                   f->store.c_str(), f->value, f->unit.c_str(),
                   f->higher_is_better ? "higher" : "lower");
      // Absent libraries still get empty fields, keeping later columns under their headings.
      for (size_t k = 0; k < 2; ++k) {
        if (k < libs.size()) {
          std::fprintf(out, ",\"%s\",%.4f", libs[k]->store.c_str(), Advantage(*libs[k], *f));
        } else {
          std::fprintf(out, ",,");
        }
      }
      std::fprintf(out, ",\"%s\"", f->mark.c_str());
      // A negative low means the figure has no range.
      if (f->low >= 0) {
        std::fprintf(out, ",%.6g,%.6g\n", f->low, f->high);
      } else {
        std::fprintf(out, ",,\n");
      }
    }
  }
  std::fflush(out);
}

std::vector<uint32_t> ParseList(const char* text, const char* program) {
  std::vector<uint32_t> values;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    const double v = std::strtod(p, &end);  // takes 1e6 as well as 1000000
    // When strtod consumes nothing, end stays at p and the loop could not advance.
    if (end == p || v < 1) {
      std::fprintf(stderr, "%s: bad number list '%s'\n", program, text);
      std::exit(2);
    }
    values.push_back(static_cast<uint32_t>(v));
    // Skipping the comma lets a list end in one: "1,2e3," gives {1, 2000}.
    p = *end == ',' ? end + 1 : end;
  }
  return values;
}

// The result points into `arg`: flag "--n=" with "--n=8" yields "8". Null means no match, unlike
// an empty value.
const char* FlagValue(const char* arg, const char* flag) {
  const size_t len = std::strlen(flag);
  return std::strncmp(arg, flag, len) == 0 ? arg + len : nullptr;
}

}  // namespace bench
