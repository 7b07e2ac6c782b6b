// The record's heap table: open addressing with linear probing over lock
// addresses, grown by doubling, freed when the thread holds no read side or
// when it ends.
#include "t_os/read_sides.h"

#include <cstring>

namespace TAVEX2 {

namespace {

struct Slot {
  uintptr_t lock;  // 0 when free
  uint64_t count;
};

struct Table {
  void (*free)(void* block);  // the heap's, for the thread's end
  uint32_t capacity;          // a power of two
  uint32_t used;              // slots with a lock
  uint64_t total;             // read sides of all of them
  Slot slots[1];              // `capacity` of them

  static size_t Bytes(uint32_t capacity) {
    return offsetof(Table, slots) + size_t{capacity} * sizeof(Slot);
  }
  uint32_t Home(uintptr_t lock) const {
    return static_cast<uint32_t>((uint64_t{lock} * 0x9E3779B97F4A7C15u) >> 32) & (capacity - 1);
  }
  Slot* Find(uintptr_t lock) {
    for (uint32_t i = Home(lock);; i = (i + 1) & (capacity - 1)) {
      if (slots[i].lock == lock) return &slots[i];
      if (slots[i].lock == 0) return nullptr;
    }
  }
  // The slot of `lock`, taken if need be. REQUIRES: a free slot.
  Slot* Place(uintptr_t lock) {
    uint32_t i = Home(lock);
    while (slots[i].lock != lock && slots[i].lock != 0) i = (i + 1) & (capacity - 1);
    if (slots[i].lock == 0) {
      slots[i] = Slot{lock, 0};
      ++used;
    }
    return &slots[i];
  }
  // Frees `slot`, moving back the slots after it that probed past it.
  void Erase(Slot* slot) {
    uint32_t hole = static_cast<uint32_t>(slot - slots);
    for (uint32_t i = (hole + 1) & (capacity - 1); slots[i].lock != 0;
         i = (i + 1) & (capacity - 1)) {
      const uint32_t home = Home(slots[i].lock);
      // Movable when its home does not lie in (hole, i], cyclically.
      if (((i - home) & (capacity - 1)) >= ((i - hole) & (capacity - 1))) {
        slots[hole] = slots[i];
        hole = i;
      }
    }
    slots[hole] = Slot{0, 0};
    --used;
  }
};

constexpr uint32_t kFirstCapacity = 8;

Table* NewTable(uint32_t capacity, const ReadSides::Heap& heap) {
  auto* table = static_cast<Table*>(heap.alloc(Table::Bytes(capacity)));
  if (table == nullptr) return nullptr;
  std::memset(table, 0, Table::Bytes(capacity));
  table->free = heap.free;
  table->capacity = capacity;
  return table;
}

Table* TableOf(uint64_t held) { return reinterpret_cast<Table*>(held & ~uint64_t{1}); }

}  // namespace

bool ReadSides::AddSlow(const CReadWriteLock* lock, const Heap& heap) {
  const uint64_t held = os::ThreadWord(kHeld);
  const auto address = reinterpret_cast<uintptr_t>(lock);
  Table* table = nullptr;
  if (held == 0 || (held & kTableBit) == 0) {
    // Nothing held but a lock the one-word form cannot name, or one lock
    // held and a second (or its 65536th read side) coming: the table.
    table = NewTable(kFirstCapacity, heap);
    if (table == nullptr) return false;
    if (held != 0) {
      Slot* first = table->Place(held & kAddress);
      first->count = held >> 48;
      table->total = first->count;
    }
    // A thread that ends holding read sides (a caller's fault) leaves no
    // block behind.
    os::AtThreadEnd(&ThreadEnds);
  } else {
    table = TableOf(held);
    if ((table->used + 1) * 4 > table->capacity * 3 && table->Find(address) == nullptr) {
      Table* grown = NewTable(table->capacity * 2, heap);
      if (grown == nullptr) return false;
      for (uint32_t i = 0; i < table->capacity; ++i) {
        if (table->slots[i].lock != 0) *grown->Place(table->slots[i].lock) = table->slots[i];
      }
      grown->total = table->total;
      heap.free(table);
      table = grown;
    }
  }
  ++table->Place(address)->count;
  ++table->total;
  os::SetThreadWord(kHeld, reinterpret_cast<uintptr_t>(table) | kTableBit);
  return true;
}

bool ReadSides::RemoveSlow(const CReadWriteLock* lock, const Heap& heap) {
  Table* table = TableOf(os::ThreadWord(kHeld));
  Slot* slot = table->Find(reinterpret_cast<uintptr_t>(lock));
  if (slot == nullptr) return false;
  if (--slot->count == 0) table->Erase(slot);
  if (--table->total == 0) {
    heap.free(table);
    os::SetThreadWord(kHeld, 0);
  }
  return true;
}

void ReadSides::ThreadEnds() {
  const uint64_t held = os::ThreadWord(kHeld);
  if ((held & kTableBit) == 0) return;
  Table* table = TableOf(held);
  table->free(table);
  os::SetThreadWord(kHeld, 0);
}

// Where a writer waits for a lock the thread holds, it may pass the writers
// that hold it back: otherwise the two could wait for each other.
PassState ReadSides::Passing() {
  if (os::ThreadWord(kWrites) != 0) return PassState::kMayPass;
  const uint64_t held = os::ThreadWord(kHeld);
  if (held == 0) return PassState::kHoldsNone;
  const auto waited_for = [](uintptr_t lock) {
    return reinterpret_cast<const CReadWriteLock*>(lock)->WritersWaiting();
  };
  if ((held & kTableBit) == 0) {
    return waited_for(held & kAddress) ? PassState::kMayPass : PassState::kHolds;
  }
  const Table* table = TableOf(held);
  for (uint32_t i = 0; i < table->capacity; ++i) {
    if (table->slots[i].lock != 0 && waited_for(table->slots[i].lock)) return PassState::kMayPass;
  }
  return PassState::kHolds;
}

void ReadSides::Forget(const void* begin, const void* end, uint64_t writes, const Heap& heap) {
  for (; writes != 0; --writes) RemoveWrite();
  const uint64_t held = os::ThreadWord(kHeld);
  const auto from = reinterpret_cast<uintptr_t>(begin);
  const auto to = reinterpret_cast<uintptr_t>(end);
  const auto inside = [&](uintptr_t lock) { return lock >= from && lock < to; };
  if ((held & kTableBit) == 0) {
    if (held != 0 && inside(held & kAddress)) os::SetThreadWord(kHeld, 0);
    return;
  }
  Table* table = TableOf(held);
  // Erasing moves slots back, so each erase starts the look again (a
  // thread's table holds a few locks).
  for (uint32_t i = 0; i < table->capacity; ++i) {
    Slot& slot = table->slots[i];
    if (slot.lock != 0 && inside(slot.lock)) {
      table->total -= slot.count;
      table->Erase(&slot);
      i = ~uint32_t{0};
    }
  }
  if (table->total == 0) {
    heap.free(table);
    os::SetThreadWord(kHeld, 0);
  }
}

uint64_t ReadSides::CountOf(const void* lock) {
  const uint64_t held = os::ThreadWord(kHeld);
  const auto address = reinterpret_cast<uintptr_t>(lock);
  if ((held & kTableBit) == 0) return held != 0 && (held & kAddress) == address ? held >> 48 : 0;
  const Slot* slot = TableOf(held)->Find(address);
  return slot == nullptr ? 0 : slot->count;
}

uint64_t ReadSides::Total() {
  const uint64_t held = os::ThreadWord(kHeld);
  if ((held & kTableBit) == 0) return held >> 48;
  return TableOf(held)->total;
}

}  // namespace TAVEX2
