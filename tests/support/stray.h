// A release of a node lock side that the calling thread does not hold: the
// lock checks of debug builds stop it with a message, release builds refuse
// it with an answer. A test states both once through ExpectStray.
#ifndef LUMO_TESTS_SUPPORT_STRAY_H_
#define LUMO_TESTS_SUPPORT_STRAY_H_

#include <gtest/gtest.h>

#include "table/lumo_table.h"

// Expects `call` (an expression answering an int) to be refused with
// `refused`, or, where the lock checks are built in, to stop the process
// naming the stray release. A test that uses it in debug builds sets the
// death test style to "threadsafe" when other threads run.
#if LUMO_LOCK_CHECKS
#define LUMO_EXPECT_STRAY(call, refused) \
  EXPECT_DEATH((void)(call), "releases a node lock side that this thread does not hold")
#else
#define LUMO_EXPECT_STRAY(call, refused) EXPECT_EQ((refused), (call))
#endif

#endif  // LUMO_TESTS_SUPPORT_STRAY_H_
