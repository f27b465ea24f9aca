#pragma once
// The writers of the company list's records. A listing of hundreds of
// companies is one text built in place, without a JSON tree to copy and
// free: a record is first written through Measure, which counts the most
// each piece can take, and then through Room into exactly that much space.
// Both run the same writing function, so the space always follows what is
// written; Room checks every piece all the same and, past its end, writes
// nothing more and says so.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qv::company::record {

// At most six bytes per byte of text escaped ("\u0001"), and the quotes.
constexpr std::size_t TextRoom(std::string_view v) { return 2 + 6 * v.size(); }
// "-9223372036854775808".
inline constexpr std::size_t kNumberRoom = 20;

class Measure {
 public:
  template <std::size_t N>
  void Raw(const char (&)[N]) {
    n_ += N - 1;
  }
  void Raw(char) { ++n_; }
  void Number(std::int64_t) { n_ += kNumberRoom; }
  void Flag(bool) { n_ += 5; }
  void Text(std::string_view v) { n_ += TextRoom(v); }
  std::size_t size() const { return n_; }

 private:
  std::size_t n_ = 0;
};

class Room {
 public:
  Room(char* at, char* end) : p_(at), end_(end) {}
  char* end() const { return p_; }
  // A piece did not fit: what was written stops before it.
  bool Short() const { return short_; }

  template <std::size_t N>
  void Raw(const char (&k)[N]) {
    put(k, N - 1);
  }
  void Raw(char c) { put(&c, 1); }
  void Number(std::int64_t v) {
    char buf[kNumberRoom];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    put(buf, static_cast<std::size_t>(r.ptr - buf));
  }
  void Flag(bool v) {
    if (v) {
      Raw("true");
    } else {
      Raw("false");
    }
  }
  void Text(std::string_view v) {
    if (base::PlainJSONText(v)) {
      if (!fits(v.size() + 2)) return;
      *p_++ = '"';
      if (!v.empty()) std::memcpy(p_, v.data(), v.size());  // an empty view may have no bytes at all
      p_ += v.size();
      *p_++ = '"';
      return;
    }
    thread_local std::string escaped;
    escaped.clear();
    base::AppendJSONString(escaped, v);
    put(escaped.data(), escaped.size());
  }

 private:
  bool fits(std::size_t n) {
    if (short_ || static_cast<std::size_t>(end_ - p_) < n) short_ = true;
    return !short_;
  }
  void put(const char* s, std::size_t n) {
    if (!fits(n)) return;
    std::memcpy(p_, s, n);
    p_ += n;
  }

  char* p_;
  char* end_;
  bool short_ = false;
};

// The same calls appended to a string that grows as it must: slower, and
// only the way back when a record did not fit its measured room.
class Grow {
 public:
  explicit Grow(std::string& out) : out_(out) {}
  template <std::size_t N>
  void Raw(const char (&k)[N]) {
    out_.append(k, N - 1);
  }
  void Raw(char c) { out_.push_back(c); }
  void Number(std::int64_t v) {
    char buf[kNumberRoom];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  void Flag(bool v) { out_ += v ? "true" : "false"; }
  void Text(std::string_view v) { base::AppendJSONString(out_, v); }

 private:
  std::string& out_;
};

// Appends what write(sink) writes to out: measured, then written into
// that room. When the writing did not fit its room (a fault of a sink's
// count), nothing past the room was touched, the record is written again
// through Grow and the answer is false.
template <class Write>
bool AppendRecord(std::string& out, const Write& write) {
  Measure m;
  write(m);
  const std::size_t at = out.size();
  bool fitted = true;
  out.resize_and_overwrite(at + m.size(), [&](char* p, std::size_t) {
    Room room(p + at, p + at + m.size());
    write(room);
    fitted = !room.Short();
    return fitted ? static_cast<std::size_t>(room.end() - p) : at;
  });
  if (!fitted) {
    Grow g(out);
    write(g);
  }
  return fitted;
}

// One company year (CompanyExercise, ListedExercise) as its JSON object.
template <class W, class E>
void WriteExercise(W& out, const E& e) {
  out.Raw("{\"company_id\":");
  out.Number(e.CompanyID);
  out.Raw(",\"ejercicio\":");
  out.Number(e.Ejercicio);
  out.Raw(",\"plan_contable\":");
  out.Text(e.PlanContable);
  if (!e.CreatedAt.empty()) {
    out.Raw(",\"created_at\":");
    out.Text(e.CreatedAt);
  }
  out.Raw('}');
}

// One company (Summary, ListedCompany) as its JSON object.
template <class W, class S>
void WriteCompany(W& w, const S& s) {
  w.Raw("{\"id\":");
  w.Number(s.ID);
  w.Raw(",\"ruc\":");
  w.Text(s.RUC);
  w.Raw(",\"razon_social\":");
  w.Text(s.BusinessName);
  w.Raw(",\"usuario_sol\":");
  w.Text(s.SOLUsername);
  w.Raw(",\"client_id\":");
  w.Text(s.ClientID);
  w.Raw(",\"regimen\":");
  w.Text(s.Regimen);
  w.Raw(",\"regimen_beneficios\":");
  w.Text(s.RegimenBeneficios);
  w.Raw(",\"plan_contable\":");
  w.Text(s.PlanContable);
  w.Raw(",\"ejercicio\":");
  w.Number(s.Ejercicio);
  w.Raw(",\"whatsapp\":");
  w.Text(s.Whatsapp);
  w.Raw(",\"ult_digito\":");
  w.Text(s.UltDigito);
  w.Raw(",\"seleccionada\":");
  w.Flag(s.Selected);
  w.Raw(",\"tiene_credenciales\":");
  w.Flag(s.HasCredentials);
  w.Raw(",\"estado_token\":");
  w.Number(s.EstadoToken);
  w.Raw(",\"token_texto\":");
  w.Text(s.TokenTexto);
  w.Raw(",\"vence_sire\":");
  w.Text(s.VenceSire);
  w.Raw(",\"vence_pdt\":");
  w.Text(s.VencePdt);
  w.Raw(",\"estado\":");
  w.Text(s.Estado);
  w.Raw(",\"declarado\":");
  w.Flag(s.Declarado);
  if (!s.FuenteDeclaracion.empty()) {
    w.Raw(",\"fuente_declaracion\":");
    w.Text(s.FuenteDeclaracion);
  }
  if (!s.DetalleDeclaracion.empty()) {
    w.Raw(",\"detalle_declaracion\":");
    w.Text(s.DetalleDeclaracion);
  }
  if (s.SOLRechazada) w.Raw(",\"sol_rechazada\":true");
  if (!s.Ejercicios.empty()) {
    w.Raw(",\"ejercicios\":[");
    bool first = true;
    for (const auto& e : s.Ejercicios) {
      if (!first) w.Raw(',');
      first = false;
      WriteExercise(w, e);
    }
    w.Raw(']');
  }
  w.Raw('}');
}

}  // namespace qv::company::record
