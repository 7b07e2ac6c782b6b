// Whether the build checks the node locks' rules at run time: debug builds
// stop, with a message naming the table, the node and the call, a thread
// that asks for a node it holds for writing (release builds answer the
// call's failure at once), releases a node lock side it does not hold, or
// takes write sides of one table out of ascending node order.
#ifndef LUMO_TABLE_LOCK_CHECKS_H_
#define LUMO_TABLE_LOCK_CHECKS_H_

#if !defined(LUMO_LOCK_CHECKS)
#if defined(NDEBUG)
#define LUMO_LOCK_CHECKS 0
#else
#define LUMO_LOCK_CHECKS 1
#endif
#endif

#endif  // LUMO_TABLE_LOCK_CHECKS_H_
