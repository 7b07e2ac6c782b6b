// Collects the figures of one run and prints them: one table per workload
// with every store's figure and the library's ratio to each, or CSV; and
// the option parsing that the benchmark's programs share.
#ifndef LUMO_BENCH_REPORT_H_
#define LUMO_BENCH_REPORT_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct Figure {
  std::string group;     // e.g. "I keys N=1000000"; no commas, the CSV is split on them
  std::string workload;  // e.g. "update x4"
  std::string store;     // e.g. "tbb"
  double value;
  std::string unit;
  bool higher_is_better;
  std::string mark = {};  // why the figure is doubtful, e.g. a feed that fell behind; no commas
  double low = -1;        // the least and greatest of the repetitions that `value` is the
  double high = -1;       // median of; -1 for a figure of one run
};

class Report {
 public:
  void Add(Figure figure) { figures_.push_back(std::move(figure)); }
  const std::vector<Figure>& figures() const { return figures_; }

  // One table per (group, workload), in the order first seen. Each library
  // row (a store named "lumo...") gets a ratio column: its advantage over the
  // row's store, above 1 when the library is better. A marked figure ends its
  // row with "* " and the mark.
  void PrintTables(std::FILE* out) const;
  // group,workload,store,value,unit,better, then up to two (library,
  // advantage), then the mark, then min,max of the repetitions (empty for a
  // figure of one run).
  void PrintCsv(std::FILE* out) const;

 private:
  std::vector<Figure> figures_;
};

// The median of `values` (which it reorders).
double Median(std::vector<double>& values);

// A comma-separated list of counts of at least 1 (1e6 as well as 1000000);
// a bad list stops `program` with a message.
std::vector<uint32_t> ParseList(const char* text, const char* program);

// What follows `flag` (e.g. "--size=") in the argument `arg`, or null when
// `arg` does not start with it.
const char* FlagValue(const char* arg, const char* flag);

}  // namespace bench

#endif  // LUMO_BENCH_REPORT_H_
