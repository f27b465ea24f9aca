#pragma once
// The fields of one register row. A proposal holds up to hundreds of
// thousands of rows of 80 fields: a row read from a proposal is a view of
// its line in the proposal's decoded text, shared by every row, and its
// fields are cut out of the line when asked for (split at the separator, a
// carriage return dropped, trimmed), exactly as the reader cut them. A row
// the line would not give back as read (quoted fields), or one built from
// values, keeps its fields in a buffer of its own with their end offsets.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::sirerow {

class FieldList {
 public:
  // The text rows share, and the fields of a row that keeps its own.
  struct Buffer {
    std::string text;
    std::vector<uint32_t> ends;
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    const_iterator() = default;
    const_iterator(const FieldList* list, size_t i) : list_(list), i_(i) {
      if (list_ && i_ < list_->size()) load(list_->lazy() ? list_->off_ : 0);
    }
    std::string_view operator*() const { return current_; }
    const_iterator& operator++() {
      ++i_;
      if (i_ < list_->size()) load(next_);
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    // The field at i_, which starts at `from` in a lazy row.
    void load(size_t from) {
      if (!list_->lazy()) {
        current_ = list_->stored(i_);
        return;
      }
      current_ = list_->cut(from, next_);
    }
    const FieldList* list_ = nullptr;
    size_t i_ = 0;
    size_t next_ = 0;
    std::string_view current_;
  };

  FieldList() = default;
  FieldList(std::initializer_list<std::string_view> fields) {
    std::vector<std::string_view> v(fields);
    *this = Of(v);
  }
  explicit FieldList(const std::vector<std::string>& fields) {
    std::vector<std::string_view> v(fields.begin(), fields.end());
    *this = Of(v);
  }

  // A row that owns its fields.
  static FieldList Of(const std::vector<std::string_view>& fields);
  // A row of count fields that is the line [off, off + len) of shared's
  // text split at sep. The caller knows the line cuts back into the fields
  // it read (no field of it starts with a quote).
  static FieldList View(std::shared_ptr<const Buffer> shared, size_t off, size_t len, size_t count, char sep) {
    FieldList f;
    f.buf_ = std::move(shared);
    f.off_ = static_cast<uint32_t>(off);
    f.len_ = static_cast<uint32_t>(len);
    f.count_ = static_cast<uint32_t>(count);
    f.sep_ = sep;
    return f;
  }

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Field i, from the start of the row (iterate to read them all).
  std::string_view operator[](size_t i) const {
    if (!lazy()) return stored(i);
    size_t from = off_, next = 0;
    std::string_view v;
    for (size_t k = 0; k <= i; ++k, from = next) v = cut(from, next);
    return v;
  }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // Replaces field i (which must exist); the row then owns its fields.
  void Set(size_t i, std::string_view value) {
    std::vector<std::string> copy = ToVector();
    copy[i] = std::string(value);
    *this = FieldList(copy);
  }
  void push_back(std::string_view field) {
    std::vector<std::string> copy = ToVector();
    copy.emplace_back(field);
    *this = FieldList(copy);
  }
  void clear() { *this = FieldList(); }
  // n copies of value.
  void assign(size_t n, std::string_view value) { *this = Of(std::vector<std::string_view>(n, value)); }
  std::vector<std::string> ToVector() const { return {begin(), end()}; }

  friend bool operator==(const FieldList& a, const FieldList& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (*i != *j) return false;
    }
    return true;
  }

 private:
  bool lazy() const { return sep_ != 0; }
  std::string_view stored(size_t i) const {
    const size_t begin = i == 0 ? 0 : buf_->ends[i - 1];
    return std::string_view(buf_->text).substr(begin, buf_->ends[i] - begin);
  }
  // The field of a lazy row starting at from; next is where the following
  // one starts.
  std::string_view cut(size_t from, size_t& next) const;

  std::shared_ptr<const Buffer> buf_;
  uint32_t off_ = 0;
  uint32_t len_ = 0;
  uint32_t count_ = 0;
  char sep_ = 0;  // 0: the fields are in buf_, with their ends
};

}  // namespace qv::sirerow
