// The layout of a text key's index entry word, defined once: the key's first
// kTextPrefixBytes bytes (zeros from its NUL on), big-endian from the top
// byte down, so that the words' unsigned order is the text order of those
// bytes; then kDistanceBytes telling how far before the record the table's
// copy of the rest of the text starts (record_block.h), or kFarKey when that
// copy is too far for them. Everything that builds or reads such a word goes
// through the names below; tests/table/text_word_test.cc pins their answers.
#ifndef LUMO_TABLE_TEXT_WORD_H_
#define LUMO_TABLE_TEXT_WORD_H_

#include <cstddef>
#include <cstdint>

namespace lumo {

constexpr size_t kTextPrefixBytes = 7;  // the bytes of a text key an index entry keeps
constexpr size_t kDistanceBytes = 1;    // the bytes that say where the rest of the text is
static_assert(kTextPrefixBytes + kDistanceBytes == sizeof(uint64_t),
              "the prefix and the distance fill the entry word exactly");

constexpr uint64_t kDistanceMask = (uint64_t{1} << (8 * kDistanceBytes)) - 1;
// The distance of a copy that lies more than kNearTail before its record:
// the real distance is then a 4-byte word before the record's tag.
constexpr uint64_t kFarKey = kDistanceMask;
constexpr size_t kNearTail = kFarKey - 1;

// Where byte i (from 0) of the prefix sits in the word.
constexpr int PrefixByteShift(size_t i) { return static_cast<int>(8 * (sizeof(uint64_t) - 1 - i)); }
// Byte i of the prefix of `word`.
constexpr unsigned char PrefixByte(uint64_t word, size_t i) {
  return static_cast<unsigned char>(word >> PrefixByteShift(i));
}
// The word with its distance cleared: what orders two entries first.
constexpr uint64_t WordPrefix(uint64_t word) { return word & ~kDistanceMask; }
// The distance the word keeps (kFarKey for a far copy).
constexpr size_t WordDistance(uint64_t word) { return static_cast<size_t>(word & kDistanceMask); }
// Whether the word's text ends inside its prefix, so that the prefix is the
// whole key and there is no copy to read.
constexpr bool EndsInPrefix(uint64_t word) { return PrefixByte(word, kTextPrefixBytes - 1) == 0; }
// The word of a text of prefix `prefix` whose copy starts `tail_distance`
// bytes before its record.
constexpr uint64_t TextWord(uint64_t prefix, size_t tail_distance) {
  return prefix | (tail_distance <= kNearTail ? tail_distance : kFarKey);
}

}  // namespace lumo

#endif  // LUMO_TABLE_TEXT_WORD_H_
