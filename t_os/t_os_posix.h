// The inline part of the POSIX backend (t_os_posix.cc): the calling
// thread's words and tag (t_os.h).
#ifndef LUMO_T_OS_T_OS_POSIX_H_
#define LUMO_T_OS_T_OS_POSIX_H_

#include <cstdint>

namespace TAVEX2 {
namespace os {

// Plain data, zero at thread start: no constructor or destructor runs per
// thread. On ELF the initial-exec model makes each use one load from the
// thread pointer (the 24 bytes fit the static TLS that the C library keeps
// for libraries loaded later).
#if defined(__ELF__)
#define LUMO_TLS_MODEL [[gnu::tls_model("initial-exec")]]
#else
#define LUMO_TLS_MODEL
#endif
struct ThreadWords {
  uint64_t word[kThreadWords];
};
LUMO_TLS_MODEL extern constinit thread_local ThreadWords t_thread_words;
inline bool ThreadWordsKept() { return true; }
inline uint64_t ThreadWord(int i) { return t_thread_words.word[i]; }
inline void SetThreadWord(int i, uint64_t word) { t_thread_words.word[i] = word; }

// One load from the thread pointer once the thread has its tag.
inline uintptr_t CurrentThreadTag() {
  const uint64_t tag = t_thread_words.word[kTagWord];
  return tag != 0 ? static_cast<uintptr_t>(tag) : NewThreadTag();
}

// SerializeOthers by a protection change of a page of its own, the way it
// serves where the kernel has no process-wide barrier; callable from any
// number of threads at once.
bool SerializeByPage();

}  // namespace os
}  // namespace TAVEX2

#endif  // LUMO_T_OS_T_OS_POSIX_H_
