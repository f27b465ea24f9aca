/*
 * Reads members of a decoded JSON object into typed C++ values, for single reads and for chains of
 * them. Scalar members go through the readInto overloads, which take the key to look up and, apart
 * from it, the name to put in a refusal, so a nested reader can report a full path. MemberReader
 * keeps the first failure in status_, and later calls in the chain then read nothing. Texts,
 * TextMap and Each start from Array or Object; the last two hand their elements to a nested reader
 * and copy its status back.
 */
#include "base/member_reader.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

namespace qv::base {

namespace {

// Folds three cases into nullptr: obj is no object, the key is absent, or its value is null.
// Callers treat them all as nothing to read. Otherwise the pointer leads into obj and lasts no
// longer than that member does.
const Json* findMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// The one wording of a refusal, whatever the member and the type.
Status refuse(std::string_view name, std::string_view want) {
  return Fail(Error::New(ErrorKind::kInvalidInput, "\"" + std::string(name) + "\" debe ser " + std::string(want)));
}

constexpr std::string_view kText = "texto";
constexpr std::string_view kBool = "verdadero o falso";
constexpr std::string_view kInteger = "un número entero";
constexpr std::string_view kNatural = "un número entero no negativo";
constexpr std::string_view kNumber = "un número";
constexpr std::string_view kList = "una lista";
constexpr std::string_view kObject = "un objeto";

Status readInto(const Json& obj, std::string_view key, std::string_view name, std::string& out) {
  const Json* m = findMember(obj, key);
  if (!m) return Ok();
  if (!m->is_string()) return refuse(name, kText);
  out = m->get<std::string>();
  return Ok();
}

Status readInto(const Json& obj, std::string_view key, std::string_view name, bool& out) {
  const Json* m = findMember(obj, key);
  if (!m) return Ok();
  if (!m->is_boolean()) return refuse(name, kBool);
  out = m->get<bool>();
  return Ok();
}

Status readInto(const Json& obj, std::string_view key, std::string_view name, int64_t& out) {
  const Json* m = findMember(obj, key);
  if (!m) return Ok();
  if (!m->is_number_integer()) return refuse(name, kInteger);
  // The parser stores non-negative integers as unsigned, so the upper bound is checked before the
  // cast: 18446744073709551615 is refused here, where a bare cast would give -1.
  if (m->is_number_unsigned()) {
    const auto v = m->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return refuse(name, kInteger);
    out = static_cast<int64_t>(v);
    return Ok();
  }
  out = m->get<int64_t>();
  return Ok();
}

Status readInto(const Json& obj, std::string_view key, std::string_view name, int& out) {
  // Starting from out lets an absent member pass the range check below and write back the value it
  // already had. A member such as 3000000000 fits int64_t but is refused as an int.
  int64_t v = out;
  if (auto st = readInto(obj, key, name, v); !st) return st;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return refuse(name, kInteger);
  out = static_cast<int>(v);
  return Ok();
}

Status readInto(const Json& obj, std::string_view key, std::string_view name, uint64_t& out) {
  const Json* m = findMember(obj, key);
  if (!m) return Ok();
  // A value built in code holds a non-negative integer as signed.
  if (m->is_number_unsigned()) {
    out = m->get<uint64_t>();
  } else if (m->is_number_integer() && m->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(m->get<int64_t>());
  } else {
    return refuse(name, kNatural);
  }
  return Ok();
}

Status readInto(const Json& obj, std::string_view key, std::string_view name, double& out) {
  const Json* m = findMember(obj, key);
  if (!m) return Ok();
  if (!m->is_number()) return refuse(name, kNumber);
  out = m->get<double>();
  return Ok();
}

// Clamps where the int64_t readInto refuses: 1.9 gives 1, and 1e300 or an unsigned value above the
// maximum gives the int64_t maximum. Only a NaN or a member that is no number is refused.
Status readSaturated(const Json& obj, std::string_view key, std::string_view name, int64_t& out) {
  const Json* m = findMember(obj, key);
  if (!m) return Ok();
  if (m->is_number_unsigned()) {
    const auto v = m->get<uint64_t>();
    out = v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                         : static_cast<int64_t>(v);
    return Ok();
  }
  if (m->is_number_integer()) {
    out = m->get<int64_t>();
    return Ok();
  }
  if (m->is_number_float()) {
    const double d = std::trunc(m->get<double>());
    if (std::isnan(d)) return refuse(name, kNumber);
    // 2^63 is exactly representable; anything at or beyond it saturates.
    constexpr double kLimit = 9223372036854775808.0;
    if (d >= kLimit) {
      out = std::numeric_limits<int64_t>::max();
    } else if (d < -kLimit) {
      // Exactly -2^63 fits int64_t and takes the cast below; only lower values, negative infinity
      // included, come here. Casting one of them would be undefined behaviour.
      out = std::numeric_limits<int64_t>::min();
    } else {
      out = static_cast<int64_t>(d);
    }
    return Ok();
  }
  return refuse(name, kNumber);
}

}  // namespace

// At the top level the key is also the name shown in the refusal, hence its being passed twice.
Status ReadMember(const Json& obj, std::string_view key, std::string& out) { return readInto(obj, key, key, out); }
Status ReadMember(const Json& obj, std::string_view key, bool& out) { return readInto(obj, key, key, out); }
Status ReadMember(const Json& obj, std::string_view key, int64_t& out) { return readInto(obj, key, key, out); }
Status ReadMember(const Json& obj, std::string_view key, int& out) { return readInto(obj, key, key, out); }
Status ReadMember(const Json& obj, std::string_view key, uint64_t& out) { return readInto(obj, key, key, out); }
Status ReadMember(const Json& obj, std::string_view key, double& out) { return readInto(obj, key, key, out); }
Status ReadMemberSaturated(const Json& obj, std::string_view key, int64_t& out) {
  return readSaturated(obj, key, key, out);
}

bool Magnitude::Allows(double v) const {
  if (!std::isfinite(v)) return false;
  const double a = std::fabs(v);
  // Zero is admitted apart from the range, so it passes even when MinAbs is above 0.
  return a == 0 || (a >= MinAbs && a <= MaxAbs);
}

std::string Magnitude::Describe() const {
  char buf[96];
  std::snprintf(buf, sizeof buf, "0 o un valor absoluto entre %g y %g", MinAbs, MaxAbs);
  return buf;
}

MemberReader::MemberReader(const Json& obj, std::string where) : obj_(obj), where_(std::move(where)) {
  // A null value passes and then reads as an object without members, because findMember finds
  // nothing in it. Without a where there is no name to quote, so the refusal gets a general
  // wording.
  if (!obj.is_null() && !obj.is_object()) {
    status_ = where_.empty() ? Fail(Error::New(ErrorKind::kInvalidInput, "el valor debe ser un objeto"))
                             : refuse(where_, kObject);
  }
}

// The member as the caller sees it, within its list.
std::string MemberReader::name(std::string_view key) const {
  return where_.empty() ? std::string(key) : where_ + "." + std::string(key);
}

std::string MemberReader::error() const { return ok() ? std::string() : status_.error().message(); }

template <class T>
MemberReader& MemberReader::read(std::string_view key, T& out) {
  if (!ok()) return *this;
  // The string made by name(key) lives until the call ends, which is as long as readInto needs its
  // view of it.
  status_ = readInto(obj_, key, name(key), out);
  return *this;
}

MemberReader& MemberReader::Text(std::string_view key, std::string& out) { return read(key, out); }
MemberReader& MemberReader::Bool(std::string_view key, bool& out) { return read(key, out); }
MemberReader& MemberReader::Int64(std::string_view key, int64_t& out) { return read(key, out); }
MemberReader& MemberReader::Int(std::string_view key, int& out) { return read(key, out); }
MemberReader& MemberReader::Uint64(std::string_view key, uint64_t& out) { return read(key, out); }
MemberReader& MemberReader::Number(std::string_view key, double& out) { return read(key, out); }

MemberReader& MemberReader::Number(std::string_view key, double& out, const Magnitude& range) {
  // Reads into a copy so that a refused value never reaches out. When the member is absent, the
  // copy still holds the caller's initial value, and that is what the range is checked against.
  double v = out;
  Number(key, v);
  if (!ok()) return *this;
  if (!range.Allows(v)) {
    status_ = Fail(Error::New(ErrorKind::kInvalidInput, name(key) + " fuera de rango: se admite " + range.Describe()));
    return *this;
  }
  out = v;
  return *this;
}

MemberReader& MemberReader::Array(std::string_view key, const Json*& out) {
  // Cleared before anything else, so a caller that sees a non-null pointer knows the member was
  // found and is an array, even if the chain had failed earlier.
  out = nullptr;
  if (!ok()) return *this;
  const Json* m = findMember(obj_, key);
  if (!m) return *this;
  if (!m->is_array()) {
    status_ = refuse(name(key), kList);
    return *this;
  }
  out = m;
  return *this;
}

MemberReader& MemberReader::Object(std::string_view key, const Json*& out) {
  out = nullptr;
  if (!ok()) return *this;
  const Json* m = findMember(obj_, key);
  if (!m) return *this;
  if (!m->is_object()) {
    status_ = refuse(name(key), kObject);
    return *this;
  }
  out = m;
  return *this;
}

MemberReader& MemberReader::Number(std::string_view key, std::optional<double>& out) {
  // Presence is tested first because the plain Number succeeds for an absent member too and could
  // not tell it from one that was read.
  if (!ok() || !findMember(obj_, key)) return *this;
  double v = 0;
  if (Number(key, v).ok()) out = v;
  return *this;
}

// Appends to what out already holds. On a refusal the elements before the bad one stay in out, and
// a null element is refused, unlike a null member.
MemberReader& MemberReader::Texts(std::string_view key, std::vector<std::string>& out) {
  const Json* list = nullptr;
  if (!Array(key, list).ok() || !list) return *this;
  out.reserve(out.size() + list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& v = (*list)[i];
    if (!v.is_string()) {
      status_ = refuse(name(key) + "[" + std::to_string(i) + "]", kText);
      return *this;
    }
    out.push_back(v.get<std::string>());
  }
  return *this;
}

MemberReader& MemberReader::TextMap(std::string_view key, std::map<std::string, std::string>& out) {
  const Json* obj = nullptr;
  if (!Object(key, obj).ok() || !obj) return *this;
  MemberReader in(*obj, name(key));
  for (const auto& [k, v] : obj->items()) {
    // Text would accept the null and leave text empty, which would add an entry with an empty
    // value instead of leaving the name out.
    if (v.is_null()) continue;
    std::string text;
    if (!in.Text(k, text).ok()) break;
    out[k] = std::move(text);
  }
  // Carries a refusal such as the one for "params.x" back to this reader; if the loop ended well,
  // it copies a success.
  status_ = in.status_;
  return *this;
}

MemberReader& MemberReader::Each(std::string_view key, const std::function<void(MemberReader&)>& each) {
  const Json* list = nullptr;
  if (!Array(key, list).ok() || !list) return *this;
  for (size_t i = 0; i < list->size() && ok(); ++i) {
    MemberReader in((*list)[i], name(key) + "[" + std::to_string(i) + "]");
    // An element that is neither null nor an object has already failed in the constructor, so the
    // callback is skipped for it. A null element does reach the callback, as an object without
    // members.
    if (in.ok()) each(in);
    // Copying the status back is what ends the loop at the first refusal, through ok() in its
    // condition.
    status_ = in.status_;
  }
  return *this;
}

}  // namespace qv::base
