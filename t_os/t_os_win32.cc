// The Win32 backend of the platform layer: WaitOnAddress and WakeByAddress*
// (Windows 8 and later), the same word-based wait/wake as a futex.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0602
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0602  // WaitOnAddress is declared from Windows 8 on.
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// A 16-bit leftover in winbase.h that would swallow os::Yield.
#undef Yield

#include "t_os/t_os.h"

namespace TAVEX2 {
namespace os {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "WaitOnAddress needs a plain word");

void WaitWhileEqual(std::atomic<uint32_t>* word, uint32_t value) {
  WaitOnAddress(reinterpret_cast<volatile VOID*>(word), &value, sizeof value, INFINITE);
}

// WaitOnAddress counts milliseconds: the timeout is rounded up, so that a
// wait never ends before it (but spuriously).
void WaitWhileEqualFor(std::atomic<uint32_t>* word, uint32_t value, uint32_t timeout_us) {
  const DWORD ms = static_cast<DWORD>((uint64_t{timeout_us} + 999) / 1000);
  WaitOnAddress(reinterpret_cast<volatile VOID*>(word), &value, sizeof value, ms);
}

void WakeOne(std::atomic<uint32_t>* word) { WakeByAddressSingle(reinterpret_cast<PVOID>(word)); }

void WakeAll(std::atomic<uint32_t>* word) { WakeByAddressAll(reinterpret_cast<PVOID>(word)); }

void Yield() { SwitchToThread(); }

bool CanSerializeOthers() { return true; }

bool SerializeOthers() {
  FlushProcessWriteBuffers();
  return true;
}

namespace {
std::atomic<DWORD> g_thread_end_slot{FLS_OUT_OF_INDEXES};

void NTAPI CallAtThreadEnd(void* fn) {
  if (fn != nullptr) reinterpret_cast<void (*)()>(fn)();
}
}  // namespace

// A fiber-local slot with a callback, which the system calls as each thread
// ends; the library is pinned once, since a thread may end after it would
// otherwise be unloaded.
void AtThreadEnd(void (*fn)()) {
  DWORD slot = g_thread_end_slot.load(std::memory_order_acquire);
  if (slot == FLS_OUT_OF_INDEXES) {
    const DWORD mine = FlsAlloc(&CallAtThreadEnd);
    if (mine == FLS_OUT_OF_INDEXES) return;  // what fn frees then stays until the process ends
    HMODULE self;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&CallAtThreadEnd), &self);
    if (g_thread_end_slot.compare_exchange_strong(slot, mine, std::memory_order_acq_rel)) {
      slot = mine;
    } else {
      FlsFree(mine);  // another thread's slot came first
    }
  }
  FlsSetValue(slot, reinterpret_cast<void*>(fn));
}

// Above every slot: the tag word has none, for the process's life.
constexpr uint32_t kNoTagSlot = 0xFFFFFFFEu;

std::atomic<uint32_t> g_thread_word_slots[kThreadWords] = {
    {TLS_OUT_OF_INDEXES}, {TLS_OUT_OF_INDEXES}, {TLS_OUT_OF_INDEXES}};

uint32_t ThreadWordSlotSlow(int i) {
  static_assert(sizeof(DWORD) == sizeof(uint32_t), "a TLS index is 32 bits");
  uint32_t slot = g_thread_word_slots[i].load(std::memory_order_acquire);
  if (slot != TLS_OUT_OF_INDEXES) return slot;
  const uint32_t mine = TlsAlloc();  // zero in every thread
  if (mine == TLS_OUT_OF_INDEXES) {
    if (i != kTagWord) return mine;  // the record's words are asked for again later
    // The tag's way is chosen once for the process: threads tagged by their
    // block while no slot was free stay so, or a holder's tag would change.
    g_thread_word_slots[i].compare_exchange_strong(slot, kNoTagSlot, std::memory_order_acq_rel);
    return g_thread_word_slots[i].load(std::memory_order_acquire);
  }
  if (g_thread_word_slots[i].compare_exchange_strong(slot, mine, std::memory_order_acq_rel)) {
    return mine;
  }
  TlsFree(mine);  // another thread's slot came first
  return slot;
}

uint64_t ThreadWordSlow(uint32_t slot) {
  if (slot >= 1088) return 0;  // no slot
  return reinterpret_cast<uintptr_t>(TlsGetValue(slot));
}

void SetThreadWordSlow(uint32_t slot, uint64_t word) {
  if (slot >= 1088) return;  // no slot
  TlsSetValue(slot, reinterpret_cast<void*>(static_cast<uintptr_t>(word)));
}

}  // namespace os
}  // namespace TAVEX2
