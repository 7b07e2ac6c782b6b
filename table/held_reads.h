// The per-thread record of the node locks whose read side a thread holds,
// in the version of each platform, and the table's calls that take and
// release a node's read side keeping it. Inlined into every read bracket.
#ifndef LUMO_TABLE_HELD_READS_H_
#define LUMO_TABLE_HELD_READS_H_

#include <cstdint>

#include "t_os/compiler.h"
#include "t_os/t_os.h"
#include "table/lumo_table.h"

namespace lumo {

// The node locks whose read side the calling thread holds, so that a thread
// that takes one again passes a writer waiting for it instead of waiting for
// itself: HeldRead answers it, AddRead and RemoveRead keep it.
#if !(defined(_WIN32) && defined(__x86_64__))
// One entry per read side. Read sides beyond kSlots are only counted; while
// there are such, every node counts as held. A read side released by another
// thread stays here until its taker releases one of that node again, and
// meanwhile lets it pass that node's waiting writers.
struct HeldReads {
  static constexpr uint32_t kSlots = 6;
  uint32_t count;
  uint32_t uncounted;
  const void* locks[kSlots];
};

// Plain data, zero at thread start: no constructor or destructor runs per
// thread. On ELF the initial-exec model makes each use one load from the
// thread pointer (the few bytes fit the static TLS that the C library keeps
// for libraries loaded later).
#if defined(__ELF__)
#define LUMO_TLS_MODEL [[gnu::tls_model("initial-exec")]]
#else
#define LUMO_TLS_MODEL
#endif
LUMO_TLS_MODEL inline constinit thread_local HeldReads held_reads{};

inline bool HeldRead(const void* lock) {
  const HeldReads& held = held_reads;
  if (held.uncounted != 0) return true;
  for (uint32_t i = 0; i < held.count; ++i) {
    if (held.locks[i] == lock) return true;
  }
  return false;
}

LUMO_INLINE_HOT void AddRead(const void* lock) {
  HeldReads& held = held_reads;
  if (held.count < HeldReads::kSlots) {
    held.locks[held.count++] = lock;
  } else {
    ++held.uncounted;
  }
}

// Forgets one read side of `lock`; `released` says whether the lock let one
// go (when it did not, an entry here was stale).
LUMO_INLINE_HOT void RemoveRead(const void* lock, bool released) {
  HeldReads& held = held_reads;
  for (uint32_t i = held.count; i-- > 0;) {
    if (held.locks[i] == lock) {
      held.locks[i] = held.locks[--held.count];
      return;
    }
  }
  if (released && held.uncounted != 0) --held.uncounted;
}
#else
// MinGW's thread_local costs a call into its emulation on every use, which
// doubled a read bracket; the OS keeps one word per thread instead: 0 when
// nothing is held; a lock's address with the count of its read sides above
// bit 48; or kSeveral with the count of all read sides once the thread holds
// two nodes' at once, when every node counts as held until it holds none
// (a read side it releases for another thread then counts against its own).
constexpr uint64_t kAddress = (uint64_t{1} << 48) - 1;
constexpr uint64_t kOneRead = uint64_t{1} << 48;
constexpr uint64_t kSeveral = uint64_t{1} << 63;

inline uint64_t AddressOf(const void* lock) {
  return reinterpret_cast<uintptr_t>(lock) & kAddress;
}

inline bool HeldRead(const void* lock) {
  const uint64_t word = TAVEX2::os::ThreadWord();
  return (word & kSeveral) != 0 || (word != 0 && (word & kAddress) == AddressOf(lock));
}

inline void AddRead(const void* lock) {
  uint64_t word = TAVEX2::os::ThreadWord();
  if (word == 0) {
    word = AddressOf(lock) | kOneRead;
  } else if ((word & kSeveral) != 0) {
    ++word;
  } else if ((word & kAddress) == AddressOf(lock) && (word >> 48) < 0x7FFF) {
    word += kOneRead;
  } else {
    word = kSeveral | ((word >> 48) + 1);
  }
  TAVEX2::os::SetThreadWord(word);
}

inline void RemoveRead(const void* lock, bool released) {
  uint64_t word = TAVEX2::os::ThreadWord();
  if (word == 0) return;
  if ((word & kSeveral) != 0) {
    if (!released) return;
    word = word - 1 == kSeveral ? 0 : word - 1;
  } else if ((word & kAddress) == AddressOf(lock)) {
    word = word - kOneRead < kOneRead ? 0 : word - kOneRead;
  } else {
    return;
  }
  TAVEX2::os::SetThreadWord(word);
}
#endif
}  // namespace lumo

// A read side stays held from its acquire to its release, across calls.
LUMO_INLINE_HOT int32_t CLUMOTableImpl::ReadNode(HashNode& node, const char* call)
    NO_THREAD_SAFETY_ANALYSIS {
  CheckNotWriting(node, call);
  const int32_t answer = node.lock.ReadAcquire([&] { return lumo::HeldRead(&node.lock); });
  lumo::AddRead(&node.lock);
  return answer;
}

LUMO_INLINE_HOT int32_t CLUMOTableImpl::UnreadNode(HashNode& node) NO_THREAD_SAFETY_ANALYSIS {
  const int32_t answer = node.lock.ReadRelease();
  lumo::RemoveRead(&node.lock, answer == 0);
  return answer;
}


#endif  // LUMO_TABLE_HELD_READS_H_
