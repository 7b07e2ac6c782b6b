// Keys for the helpers: an integer key, a text key that copies its text and
// a text key over the caller's text, and KeyRefOf for the batched calls.
// Each key class hands the table its DataRef with ref() (valid while the key
// lives and is not moved) and says with kInteger which tables it is for, so
// that the helpers refuse it on a table of the other kind.
//
// A raw text key (a DataRef built by hand) reaches its record through these
// helpers only when its `length` is the length of its text up to the NUL, as
// TextKey, TextView and InsertText give it: the table hashes `length` bytes
// but compares the text up to the NUL, so a record inserted under another
// length lies where no helper's key finds it.
#ifndef LUMO_INCLUDE_LUMO_CLIENT_KEYS_H_
#define LUMO_INCLUDE_LUMO_CLIENT_KEYS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "lumo_types.h"

namespace lumo::client {

// An unsigned 32-bit key, for tables of key type 'I'.
class IntKey {
 public:
  static constexpr bool kInteger = true;

  explicit IntKey(uint32_t value) noexcept : value_(value) {}

  uint32_t value() const noexcept { return value_; }
  DataRef* ref() noexcept {
    ref_ = DataRef{reinterpret_cast<char*>(&value_), sizeof value_};
    return &ref_;
  }

 private:
  uint32_t value_;
  DataRef ref_{};
};

// A text key, for tables of any other key type: a NUL-terminated copy of the
// text whose `length` is the text's size. Texts of up to kInline bytes are
// kept inside the key, longer ones on the heap. The text should hold no NUL.
// TextView reads the caller's text instead of copying it.
class TextKey {
 public:
  static constexpr bool kInteger = false;
  static constexpr std::size_t kInline = 39;

  // Raises std::length_error for a text of 2^31 bytes or more, and
  // std::bad_alloc when a long text finds no memory.
  explicit TextKey(std::string_view text) : size_(Checked(text.size())) {
    char* bytes = Allocate();
    if (size_ != 0) std::memcpy(bytes, text.data(), size_);  // an empty view may hold null
    bytes[size_] = '\0';
  }
  TextKey(const TextKey& other) : size_(other.size_) {
    std::memcpy(Allocate(), other.Bytes(), size_ + 1);
  }
  TextKey& operator=(const TextKey& other) {
    if (this != &other) *this = TextKey(other);
    return *this;
  }
  // A moved-from key holds the empty text.
  TextKey(TextKey&& other) noexcept : size_(other.size_), heap_(std::move(other.heap_)) {
    if (!heap_) std::memcpy(inline_, other.inline_, size_ + 1);
    other.Clear();
  }
  TextKey& operator=(TextKey&& other) noexcept {
    if (this != &other) {
      size_ = other.size_;
      heap_ = std::move(other.heap_);
      if (!heap_) std::memcpy(inline_, other.inline_, size_ + 1);
      other.Clear();
    }
    return *this;
  }
  ~TextKey() = default;

  std::string_view text() const noexcept { return std::string_view(Bytes(), size_); }
  // Whether the text lies on the heap (longer than kInline bytes).
  bool on_heap() const noexcept { return heap_ != nullptr; }
  DataRef* ref() noexcept {
    ref_ = DataRef{Bytes(), size_};
    return &ref_;
  }

 private:
  static uint32_t Checked(std::size_t size) {
    if (size >= (std::size_t{1} << 31))
      throw std::length_error("lumo::client::TextKey: text too long");
    return static_cast<uint32_t>(size);
  }
  void Clear() noexcept {
    size_ = 0;
    inline_[0] = '\0';
  }
  char* Allocate() {
    if (size_ > kInline) heap_.reset(new char[size_ + 1]);
    return Bytes();
  }
  char* Bytes() noexcept { return heap_ ? heap_.get() : inline_; }
  const char* Bytes() const noexcept { return heap_ ? heap_.get() : inline_; }

  uint32_t size_;
  std::unique_ptr<char[]> heap_;
  char inline_[kInline + 1];
  DataRef ref_{};
};

// A text key over NUL-terminated text the caller holds, for tables of any
// key type but 'I': no copy, so the text must outlive the key and every
// access made with it. Its `length` is the text's length up to the NUL; a
// null text is a key that is never present.
class TextView {
 public:
  static constexpr bool kInteger = false;

  explicit TextView(const char* text) noexcept
      : text_(text), size_(text != nullptr ? static_cast<uint32_t>(std::strlen(text)) : 0) {}
  explicit TextView(const std::string& text) noexcept
      : text_(text.c_str()), size_(static_cast<uint32_t>(text.size())) {}
  explicit TextView(std::string&&) = delete;  // the key would outlive its text

  std::string_view text() const noexcept {
    return text_ != nullptr ? std::string_view(text_, size_) : std::string_view();
  }
  DataRef* ref() noexcept {
    // The table reads a key's bytes and never writes them.
    ref_ = DataRef{const_cast<char*>(text_), size_};
    return &ref_;
  }

 private:
  const char* text_;
  uint32_t size_;
  DataRef ref_{};
};

// The DataRef of a key the caller holds, for the batched calls: an integer
// key, or NUL-terminated text as TextView takes it.
inline DataRef KeyRefOf(const uint32_t& key) noexcept {
  return DataRef{const_cast<char*>(reinterpret_cast<const char*>(&key)), sizeof key};
}
inline DataRef KeyRefOf(const char* text) noexcept { return *TextView(text).ref(); }
inline DataRef KeyRefOf(const std::string& text) noexcept { return *TextView(text).ref(); }
DataRef KeyRefOf(std::string&& text) = delete;  // the key would outlive its text
DataRef KeyRefOf(uint32_t&& key) = delete;

namespace detail {
// The length of the NUL-terminated text at `key_offset` of the record, or
// nothing when the text and its NUL do not lie inside the record.
inline std::optional<uint32_t> KeyTextLength(const void* record, std::size_t size,
                                             std::size_t key_offset) noexcept {
  if (record == nullptr || size > UINT32_MAX || key_offset >= size) return std::nullopt;
  const char* text = static_cast<const char*>(record) + key_offset;
  const void* nul = std::memchr(text, '\0', size - key_offset);
  if (nul == nullptr) return std::nullopt;
  return static_cast<uint32_t>(static_cast<const char*>(nul) - text);
}
}  // namespace detail

}  // namespace lumo::client

#endif  // LUMO_INCLUDE_LUMO_CLIENT_KEYS_H_
