/*
 * Copies members of a JSON object into typed fields through calls that can be chained. The reads
 * go through member(), which looks up the key, checks its type and records the first error; after
 * that, later reads find nothing and the first message stays. A caller can therefore check for an
 * error once, after the last read.
 */
#include "api/member_reader.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace qv::api {

using base::Json;

// The reader keeps a reference to obj, which must outlive it.
MemberReader::MemberReader(const Json& obj, std::string where) : obj_(obj), where_(std::move(where)) {
  if (!obj.is_null() && !obj.is_object())
    error_ = "valor de tipo " + std::string(obj.type_name()) + (where_.empty() ? "" : " en " + where_) +
             "; se esperaba objeto";
}

const Json* MemberReader::member(std::string_view key, bool (*is)(const Json&), std::string_view want) {
  if (!error_.empty() || !obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  if (!is(*it)) {
    error_ = "valor de tipo " + std::string(it->type_name()) + " en " + (where_.empty() ? "" : where_ + ".") +
             std::string(key) + "; se esperaba " + std::string(want);
    return nullptr;
  }
  return &*it;
}

MemberReader& MemberReader::Text(std::string_view key, std::string& out) {
  if (auto* m = member(
          key, [](const Json& j) { return j.is_string(); }, "texto"))
    out = m->get<std::string>();
  return *this;
}

MemberReader& MemberReader::Number(std::string_view key, double& out) {
  if (auto* m = member(
          key, [](const Json& j) { return j.is_number(); }, "número"))
    out = m->get<double>();
  return *this;
}

bool Magnitude::Allows(double v) const {
  // NaN and infinities are refused first. With limits 0.01 and 1000, -5 and 0 pass and 0.001 does
  // not.
  if (!std::isfinite(v)) return false;
  const double a = std::fabs(v);
  return a == 0 || (a >= min_abs && a <= max_abs);
}

std::string Magnitude::Describe() const {
  char buf[96];
  std::snprintf(buf, sizeof buf, "0 o un valor absoluto entre %g y %g", min_abs, max_abs);
  return buf;
}

MemberReader& MemberReader::Number(std::string_view key, double& out, const Magnitude& range) {
  // v starts as the field's present value, so that value is checked against the range when the
  // member is absent. out is written only after the check passes.
  double v = out;
  Number(key, v);
  if (!error_.empty()) return *this;
  if (!range.Allows(v)) {
    error_ = (where_.empty() ? "" : where_ + ".") + std::string(key) + " fuera de rango: se admite " + range.Describe();
    return *this;
  }
  out = v;
  return *this;
}

MemberReader& MemberReader::Bool(std::string_view key, bool& out) {
  if (auto* m = member(
          key, [](const Json& j) { return j.is_boolean(); }, "booleano"))
    out = m->get<bool>();
  return *this;
}

MemberReader& MemberReader::Array(std::string_view key, const Json*& out) {
  // Unlike the other reads, this one always overwrites out: null when there is no array to give,
  // otherwise a pointer into obj, valid only while that object lives unchanged.
  out = member(
      key, [](const Json& j) { return j.is_array(); }, "lista");
  return *this;
}

}  // namespace qv::api
