#include "api/helpers.h"

#include <re2/re2.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <locale.h>

#include "api/security.h"
#include "api/server.h"
#include "api/workspace_ops.h"
#include "base/strings.h"

namespace qv::api {

// ----- account names -----

std::string Server::currentAccountUsername() const {
  std::string override_name = base::ToLowerASCII(base::TrimSpace(guestAccountOverride_));
  if (auto account = svc_.ops->CurrentAccount(svc_)) {
    std::string user = base::ToLowerASCII(base::TrimSpace(account->username));
    if (!user.empty()) return user;
    if (account->guest) return override_name.empty() ? "guest" : override_name;
  }
  return override_name.empty() ? "admin" : override_name;
}

bool isGuestAccountName(std::string_view name) {
  std::string n = base::ToLowerASCII(base::TrimSpace(name));
  return n == "guest" || n.starts_with("guest:");
}

// ----- local desktop requests -----

bool isLocalDesktopRequest(const net::ServerRequest* r) {
  if (r == nullptr) return true;
  if (base::EqualFoldASCII(base::TrimSpace(r->Header("X-Quorvane-Client")), "web")) return false;
  if (base::EqualFoldASCII(base::TrimSpace(r->Query("client")), "web")) return false;
  if (!base::TrimSpace(r->Header("X-Forwarded-For")).empty()) return false;
  return isLoopbackRemote(r->remote_addr);
}

// ----- amounts -----

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "1", "12", "123" then groups of exactly three digits.
bool validGrouping(std::string_view integer, char sep) {
  auto groups = base::Split(integer, std::string_view(&sep, 1));
  if (groups.empty() || groups[0].empty() || groups[0].size() > 3) return false;
  for (size_t i = 1; i < groups.size(); ++i)
    if (groups[i].size() != 3) return false;
  return true;
}

double parseCanonical(const std::string& s) {
  // Always the C locale: the decimal separator here is the point.
  static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  errno = 0;
  return strtod_l(s.c_str(), nullptr, c_locale);  // overflow gives ±HUGE_VAL = ±inf
}

base::Error badAmount(std::string_view text) { return base::Error::New("importe no válido: " + base::Quote(text)); }

}  // namespace

base::Result<double> parseAmountFloat(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return 0.0;
  std::string sign;
  if (s.front() == '-' || s.front() == '+') {
    if (s.front() == '-') sign = "-";
    s.remove_prefix(1);
  }
  // Split off a decimal exponent ("1.5E+3"), allowed with a plain mantissa only.
  std::string_view mantissa = s, exponent;
  if (auto e = s.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = s.substr(0, e);
    exponent = s.substr(e + 1);
    std::string_view digits = exponent;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (!base::IsDigits(digits)) return base::Fail(badAmount(text));
  }
  size_t points = 0, commas = 0, digits = 0;
  for (char c : mantissa) {
    if (c == '.') ++points;
    else if (c == ',') ++commas;
    else if (isDigit(c)) ++digits;
    else return base::Fail(badAmount(text));
  }
  if (digits == 0) return base::Fail(badAmount(text));
  if (!exponent.empty() && (commas > 0 || points > 1)) return base::Fail(badAmount(text));

  std::string integer, fraction;
  auto digitsOnly = [](std::string_view v) {
    std::string out;
    for (char c : v)
      if (isDigit(c)) out += c;
    return out;
  };
  if (commas == 0 && points <= 1) {
    auto p = mantissa.find('.');
    integer = std::string(mantissa.substr(0, p));
    if (p != std::string_view::npos) fraction = std::string(mantissa.substr(p + 1));
  } else if (points == 0 || commas == 0) {
    // One kind of separator only.
    char sep = points > 0 ? '.' : ',';
    size_t count = points > 0 ? points : commas;
    if (count > 1) {
      // Several: thousands separators, no decimals.
      if (!validGrouping(mantissa, sep)) return base::Fail(badAmount(text));
      integer = digitsOnly(mantissa);
    } else {
      // One comma: decimal, unless it could as well separate thousands.
      auto p = mantissa.find(',');
      std::string_view before = mantissa.substr(0, p), after = mantissa.substr(p + 1);
      if (after.size() == 3 && !before.empty() && before.size() <= 3 && before != "0") {
        return base::Fail("importe ambiguo: " + base::Quote(text) +
                          " (use punto decimal, o coma decimal con separador de miles)");
      }
      integer = std::string(before);
      fraction = std::string(after);
    }
  } else {
    // Both: the last one is the decimal separator and occurs once.
    size_t last = mantissa.find_last_of(".,");
    char dec = mantissa[last], thousands = dec == '.' ? ',' : '.';
    if ((dec == '.' ? points : commas) != 1) return base::Fail(badAmount(text));
    std::string_view int_part = mantissa.substr(0, last);
    if (!validGrouping(int_part, thousands)) return base::Fail(badAmount(text));
    integer = digitsOnly(int_part);
    fraction = std::string(mantissa.substr(last + 1));
  }
  std::string canonical = sign + (integer.empty() ? "0" : integer);
  if (!fraction.empty()) canonical += "." + fraction;
  if (!exponent.empty()) canonical += "e" + std::string(exponent);
  return parseCanonical(canonical);
}

// ----- download file names -----

std::string sanitizeHeaderFilename(std::string_view name) {
  std::string_view s = base::TrimSpace(name);
  auto isSep = [](char c) { return c == '/' || c == '\\'; };
  if (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) {
    s.remove_prefix(2);
  }
  std::string base_name;
  if (!s.empty()) {
    size_t end = s.size();
    while (end > 0 && isSep(s[end - 1])) --end;
    if (end == 0) {
      base_name = "\\";
    } else {
      size_t start = end;
      while (start > 0 && !isSep(s[start - 1])) --start;
      base_name = std::string(s.substr(start, end - start));
    }
  }
  std::string out;
  out.reserve(base_name.size());
  for (char c : base_name) {
    auto u = static_cast<unsigned char>(c);
    // Quotes would end the quoted value; control characters (line breaks
    // above all) would end the header.
    if (c == '"' || u < 0x20 || u == 0x7f) continue;
    out += (c == ';' || c == '/' || c == '\\') ? '_' : c;
  }
  std::string result(base::TrimSpace(out));
  if (result.empty() || result == "." || result == "..") return "archivo-sire.bin";
  return result;
}

// ----- archive file-name patterns -----

// The type is the two-digit one; F7, B7, F8 and B8 (SUNAT's query types of
// credit and debit notes, under which older versions filed them) are read
// too, so notes already on disk keep their type and RUC.
const re2::RE2& rxStandardDoc() {
  static const re2::RE2 rx(R"((?i)^([0-9]{11})-([0-9]{2}|[BF][78])-([A-Za-z0-9]+)-([0-9]+)\.(xml|pdf|zip)$)");
  return rx;
}

const re2::RE2& rxCdrDoc() {
  static const re2::RE2 rx(R"((?i)^R-([0-9]{11})-([0-9]{2}|[BF][78])-([A-Za-z0-9]+)-([0-9]+)\.(xml|zip)$)");
  return rx;
}

const re2::RE2& rxAltDoc() {
  static const re2::RE2 rx(
      R"((?i)^(FACTURA|BOLETA|NOTA_CREDITO|NOTA_DEBITO)([A-Za-z0-9]{4})-([0-9]+)([0-9]{11})\.(xml|pdf)$)");
  return rx;
}

const re2::RE2& rxRxhPeriodo() {
  static const re2::RE2 rx(R"(^\d{6}$)");
  return rx;
}

}  // namespace qv::api
