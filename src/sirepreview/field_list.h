#pragma once
// The fields of one register row kept in a single buffer with their end
// offsets. A proposal holds up to hundreds of thousands of rows of 80 fields;
// a string object per field made reading one take hundreds of megabytes.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace qv::sirepreview {

class FieldList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    const_iterator() = default;
    const_iterator(const FieldList* list, size_t i) : list_(list), i_(i) {}
    std::string_view operator*() const { return (*list_)[i_]; }
    const_iterator& operator++() { return ++i_, *this; }
    const_iterator operator++(int) { return {list_, i_++}; }
    difference_type operator-(const const_iterator& o) const { return static_cast<difference_type>(i_ - o.i_); }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const FieldList* list_ = nullptr;
    size_t i_ = 0;
  };

  FieldList() = default;
  FieldList(std::initializer_list<std::string_view> fields) {
    for (std::string_view f : fields) push_back(f);
  }
  explicit FieldList(const std::vector<std::string>& fields) {
    ends_.reserve(fields.size());
    for (const std::string& f : fields) push_back(f);
  }

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // The length of all fields together.
  size_t bytes() const { return text_.size(); }
  std::string_view operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  void reserve(size_t fields, size_t bytes = 0) {
    ends_.reserve(fields);
    if (bytes > 0) text_.reserve(bytes);
  }
  void push_back(std::string_view field) {
    text_.append(field);
    ends_.push_back(static_cast<uint32_t>(text_.size()));
  }
  void clear() {
    text_.clear();
    ends_.clear();
  }
  // n copies of value.
  void assign(size_t n, std::string_view value) {
    clear();
    reserve(n, n * value.size());
    for (size_t k = 0; k < n; ++k) push_back(value);
  }
  // Replaces field i (which must exist); rebuilds the row.
  void Set(size_t i, std::string_view value) {
    FieldList next;
    next.reserve(size(), text_.size() + value.size());
    for (size_t k = 0; k < size(); ++k) next.push_back(k == i ? value : (*this)[k]);
    *this = std::move(next);
  }
  std::vector<std::string> ToVector() const { return {begin(), end()}; }
  // Frees what reading left unused.
  void shrink_to_fit() {
    text_.shrink_to_fit();
    ends_.shrink_to_fit();
  }

  bool operator==(const FieldList&) const = default;

 private:
  std::string text_;
  std::vector<uint32_t> ends_;
};

}  // namespace qv::sirepreview
