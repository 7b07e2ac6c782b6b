// A probe of the real extension interface (include/ilumo_table_ext.h) for a
// test that sees it only through its foreign view: each of the probe's calls
// appends its name and arguments to a transcript, so that the test can tell
// which real slot a foreign slot reached. Declared without the project's
// headers; the probe's type is known only to ext_slot_probe.cc.
#ifndef LUMO_TESTS_PLUGIN_EXT_SLOT_PROBE_H_
#define LUMO_TESTS_PLUGIN_EXT_SLOT_PROBE_H_

#include <string>

namespace lumo_test {

// A probe that implements the newest extension interface, as the table's
// extension does, and one virtual call more, PastTheLastSlot, in the slot
// after the interface's last. Each call appends "Name(a,b,...)" to
// *transcript (integers in decimal, pointers as their address in decimal)
// and answers -2 in its return type (a pointer to address -2). Free it with
// DeleteExtSlotProbe.
void* NewExtSlotProbe(std::string* transcript);
void DeleteExtSlotProbe(void* probe);

}  // namespace lumo_test

#endif  // LUMO_TESTS_PLUGIN_EXT_SLOT_PROBE_H_
