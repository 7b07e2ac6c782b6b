// C++17 helpers over the table and plug-in interfaces, for components and
// hosts, all in namespace lumo::client. Header-only; they add no export and
// change nothing in the interfaces or the plug-in. This header includes them
// all; a component may include only the ones it uses, each standing alone:
//
//   lumo/client/keys.h       IntKey, TextKey, TextView, KeyRefOf
//   lumo/client/table_ref.h  TableRef, Table (the owner), NodeOf
//   lumo/client/access.h     WriteAccess, ReadAccess, AccessStatus, RecordAs
//   lumo/client/copy.h       CopyOut, ReadCopy, CopyMany
//   lumo/client/insert.h     Insert, InsertText, InsertOrUpdate(Text), Upsert
//   lumo/client/batch.h      FindMany, ReadMany
//   lumo/client/basket.h     CopyBasket (several records as of one moment)
//   lumo/client/changes.h    Changes (the records changed since a reader looked)
//   lumo/client/watch.h      Watch (a wait until a basket's records change)
//   lumo/client/records.h    Records, KeyedRecords, TextKeyOffset
//   lumo/client/result.h     Result
//   lumo/client/plugin.h     Plugin, the loader (the only one with platform calls)
//   lumo/client/listing.h    Listing, GetFuncList, GetTableList, ListingPacker
//
// Who owns what:
// - The service is one per process: every GetlumoInstance, every component
//   and every Plugin of the same library reach the same object, and its
//   Release destroys it for all of them (the next GetlumoInstance makes a
//   new, empty one). Only the host ends it, once, when every component is
//   done with it; a component never calls Release on it.
// - A table belongs to whoever created it and outlives the service: Release
//   of the service frees no table. Free each table once, when no thread uses
//   it any more (a Table does), and before the library is closed. A
//   table's Release destroys it as Free does.
// - What a Plugin answers (the exports, the service and its companions, the
//   strings of PluginInfo) and every table and record of the library lie in
//   the loaded library: they stay valid while the Plugin lives and no longer
//   (the service also only until its Release).
#ifndef LUMO_INCLUDE_LUMO_CLIENT_H_
#define LUMO_INCLUDE_LUMO_CLIENT_H_

#include "lumo/client/access.h"
#include "lumo/client/basket.h"
#include "lumo/client/batch.h"
#include "lumo/client/changes.h"
#include "lumo/client/copy.h"
#include "lumo/client/insert.h"
#include "lumo/client/keys.h"
#include "lumo/client/listing.h"
#include "lumo/client/plugin.h"
#include "lumo/client/records.h"
#include "lumo/client/result.h"
#include "lumo/client/table_ref.h"
#include "lumo/client/watch.h"

#endif  // LUMO_INCLUDE_LUMO_CLIENT_H_
