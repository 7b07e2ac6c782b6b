// Keeps each benchmark thread on a core of its own, so that a figure does not
// depend on where the scheduler happens to put a thread or when it moves it.
// The cores come from the process's allowed set, so `taskset` still chooses.
#ifndef LUMO_BENCH_PIN_H_
#define LUMO_BENCH_PIN_H_

#include <cstdint>
#include <string>

namespace bench {

// Turns pinning on or off for every later PinThread; on unless turned off.
void SetPinning(bool on);

// Pins the calling thread to the t-th core of the allowed set, wrapping past
// its end. When pinning fails, says so once on stderr and leaves the thread
// where it is.
void PinThread(uint32_t t);

// How many cores are allowed and whether the threads were pinned, for the
// note at the head of the output.
std::string PinningNote();

}  // namespace bench

#endif  // LUMO_BENCH_PIN_H_
