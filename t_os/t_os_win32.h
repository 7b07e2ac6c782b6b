// The inline part of the Win32 backend (t_os_win32.cc): the calling
// thread's words and tag (t_os.h). REQUIRES: x86-64.
#ifndef LUMO_T_OS_T_OS_WIN32_H_
#define LUMO_T_OS_T_OS_WIN32_H_

#include <atomic>
#include <cstdint>

namespace TAVEX2 {
namespace os {

// Kept by the OS in TLS slots taken at the first use and never given back
// (MinGW's thread_local costs a call into its emulation on every use, which
// doubled a read bracket). Inline, so that a use of one of the TEB's own 64
// slots is one load from the thread's segment.
uint32_t ThreadWordSlotSlow(int i);  // the slot, taken now if need be; above 1087 when none
uint64_t ThreadWordSlow(uint32_t slot);
void SetThreadWordSlow(uint32_t slot, uint64_t word);
extern std::atomic<uint32_t> g_thread_word_slots[kThreadWords];  // 0xFFFFFFFF before the first use

// The thread's own block (TEB), whose address it keeps at gs:0x30.
inline char* ThreadBlock() {
  char* teb;
  asm("movq %%gs:0x30, %0" : "=r"(teb));
  return teb;
}
inline void** TebSlot(uint32_t slot) { return reinterpret_cast<void**>(ThreadBlock() + 0x1480) + slot; }
inline uint32_t ThreadWordSlot(int i) {
  const uint32_t slot = g_thread_word_slots[i].load(std::memory_order_acquire);
  return slot < 64 ? slot : ThreadWordSlotSlow(i);
}
inline bool ThreadWordsKept() { return ThreadWordSlot(0) < 1088 && ThreadWordSlot(1) < 1088; }
inline uint64_t ThreadWord(int i) {
  const uint32_t slot = ThreadWordSlot(i);
  return slot < 64 ? reinterpret_cast<uintptr_t>(*TebSlot(slot)) : ThreadWordSlow(slot);
}
inline void SetThreadWord(int i, uint64_t word) {
  const uint32_t slot = ThreadWordSlot(i);
  if (slot < 64) {
    *TebSlot(slot) = reinterpret_cast<void*>(static_cast<uintptr_t>(word));
  } else {
    SetThreadWordSlow(slot, word);
  }
}

// The thread's number; its block's address where no slot keeps the number
// (a thread then may be taken for an ended one that left locks held).
inline uintptr_t CurrentThreadTag() {
  if (ThreadWordSlot(kTagWord) >= 1088) return reinterpret_cast<uintptr_t>(ThreadBlock());
  const uint64_t tag = ThreadWord(kTagWord);
  return tag != 0 ? static_cast<uintptr_t>(tag) : NewThreadTag();
}

}  // namespace os
}  // namespace TAVEX2

#endif  // LUMO_T_OS_T_OS_WIN32_H_
