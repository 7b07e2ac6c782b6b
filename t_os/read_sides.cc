// The record's heap table: open addressing with linear probing over lock
// addresses, grown by doubling, freed when the thread holds no read side.
#include "t_os/read_sides.h"

#include <cstring>

namespace TAVEX2 {

namespace {

struct Slot {
  uintptr_t lock;  // 0 when free
  uint64_t count;
};

struct Table {
  uint32_t capacity;  // a power of two
  uint32_t used;      // slots with a lock
  uint64_t total;     // read sides of all of them
  Slot slots[1];      // `capacity` of them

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
  table->capacity = capacity;
  return table;
}

Table* TableOf(uint64_t held) { return reinterpret_cast<Table*>(held & ~uint64_t{1}); }

}  // namespace

bool ReadSides::AddSlow(const void* lock, uint64_t epoch, const Heap& heap) {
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
  if (held == 0) os::SetThreadWord(kEpoch, epoch);
  return true;
}

void ReadSides::RemoveSlow(const void* lock, const Heap& heap) {
  Table* table = TableOf(os::ThreadWord(kHeld));
  Slot* slot = table->Find(reinterpret_cast<uintptr_t>(lock));
  if (slot == nullptr) return;
  if (--slot->count == 0) table->Erase(slot);
  if (--table->total == 0) {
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
