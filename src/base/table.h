#pragma once
// Tab-separated reference tables carried inside the executable (rates,
// catalogues, the chart of accounts): one reader for their text and one
// once-built holder for what each module makes of them.
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

namespace qv::base {

using TableFields = std::span<const std::string_view>;

// Calls fn with the fields of every data line of a table text, in order.
// CR LF ends a line like LF; each line is trimmed; empty lines and lines
// starting with "#" are comments; fields are split on tabs and trimmed. The
// views point into text and live as long as it does.
void ForEachTableRow(std::string_view text, const std::function<void(TableFields)>& fn);

// A decimal number with a point ("12.5", "-3", "1e2"); false when the whole
// field does not read.
bool ParseTableNumber(std::string_view field, double& out);
bool ParseTableInt(std::string_view field, int& out);

// Holds what a module builds from its embedded tables: built by the first
// reader (concurrent first readers wait), never rebuilt or changed after,
// so every reader may share it without a lock.
template <class T>
class EmbeddedTable {
 public:
  explicit EmbeddedTable(T (*build)()) : build_(build) {}
  EmbeddedTable(const EmbeddedTable&) = delete;
  EmbeddedTable& operator=(const EmbeddedTable&) = delete;

  // Returns fn(const T&).
  template <class F>
  decltype(auto) Read(F&& fn) const {
    return std::forward<F>(fn)(Built());
  }

  const T& Built() const {
    std::call_once(once_, [this] { data_.emplace(build_()); });
    return *data_;
  }

 private:
  T (*build_)();
  // Kept outside the analysis's locks: std::call_once runs the one write of
  // data_ before any caller returns from it, and nothing writes it after.
  mutable std::once_flag once_;
  mutable std::optional<T> data_;
};

}  // namespace qv::base
