/*
 * Reads tax declarations and payment receipts straight from PDF bytes and carries last month's
 * balances into a new liquidation. No PDF object is parsed: the bytes between "stream" and
 * "endstream" are inflated when they look like zlib data, and the string literals in them supply
 * the text. A declaration is read token by token as literals arrive, while a receipt is gathered
 * into one text and matched by patterns. For the carry-over, the files of the previous month are
 * searched, parsed and reduced to the declaration in force, whose boxes then feed Recalculate. The
 * inflated size of one document is capped across all its streams.
 */
#include "taxes/pdt.h"

#include <re2/re2.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/calendar_date.h"
#include "base/fileutil.h"
#include "base/member_reader.h"
#include "base/money.h"
#include "base/strings.h"

namespace qv::taxes {

namespace fs = std::filesystem;

namespace {

// The mark may come after some leading bytes, so the first 1024 are searched; a shorter input is
// searched whole.
bool hasPDFHeader(std::string_view pdf) { return pdf.substr(0, 1024).find("%PDF-") != std::string_view::npos; }

// An RFC 1950 header zlib would accept: deflate, window of at most 32 KiB,
// a valid check and no preset dictionary.
bool zlibHeader(std::string_view d) {
  if (d.size() < 2) return false;
  const auto cmf = static_cast<unsigned char>(d[0]);
  const auto flg = static_cast<unsigned char>(d[1]);
  // The common header 78 9C passes: the low half of 78 is 8 (deflate), the high half is 7 (32
  // KiB), and 0x789C = 30876 = 31 * 996. The last test rejects a preset dictionary, which could
  // not be supplied here.
  return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0 && (flg & 0x20) == 0;
}

// Inflates data into out (cleared first), at most cap bytes; what came
// before a decompression error stays.
void inflateInto(std::string_view data, std::size_t cap, std::string& out) {
  out.clear();
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  // zlib counts input in a uInt, so a longer size is clamped and does not wrap to a small number.
  zs.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), std::numeric_limits<uInt>::max()));
  // The first guess is four times the input, at least 64 KiB and never above cap: 10,000 bytes
  // start at 65,536, and 100,000 bytes at 400,000.
  std::size_t chunk = std::min<std::size_t>(cap, std::max<std::size_t>(data.size() * 4, 64 << 10));
  while (out.size() < cap) {
    const std::size_t have = out.size();
    const std::size_t room = std::min(chunk, cap - have);
    out.resize(have + room);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    // Cuts the text back to what zlib really wrote. Without it the zero bytes added by the resize
    // would count as content.
    out.resize(have + (room - zs.avail_out));
    if (rc != Z_OK) break;  // end of stream, data error, or no progress possible
    chunk = std::min<std::size_t>(chunk * 2, 8 << 20);
  }
  inflateEnd(&zs);
}

// An empty text is not a number, although all_of alone would say that it is.
bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Unreadable text gives 0. The callers pass two or three characters already known to be digits, so
// the value cannot overflow.
int num(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Does no bounds check of its own: the caller must have made sure that from + n is within s.
bool digitsAt(std::string_view s, size_t from, size_t n) {
  for (size_t k = from; k < from + n; ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  return true;
}

// ^-?(\d{1,3}(,\d{3})*|\d+)\.\d{2}$, by hand.
bool looksLikeAmount(std::string_view t) {
  if (!t.empty() && t[0] == '-') t.remove_prefix(1);
  // The length is tested first, because the shortest amount, "0.00", has four characters and the
  // later tests index from the end.
  if (t.size() < 4 || t[t.size() - 3] != '.' || !digitsAt(t, t.size() - 2, 2)) return false;
  const std::string_view whole = t.substr(0, t.size() - 3);
  if (whole.empty()) return false;
  if (whole.find(',') == std::string_view::npos) return digitsAt(whole, 0, whole.size());
  // Groups of three after a first group of one to three digits.
  const size_t first = whole.find(',');
  if (first == 0 || first > 3 || !digitsAt(whole, 0, first)) return false;
  // Moves from comma to comma in steps of four. In "1,234,567" the commas are at 1 and 5, and the
  // walk ends at 9, the length. "12,34" fails because 2 + 4 goes past its end, and that test must
  // come before the digits are read.
  for (size_t k = first; k < whole.size(); k += 4) {
    if (whole[k] != ',' || k + 4 > whole.size() || !digitsAt(whole, k + 1, 3)) return false;
  }
  return true;
}

// Order numbers compare as unsigned integers: unreadable is 0, too large
// is the largest value.
std::uint64_t orderValue(std::string_view s) {
  // Checked first because from_chars would take "12a" as 12.
  if (!isDigits(s)) return 0;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // On overflow from_chars leaves v at 0, which would rank a very long order number last, not
  // first.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  return v;
}

// The pattern needs a capture group, whose trimmed text is returned. No match and an empty group
// both give "", so callers test only for emptiness.
std::string firstMatch(const re2::RE2& re, std::string_view text) {
  re2::StringPiece group;
  if (!re2::RE2::PartialMatch(text, re, &group)) return "";
  return base::Trim(std::string_view(group.data(), group.size()));
}

// Built once and shared, so a blank, unreadable or negative amount gives the same error.
const base::Error& invalidAmount() {
  static const base::Error e = base::Error::New(base::ErrorKind::kInvalidInput, "importe pagado inválido");
  return e;
}

}  // namespace

// ---- records ----

double Pdt0621Resumen::C(std::string_view code) const {
  // An absent box reads as 0, so the caller cannot tell it from a box declared as zero.
  auto it = Casillas.find(code);
  return it == Casillas.end() ? 0 : it->second;
}

base::Json Pdt0621Resumen::ToJSON() const {
  base::Json j = base::Json::object();
  j["archivo"] = Archivo;
  // Only the evidence hash is left out when empty; the other texts are written even when blank.
  if (!EvidenceHash.empty()) j["evidence_hash"] = EvidenceHash;
  j["ruc"] = RUC;
  j["periodo_raw"] = PeriodoRaw;
  j["num_orden"] = NumOrden;
  j["fecha_presentacion"] = FechaPresentacion;
  base::Json boxes = base::Json::object();
  for (const auto& [k, v] : Casillas) boxes[k] = v;  // std::map: byte order
  j["casillas"] = boxes;
  return j;
}

// The argument where is the path of this object inside a larger one. It is put before the names in
// error messages and is empty for an object read alone.
base::Result<Pdt0621Resumen> Pdt0621Resumen::FromJSON(const base::Json& j, std::string where) {
  if (!j.is_object()) {
    if (where.empty()) return base::Fail(base::ErrorKind::kInvalidInput, "declaración inválida");
    return base::Fail(base::ErrorKind::kInvalidInput, "\"" + where + "\" debe ser un objeto");
  }
  Pdt0621Resumen d;
  base::MemberReader in(j, where);
  const base::Json* casillas = nullptr;
  in.Text("archivo", d.Archivo).Text("evidence_hash", d.EvidenceHash).Text("ruc", d.RUC);
  in.Text("periodo_raw", d.PeriodoRaw).Text("num_orden", d.NumOrden).Text("fecha_presentacion", d.FechaPresentacion);
  in.Object("casillas", casillas);
  // The reads above share one reader, whose status is tested once here, before casillas is used.
  // The pointer stays null when the member is absent, and the record then has no boxes.
  QV_TRY(in.status());
  if (casillas) {
    base::MemberReader boxes(*casillas, where.empty() ? std::string("casillas") : where + ".casillas");
    // The keys are taken as box codes as they come, without a check against a list.
    for (auto b = casillas->begin(); b != casillas->end(); ++b) {
      double v = 0;
      QV_TRY(boxes.Number(b.key(), v).status());
      d.Casillas[b.key()] = v;
    }
  }
  return d;
}

base::Json Payment::ToJSON() const {
  base::Json j = base::Json::object();
  j["order_number"] = OrderNumber;
  if (!DeclarationOrder.empty()) j["declaration_order"] = DeclarationOrder;
  j["ruc"] = RUC;
  j["period"] = Period;
  j["tax_code"] = TaxCode;
  // A payment without a date is written with the year 1 instant. FromJSON turns that same text
  // back into no date, so both sides must change together.
  j["paid_at"] = PaidAt ? base::FormatRFC3339Nano(*PaidAt, base::Zone::kUTC) : "0001-01-01T00:00:00Z";
  j["amount_cents"] = AmountCents;
  if (!Bank.empty()) j["bank"] = Bank;
  if (!PaymentMethod.empty()) j["payment_method"] = PaymentMethod;
  if (!Source.empty()) j["source"] = Source;
  if (!EvidenceHash.empty()) j["evidence_hash"] = EvidenceHash;
  return j;
}

base::Result<Payment> Payment::FromJSON(const base::Json& j) {
  if (!j.is_object()) return base::Fail(base::ErrorKind::kInvalidInput, "pago inválido");
  Payment p;
  std::string paid;
  // The chain stops at the first member that fails, and the message does not say which one it was.
  bool ok = base::ReadMember(j, "order_number", p.OrderNumber) &&
            base::ReadMember(j, "declaration_order", p.DeclarationOrder) && base::ReadMember(j, "ruc", p.RUC) &&
            base::ReadMember(j, "period", p.Period) && base::ReadMember(j, "tax_code", p.TaxCode) &&
            base::ReadMember(j, "paid_at", paid) && base::ReadMember(j, "amount_cents", p.AmountCents) &&
            base::ReadMember(j, "bank", p.Bank) && base::ReadMember(j, "payment_method", p.PaymentMethod) &&
            base::ReadMember(j, "source", p.Source) && base::ReadMember(j, "evidence_hash", p.EvidenceHash);
  if (!ok) return base::Fail(base::ErrorKind::kInvalidInput, "pago inválido");
  if (!paid.empty() && paid != "0001-01-01T00:00:00Z") {
    auto t = base::ParseRFC3339(paid);
    if (!t) return base::Fail(base::ErrorKind::kInvalidInput, "pago inválido");
    p.PaidAt = *t;
  }
  return p;
}

// ---- text of a PDF ----

namespace {

// Built at compile time, so the test made on each byte is one table lookup. Brackets cut as well
// as blanks, so "[184]" yields the token 184.
constexpr std::array<bool, 256> kTokenCut = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'\t', '\n', '\r', ' ', '<', '>', '[', ']'}) t[c] = true;
  return t;
}();

// The cast matters: a byte above 127 can be negative as a char and would index before the table.
bool tokenCut(char c) { return kTokenCut[static_cast<unsigned char>(c)]; }

// Calls fn with each token of text, in order.
template <class Fn>
void eachToken(std::string_view text, Fn&& fn) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && !tokenCut(text[j])) ++j;
    // The piece is a view into text and lives only as long as it does. Two cutting bytes in a row
    // leave an empty piece, which is dropped.
    const std::string_view piece = base::TrimSpace(text.substr(i, j - i));
    if (!piece.empty()) fn(piece);
    i = j + 1;
  }
}

// Calls fn with the offset of every "(", ")" and backslash of text, in
// order: the only bytes that shape string literals. Sixteen bytes are
// tested at a time where the machine allows it.
template <class Fn>
void eachLiteralByte(std::string_view text, Fn&& fn) {
  const char* const data = text.data();
  const size_t n = text.size();
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i open = _mm_set1_epi8('('), close = _mm_set1_epi8(')'), escape = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // Bit k of the mask is set when byte k of the block is one of the three characters.
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, open), _mm_cmpeq_epi8(v, close)), _mm_cmpeq_epi8(v, escape))));
    // Takes the lowest set bit first and then clears it, which keeps the offsets in ascending
    // order, as eachLiteral needs.
    for (; mask != 0; mask &= mask - 1) fn(i + static_cast<size_t>(__builtin_ctz(mask)));
  }
#endif
  // Covers the last bytes that do not fill a block, or the whole text where the block version is
  // not compiled in.
  for (; i < n; ++i) {
    if (data[i] == '(' || data[i] == ')' || data[i] == '\\') fn(i);
  }
}

// Calls fn with the bytes of each complete string literal of one content:
// "(" starts a literal (again, inside one), ")" ends it, a backslash takes
// the next byte as it is, inside a literal or out; a literal still open at
// the end is dropped. A literal without backslashes is passed as a view of
// the content; buf is the caller's scratch for the others.
template <class Fn>
void eachLiteral(std::string_view content, std::string& buf, Fn&& fn) {
  bool in = false, escapes = false;
  size_t start = 0, escaped = std::string_view::npos;  // the byte after an active backslash
  eachLiteralByte(content, [&](size_t at) {
    // An escaped parenthesis or backslash has no effect of its own. In "(a\)b)" the first ")" is
    // passed over and the literal is "a)b".
    if (at == escaped) return;
    switch (content[at]) {
      case '(':
        in = true;
        escapes = false;
        // A second "(" moves the start, so "(a(b)c)" yields only "b": the text before it is
        // dropped, and the last ")" finds no open literal.
        start = at + 1;
        break;
      case ')':
        if (!in) break;
        in = false;
        // Without a backslash the bytes can be passed as they stand, which saves a copy.
        if (!escapes) {
          fn(content.substr(start, at - start));
          break;
        }
        buf.clear();
        for (size_t k = start; k < at; ++k) {
          if (content[k] == '\\') ++k;  // the escaped byte is kept; a literal never ends in a lone backslash
          // Escapes are not translated: backslash and n give the letter n, and an octal code gives
          // its digits.
          buf.push_back(content[k]);
        }
        // The view points into the scratch buffer and is overwritten by the next literal with
        // escapes, so fn must copy what it wants to keep.
        fn(std::string_view(buf));
        break;
      default:  // a backslash
        escaped = at + 1;
        escapes = escapes || in;
        break;
    }
  });
}

// Calls fn with every string literal of every stream, in file order, in one
// pass and without gathering the text. False when the streams inflate past
// kMaxPDFText: the text is then empty, so what fn saw must be dropped.
template <class Fn>
bool eachPdfLiteral(std::string_view pdf, Fn&& fn) {
  std::string inflated, literal;
  // Two sizes are counted: expanded for the bytes of stream content, inflated or plain, and text
  // for the literals with a blank after each.
  std::size_t pos = 0, expanded = 0, text = 0;
  auto emit = [&](std::string_view lit) {
    text += lit.size() + 1;  // the literal and its blank
    fn(lit);
  };
  while (text < kMaxPDFText) {
    const auto at = pdf.find("stream", pos);
    if (at == std::string_view::npos) break;
    std::size_t start = at + 6;
    // The line end after the keyword is not part of the data. Left in, it would be taken for the
    // first byte of the zlib header and the stream would be read as plain text.
    if (start < pdf.size() && pdf[start] == '\r') ++start;
    if (start < pdf.size() && pdf[start] == '\n') ++start;
    const auto end = pdf.find("endstream", start);
    // A stream without an end stops the scan, and the literals already passed to fn still count.
    if (end == std::string_view::npos) break;
    const std::string_view raw = pdf.substr(start, end - start);
    // Skips the nine letters of "endstream"; otherwise the "stream" inside that word would be
    // found as the next start.
    pos = end + 9;
    std::string_view content = raw;
    if (zlibHeader(raw)) {
      // One byte more than the remaining allowance is requested, so content over the limit can be
      // told from content that just fits. The allowance is at least one byte here, because
      // expanded has not passed the limit.
      inflateInto(raw, kMaxPDFText + 1 - expanded, inflated);
      content = inflated;
    }
    expanded += content.size();
    if (expanded > kMaxPDFText) return false;
    eachLiteral(content, literal, emit);
  }
  return true;
}

// The declaration's fields picked from its tokens as they come: a box code
// waits for the token after it.
class DeclarationTokens {
 public:
  explicit DeclarationTokens(Pdt0621Resumen& d) : d_(d) {}

  void Token(std::string_view tok) {
    // The code waits only for the next token, whatever that is, even when it comes from another
    // literal or stream.
    if (code_ >= 0) {
      // A box is marked only when an amount really follows, so a code printed earlier as a plain
      // label does not block the real value.
      if (!boxSeen_[static_cast<size_t>(code_)] && looksLikeAmount(tok)) {
        boxSeen_[static_cast<size_t>(code_)] = true;
        d_.Casillas.emplace(std::string(codeText_, 3), ParseMoney(tok));
      }
      // Cleared before the token is looked at again, since it may be a code itself: in "184 304
      // 12.00" box 184 gets nothing and 304 gets 12.00.
      code_ = -1;
    }
    if (!isDigits(tok)) {
      // The presentation date is a token of its own, DD/MM/YYYY or DD-MM-YYYY.
      if (d_.FechaPresentacion.empty() &&
          base::ParseCivilDate(tok, base::kDateDMYSlash | base::kDateDMYDash | base::kDateAsWritten))
        d_.FechaPresentacion = tok;
      return;
    }
    // A token of digits is told by its length alone. For the period, order number and RUC the
    // first one found is kept and later ones are ignored.
    switch (tok.size()) {
      case 3:
        code_ = num(tok);
        // Copied because the token may lie in a buffer that the next literal overwrites. The three
        // characters have no terminator, so their length is given where they are read.
        std::memcpy(codeText_, tok.data(), 3);
        break;
      case 6:
        if (d_.PeriodoRaw.empty()) {
          // The last two digits must be a month, which keeps other numbers of six digits, such as
          // 202513, from being taken as the period.
          const int m = num(tok.substr(4));
          if (m >= 1 && m <= 12) d_.PeriodoRaw = tok;
        }
        break;
      case 10:
        if (d_.NumOrden.empty()) d_.NumOrden = tok;
        break;
      case 11:
        if (d_.RUC.empty()) d_.RUC = tok;
        break;
    }
  }

 private:
  Pdt0621Resumen& d_;
  int code_ = -1;  // the box code of the previous token, if it was one
  char codeText_[3] = {};
  std::array<bool, 1000> boxSeen_{};  // the first amount of a box wins
};

}  // namespace

// Appends to out without clearing it. The blank after each literal keeps neighbouring ones from
// joining into one token.
void extractPdfStringLiterals(std::string_view content, std::string& out) {
  std::string buf;
  eachLiteral(content, buf, [&](std::string_view lit) {
    out += lit;
    out.push_back(' ');
  });
}

std::string extractTextFromPDF(std::string_view pdf) {
  std::string out;
  const bool whole = eachPdfLiteral(pdf, [&](std::string_view lit) {
    out += lit;
    out.push_back(' ');
  });
  // Past the size limit the result is empty and not a part, so a caller never works on cut text.
  return whole ? out : std::string();
}

// The tokens are views into text, which must outlive the returned vector.
std::vector<std::string_view> tokenize(std::string_view text) {
  std::vector<std::string_view> out;
  out.reserve(text.size() / 8);
  eachToken(text, [&](std::string_view t) { out.push_back(t); });
  return out;
}

// ---- declarations ----

base::Result<base::SysTime> parsePresentationDate(std::string_view in) {
  const std::string_view t = base::TrimSpace(in);
  // Accepts ISO dates too, more than the token reader does, and then tries a full timestamp,
  // because records may also come from JSON and not only from a PDF.
  if (auto d = base::ParseCivilDate(t, base::kDateDMYSlash | base::kDateDMYDash | base::kDateISO))
    return base::SysTime(*d);
  if (auto r = base::ParseRFC3339(t)) return *r;
  return base::Fail(base::ErrorKind::kInvalidInput, "fecha de presentación inválida");
}

// Success does not mean that the fields were found: those missing from the text stay empty, and
// SelectCurrentPdt0621 leaves out the records that do not fit.
base::Result<Pdt0621Resumen> ParsePdt0621(std::string_view pdf) {
  if (pdf.empty() || pdf.size() > kMaxDeclarationPDF)
    return base::Fail(base::ErrorKind::kInvalidInput, "el archivo PDF está vacío o excede 16 MB");
  if (!hasPDFHeader(pdf)) return base::Fail(base::ErrorKind::kInvalidInput, "el archivo no tiene cabecera PDF");
  // The tokens are read as the streams give them: a declaration's text is
  // never gathered.
  Pdt0621Resumen d;
  DeclarationTokens fields(d);
  const bool whole = eachPdfLiteral(
      pdf, [&](std::string_view lit) { eachToken(lit, [&](std::string_view tok) { fields.Token(tok); }); });
  // Text over the limit gives an empty record and no error, with the fields already picked thrown
  // away. Having no order number, it can never be selected.
  if (!whole) return Pdt0621Resumen{};
  return d;
}

base::Result<Pdt0621Resumen> ParsePdt0621File(const fs::path& path) {
  QV_ASSIGN_OR_RETURN(std::string bytes, base::ReadFile(path, kMaxDeclarationPDF));
  QV_ASSIGN_OR_RETURN(Pdt0621Resumen d, ParsePdt0621(bytes));
  // Set last, since the parser knows only the bytes and returns a new record.
  d.Archivo = path.string();
  return d;
}

base::Result<Pdt0621Resumen> SelectCurrentPdt0621(const std::vector<Pdt0621Resumen>& declarations,
                                                  std::string_view ruc_in, std::string_view period_in) {
  const std::string ruc = sanitizeDigits(ruc_in);
  const std::string_view period = base::TrimSpace(period_in);
  struct Candidate {
    const Pdt0621Resumen* d;
    std::optional<base::SysTime> date;
    std::uint64_t order;
  };
  std::vector<Candidate> kept;
  for (const auto& d : declarations) {
    if (d.RUC != ruc || d.PeriodoRaw != period || d.NumOrden.empty()) continue;
    // A date that cannot be read does not exclude the declaration; it only ranks behind the dated
    // ones.
    auto date = parsePresentationDate(d.FechaPresentacion);
    kept.push_back({&d, date ? std::optional(*date) : std::nullopt, orderValue(d.NumOrden)});
  }
  if (kept.empty())
    return base::Fail(base::ErrorKind::kNotFound, "no hay una declaración 621 válida para el RUC y periodo");
  // The latest presentation comes first, then dated before undated, then the higher order number.
  // A declaration of the 15th beats one of the 10th even with a lower number, and on the same day
  // order 1000 beats 900 because they compare as numbers. Full ties keep the order of the input.
  std::stable_sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
    if (a.date && b.date && *a.date != *b.date) return *a.date > *b.date;
    if (a.date.has_value() != b.date.has_value()) return a.date.has_value();
    return a.order > b.order;
  });
  // Returned as a copy, since the candidates only point into the caller's vector.
  return *kept.front().d;
}

void AplicarSaldosPrevios(PreliminarImpuestos& p, const Pdt0621Resumen* prev) {
  if (!prev) return;
  // Goes through cents, as the other boxes do: 1234.50 becomes 123450 cents and then 1235 soles.
  auto soles = [](double v) { return static_cast<double>(centsToSoles(base::AmountCents(v))); };
  const double b184 = prev->C("184"), b304 = prev->C("304");
  // Only a negative box 184 is a balance in favour: -200 is carried as 200, while a positive value
  // was tax due and carries nothing. Box 304 follows the same rule below.
  p.SaldoFavorAntIgv = b184 < 0 ? soles(-b184) : 0;
  // The sign is dropped because the carried balances must not be negative, or ValidatePreliminar
  // refuses the record.
  p.SaldoPercepAnt = soles(std::fabs(prev->C("164")));
  p.SaldoRetencAnt = soles(std::fabs(prev->C("165")));
  p.SaldoFavorAntRenta = b304 < 0 ? soles(-b304) : 0;
  p.SaldosDePrevio = true;
  // Must come last: the derived boxes still reflect the old balances until it runs.
  p.Recalculate();
}

base::Status CargarSaldosDelPeriodoPrevio(const fs::path& root, std::string_view ruc_in, std::string_view period,
                                          PreliminarImpuestos& p) {
  const std::string prev = PreviousPeriod(period);
  if (prev.empty()) return base::Fail(base::ErrorKind::kInvalidInput, "período inválido para calcular mes anterior");
  // Set before the search, so the record names the previous period even when no declaration is
  // found.
  p.PeriodoPrevio = prev;
  const std::string ruc = sanitizeDigits(ruc_in);
  const std::string prefix = "DET_0621_" + prev;
  std::vector<fs::path> found;
  // Depth first in lexical order, never through a link and past what
  // cannot be read.
  std::function<void(const fs::path&)> walk = [&](const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    // An error while listing ends the loop but keeps the entries already read.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    // The system lists entries in no fixed order. Sorting makes the outcome repeatable, since a
    // full tie in the selection goes to the file found first.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
    for (const auto& e : entries) {
      // Looks at the entry itself and not at its target, so a link is neither a directory nor a
      // regular file here and is passed over. A link back to a parent cannot cause an endless
      // walk.
      const auto st = e.symlink_status(ec);
      if (ec) continue;
      if (fs::is_directory(st)) {
        walk(e.path());
        continue;
      }
      if (!fs::is_regular_file(st)) continue;
      const std::string name = e.path().filename().string();
      // The prefix must match in case, the extension need not. The length is tested before the
      // substr that counts back from the end.
      if (!name.starts_with(prefix) || name.size() < 4 || base::ToLowerASCII(name.substr(name.size() - 4)) != ".pdf")
        continue;
      // The RUC may be anywhere in the path, such as the name of a folder. This only narrows the
      // files to open; the RUC read from the PDF decides later.
      if (!ruc.empty() && e.path().string().find(ruc) == std::string::npos) continue;
      found.push_back(e.path());
    }
  };
  std::error_code ec;
  if (!root.empty() && fs::is_directory(fs::symlink_status(root, ec))) walk(root);
  if (found.empty()) return base::Fail(base::ErrorKind::kNotFound, "no se encontró PDF DET_0621 del período anterior");
  std::vector<Pdt0621Resumen> read;
  for (const auto& f : found) {
    // A file that cannot be read or parsed is skipped, so one damaged PDF does not stop the others
    // from being used.
    if (auto d = ParsePdt0621File(f)) read.push_back(std::move(*d));
  }
  QV_ASSIGN_OR_RETURN(Pdt0621Resumen current, SelectCurrentPdt0621(read, ruc_in, prev));
  AplicarSaldosPrevios(p, &current);
  return base::Ok();
}

// ---- payments ----

bool IsSupportedPaymentTaxCode(std::string_view code) {
  const std::string_view c = base::TrimSpace(code);
  // The three codes that start with 3 are those Recalculate gives as CodigoRenta for the income
  // tax.
  return c == "1011" || c == "3031" || c == "3111" || c == "3121";
}

// The receipt's amount as a typed amount is read (base::ParseTypedCents):
// "1,234.56" and "1.234,56" are both 123456 cents; "1,234" is refused, never
// read as 1.23 or 1234.
base::Result<std::int64_t> parseMoneyCents(std::string_view in) {
  if (base::TrimSpace(in).empty()) return base::Fail(invalidAmount());
  auto cents = base::ParseTypedCents(in, "importe pagado");
  // The reader's own error is replaced, so callers see one message whatever was wrong with the
  // text.
  if (!cents) return base::Fail(invalidAmount());
  return *cents;
}

base::Result<Payment> ParsePaymentText(std::string_view text) {
  // Runs of blanks and line breaks become single spaces first, so the patterns need not allow for
  // how the PDF splits its text.
  const std::string norm = base::CollapseSpace(text);
  Payment p;
  p.RUC = firstMatch(rx::paymentRUC(), norm);
  p.Period = firstMatch(rx::paymentPeriod(), norm);
  p.TaxCode = firstMatch(rx::paymentTax(), norm);
  p.OrderNumber = firstMatch(rx::paymentOrder(), norm);
  p.DeclarationOrder = firstMatch(rx::paymentDeclOrder(), norm);
  const std::string amount = firstMatch(rx::paymentAmount(), norm);
  const std::string date = firstMatch(rx::paymentDate(), norm);
  // The order number of the declaration is the one matched field that may be missing. The tax code
  // only has to be present: whether it is supported is not tested here.
  if (p.RUC.empty() || p.Period.empty() || p.TaxCode.empty() || p.OrderNumber.empty() || amount.empty() || date.empty())
    return base::Fail(base::ErrorKind::kInvalidInput,
                      "la constancia no contiene todos los campos obligatorios de pago");
  auto paid = parsePresentationDate(date);
  if (!paid) return base::Fail(base::Wrap(paid.error(), "fecha de pago"));
  auto cents = parseMoneyCents(amount);
  // A negative amount is refused with the same error as an unreadable one, while zero is accepted.
  if (!cents || *cents < 0) return base::Fail(invalidAmount());
  p.PaidAt = *paid;
  p.AmountCents = *cents;
  return p;
}

base::Result<Payment> ParsePaymentPDF(std::string_view pdf) {
  if (pdf.empty() || pdf.size() > kMaxPaymentPDF)
    return base::Fail(base::ErrorKind::kInvalidInput, "PDF de pago vacío o demasiado grande");
  if (!hasPDFHeader(pdf)) return base::Fail(base::ErrorKind::kInvalidInput, "el archivo no tiene cabecera PDF");
  // A PDF over the text limit arrives here as an empty text and is refused for lacking its
  // mandatory fields.
  return ParsePaymentText(extractTextFromPDF(pdf));
}

}  // namespace qv::taxes
