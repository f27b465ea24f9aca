#include "sunat/sunat_client.h"

#include <array>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "sunat/inspect.h"
#include "sunat/voucher_format.h"

namespace qv::sunat {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

constexpr std::string_view kHTMLPage200 = "SUNAT devolvió mensaje HTML de error temporal con código 200";

// An answer body must never carry the bearer token it was asked with into
// an error text.
std::string Redact(std::string body, const std::string& token) {
  if (!token.empty()) body = base::ReplaceAll(std::move(body), token, "[token]");
  return body;
}

bool RetryableStatus(int64_t s) {
  return s == 408 || s == 425 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504;
}

// ---- HTTP dates ----

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

int MonthOf(std::string_view s) {
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (kMonths[i] == s) return static_cast<int>(i) + 1;
  return 0;
}
template <size_t N>
bool OneOf(const std::array<std::string_view, N>& names, std::string_view s) {
  for (auto n : names)
    if (n == s) return true;
  return false;
}
bool Num(std::string_view s, size_t min_len, size_t max_len, int& out) {
  if (s.size() < min_len || s.size() > max_len || !base::IsDigits(s)) return false;
  out = 0;
  for (char c : s) out = out * 10 + (c - '0');
  return true;
}
bool Clock3(std::string_view s, int& h, int& m, int& sec) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
  return Num(s.substr(0, 2), 2, 2, h) && Num(s.substr(3, 2), 2, 2, m) && Num(s.substr(6, 2), 2, 2, sec) && h < 24 &&
         m < 60 && sec < 61;
}
std::optional<base::SysTime> MakeTime(int y, int mo, int d, int h, int m, int s) {
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::time_point_cast<base::SysTime::duration>(std::chrono::sys_days(ymd) + std::chrono::hours(h) +
                                                               std::chrono::minutes(m) + std::chrono::seconds(s));
}
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<base::SysTime> ParseIMFFixdate(std::string_view s) {
  auto f = Fields(s);
  int d, y, h, m, sec;
  if (f.size() != 6 || f[0].size() != 4 || f[0][3] != ',' || !OneOf(kDays, f[0].substr(0, 3))) return std::nullopt;
  if (!Num(f[1], 2, 2, d) || !MonthOf(f[2]) || !Num(f[3], 4, 4, y) || !Clock3(f[4], h, m, sec) || f[5] != "GMT")
    return std::nullopt;
  return MakeTime(y, MonthOf(f[2]), d, h, m, sec);
}
// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<base::SysTime> ParseRFC850(std::string_view s) {
  auto f = Fields(s);
  int d, y, h, m, sec;
  if (f.size() != 4 || f[0].empty() || f[0].back() != ',' || !OneOf(kLongDays, f[0].substr(0, f[0].size() - 1)))
    return std::nullopt;
  auto parts = base::Split(f[1], "-");
  if (parts.size() != 3 || !Num(parts[0], 2, 2, d) || !MonthOf(parts[1]) || !Num(parts[2], 2, 2, y)) return std::nullopt;
  if (!Clock3(f[2], h, m, sec) || (f[3] != "GMT" && f[3] != "UTC")) return std::nullopt;
  y += y >= 69 ? 1900 : 2000;
  return MakeTime(y, MonthOf(parts[1]), d, h, m, sec);
}
// "Sun Nov  6 08:49:37 1994"
std::optional<base::SysTime> ParseAsctime(std::string_view s) {
  auto f = Fields(s);
  int d, y, h, m, sec;
  if (f.size() != 5 || !OneOf(kDays, f[0]) || !MonthOf(f[1]) || !Num(f[2], 1, 2, d) || !Clock3(f[3], h, m, sec) ||
      !Num(f[4], 4, 4, y))
    return std::nullopt;
  return MakeTime(y, MonthOf(f[1]), d, h, m, sec);
}

// ---- Base64 ----

base::Result<std::string> DecodeBase64(std::string_view in, bool url, bool skip_line_breaks) {
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    if (skip_line_breaks && (c == '\r' || c == '\n')) continue;
    s += c;
  }
  auto val = [url](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
  };
  if (s.size() % 4 != 0) {
    return base::Fail("datos base64 ilegales en el byte " + std::to_string(s.size() / 4 * 4));
  }
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        // Padding only at the very end, and only "x=" or "=="-shaped.
        if (k == 2 && s[i + 3] != '=') return base::Fail("datos base64 ilegales en el byte " + std::to_string(i + k));
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = val(c);
      if (v[k] < 0 || pad > 0) return base::Fail("datos base64 ilegales en el byte " + std::to_string(i + k));
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

// Reads a text member: absent and null are "", other non-texts fail.
bool TextMember(const base::Json& j, const char* key, std::string& out, std::string& err) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) {
    err = std::string("el campo \"") + key + "\" no es texto";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

base::Result<ApiResponseCpe> DecodeApiResponse(const base::Json& j) {
  if (!j.is_object()) return base::Fail("se esperaba un objeto JSON");
  ApiResponseCpe r;
  std::string err;
  if (!TextMember(j, "nomArchivo", r.NomArchivo, err) || !TextMember(j, "valArchivo", r.ValArchivo, err) ||
      !TextMember(j, "msgRespuesta", r.MsgRespuesta, err)) {
    return base::Fail(err);
  }
  // The response code is read but not used; SUNAT writes it as text or number.
  if (auto it = j.find("codRespuesta"); it != j.end() && !it->is_null()) {
    r.CodRespuesta = it->is_string() ? it->get<std::string>() : it->dump();
  }
  return r;
}

}  // namespace

std::string SunatAPIBaseURL() { return net::HostSetting("SUNAT_API", "https://api-cpe.sunat.gob.pe"); }

SunatClient::SunatClient(std::shared_ptr<TokenProvider> tokens, SunatClientOptions opts)
    : timeout_(opts.timeout <= std::chrono::milliseconds::zero() ? kDefaultTimeout : opts.timeout),
      tokenProvider_(std::move(tokens)),
      clock_(opts.clock ? std::move(opts.clock) : base::SystemClock()),
      jitterSeq_(opts.jitter_seed) {
  std::string origin = opts.origin.empty() ? SunatAPIBaseURL() : opts.origin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  baseURL_ = origin + "/v1/contribuyente";
  httpClient_ = newHTTPClient();
}

std::shared_ptr<net::HttpClient> SunatClient::newHTTPClient() const {
  net::ClientOptions o;
  o.connect_timeout = 8s;
  o.tls_timeout = 10s;
  o.response_header_timeout = 15s;
  o.timeout = timeout_;
  o.keep_alive = false;
  o.max_conns_per_host = 6;
  o.http1_only = true;
  o.follow_redirects = false;
  o.user_agent = std::string(kBrowserUserAgent);
  return std::make_shared<net::HttpClient>(o);
}

std::shared_ptr<net::HttpClient> SunatClient::currentHTTPClient() const {
  std::shared_lock lk(clientMu_);
  return httpClient_;
}

void SunatClient::ResetTransport() {
  auto fresh = newHTTPClient();
  std::shared_ptr<net::HttpClient> old;
  {
    std::unique_lock lk(clientMu_);
    old = std::exchange(httpClient_, std::move(fresh));
  }
  // Outside the lock; requests still running keep the old client alive.
  old->ResetTransport();
}

void SunatClient::CloseIdleConnections() { currentHTTPClient()->ResetTransport(); }

net::Request SunatClient::buildRequest(std::string_view method, const std::string& url, const std::string& token) const {
  net::Request req;
  req.method = std::string(method);
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + token},
                 {"Accept", "*/*"},
                 {"Cache-Control", "no-cache"},
                 {"User-Agent", std::string(kBrowserUserAgent)}};
  req.max_body = kMaxCPEAnswerBytes;
  return req;
}

base::Result<net::Response> SunatClient::DoRequestOnce(const base::Context& ctx, std::string_view method,
                                                       const std::string& url) {
  auto token = tokenProvider_->GetValidToken(ctx);
  if (!token) return base::Fail(base::Wrap(token.error(), "error obteniendo token SUNAT"));
  auto resp = currentHTTPClient()->Do(ctx, buildRequest(method, url, *token));
  if (!resp) return base::Fail(resp.error());
  if (resp->status == 200) {
    if (IsHTMLErrorPage(resp->body)) return base::Fail(std::string(kHTMLPage200));
    return resp;
  }
  return base::Fail(NewHTTPStatusError(resp->status, Redact(std::move(resp->body), *token),
                                       ParseRetryAfter(resp->Header("Retry-After"), clock_->Now())));
}

base::Result<net::Response> SunatClient::DoRequestWithRetries(const base::Context& ctx, std::string_view method,
                                                              const std::string& url) {
  base::Error lastErr;
  int lastStatus = 0;
  for (int n = 1; n <= kMaxRetries; ++n) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto token = tokenProvider_->GetValidToken(ctx);
    if (!token) return base::Fail(base::Wrap(token.error(), "error obteniendo token SUNAT"));
    auto resp = currentHTTPClient()->Do(ctx, buildRequest(method, url, *token));
    if (!resp) {
      // An oversized answer will not shrink on another attempt.
      if (resp.error().Is(net::ErrBodyTooLarge())) return base::Fail(resp.error());
      lastErr = resp.error();
    } else {
      lastStatus = resp->status;
      if (resp->status == 401) return base::Fail(NewHTTPStatusError(401, Redact(std::move(resp->body), *token)));
      if (resp->status == 200) {
        if (!IsHTMLErrorPage(resp->body)) return resp;
        lastErr = base::Error::New(std::string(kHTMLPage200));
      } else if (RetryableStatus(resp->status)) {
        lastErr = NewHTTPStatusError(resp->status, Redact(std::move(resp->body), *token));
      } else {
        return base::Fail(NewHTTPStatusError(resp->status, Redact(std::move(resp->body), *token)));
      }
    }
    if (n == kMaxRetries) break;
    if (auto w = WaitForRetry(*clock_, ctx, CalculateBackoff(n)); !w) return base::Fail(w.error());
  }
  return base::Fail(base::Wrap(lastErr, "fallo tras " + std::to_string(kMaxRetries) + " reintentos (ultimo status " +
                                            std::to_string(lastStatus) + "): %w"));
}

std::chrono::milliseconds SunatClient::CalculateBackoff(int attempt) {
  int64_t base_ms = 500;
  for (int i = 1; i < attempt && base_ms < 12000; ++i) base_ms *= 2;
  if (base_ms > 12000) base_ms = 12000;
  uint64_t seq = jitterSeq_.fetch_add(137, std::memory_order_relaxed) + 137;
  return std::chrono::milliseconds(base_ms + 100 + static_cast<int64_t>(seq % 400));
}

base::Status SunatClient::RefreshToken(const base::Context& ctx) {
  auto t = tokenProvider_->ForceRefresh(ctx);
  if (!t) return base::Fail(base::Wrap(t.error(), "renovando token SUNAT"));
  return base::Ok();
}

base::Status WaitForRetry(base::Clock& clock, const base::Context& ctx, std::chrono::nanoseconds delay) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (!clock.Sleep(ctx, delay)) return base::Fail(ctx.Err());
  return base::Ok();
}

std::chrono::milliseconds ParseRetryAfter(std::string_view header, base::SysTime now) {
  std::string_view t = base::TrimSpace(header);
  if (t.empty()) return {};
  std::string_view digits = t;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (base::IsDigits(digits)) {
    if (neg || digits.size() > 9) {
      // Negative gives zero; absurdly large values are capped at a day.
      return neg ? std::chrono::milliseconds{} : std::chrono::milliseconds(std::chrono::hours(24));
    }
    int64_t secs = 0;
    for (char c : digits) secs = secs * 10 + (c - '0');
    return std::chrono::seconds(secs);
  }
  for (auto parse : {ParseIMFFixdate, ParseRFC850, ParseAsctime}) {
    if (auto when = parse(t)) {
      if (*when > now) return std::chrono::duration_cast<std::chrono::milliseconds>(*when - now);
      return {};
    }
  }
  return {};
}

bool IsTransientDownloadError(const base::Error& err) {
  if (err.ok()) return false;
  std::string msg = base::ToLowerASCII(err.message());
  if (msg.find("sin cdr en sunat") != std::string::npos) return false;
  // The transport words an answer cut short as "unexpected EOF".
  if (msg.find("unexpected eof") != std::string::npos) return true;
  if (err.Is(base::ErrDeadlineExceeded())) return true;
  if (err.Is(base::ErrCanceled())) return false;
  if (const HTTPStatusError* h = AsHTTPStatusError(err)) return RetryableStatus(h->StatusCode);
  for (std::string_view w : {"timeout", "unexpected eof", "connection reset", "broken pipe", "server closed",
                             "connection", "conex", "temporal", "unavailable", "gateway", "no se pudo leer",
                             "archivo vac", "respuesta vac", "base64", "zip", "json"}) {
    if (msg.find(w) != std::string::npos) return true;
  }
  return false;
}

bool IsHTMLErrorPage(std::string_view body) {
  std::string head = base::ToLowerASCII(body.substr(0, 512));
  for (std::string_view m : {"<!doctype html", "<html", "ha ocurrido un error", "servicio no disponible"}) {
    if (head.find(m) != std::string::npos) return true;
  }
  return false;
}

base::Result<std::string> DecodeBase64Std(std::string_view s) { return DecodeBase64(s, false, true); }
base::Result<std::string> DecodeBase64URL(std::string_view s) { return DecodeBase64(s, true, false); }

base::Result<DownloadedFile> ParseJsonResponse(std::string_view body) {
  base::Error firstErr;
  std::optional<ApiResponseCpe> api;
  auto parsed = base::ParseJSON(body);
  if (!parsed) {
    firstErr = parsed.error();
  } else {
    auto one = DecodeApiResponse(*parsed);
    if (one) {
      api = std::move(*one);
    } else {
      firstErr = one.error();
      if (parsed->is_array() && !parsed->empty()) {
        if (auto first = DecodeApiResponse((*parsed)[0])) api = std::move(*first);
      }
    }
  }
  if (!api) return base::Fail(base::Wrap(firstErr, "la respuesta no es un JSON válido"));

  if (!api->ValArchivo.empty()) {
    auto bytes = DecodeBase64Std(api->ValArchivo);
    if (!bytes) return base::Fail(base::Wrap(bytes.error(), "error decodificando base64 de valArchivo"));
    DownloadedFile f;
    f.FileName = SafeBaseName(api->NomArchivo);
    f.Content = std::move(*bytes);
    f.IsZip = IsZipContent(f.Content);
    return f;
  }
  if (!api->MsgRespuesta.empty()) return base::Fail("SUNAT reportó mensaje: " + api->MsgRespuesta);
  return base::Fail("la respuesta de SUNAT no contiene valArchivo");
}

}  // namespace qv::sunat
