// The service and its two companions are created with plain new, outside the
// allocation seam. This program replaces the global operator new so that the
// Nth allocation of GetlumoInstance fails: each time the failure must reach
// the caller as std::bad_alloc with nothing left allocated and no service
// set, so that the next call tries again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "service/lumo_service.h"

// This operator new takes its blocks from malloc, so free is the match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
uint64_t g_calls = 0;
uint64_t g_fail_at = 0;  // 0: nothing fails
bool g_persistent = false;
int64_t g_live = 0;  // blocks handed out and not yet deleted
}  // namespace

void* operator new(size_t size) {
  ++g_calls;
  if (g_fail_at != 0 && (g_calls == g_fail_at || (g_persistent && g_calls > g_fail_at))) {
    throw std::bad_alloc();
  }
  void* block = std::malloc(size != 0 ? size : 1);
  if (block == nullptr) throw std::bad_alloc();
  ++g_live;
  return block;
}

void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  --g_live;
  std::free(block);
}

void operator delete(void* block, size_t) noexcept { operator delete(block); }

namespace {

TEST(ServiceOutOfMemory, EveryAllocationOfTheServiceFailsInTurn) {
  ASSERT_EQ(lumo::CurrentService(), nullptr);
  for (const bool persistent : {false, true}) {
    SCOPED_TRACE(persistent ? "persistent" : "transient");
    uint64_t failures = 0;
    for (uint64_t n = 1;; ++n) {
      ASSERT_LE(n, 20u) << "more allocations than a service should take";
      const int64_t live = g_live;
      g_calls = 0;
      g_fail_at = n;
      g_persistent = persistent;
      CLUMOServiceImpl* service = nullptr;
      bool raised = false;
      try {
        service = lumo::ServiceInstance();
      } catch (const std::bad_alloc&) {
        raised = true;
      }
      g_fail_at = 0;
      const int64_t left = g_live - live;
      if (!raised) {
        ASSERT_NE(service, nullptr);
        EXPECT_EQ(lumo::CurrentService(), service);
        EXPECT_EQ(service->Release(), 1);
        EXPECT_EQ(g_live, live);
        break;
      }
      ++failures;
      SCOPED_TRACE("allocation " + std::to_string(n));
      EXPECT_EQ(left, 0);
      EXPECT_EQ(lumo::CurrentService(), nullptr);
    }
    // The service, its two companions and the two registry entries at least.
    EXPECT_GE(failures, 5u);
  }
}

}  // namespace
