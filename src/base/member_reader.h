#pragma once
// Members of decoded JSON objects read into typed fields: the one reader of
// request bodies and of the small documents the system stores or receives.
// An absent member or null leaves the field as it is; a member of another
// type (or an integer the field cannot hold) fails with kind invalid input,
// naming the member and the type it must have: "\"monto\" debe ser un
// número". It carries no sentence of its own, so a route that wraps it
// ("Solicitud inválida") answers its words followed by the refusal.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qv::base {

// One member; obj that is not an object reads as having no members.
Status ReadMember(const Json& obj, std::string_view key, std::string& out);
Status ReadMember(const Json& obj, std::string_view key, bool& out);
Status ReadMember(const Json& obj, std::string_view key, int64_t& out);
Status ReadMember(const Json& obj, std::string_view key, int& out);
Status ReadMember(const Json& obj, std::string_view key, uint64_t& out);
// A number of any form, as a double.
Status ReadMember(const Json& obj, std::string_view key, double& out);
// A number of any form; non-integral and out-of-range values saturate to the
// int64 range after truncation (claims like "exp": 1.7e9 or 1e300).
Status ReadMemberSaturated(const Json& obj, std::string_view key, int64_t& out);

// The magnitudes a route computes and prints with: 0, or an absolute value
// from MinAbs to MaxAbs. A value outside (or not finite) would overflow a
// product, a sum or a quotient, so it is refused as the caller's input error.
struct Magnitude {
  double MinAbs = 0;
  double MaxAbs = 0;
  bool Allows(double v) const;
  // "0 o un valor absoluto entre 1e-09 y 1e+12"
  std::string Describe() const;
};

// Several members of one object, the way a struct decoder reads them: the
// first refusal stops the reading and is kept.
class MemberReader {
 public:
  // where prefixes member names in the refusal ("docs[2]" gives
  // "\"docs[2].cantidad\" debe ser un número"); obj may be null or an
  // object, anything else is refused at once.
  explicit MemberReader(const Json& obj, std::string where = "");
  // The reader keeps a reference: a temporary would be gone before reading.
  MemberReader(Json&& obj, std::string where = "") = delete;
  MemberReader& Text(std::string_view key, std::string& out);
  MemberReader& Bool(std::string_view key, bool& out);
  MemberReader& Int64(std::string_view key, int64_t& out);
  MemberReader& Int(std::string_view key, int& out);
  MemberReader& Uint64(std::string_view key, uint64_t& out);
  MemberReader& Number(std::string_view key, double& out);
  // A number within range; outside it the refusal names the member
  // ("docs[2].cantidad fuera de rango: ...").
  MemberReader& Number(std::string_view key, double& out, const Magnitude& range);
  // A number that may be missing: out is set only when the member is there.
  MemberReader& Number(std::string_view key, std::optional<double>& out);
  // A list of texts; an element of another type is named ("ids[2]").
  MemberReader& Texts(std::string_view key, std::vector<std::string>& out);
  // An object of texts by name; null members are left out as absent ones
  // are, a member of another type is named ("params.x").
  MemberReader& TextMap(std::string_view key, std::map<std::string, std::string>& out);
  // Each element of a list, read by `each` through a reader of its own
  // whose refusals name the element ("items[2].id"); the first refusal
  // stops the reading.
  MemberReader& Each(std::string_view key, const std::function<void(MemberReader&)>& each);
  // The member when it is an array (null when absent or null).
  MemberReader& Array(std::string_view key, const Json*& out);
  // The member when it is an object (null when absent or null).
  MemberReader& Object(std::string_view key, const Json*& out);
  bool ok() const { return status_.has_value(); }
  // The refusal's sentence; empty while ok().
  std::string error() const;
  const Status& status() const { return status_; }

 private:
  template <class T>
  MemberReader& read(std::string_view key, T& out);
  std::string name(std::string_view key) const;
  const Json& obj_;
  std::string where_;
  Status status_;
};

}  // namespace qv::base
