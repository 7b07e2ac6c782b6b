// A market-data component written with lumo_client.h alone: an 'S' and an
// 'I' table of 10,000 instruments, one feed thread updating both in place,
// four readers checking every quote they read, iteration over the records
// with their keys, and the table listing printed. No cast, no packer of its
// own, no manual free. Run with the plug-in's path; exits 0 when every check
// held.
#include <atomic>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lumo_client.h"

namespace {

using lumo::client::IntKey;
using lumo::client::ReadAccess;
using lumo::client::Table;
using lumo::client::TextView;
using lumo::client::WriteAccess;

constexpr uint32_t kInstruments = 10000;
constexpr uint32_t kTicks = 300000;
constexpr int kReaders = 4;

// One instrument's record: the symbol text (the 'S' table's key) and the id
// (the 'I' table's key) first, then a quote stamped at both ends with its
// update number, every price derived from it.
struct Quote {
  char symbol[16];
  uint32_t id;
  uint32_t seq_head;
  double bid;
  double ask;
  uint32_t seq_tail;
};

void Stamp(Quote& quote, uint32_t seq) {
  quote.seq_head = seq;
  quote.bid = 100.0 + quote.id % 97 + seq * 0.25;
  quote.ask = quote.bid + 0.5;
  quote.seq_tail = seq;
}

bool Whole(const Quote& quote) {
  return quote.seq_head == quote.seq_tail &&
         quote.bid == 100.0 + quote.id % 97 + quote.seq_head * 0.25 && quote.ask == quote.bid + 0.5;
}

struct Instrument {
  std::string symbol;
  uint32_t id;
};

int Fail(const std::string& why) {
  std::fprintf(stderr, "market_component: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: market_component PLUGIN");
  const lumo::client::Plugin plugin = lumo::client::Plugin::Open(argv[1]);
  const auto service = plugin.Service();
  const auto manager = plugin.Manager();
  if (!service || !manager) return Fail(service ? manager.error() : service.error());

  std::vector<Instrument> instruments;
  for (uint32_t i = 0; i < kInstruments; ++i)
    instruments.push_back({"SYM" + std::to_string(i), 1000000 + i * 7});

  int failures = 0;
  uint64_t total_reads = 0;
  {
    // Declared after the Plugin, so the tables are freed before it closes.
    const Table by_symbol = Table::Create(*service, "by_symbol", kInstruments / 8, 'S');
    const Table by_id = Table::Create(*service, "by_id", kInstruments / 8, 'I');
    if (!by_symbol || !by_id) return Fail("CreateTable answered null");
    for (const Instrument& instrument : instruments) {
      Quote quote{};
      instrument.symbol.copy(quote.symbol, sizeof quote.symbol - 1);
      quote.id = instrument.id;
      Stamp(quote, 0);
      if (lumo::client::InsertText(by_symbol, &quote, sizeof quote, offsetof(Quote, symbol)) < 0 ||
          lumo::client::Insert(by_id, instrument.id, &quote, sizeof quote) < 0) {
        return Fail("Insert of " + instrument.symbol + " refused");
      }
    }

    // The feed: tick t updates instrument t % N in both tables, one access
    // at a time (two held at once could share a node and wait for itself).
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<int> ready{0};
    std::atomic<uint64_t> reads{0};
    std::thread feed([&] {
      while (ready.load() < kReaders) std::this_thread::yield();  // the readers run beside it
      for (uint32_t t = 0; t < kTicks; ++t) {
        const Instrument& instrument = instruments[t % kInstruments];
        const uint32_t seq = t / kInstruments + 1;
        if (WriteAccess update{by_symbol, TextView(instrument.symbol)}) {
          if (Quote* quote = update.As<Quote>()) Stamp(*quote, seq);
        }
        if (WriteAccess update{by_id, IntKey(instrument.id)}) {
          if (Quote* quote = update.As<Quote>()) Stamp(*quote, seq);
        }
      }
      stop.store(true);
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        uint32_t i = 2503u * r;
        uint64_t done = 0;
        ++ready;
        do {
          i = (i + 7919) % kInstruments;
          const ReadAccess by_text{by_symbol, TextView(instruments[i].symbol)};
          const Quote* quote = by_text.As<Quote>();
          if (quote == nullptr || !Whole(*quote)) ++torn;
          const std::optional<Quote> copy =
              lumo::client::ReadCopy<Quote>(by_id, IntKey(instruments[i].id));
          if (!copy || !Whole(*copy) || copy->id != instruments[i].id) ++torn;
          ++done;
        } while (!stop.load());
        reads += done;
      });
    }
    feed.join();
    for (std::thread& reader : readers) reader.join();
    total_reads = reads.load();
    if (torn.load() != 0)
      failures += Fail(std::to_string(torn.load()) + " quotes read half-updated or missing");

    // Every record holds its last update, and each gives back its key.
    const uint32_t last = kTicks / kInstruments;
    uint32_t keyed = 0;
    for (const auto& entry : lumo::client::KeyedRecords<IntKey>(by_id, offsetof(Quote, id))) {
      const Quote* quote = lumo::client::RecordAs<Quote>(&entry.record());
      if (!entry.has_key() || quote == nullptr || quote->id != entry.key().value() ||
          quote->seq_head != last || !Whole(*quote)) {
        failures += Fail("record " + std::to_string(entry.index()) + " of by_id");
      }
      ++keyed;
    }
    for (const auto& entry :
         lumo::client::KeyedRecords<TextView>(by_symbol, offsetof(Quote, symbol))) {
      if (!entry.has_key() || entry.key().text() != instruments[entry.index()].symbol) {
        failures += Fail("record " + std::to_string(entry.index()) + " of by_symbol");
      }
      ++keyed;
    }
    if (keyed != 2 * kInstruments) failures += Fail("iteration saw " + std::to_string(keyed));

    const lumo::client::ManagementListing tables = lumo::client::GetTableList(*manager);
    for (const lumo::client::ListingColumn& column : tables.columns)
      std::printf("%-14s", column.name.c_str());
    std::printf("\n");
    for (const auto& row : tables.rows) {
      for (const lumo::client::ListingValue& value : row)
        std::printf("%-14s", value.text().c_str());
      std::printf("\n");
    }
    if (tables.rows.size() != 2 || tables.rows[0][4].int_value() != int32_t{kInstruments})
      failures += Fail("the listing does not show both tables");
  }
  (*plugin.Instance())->Release();  // the host's part: the service ends once, after its tables
  if (failures == 0) {
    std::printf("market_component: ok, %" PRIu32 " ticks, %" PRIu64 " reads by %d readers\n",
                kTicks, total_reads, kReaders);
  }
  return failures == 0 ? 0 : 1;
}
