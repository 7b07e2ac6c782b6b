// The table extension's slots as a foreign host declares them
// (host_double/foreign_abi.h) against the real interface (include/): each
// foreign slot is called on a probe built from the real header, which tells
// which of its calls the slot reached and with what arguments. A slot moved,
// added or dropped in either declaration, or a changed argument or answer
// type, fails here by the slot's name, on every platform the suite runs on.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host_double/foreign_abi.h"
#include "plugin/ext_slot_probe.h"

// Not in an anonymous namespace, for the reason foreign_abi.h gives.
namespace host_abi_probe {

// The newest foreign set of calls and one slot more: on the probe it reaches
// PastTheLastSlot only when the real interface has exactly the slots the
// foreign view declares.
class ITableExtPastTheEnd : public host_abi::ITableExt2 {
 public:
  virtual int32_t PastTheLastSlot() = 0;

 protected:
  ~ITableExtPastTheEnd() = default;
};

}  // namespace host_abi_probe

namespace {

using host_abi::DataRef;
using Ext = host_abi_probe::ITableExtPastTheEnd;

// Distinct small numbers as arguments of every type, so that the transcript
// shows where each argument went.
template <class T>
T* At(uintptr_t address) {
  return reinterpret_cast<T*>(address);
}
template <class Fn>
Fn FnAt(uintptr_t address) {
  return reinterpret_cast<Fn>(address);
}
template <class T>
int64_t Answer(T* pointer) {
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(pointer));
}
int64_t Answer(int64_t value) { return value; }

struct SlotCase {
  const char* slot;
  std::function<int64_t(Ext&)> call;
  std::string want;    // the real call reached, with its arguments
  int64_t want_answer;  // the probe's -2, as the foreign declaration reads it
};

TEST(ExtensionSlots, EveryForeignSlotReachesTheRealCallOfItsName) {
  constexpr int64_t kMinusTwo = -2;
  constexpr int64_t kUint32MinusTwo = 0xFFFFFFFE;
  const SlotCase cases[] = {
      {"QueryInterface",
       [](Ext& e) { return Answer(e.QueryInterface(At<const char>(11), At<void*>(12))); },
       "QueryInterface(11,12)", kMinusTwo},
      {"AddRef", [](Ext& e) { return Answer(e.AddRef()); }, "AddRef()", kMinusTwo},
      {"Release", [](Ext& e) { return Answer(e.Release()); }, "Release()", kMinusTwo},
      {"KeyType", [](Ext& e) { return Answer(static_cast<signed char>(e.KeyType())); },
       "KeyType()", kMinusTwo},
      {"NodeOf", [](Ext& e) { return Answer(e.NodeOf(At<const DataRef>(21))); }, "NodeOf(21)",
       kUint32MinusTwo},
      {"AcquireRead", [](Ext& e) { return Answer(e.AcquireRead(At<const DataRef>(31))); },
       "AcquireRead(31)", kMinusTwo},
      {"ReleaseRead", [](Ext& e) { return Answer(e.ReleaseRead(At<const DataRef>(41))); },
       "ReleaseRead(41)", kMinusTwo},
      {"AcquireWrite", [](Ext& e) { return Answer(e.AcquireWrite(At<const DataRef>(51))); },
       "AcquireWrite(51)", kMinusTwo},
      {"ReleaseWrite", [](Ext& e) { return Answer(e.ReleaseWrite(At<const DataRef>(61))); },
       "ReleaseWrite(61)", kMinusTwo},
      {"FindMany",
       [](Ext& e) { return Answer(e.FindMany(At<const DataRef>(71), 72, At<DataRef*>(73))); },
       "FindMany(71,72,73)", kUint32MinusTwo},
      {"ReadMany",
       [](Ext& e) {
         return Answer(e.ReadMany(At<const DataRef>(81), 82, FnAt<host_abi::ReadFn>(83),
                                  At<void>(84)));
       },
       "ReadMany(81,82,83,84)", kUint32MinusTwo},
      {"CopyOut",
       [](Ext& e) { return Answer(e.CopyOut(At<const DataRef>(91), 92, At<void>(93), 94)); },
       "CopyOut(91,92,93,94)", kMinusTwo},
      {"KeyOf", [](Ext& e) { return Answer(e.KeyOf(At<const DataRef>(101), At<void>(102), 103)); },
       "KeyOf(101,102,103)", kMinusTwo},
      {"CopyMany",
       [](Ext& e) {
         return Answer(e.CopyMany(At<const DataRef>(111), 112, 113, At<void>(114), 115, 116,
                                  At<int64_t>(117)));
       },
       "CopyMany(111,112,113,114,115,116,117)", kUint32MinusTwo},
      {"CopyBasket",
       [](Ext& e) {
         return Answer(e.CopyBasket(At<const DataRef>(121), 122, 123, At<void>(124), 125, 126,
                                    At<int64_t>(127)));
       },
       "CopyBasket(121,122,123,124,125,126,127)", kMinusTwo},
      {"ChangedSince",
       [](Ext& e) {
         return Answer(e.ChangedSince(At<uint64_t>(131), 132, FnAt<host_abi::ChangedFn>(133),
                                      At<void>(134)));
       },
       "ChangedSince(131,132,133,134)", kMinusTwo},
      {"ChangedRecords",
       [](Ext& e) {
         return Answer(e.ChangedRecords(At<uint64_t>(141), 142, FnAt<host_abi::ChangedFn>(143),
                                        At<void>(144)));
       },
       "ChangedRecords(141,142,143,144)", kMinusTwo},
      {"OpenChanges", [](Ext& e) { return Answer(e.OpenChanges(At<uint64_t>(151), 152)); },
       "OpenChanges(151,152)", kMinusTwo},
      {"CloseChanges", [](Ext& e) { return Answer(e.CloseChanges(At<uint64_t>(161), 162)); },
       "CloseChanges(161,162)", kMinusTwo},
      {"WaitChangedRecords",
       [](Ext& e) {
         return Answer(e.WaitChangedRecords(At<uint64_t>(171), 172,
                                            FnAt<host_abi::ChangedFn>(173), At<void>(174), 175));
       },
       "WaitChangedRecords(171,172,173,174,175)", kMinusTwo},
      {"CopyRecord",
       [](Ext& e) { return Answer(e.CopyRecord(At<const DataRef>(181), 182, At<void>(183), 184)); },
       "CopyRecord(181,182,183,184)", kMinusTwo},
      {"CopyRecords",
       [](Ext& e) {
         return Answer(e.CopyRecords(At<const DataRef* const>(191), 192, 193, At<void>(194), 195,
                                     196, At<int64_t>(197)));
       },
       "CopyRecords(191,192,193,194,195,196,197)", kUint32MinusTwo},
      {"OpenWatch",
       [](Ext& e) {
         return Answer(e.OpenWatch(At<const DataRef>(201), 202, At<uint64_t>(203), 204));
       },
       "OpenWatch(201,202,203,204)", kMinusTwo},
      {"WaitWatch",
       [](Ext& e) {
         return Answer(e.WaitWatch(At<uint64_t>(211), 212, FnAt<host_abi::ReadFn>(213),
                                   At<void>(214), 215));
       },
       "WaitWatch(211,212,213,214,215)", kMinusTwo},
      {"CloseWatch", [](Ext& e) { return Answer(e.CloseWatch(At<uint64_t>(221), 222)); },
       "CloseWatch(221,222)", kMinusTwo},
      {"one past the last", [](Ext& e) { return Answer(e.PastTheLastSlot()); },
       "PastTheLastSlot()", kMinusTwo},
  };
  std::string transcript;
  const std::unique_ptr<void, void (*)(void*)> probe(lumo_test::NewExtSlotProbe(&transcript),
                                                      lumo_test::DeleteExtSlotProbe);
  Ext& ext = *static_cast<Ext*>(probe.get());
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(c.slot);
    transcript.clear();
    const int64_t answer = c.call(ext);
    EXPECT_EQ(c.want, transcript);
    EXPECT_EQ(c.want_answer, answer);
  }
}

}  // namespace
