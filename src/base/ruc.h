#pragma once
// A taxpayer's RUC, checked once where it enters the system: exactly 11
// ASCII digits. Code past that edge takes a Ruc and need not check again.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::base {

class Ruc {
 public:
  static constexpr std::size_t kLength = 11;

  // The RUC in text after trimming surrounding white space, when it is 11
  // ASCII digits; nothing otherwise.
  static std::optional<Ruc> Parse(std::string_view text);
  // True when text (as given, not trimmed) is a RUC.
  static bool Valid(std::string_view text);

  const std::string& str() const { return value_; }
  operator std::string_view() const { return value_; }
  bool operator==(const Ruc&) const = default;
  auto operator<=>(const Ruc&) const = default;

 private:
  explicit Ruc(std::string v) : value_(std::move(v)) {}
  std::string value_;
};

}  // namespace qv::base
