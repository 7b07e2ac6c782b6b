// What the table listing ("GetTableList") reports of each table, and the walk
// over the listed tables that the manager is given. Whoever keeps the tables
// (the service's directory) walks them in these terms.
#ifndef LUMO_MANAGER_TABLE_LISTING_H_
#define LUMO_MANAGER_TABLE_LISTING_H_

#include <cstdint>

namespace lumo {

// One listed table, as the listing reads it.
struct TableListing {
  const char* name;
  int32_t init_size;
  int32_t hash_node_count;
  char key_type;
  uint32_t record_count;
  uint32_t record_capacity;
};

// Called for each listed table with the context the walk was given.
typedef void (*TableVisit)(const TableListing& listing, void* context);

// Calls visit(listing, context) for each table the listing reports, newest
// first.
typedef void (*TableWalk)(TableVisit visit, void* context);

}  // namespace lumo

#endif  // LUMO_MANAGER_TABLE_LISTING_H_
