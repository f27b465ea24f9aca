#pragma once
// The JSON readers and writers the records' forms share. Only record
// sources include this header: it brings in the whole JSON library.

#include <cmath>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/member_reader.h"
#include "base/timeutil.h"

namespace qv::records {

// Reads the members of a record's JSON form into its fields: lenient about
// what is missing (zero values, as the page and older manifests may leave
// keys out) and strict about wrong types. The first fault is kept in err().
class FieldReader {
 public:
  FieldReader(const base::Json& j, std::string_view what) : j_(j), what_(what) {
    if (!j_.is_object())
      err_ = base::Error::New(base::ErrorKind::kInvalidInput, std::string(what_) + ": se esperaba un objeto JSON");
  }

  void Str(const char* key, std::string& out) { read(key, out); }
  void Int(const char* key, int64_t& out) {
    const base::Json* v = Get(key);
    if (!v) return;
    if (v->is_number_integer()) {
      if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return Bad(key, "un número entero");
      out = v->get<int64_t>();
      return;
    }
    if (v->is_number_float()) {
      double d = v->get<double>();
      if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
        out = static_cast<int64_t>(d);
        return;
      }
    }
    Bad(key, "un número entero");
  }
  void Num(const char* key, double& out) { read(key, out); }
  void Bool(const char* key, bool& out) { read(key, out); }
  void Time(const char* key, base::SysTime& out) {
    std::optional<base::SysTime> t;
    OptTime(key, t);
    if (t) out = *t;
  }
  void OptTime(const char* key, std::optional<base::SysTime>& out) {
    const base::Json* v = Get(key);
    if (!v) return;
    if (!v->is_string()) return Bad(key, "una fecha RFC 3339");
    auto t = base::ParseRFC3339(v->get_ref<const std::string&>());
    if (!t) return Bad(key, "una fecha RFC 3339");
    out = *t;
  }
  template <class T>
  void Obj(const char* key, T& out) {
    const base::Json* v = Get(key);
    if (!v) return;
    auto r = T::FromJSON(*v);
    if (!r) {
      if (err_.ok()) err_ = base::Wrap(r.error(), std::string(what_) + "." + key);
      return;
    }
    out = std::move(*r);
  }
  template <class T>
  void List(const char* key, std::vector<T>& out) {
    const base::Json* v = Get(key);
    if (!v) return;
    if (!v->is_array()) return Bad(key, "una lista");
    for (const auto& e : *v) {
      auto r = T::FromJSON(e);
      if (!r) {
        if (err_.ok()) err_ = base::Wrap(r.error(), std::string(what_) + "." + key);
        return;
      }
      out.push_back(std::move(*r));
    }
  }
  void Counts(const char* key, std::map<std::string, int64_t>& out) {
    const base::Json* v = Get(key);
    if (!v) return;
    if (!v->is_object()) return Bad(key, "un objeto");
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!it.value().is_number_integer()) return Bad(key, "un objeto de enteros");
      out[it.key()] = it.value().get<int64_t>();
    }
  }

  base::Error err() const { return err_; }

 private:
  const base::Json* Get(const char* key) {
    if (!err_.ok()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Types the member reader knows are read by it; a stored record that does
  // not read keeps the default kind.
  template <class T>
  void read(const char* key, T& out) {
    if (!err_.ok()) return;
    if (auto st = base::ReadMember(j_, key, out); !st)
      err_ = base::Error::New(base::ErrorKind::kInvalidInput, std::string(what_) + ": " + st.error().message());
  }
  // The member reader's wording for the types only records have.
  void Bad(const char* key, const char* type) {
    if (err_.ok())
      err_ =
          base::Error::New(base::ErrorKind::kInvalidInput, std::string(what_) + ": \"" + key + "\" debe ser " + type);
  }

  const base::Json& j_;
  std::string_view what_;
  base::Error err_;
};

// An instant as the records write it: RFC 3339 with nanoseconds, in the
// machine's local time.
inline std::string InstantText(base::SysTime t) { return base::FormatRFC3339Nano(t, base::Zone::kLocal); }

// Sets key only when v is not empty.
inline void PutIfNotEmpty(base::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace qv::records
