/*
 * Accepts text as a RUC only when exactly 11 ASCII digits remain once surrounding space is
 * trimmed.
 */
#include "base/ruc.h"

#include "base/strings.h"

namespace qv::base {

bool Ruc::Valid(std::string_view text) { return text.size() == 11 && IsDigits(text); }

std::optional<Ruc> Ruc::Parse(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (!Valid(t)) return std::nullopt;
  return Ruc(std::string(t));
}

}  // namespace qv::base
