/*
 * Binds threads to cores through the Linux affinity calls, dealing thread numbers round-robin over
 * one snapshot of the allowed cores. SetPinning takes that snapshot early and PinThread draws on
 * it. The first failure sets a flag that silences later warnings and turns the note to "not
 * pinned".
 */
#include "bench/pin.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {
namespace {

bool g_pinning = true;
std::atomic<bool> g_warned{false};

void Warn(const char* what) {
  if (!g_warned.exchange(true)) {
    std::fprintf(stderr, "lumo_bench: cannot pin threads (%s); running unpinned\n", what);
  }
}

// The cores the process may run on, read once, before any thread is pinned.
const std::vector<int>& Allowed() {
  static const std::vector<int> cores = [] {
    std::vector<int> found;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) found.push_back(c);
      }
    }
    return found;
  }();
  return cores;
}

}  // namespace

void SetPinning(bool on) {
  g_pinning = on;
  // Forces the read here: sched_getaffinity(0) reports the calling thread's mask, which after a
  // pin holds one core.
  Allowed();
}

void PinThread(uint32_t t) {
  if (!g_pinning) return;
  const std::vector<int>& cores = Allowed();
  if (cores.empty()) return Warn("sched_getaffinity failed");
  cpu_set_t set;
  CPU_ZERO(&set);
  // With cores {2, 5, 7}, t = 4 gives index 1, so core 5.
  CPU_SET(cores[t % cores.size()], &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) {
    Warn("pthread_setaffinity_np failed");
  }
}

std::string PinningNote() {
  return std::to_string(Allowed().size()) + " cores allowed, threads " +
         (g_pinning && !g_warned.load() ? "pinned" : "not pinned");
}

}  // namespace bench
