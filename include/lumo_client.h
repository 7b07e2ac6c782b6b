// C++17 helpers over the table and plug-in interfaces, for components and
// hosts, all in namespace lumo::client. Header-only; they add no export and
// change nothing in the interfaces or the plug-in. They need C++17 or later
// (-std=c++17: clang 14 compiles C++14 unless told; CMake's lumo::headers
// asks for it), and this header stops below that with one error. It
// includes them all; a component may include only the ones it uses, each
// standing alone. Where a table offers the extension (ilumo_table_ext.h) the
// helpers call it, and the table's own operations otherwise, with the same
// answers except where a helper's comment says how they differ.
//
//   lumo/client/keys.h       IntKey, TextKey, TextView, KeyRefOf
//   lumo/client/table_ref.h  TableRef, Table (the owner), NodeOf
//   lumo/client/access.h     WriteAccess, ReadAccess, WriteAccessAll, AccessStatus, RecordAs
//   lumo/client/copy.h       CopyOut, ReadCopy, CopyMany
//   lumo/client/insert.h     Insert, InsertText, InsertOrUpdate(Text), Upsert
//   lumo/client/batch.h      FindMany, ReadMany
//   lumo/client/basket.h     CopyBasket (several records as of one moment)
//   lumo/client/changes.h    Changes, ChangesOf (the records changed since a reader looked)
//   lumo/client/watch.h      Watch (a wait until a basket's records change)
//   lumo/client/records.h    Records, KeyedRecords, KeyOf, TextKeyOffset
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
// - A record's bracket (a WriteAccess, a ReadAccess) belongs to the thread
//   that opened it: release it on that thread (Node locks in ilumo_table.h).
//
// Records: the bytes of every stored record (the `data` of the DataRef that
// Find, GetAt and the brackets answer) start at a 16-byte boundary, so
// As<T>() and RecordAs<T> view them as any T aligned to 16 bytes or less;
// for a T aligned more strictly (alignas(32)) they answer null, and such a T
// is copied instead (Copy<T>(), ReadCopy<T>).
#ifndef LUMO_INCLUDE_LUMO_CLIENT_H_
#define LUMO_INCLUDE_LUMO_CLIENT_H_

#if __cplusplus < 201703L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 201703L)
#error "lumo_client.h needs C++17 or later: compile with -std=c++17"
#else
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
#endif

#endif  // LUMO_INCLUDE_LUMO_CLIENT_H_
