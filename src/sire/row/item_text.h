/*
 * Holds a string in a 16-byte array whose last byte tells two layouts apart: the text itself, or a
 * heap pointer with a 32-bit length. Reads go through data and size, which pick the layout, and
 * comparisons, searches and joins work on the view made from them. init fills an object that owns
 * nothing yet, while assign replaces the value of a live one and accepts text lying inside it.
 * Each heap text has one owner: a copy allocates its own, a move takes the pointer and leaves the
 * source empty.
 */
#pragma once
// One value of a register row. Almost every value of a row (dates, codes,
// amounts, series) is a few characters long: up to 15 bytes live in the
// object itself, 16 bytes in all, so a proposal of a hundred thousand rows
// of some forty values takes neither a string object of 32 bytes nor an
// allocation per value. Longer texts (names, mostly) are owned on the heap.
// Always terminated by a NUL.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qv::sirerow {

class ItemText {
 public:
  ItemText() noexcept { setEmpty(); }
  ItemText(std::string_view s) { init(s); }  // NOLINT: a value, as a string is
  ItemText(const char* s) { init(std::string_view(s)); }
  ItemText(const std::string& s) { init(s); }
  ItemText(const ItemText& o) {
    if (o.small()) {
      // Without a pointer inside, the bytes with their tag are a complete copy.
      std::memcpy(raw_, o.raw_, sizeof raw_);
    } else {
      init(o.view());
    }
  }
  ItemText(ItemText&& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    // The source must give up the pointer, or both destructors would delete it.
    o.setEmpty();
  }
  ~ItemText() { release(); }

  ItemText& operator=(const ItemText& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  ItemText& operator=(ItemText&& o) noexcept {
    // On a self-move, release would free the very text about to be taken.
    if (this != &o) {
      release();
      std::memcpy(raw_, o.raw_, sizeof raw_);
      o.setEmpty();
    }
    return *this;
  }
  ItemText& operator=(std::string_view s) { return assign(s); }
  ItemText& operator=(const std::string& s) { return assign(s); }
  ItemText& operator=(const char* s) { return assign(std::string_view(s)); }

  const char* data() const { return small() ? raw_ : heapPtr(); }
  const char* c_str() const { return data(); }
  // "F001" keeps 11 in the tag byte, and 15 - 11 = 4. A text of 15 bytes keeps 0 there, which
  // doubles as its terminating NUL.
  size_t size() const { return small() ? kSmallMax - static_cast<unsigned char>(raw_[kTag]) : heapSize(); }
  size_t length() const { return size(); }
  bool empty() const { return size() == 0; }
  const char* begin() const { return data(); }
  const char* end() const { return data() + size(); }
  char operator[](size_t i) const { return data()[i]; }
  char front() const { return data()[0]; }
  // Needs a non-empty text, whereas front on an empty one reads the NUL.
  char back() const { return data()[size() - 1]; }
  std::string_view view() const { return {data(), size()}; }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const { return view(); }  // NOLINT
  operator std::string() const { return str(); }        // NOLINT
  void clear() { assign(std::string_view()); }
  // The read-only part of std::string's interface callers use.
  static constexpr size_t npos = std::string::npos;
  size_t find(std::string_view s, size_t pos = 0) const { return view().find(s, pos); }
  size_t find(char c, size_t pos = 0) const { return view().find(c, pos); }
  size_t rfind(char c, size_t pos = npos) const { return view().rfind(c, pos); }
  bool starts_with(std::string_view s) const { return view().starts_with(s); }
  bool ends_with(std::string_view s) const { return view().ends_with(s); }
  // As with a view, a pos beyond size() throws std::out_of_range.
  std::string substr(size_t pos, size_t n = npos) const { return std::string(view().substr(pos, n)); }
  int compare(std::string_view s) const { return view().compare(s); }

  friend bool operator==(const ItemText& a, const ItemText& b) { return a.view() == b.view(); }
  friend bool operator==(const ItemText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const ItemText& a, const char* b) { return a.view() == std::string_view(b); }
  // A std::string converts both to ItemText and to a view, so without this exact overload the
  // comparison would be ambiguous.
  friend bool operator==(const ItemText& a, const std::string& b) { return a.view() == std::string_view(b); }
  friend std::strong_ordering operator<=>(const ItemText& a, const ItemText& b) { return a.view() <=> b.view(); }
  friend std::strong_ordering operator<=>(const ItemText& a, std::string_view b) { return a.view() <=> b; }
  friend std::strong_ordering operator<=>(const ItemText& a, const std::string& b) {
    return a.view() <=> std::string_view(b);
  }
  friend std::string operator+(const std::string& a, const ItemText& b) { return a + std::string(b.view()); }
  friend std::string operator+(std::string&& a, const ItemText& b) { return std::move(a.append(b.view())); }
  friend std::string operator+(const ItemText& a, std::string_view b) {
    std::string out(a.view());
    return out.append(b);
  }
  friend std::string operator+(const char* a, const ItemText& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(const ItemText& a, const ItemText& b) {
    std::string out(a.view());
    return out.append(b.view());
  }
  friend std::ostream& operator<<(std::ostream& os, const ItemText& t) { return os << t.view(); }

 private:
  static constexpr size_t kSmallMax = 15;
  static constexpr size_t kTag = 15;            // byte holding 15 - size for small texts
  static constexpr unsigned char kHeap = 0x80;  // that byte for a text on the heap

  // Small texts store 0 to 15 in the tag, so 0x80 cannot be mistaken for a size.
  bool small() const { return static_cast<unsigned char>(raw_[kTag]) != kHeap; }
  const char* heapPtr() const {
    const char* p;
    // Copied out bytewise, as reading a char array through a pointer type would break the aliasing
    // rules.
    std::memcpy(&p, raw_, sizeof p);
    return p;
  }
  size_t heapSize() const {
    uint32_t n;
    // The length sits in bytes 8 to 11, clear of the pointer before it and the tag in byte 15.
    std::memcpy(&n, raw_ + 8, sizeof n);
    return n;
  }
  void setEmpty() {
    std::memset(raw_, 0, sizeof raw_);
    raw_[kTag] = static_cast<char>(kSmallMax);
  }
  // Overwrites raw_ without freeing anything, so it is for constructors only.
  void init(std::string_view s) {
    if (s.size() <= kSmallMax) {
      // Zeroing first supplies the NUL after a text shorter than 15 bytes.
      std::memset(raw_, 0, sizeof raw_);
      if (!s.empty()) std::memcpy(raw_, s.data(), s.size());
      raw_[kTag] = static_cast<char>(kSmallMax - s.size());
      return;
    }
    char* p = new char[s.size() + 1];
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    const auto n = static_cast<uint32_t>(s.size());
    std::memset(raw_, 0, sizeof raw_);
    std::memcpy(raw_, &p, sizeof p);
    std::memcpy(raw_ + 8, &n, sizeof n);
    raw_[kTag] = static_cast<char>(kHeap);
  }
  // Leaves the old pointer in raw_; the caller must overwrite it at once or be the destructor.
  void release() {
    if (!small()) delete[] heapPtr();
  }
  ItemText& assign(std::string_view s) {
    // s may point into this text: read before written.
    if (small() && s.size() <= kSmallMax) {
      // Assembled aside because s may overlap raw_, as when a text is assigned a part of itself.
      char next[sizeof raw_] = {};
      if (!s.empty()) std::memcpy(next, s.data(), s.size());
      next[kTag] = static_cast<char>(kSmallMax - s.size());
      std::memcpy(raw_, next, sizeof raw_);
      return *this;
    }
    // Taken when either the old or the new text is long. The copy is made before the release, so s
    // may view the old heap text, and a failed allocation leaves the old value in place. A short
    // text replacing a long one returns to the inline form here.
    ItemText next(s);
    release();
    std::memcpy(raw_, next.raw_, sizeof raw_);
    // Its pointer now belongs to this object, so the destructor of next must find nothing to free.
    next.setEmpty();
    return *this;
  }

  alignas(8) char raw_[16];
};

static_assert(sizeof(ItemText) == 16);

}  // namespace qv::sirerow

// Inherits the parsing of the string_view formatter, so width, fill and precision work as for any
// string.
template <>
struct fmt::formatter<qv::sirerow::ItemText> : fmt::formatter<std::string_view> {
  auto format(const qv::sirerow::ItemText& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
