// The market-data feed: two tables of the same instruments, one keyed by
// symbol text ('S') and one by numeric id ('I'); a feed thread updating the
// records in place while reader threads check every copy they take.
//
// Thread safety: a MarketFeed is driven from one thread; Run starts and joins
// its own threads.
#ifndef LUMO_TOOLS_LUMO_HOST_FEED_H_
#define LUMO_TOOLS_LUMO_HOST_FEED_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ilumo_service.h"
#include "ilumo_table.h"
#include "instruments.h"
#include "latency_histogram.h"
#include "lumo_client.h"
#include "record.h"

namespace lumo_host {

struct FeedLimits {
  uint64_t ticks;    // record updates; the feed stops after this many
  uint32_t seconds;  // or after this long; 0: no time limit
  uint32_t readers;  // reader threads
};

struct FeedResult {
  uint64_t ticks = 0;            // updates made
  uint64_t reads = 0;            // records read and checked by the readers
  double seconds = 0;            // the feed's run time
  LatencyHistogram updates;      // the WriteAccess brackets of one tick in kUpdateTimedEvery
  LatencyHistogram reads_timed;  // one ReadCopy in kReadTimedEvery
};

// The readers time one read in this many, the feed one tick in this many:
// reading the clock around every bracket would cost the feed a third of its
// rate.
inline constexpr uint32_t kReadTimedEvery = 8;
inline constexpr uint32_t kUpdateTimedEvery = 8;

// Called about every 100 ms while the feed runs: updates made, seconds spent.
using FeedProgress = std::function<void(uint64_t ticks, double seconds)>;

class MarketFeed {
 public:
  static constexpr const char* kBySymbol = "instruments_by_symbol";
  static constexpr const char* kById = "instruments_by_id";

  // The feed updates the records with the WriteAccess of lumo_client.h and
  // the readers copy them with its ReadCopy: through the table extension
  // (AcquireWrite/ReleaseWrite, CopyOut) where the tables offer it, or with
  // `table_calls` through the tables' own brackets.
  MarketFeed(ILUMOService* service, std::vector<Instrument> instruments, bool table_calls);
  ~MarketFeed() { FreeTables(); }  // destroys both tables
  MarketFeed(const MarketFeed&) = delete;
  MarketFeed& operator=(const MarketFeed&) = delete;

  // Creates both tables and inserts every instrument into each. Raises
  // HostError(kExitPluginFault) when the plug-in refuses or loses a record.
  void Load();

  // Runs the feed and the readers to the limits, then checks every record
  // holds the last update made to it. Raises HostError(kExitPluginFault) for
  // a record seen half-updated or not as the feed left it.
  FeedResult Run(const FeedLimits& limits, const FeedProgress& progress);

  uint32_t hash_nodes() const;
  size_t size() const { return instruments_.size(); }
  // Which calls the accesses make, once Load has created the tables.
  const char* calls() const;

 private:
  struct Table {
    const char* name;
    char key_type;
    ILUMOTable* table = nullptr;
    lumo::client::TableRef ref;     // the table as the accesses take it
    std::vector<DataRef> keys;      // per instrument, into instruments_
    std::vector<DataRef*> records;  // per instrument, the stored record
  };

  void FillKeys(Table& t);
  // A copy of instrument i's record in `t`, taken with ReadCopy; false when
  // it finds no record, or one whose keys are not the instrument's.
  bool ReadRecord(const Table& t, size_t i, InstrumentRecord* copy) const;
  void FreeTables();
  void VerifyFinal(uint64_t ticks) const;

  ILUMOService* service_;
  std::vector<Instrument> instruments_;
  bool table_calls_;
  Table tables_[2];
};

}  // namespace lumo_host

#endif  // LUMO_TOOLS_LUMO_HOST_FEED_H_
