// The summary's stamps and the waiters' places (change_watch.h): the feed's
// slow paths and the registrations.
#include "table/change_watch.h"

#include <new>

#include "util/heap.h"

namespace lumo {

// Everything Start places in the block is made of atomics, which need no destructor call, so
// giving the block back is enough.
ChangeWatch::~ChangeWatch() { HeapFree(block_); }

// Each pass divides by 64, rounding up, until a level has at most 64 stamps: 5000 nodes give sizes
// 5000, 79 and 2, so 3 levels. With 64 nodes or fewer the nodes' own level is also the top.
int ChangeWatch::Levels(uint32_t nodes, uint32_t* size) {
  int levels = 0;
  for (size[levels++] = nodes; nodes > (uint32_t{1} << kFanOut); size[levels++] = nodes) {
    nodes = (nodes + (uint32_t{1} << kFanOut) - 1) >> kFanOut;
  }
  return levels;
}

size_t ChangeWatch::BlockBytes(uint32_t nodes) {
  uint32_t size[kMostLevels];
  size_t stamps = 0;
  for (int level = Levels(nodes, size); level-- > 0;) stamps += size[level];
  // The extra kLine - 1 bytes are room for Start to move up to a line boundary wherever the heap's
  // block begins.
  return kHeadBytes + stamps * sizeof(std::atomic<uint64_t>) + kLine - 1;
}

// One block, aligned to a line: the hot words, the generation, the places,
// then each level of stamps, the nodes' first.
bool ChangeWatch::Start(uint32_t nodes) {
  block_ = HeapAlloc(BlockBytes(nodes));
  if (block_ == nullptr) return false;
  levels_ = Levels(nodes, size_);
  char* at = static_cast<char*>(AlignToLine(block_));
  hot_ = new (at) Hot();
  generation_ = new (at + sizeof(Hot)) Generation();
  at += sizeof(Hot) + sizeof(Generation);
  taken_ = new (at) Taken();
  openings_ = new (at + sizeof(Taken)) Openings();
  places_ = reinterpret_cast<Place*>(at + sizeof(Taken) + sizeof(Openings));
  for (uint32_t i = 0; i < kPlaces; ++i) new (&places_[i]) Place();
  auto* stamp = reinterpret_cast<std::atomic<uint64_t>*>(reinterpret_cast<char*>(hot_) + kHeadBytes);
  for (int level = 0; level < levels_; ++level) {
    stamps_[level] = stamp;
    // Stamps begin at 0 and the generation at 1, so a node that no writer has stamped is older
    // than any generation.
    for (uint32_t i = 0; i < size_[level]; ++i) new (&stamp[i]) std::atomic<uint64_t>(0);
    stamp += size_[level];
  }
  return true;
}

// 1. of Thread safety: the count was stored before the first load (the
// barrier a poll makes this thread pass orders them), stamps go top-down.
void ChangeWatch::Stamp(uint32_t at) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  for (;;) {
    const uint64_t generation = generation_->value.load(std::memory_order_acquire);
    if (StampAt(0, at).load(std::memory_order_acquire) < generation) Raise(at, generation);
    // A poll may move the generation between the two loads: a writer that read 7 and stamped 7
    // then finds 8, and must stamp again or that poll's cursor would later pass its node by.
    if (generation_->value.load(std::memory_order_acquire) == generation) return;
  }
}

void ChangeWatch::Raise(uint32_t at, uint64_t generation) {
  for (int level = levels_ - 1; level >= 0; --level) {
    // Each level up drops six bits of the index: node 4999 is under stamp 78 of level 1 and stamp
    // 1 of level 2.
    std::atomic<uint64_t>& stamp = StampAt(level, at >> (kFanOut * level));
    uint64_t seen = stamp.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop also ends when another thread has raised the
    // stamp as far or further; a stamp is never lowered.
    while (seen < generation &&
           !stamp.compare_exchange_weak(seen, generation, std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
    }
  }
}

void ChangeWatch::AddPoller() {
  followers_.fetch_add(kPoller, std::memory_order_seq_cst);
  Share();
}

// Needs no barrier: a writer that still reads the old count merely stamps once more.
void ChangeWatch::RemovePoller() { followers_.fetch_sub(kPoller, std::memory_order_relaxed); }

uint64_t ChangeWatch::Advance() {
  const uint64_t moved = generation_->value.fetch_add(1, std::memory_order_seq_cst) + 1;
  Share();
  return moved;
}

// Reads the top level alone, at most 64 stamps, which is enough because Raise writes the top stamp
// before those below it.
bool ChangeWatch::StampedSince(uint64_t since) const {
  const int top = levels_ - 1;
  for (uint32_t i = 0; i < size_[top]; ++i) {
    if (StampAt(top, i).load(std::memory_order_acquire) >= since) return true;
  }
  return false;
}

int32_t ChangeWatch::TakeBit(std::atomic<uint64_t>& bits) {
  uint64_t taken = bits.load(std::memory_order_relaxed);
  for (;;) {
    // Tested first because __builtin_ctzll is undefined for 0. Otherwise the lowest clear bit is
    // taken: with 0b1011 in use, bit 2.
    if (~taken == 0) return -1;
    const int32_t bit = __builtin_ctzll(~taken);
    if (bits.compare_exchange_weak(taken, taken | uint64_t{1} << bit, std::memory_order_acq_rel,
                                   std::memory_order_relaxed)) {
      return bit;
    }
  }
}

int32_t ChangeWatch::TakePlace() { return TakeBit(taken_->places); }

// Skips 0 when the counter wraps, since a serial of 0 marks a slot or place that nobody holds.
uint32_t ChangeWatch::NextSerial() {
  uint32_t serial;
  do {
    serial = taken_->serial.fetch_add(1, std::memory_order_relaxed) + 1;
  } while (serial == 0);
  return serial;
}

uint64_t ChangeWatch::OpenCursor() {
  const int32_t slot = TakeBit(taken_->cursors);
  if (slot < 0) return 0;
  const uint32_t serial = NextSerial();
  openings_->cursor[slot].store(serial, std::memory_order_release);
  AddPoller();
  // Serial 3 in slot 5 gives 0x305; as the serial is never 0, no opening equals the 0 that reports
  // full slots.
  return uint64_t{serial} << kSerialShift | static_cast<uint64_t>(slot);
}

bool ChangeWatch::CloseCursor(uint64_t opening) {
  const uint64_t slot = opening & kSlotMask;
  uint32_t serial = static_cast<uint32_t>(opening >> kSerialShift);
  // The mask lets slots up to 255 through, so the range is checked before indexing. Of several
  // closers with the same opening, one wins the exchange, and the poller is taken off once.
  if (serial == 0 || slot >= kPlaces ||
      !openings_->cursor[slot].compare_exchange_strong(serial, 0, std::memory_order_acq_rel)) {
    return false;
  }
  RemovePoller();
  // The slot is freed last: a new cursor could otherwise store its serial there before the old one
  // was cleared.
  taken_->cursors.fetch_and(~(uint64_t{1} << slot), std::memory_order_release);
  return true;
}

uint32_t ChangeWatch::Own(int32_t place) {
  const uint32_t serial = NextSerial();
  places_[place].owner.store(serial, std::memory_order_release);
  return serial;
}

// A serial of 0 is refused because it would match a place without an owner and report an ownership
// ended.
bool ChangeWatch::Disown(int32_t place, uint32_t serial) {
  return serial != 0 &&
         places_[place].owner.compare_exchange_strong(serial, 0, std::memory_order_acq_rel);
}

void ChangeWatch::GivePlace(int32_t place) {
  taken_->places.fetch_and(~(uint64_t{1} << place), std::memory_order_release);
}

void ChangeWatch::AddWaiter(int32_t place, bool whole) {
  // Set before the count and the barrier, so that a writer past the barrier finds both the count
  // that sends it to the places and the bit that names this one.
  if (whole) hot_->waiting.fetch_or(uint64_t{1} << place, std::memory_order_relaxed);
  followers_.fetch_add(kWaiter, std::memory_order_seq_cst);
  Share();
}

void ChangeWatch::RemoveWaiter(int32_t place, bool whole) {
  followers_.fetch_sub(kWaiter, std::memory_order_relaxed);
  if (whole) hot_->waiting.fetch_and(~(uint64_t{1} << place), std::memory_order_relaxed);
}

// AddRecord only sets bits, so without this a reused place would still be signalled for its last
// holder's records.
void ChangeWatch::ClearRecords(int32_t place) {
  for (std::atomic<uint64_t>& word : places_[place].filter)
    word.store(0, std::memory_order_relaxed);
}

void ChangeWatch::AddRecord(int32_t place, const DataRef* record) {
  const uint64_t hash = FilterHash(record);
  // One bit comes from each half of the hash, just as MayWatch derives them, so a record added
  // here always passes that test.
  for (const uint32_t bit : {FilterBit(hash), FilterBit(hash >> 32)}) {
    places_[place].filter[bit / 64].fetch_or(uint64_t{1} << (bit % 64), std::memory_order_relaxed);
  }
}

// One waker per arming: the first writer to find a place armed clears the
// bit as it moves the word, so the feed pays one wake a sleep. The filters
// are read before the fence: they change only before a barrier.
void ChangeWatch::Signal(uint64_t places, const DataRef* record) {
  if (record != nullptr) {
    const uint64_t whole = hot_->waiting.load(std::memory_order_relaxed);
    // Waiters on the whole table keep their bits untested, as they have no filter to consult; a
    // null record skips the filters altogether.
    for (uint64_t rest = places & ~whole; rest != 0; rest &= rest - 1) {
      const int place = __builtin_ctzll(rest);
      if (!MayWatch(places_[place], record)) places &= ~(uint64_t{1} << place);
    }
    if (places == 0) return;
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);  // the change before the words' loads
  for (; places != 0; places &= places - 1) {
    std::atomic<uint32_t>& word = places_[__builtin_ctzll(places)].word;
    uint32_t seen = word.load(std::memory_order_relaxed);
    while ((seen & kArmed) != 0) {
      // The count sits above the two flags: 7 (count 1, armed, asleep) becomes 8 (count 2, no
      // flags) and the waiter is woken, while 5 also becomes 8 but needs no wake. If the waiter
      // sets kAsleep meanwhile, the exchange fails and the retry sees it.
      if (word.compare_exchange_weak(seen, (seen + kSignal) & ~(kArmed | kAsleep),
                                     std::memory_order_seq_cst, std::memory_order_relaxed)) {
        if ((seen & kAsleep) != 0) TAVEX2::os::WakeAll(&word);
        break;
      }
    }
  }
}

}  // namespace lumo
