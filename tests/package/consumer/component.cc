// A component built as C++17 against the installed lumo_client.h: it loads
// the plug-in named on the command line and inserts, updates, reads, looks
// up in batches and lists records with the helpers, the tables freed by
// their owners. Also built for Windows (tests/windows) and run under wine.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include <lumo/lumo_client.h>  // first: the installed header stands alone

namespace {

struct Quote {
  char symbol[16];
  double price;
};

int Fail(const char* what) {
  std::printf("component: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lumo::client;
  if (argc != 2) return 2;
  const Plugin plugin = Plugin::Open(argv[1]);
  const auto service = plugin.Service();
  const auto manager = plugin.Manager();
  if (!service || !manager) {
    std::printf("%s\n", service.error().c_str());
    return 1;
  }
  int listed = 0;
  {
    // The two owners free their tables where this block ends, which must come before the last
    // listing expects no rows and before the instance is released.
    const Table quotes = Table::Create(*service, "component", 7, 'S');
    const Table ids = Table::Create(*service, "component_ids", 7, 'I');
    const char* symbols[] = {"AAPL", "MSFT", "IBM"};
    for (const char* symbol : symbols) {
      // Zeroed first, so the bytes after the copied symbol and the price are defined when the
      // whole struct is inserted.
      Quote quote{};
      std::strcpy(quote.symbol, symbol);
      if (InsertText(quotes, &quote, sizeof quote, offsetof(Quote, symbol)) < 0) {
        return Fail("InsertText refused");
      }
    }
    // The access object lives only as long as this if statement, so it is gone before ReadCopy
    // reads the same record.
    if (WriteAccess update{quotes, TextView("MSFT")}) {
      if (Quote* quote = update.As<Quote>()) quote->price = 33.25;
    }
    const std::optional<Quote> read = ReadCopy<Quote>(quotes, TextKey("MSFT"));
    if (!read || read->price != 33.25) return Fail("the update did not come back");
    if (ReadAccess(quotes, IntKey(1)).status() != AccessStatus::kIntKeyOnTextTable) {
      return Fail("an integer key on a text table was not refused");
    }

    const Quote first{"", 1.5};
    const Quote second{"", 2.5};
    // The first call finds no key 42 and inserts 1.5; the second must replace it with 2.5, the
    // price the batched lookup then expects.
    if (InsertOrUpdate(ids, 42, &first, sizeof first) != Upsert::kInserted ||
        InsertOrUpdate(ids, 42, &second, sizeof second) != Upsert::kUpdated) {
      return Fail("insert-or-update");
    }
    const uint32_t wanted[] = {42, 43};
    const DataRef keys[] = {KeyRefOf(wanted[0]), KeyRefOf(wanted[1])};
    DataRef* found[2] = {};
    double price = 0;
    // Key 42 is there and 43 is not, hence one hit of two and a null in found[1]. The tests joined
    // by || run left to right, so ReadMany's callback has set price before it is compared.
    if (FindMany(ids, keys, 2, found) != 1 || found[1] != nullptr ||
        ReadMany(ids, keys, 2,
                 [&](uint32_t, const DataRef* record) {
                   if (const Quote* quote = RecordAs<Quote>(record)) price = quote->price;
                 }) != 1 ||
        price != 2.5) {
      return Fail("the batched lookups");
    }

    for (const auto& entry : KeyedRecords<TextView>(quotes, offsetof(Quote, symbol))) {
      // Entries must come in insertion order: the post-increment checks the first against
      // symbols[0], and three matches leave listed at 3.
      if (!entry.has_key() || entry.key().text() != symbols[listed++]) return Fail("iteration");
    }
    const ManagementListing tables = GetTableList(*manager);
    // Rows come newest first, so component_ids is row 0 and component, created before it, is row
    // 1.
    if (tables.answer != 0 || tables.rows.size() != 2 || tables.rows[1][0].text() != "component") {
      return Fail("the table listing");
    }
  }
  if (!GetTableList(*manager).rows.empty()) return Fail("a table outlived its owner");
  (*plugin.Instance())->Release();
  std::printf("component: ok, %d records\n", listed);
  return listed == 3 ? 0 : 1;
}
