// What each lock guards, stated to clang's thread-safety analysis
// (-Wthread-safety); every macro is empty for other compilers.
#ifndef LUMO_T_OS_THREAD_ANNOTATIONS_H_
#define LUMO_T_OS_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define LUMO_TSA(x) __attribute__((x))
#else
#define LUMO_TSA(x)
#endif

#define CAPABILITY(x) LUMO_TSA(capability(x))
#define SCOPED_CAPABILITY LUMO_TSA(scoped_lockable)
#define GUARDED_BY(x) LUMO_TSA(guarded_by(x))
#define REQUIRES(...) LUMO_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) LUMO_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) LUMO_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) LUMO_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) LUMO_TSA(release_shared_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS LUMO_TSA(no_thread_safety_analysis)

#endif  // LUMO_T_OS_THREAD_ANNOTATIONS_H_
