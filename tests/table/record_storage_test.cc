// The table's record storage on its own: the record list (slots that never
// move, a directory that grows) and the carver of record blocks, with their
// failures through the allocation seam.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "reliability/failing_heap.h"
#include "t_os/t_os.h"
#include "table/record_carver.h"
#include "table/record_list.h"

namespace lumo_test {
namespace {

using lumo::RecordCarver;
using lumo::RecordList;

DataRef* Marker(uint32_t i) { return reinterpret_cast<DataRef*>(uintptr_t{i} * 16 + 16); }

// Grows `list` by one chunk as the table does, under its writer lock.
bool Grow(RecordList& list, TAVEX2::CThreadMutex& writer) {
  TAVEX2::CAutoMutex hold(&writer);
  if (!list.Reserve(writer)) return false;
  list.Commit(writer);
  return true;
}

// Past the first directory (32 chunks) and the one that replaces it (64).
TEST(RecordList, SlotsKeepTheirPlaceAndValueAcrossDirectoryGrowth) {
  FailingHeap heap;
  {
    TAVEX2::CThreadMutex writer;
    RecordList list;
    ASSERT_TRUE(list.Start());
    EXPECT_EQ(RecordList::kStep, list.capacity());
    constexpr uint32_t kSlots = 70 * RecordList::kStep;
    std::vector<DataRef**> where;
    for (uint32_t i = 0; i < kSlots; ++i) {
      if (i == list.capacity()) {
        ASSERT_TRUE(Grow(list, writer)) << i;
      }
      *list.Slot(i) = Marker(i);
      where.push_back(list.Slot(i));
    }
    EXPECT_EQ(kSlots, list.capacity());
    for (uint32_t i = 0; i < kSlots; ++i) {
      ASSERT_EQ(where[i], list.Slot(i)) << i;
      ASSERT_EQ(Marker(i), *list.Slot(i)) << i;
    }
  }
  EXPECT_EQ(0u, heap.outstanding_blocks());
}

// A failed reservation keeps nothing and shows nothing; the next one works.
TEST(RecordList, FailedReservationLeavesTheListAsItWas) {
  struct Case {
    const char* name;
    uint32_t chunks;  // chunks before the reservation
    uint64_t fail_at;  // which of its allocations fails
  };
  const Case kCases[] = {
      {"the chunk", 1, 1},
      {"the chunk when a directory is due", 32, 1},
      {"the grown directory", 32, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FailingHeap heap;
    {
      TAVEX2::CThreadMutex writer;
      RecordList list;
      ASSERT_TRUE(list.Start());
      while (list.capacity() < c.chunks * RecordList::kStep) ASSERT_TRUE(Grow(list, writer));
      for (uint32_t i = 0; i < list.capacity(); ++i) *list.Slot(i) = Marker(i);
      const size_t blocks = heap.outstanding_blocks();
      heap.FailAt(c.fail_at, FailingHeap::Mode::kTransient);
      {
        TAVEX2::CAutoMutex hold(&writer);
        EXPECT_FALSE(list.Reserve(writer));
      }
      EXPECT_EQ(blocks, heap.outstanding_blocks());
      EXPECT_EQ(c.chunks * RecordList::kStep, list.capacity());
      ASSERT_TRUE(Grow(list, writer));
      EXPECT_EQ((c.chunks + 1) * RecordList::kStep, list.capacity());
      for (uint32_t i = 0; i < c.chunks * RecordList::kStep; ++i) {
        ASSERT_EQ(Marker(i), *list.Slot(i)) << i;
      }
    }
    EXPECT_EQ(0u, heap.outstanding_blocks());
  }
}

TEST(RecordList, StartWithoutMemoryFails) {
  FailingHeap heap;
  heap.FailAt(1, FailingHeap::Mode::kTransient);
  {
    RecordList list;
    EXPECT_FALSE(list.Start());
    EXPECT_EQ(0u, list.capacity());
  }
  EXPECT_EQ(0u, heap.outstanding_blocks());
}

// Room answers the same place until Take keeps it; records follow each other
// in a block, a full block gives way to one twice its size, and a span too
// large for a block gets one of its own, kept apart from the carving.
TEST(RecordCarver, CarvesBlocksInTurnAndGivesLargeRecordsTheirOwn) {
  FailingHeap heap;
  {
    RecordCarver carver;
    char* own = nullptr;
    char* first = carver.Room(64, 0, &own);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(nullptr, own);
    EXPECT_EQ(first, carver.Room(64, 0, &own));
    EXPECT_EQ(1u, heap.outstanding_blocks());
    EXPECT_EQ(RecordCarver::kFirstBlock, heap.outstanding_bytes());
    carver.Take(64, own);
    EXPECT_EQ(first + 64, carver.Room(64, 0, &own));

    const size_t large = RecordCarver::kOwnBlockSpan + 16;
    char* alone = carver.Room(large, 0, &own);
    ASSERT_NE(nullptr, own);
    EXPECT_EQ(own + RecordCarver::kBlockLink, alone);
    carver.Take(large, own);
    own = nullptr;
    EXPECT_EQ(first + 64, carver.Room(64, 0, &own));  // the carving goes on where it was

    // Fill the first block; the next record opens a block twice its size.
    // Its 4080 bytes after the link hold 63 records of 64 bytes whatever the
    // start the line placement took (at most 48 bytes).
    size_t taken = 1;
    char* next = first + 64;
    for (; carver.Room(64, 0, &own) == next; next += 64, ++taken) carver.Take(64, own);
    EXPECT_EQ(63u, taken);
    char* second = carver.Room(64, 0, &own);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(nullptr, own);
    EXPECT_EQ(3u, heap.outstanding_blocks());
    EXPECT_EQ(RecordCarver::kFirstBlock * 3 + RecordCarver::kBlockLink + large,
              heap.outstanding_bytes());
  }
  EXPECT_EQ(0u, heap.outstanding_blocks());
}

// The first record of each block has its DataRef, `lead` bytes into its
// span, on a line start where records of its span leave 48 bytes or more of
// the block unused (each span below does, of the first block's 4080 after
// its link); the next records follow it without a gap.
TEST(RecordCarver, PutsTheFirstDataRefOfABlockOnALineStart) {
  struct Case {
    size_t lead;
    size_t span;
  };
  for (const Case& c : {Case{0, 144}, Case{16, 160}, Case{32, 208}, Case{48, 224}, Case{80, 256}}) {
    SCOPED_TRACE(c.span);
    ASSERT_GE((RecordCarver::kFirstBlock - RecordCarver::kBlockLink) % c.span, 48u);
    FailingHeap heap;
    RecordCarver carver;
    char* own = nullptr;
    char* room = carver.Room(c.span, c.lead, &own);
    ASSERT_NE(nullptr, room);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(room + c.lead) % lumo::kLine);
    carver.Take(c.span, own);
    EXPECT_EQ(room + c.span, carver.Room(c.span, c.lead, &own));
  }
}

// Where records of the span fill the block exactly (51 of 80 bytes, or one
// that takes all but the link), the placement takes nothing: the block holds
// as many records as without it, whatever line placement their lead wants.
TEST(RecordCarver, TheLinePlacementCostsNoRecordOfTheBlock) {
  struct Case {
    size_t span;
    int fill;
  };
  for (const Case& c : {Case{80, 51}, Case{RecordCarver::kOwnBlockSpan, 1}}) {
    for (const size_t lead : {size_t{0}, size_t{16}, size_t{32}, size_t{48}}) {
      SCOPED_TRACE(std::to_string(c.span) + ", lead " + std::to_string(lead));
      FailingHeap heap;
      RecordCarver carver;
      char* own = nullptr;
      for (int i = 0; i < c.fill; ++i) {
        ASSERT_NE(nullptr, carver.Room(c.span, lead, &own)) << i;
        EXPECT_EQ(nullptr, own);
        carver.Take(c.span, own);
      }
      EXPECT_EQ(1u, heap.outstanding_blocks());
      ASSERT_NE(nullptr, carver.Room(16, 0, &own));  // the block is full: a second one
      EXPECT_EQ(2u, heap.outstanding_blocks());
    }
  }
}

TEST(RecordCarver, NoMemoryAnswersNullAndKeepsNothing) {
  for (const size_t span : {size_t{64}, RecordCarver::kOwnBlockSpan + 16}) {
    SCOPED_TRACE(span);
    FailingHeap heap;
    {
      RecordCarver carver;
      heap.FailAt(1, FailingHeap::Mode::kTransient);
      char* own = nullptr;
      EXPECT_EQ(nullptr, carver.Room(span, 0, &own));
      EXPECT_EQ(nullptr, own);
      EXPECT_EQ(0u, heap.outstanding_blocks());
      EXPECT_NE(nullptr, carver.Room(span, 0, &own));  // the heap has memory again
      carver.Take(span, own);
    }
    EXPECT_EQ(0u, heap.outstanding_blocks());
  }
}

}  // namespace
}  // namespace lumo_test
