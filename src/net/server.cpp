/*
 * Routes requests to handlers and gives them the means to read a request and build its answer.
 * Mux::Serve picks a handler by path; the handler reads query, cookies and body through
 * ServerRequest and fills a ResponseWriter with either a buffered body or a stream provider that
 * is called repeatedly. Headers must be set before the status is written, because WriteHeader
 * takes a copy of them. ServeContent and ServeFile share one planner for conditional and range
 * requests and differ in how they deliver the bytes. StreamBudget is shared between requests and
 * guards its counts with a mutex.
 */
#include "net/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "base/period.h"
#include "base/ruc.h"
#include "base/strings.h"
#include "base/text.h"
#include "net/http_date.h"

namespace qv::net {
namespace {

// Query-component decoding: "+" is a blank, bad escapes stay as written.
std::string unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && base::IsHexDigit(s[i + 1]) && base::IsHexDigit(s[i + 2])) {
      unsigned char byte = 0;
      (void)std::from_chars(s.data() + i + 1, s.data() + i + 3, byte, 16);  // both digits checked above
      // Decoding happens once: "%2541" becomes "%41", not "A".
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Pairs keep their order and their duplicates. The split comes before the decoding, so an escaped
// "%26" stays inside its value. Empty parts are dropped: "a=1&&b" gives a with "1" and b with "".
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // start may equal the size, which gives one last empty part; the step after it goes past the
  // size and ends the loop.
  while (start <= q.size()) {
    size_t amp = q.find('&', start);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view part = q.substr(start, amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(unescapeQuery(part), "");
      } else {
        out.emplace_back(unescapeQuery(part.substr(0, eq)), unescapeQuery(part.substr(eq + 1)));
      }
    }
    start = amp + 1;
  }
  return out;
}

// The first match gets the new value and keeps its place and the spelling of its name; later
// matches are erased, so one header of that name remains.
void setHeader(Headers& h, std::string_view name, std::string_view value) {
  bool replaced = false;
  for (auto it = h.begin(); it != h.end();) {
    if (base::EqualFoldASCII(it->first, name)) {
      if (!replaced) {
        it->second = std::string(value);
        replaced = true;
        ++it;
      } else {
        it = h.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!replaced) h.emplace_back(std::string(name), std::string(value));
}

void delHeader(Headers& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return base::EqualFoldASCII(kv.first, name); });
}

// path.Clean for URL paths, keeping a trailing slash.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Empty and "." segments are dropped and ".." removes the one before it, or nothing at the root.
  // "/a//b/../c/" leaves a and c and gives "/a/c/".
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

// The raw query is put back as it arrived, without decoding. Only GET and HEAD get the short HTML
// text.
void redirect(ServerRequest& req, ResponseWriter& w, const std::string& location) {
  std::string url = location;
  if (!req.raw_query.empty()) url += "?" + req.raw_query;
  w.SetHeader("Location", url);
  if (req.method == "GET" || req.method == "HEAD") {
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(301);
    w.Write("<a href=\"" + url + "\">Moved Permanently</a>.\n\n");
  } else {
    w.WriteHeader(301);
  }
}

}  // namespace

// ----- ServerRequest -----

std::string ServerRequest::Header(std::string_view name) const { return HeaderValue(headers, name); }

// The first pair of that name wins, and names are case-sensitive. A missing parameter and an empty
// one both give "". The query is parsed anew on every call.
std::string ServerRequest::Query(std::string_view name) const {
  for (auto& [k, v] : parseQuery(raw_query)) {
    if (k == name) return v;
  }
  return "";
}

namespace {

// Control bytes, tab and line ends included, are refused before the UTF-8 check, since they are
// valid UTF-8.
bool cleanText(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return base::ValidUTF8(s);
}

// A name that may be quoted back: short, plain ASCII.
bool showableName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '[' || c == ']';
  });
}

}  // namespace

// The check runs on decoded text, so "%00" is caught as well as a raw control byte. It stops at
// the first bad pair, and the message names the parameter only if showableName accepts it.
base::Status ServerRequest::CheckQuery() const {
  if (raw_query.empty()) return base::Ok();
  for (const auto& [k, v] : parseQuery(raw_query)) {
    if (cleanText(k) && cleanText(v)) continue;
    std::string message = "La consulta contiene caracteres no permitidos";
    if (showableName(k)) message += " (parámetro \"" + k + "\")";
    return base::Fail(base::InputError(std::move(message)));
  }
  return base::Ok();
}

namespace {

// v, unless it is given and does not follow the parameter's rule: then
// the rule's own sentence, naming the parameter after it.
base::Result<std::string> checked(std::string_view name, std::string v, bool valid, std::string_view rule) {
  // An empty value passes whatever valid says, so a missing parameter is not an error here and the
  // caller must decide whether it needs one.
  if (v.empty() || valid) return v;
  return base::Fail(base::InputError(std::string(rule) + " (parámetro \"" + std::string(name) + "\")"));
}

}  // namespace

base::Result<std::string> QueryPeriod(const ServerRequest& r, std::string_view name) {
  // Read as people write it ("2025-07" too); the route decides which
  // forms it takes.
  std::string v = base::Trim(r.Query(name));
  // The normalized form serves the check alone; the caller gets the trimmed text as it was typed.
  // valid must be worked out before v is moved into checked.
  const bool valid = base::Period::Valid(base::NormalizePeriod(v));
  return checked(name, std::move(v), valid, base::kPeriodFormatMessage);
}

base::Result<std::string> QueryRUC(const ServerRequest& r, std::string_view name) {
  std::string v = base::Trim(r.Query(name));
  const bool valid = base::Ruc::Valid(v);
  return checked(name, std::move(v), valid, "el RUC debe tener 11 dígitos");
}

base::Result<std::string> QueryFolderName(const ServerRequest& r, std::string_view name) {
  std::string v = base::Trim(r.Query(name));
  // Accepts a single path component: no "." or "..", no separator of either kind, and at most 255
  // bytes, not characters.
  const bool valid = v != "." && v != ".." && v.size() <= 255 && v.find_first_of("/\\") == std::string::npos;
  return checked(name, std::move(v), valid, "el nombre de carpeta no es válido");
}

// Searches the Cookie headers in order and returns the first match. The header name is compared
// without case, the cookie name with it.
std::string ServerRequest::Cookie(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (!base::EqualFoldASCII(k, "Cookie")) continue;
    for (const auto& part : base::Split(v, ";")) {
      std::string_view p = base::TrimSpace(part);
      size_t eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      if (base::TrimSpace(p.substr(0, eq)) != name) continue;
      std::string_view val = base::TrimSpace(p.substr(eq + 1));
      // One pair of surrounding quotes is removed. The size test keeps a lone quote from counting
      // as both ends.
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      return std::string(val);
    }
  }
  return "";
}

// ----- StreamBudget -----

StreamBudget::Place StreamBudget::Acquire(std::string_view key, size_t per_key) {
  base::MutexLock lk(mu_);
  auto it = per_key_.find(key);
  // The key's own limit is tested before the shared one, so a caller at both limits is told of its
  // own through the true flag. A per_key of 0 means no limit per key.
  if (per_key > 0 && it != per_key_.end() && it->second >= per_key) return {nullptr, true};
  if (open_ >= max_) return {};
  // The entry is created only once both limits have passed, so a refusal leaves no zero count in
  // the map.
  if (it == per_key_.end()) it = per_key_.emplace(std::string(key), 0).first;
  ++it->second;
  ++open_;
  // The deleter runs after this call has returned, when the viewed key may be gone, so it needs
  // its own copy.
  std::string k(key);
  // The pointer owns nothing; it is non-null to mark a granted place, and its deleter gives the
  // place back when the last copy goes. Holding self keeps the budget alive until then.
  // shared_from_this needs the budget itself to be owned by a shared_ptr.
  return {std::shared_ptr<void>(static_cast<void*>(this), [self = shared_from_this(), k](void*) { self->release(k); }),
          false};
}

void StreamBudget::release(const std::string& key) {
  base::MutexLock lk(mu_);
  --open_;
  // Dropping a key at zero keeps the map to keys that have a stream open.
  if (auto it = per_key_.find(key); it != per_key_.end() && --it->second == 0) per_key_.erase(it);
}

size_t StreamBudget::Open() const {
  base::MutexLock lk(mu_);
  return open_;
}

// Without a budget every request is granted: the dummy int gives a non-null place, which reads
// like one that was acquired.
StreamBudget::Place ServerRequest::AcquireStream(std::string_view key, size_t per_key) const {
  if (streams) return streams->Acquire(key, per_key);
  return {std::make_shared<int>(0), false};
}

// ----- ResponseWriter -----

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) { setHeader(headers_, name, value); }
void ResponseWriter::AddHeader(std::string_view name, std::string_view value) {
  headers_.emplace_back(std::string(name), std::string(value));
}
void ResponseWriter::DelHeader(std::string_view name) { delHeader(headers_, name); }
std::string ResponseWriter::GetHeader(std::string_view name) const { return HeaderValue(headers_, name); }

void ResponseWriter::WriteHeader(int status) {
  // The first status wins. sent_headers_ is copied at that moment, so a later SetHeader changes
  // headers_ but not the copy.
  if (status_ != 0) return;
  status_ = status;
  sent_headers_ = headers_;
}

void ResponseWriter::Write(std::string_view body) {
  // Once a stream is set, buffered writes are dropped, so an answer has one source of body.
  if (provider_) return;
  if (status_ == 0) WriteHeader(200);
  body_.append(body);
}

void ResponseWriter::WriteOwned(std::string&& body) {
  if (provider_) return;
  if (status_ == 0) WriteHeader(200);
  // An empty buffer takes over the caller's string without copying it; otherwise the text is
  // appended.
  if (body_.empty()) {
    body_ = std::move(body);
  } else {
    body_.append(body);
  }
}

void ResponseWriter::Stream(std::string content_type, StreamProvider provider) {
  // A stream is ignored when another is set or body text has already been written.
  if (provider_ || !body_.empty()) return;
  if (!content_type.empty()) SetHeader("Content-Type", content_type);
  if (status_ == 0) {
    WriteHeader(200);
  } else if (!content_type.empty()) {
    // The status was written earlier, so the header copy exists already and SetHeader above did
    // not reach it; the type has to be set there too.
    setHeader(sent_headers_, "Content-Type", content_type);
  }
  provider_ = std::move(provider);
}

// Runs the provider to its end and collects what it writes in memory. aborted may be null; when
// given, it tells a broken stream from a finished one.
std::string ResponseWriter::DrainStream(bool* aborted) {
  struct Collect : StreamSink {
    std::string out;
    bool aborted = false;
    bool Write(std::string_view d) override {
      if (aborted) return false;
      out.append(d);
      return true;
    }
    bool Stopping() const override { return false; }
    void Abort() override { aborted = true; }
  } sink;
  if (provider_) {
    // The provider returns true while it has more to send. Stopping() is always false here, so a
    // provider that waits for it would keep this loop running forever.
    while (provider_(sink) && !sink.aborted) {
    }
  }
  if (aborted) *aborted = sink.aborted;
  return sink.out;
}

// Builds the header in two forms. For "attachment" and "AÑO.pdf" it gives filename="ANO.pdf" and
// then filename*=UTF-8''A%C3%91O.pdf, because Ñ is the bytes C3 91. A name of printable ASCII gets
// the first form only.
std::string ContentDisposition(std::string_view disposition, std::string_view filename) {
  // The fallback, for readers of filename= alone, keeps what ASCII can say
  // of the name: "AÑO" reads "ANO", not one mark per byte.
  std::string fallback = base::FoldToASCII(filename, '_');
  // A quote would end the quoted string and a backslash would start an escape in it, so both
  // become "_".
  std::replace(fallback.begin(), fallback.end(), '"', '_');
  std::replace(fallback.begin(), fallback.end(), '\\', '_');
  std::string encoded;
  bool plain = true;
  static constexpr std::string_view kAttrChars = "!#$&+-.^_`|~";
  // Reading the bytes as unsigned keeps c >> 4 within the 16 hex digits and gives isalnum a valid
  // argument.
  for (unsigned char c : filename) {
    if (c < 0x20 || c >= 0x7f) plain = false;
    if (std::isalnum(c) || kAttrChars.find(static_cast<char>(c)) != std::string_view::npos) {
      encoded.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  std::string out = std::string(disposition) + "; filename=\"" + fallback + "\"";
  if (!plain) out += "; filename*=UTF-8''" + encoded;
  return out;
}

void HttpError(ResponseWriter& w, std::string_view message, int status) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

std::string ErrorJSON(std::string_view message) {
  base::Json v = base::Json::object();
  v["success"] = false;
  v["error"] = std::string(message);
  return base::EncodeJSON(v) + "\n";
}

// A larger unit is used only when it divides evenly, so nothing is rounded: 8388608 gives "8 MiB",
// while 1536 gives "1536 bytes".
std::string SizeText(size_t bytes) {
  constexpr size_t kKiB = 1024, kMiB = kKiB * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

TooLargeAnswer TooLargeJSON(size_t limit) {
  return {std::string(kJSONType),
          ErrorJSON("El contenido enviado excede el tamaño máximo permitido (" + SizeText(limit) + ")"), 413};
}

namespace {

constexpr std::string_view kBusyBodies =
    "El servidor está recibiendo demasiados datos a la vez; intente nuevamente en unos segundos";
constexpr std::string_view kBrokenBody = "No se pudo leer el contenido enviado";
// Seconds a client refused for the server's body bound waits before trying
// again: bodies in flight are read at loopback or network speed.
constexpr std::string_view kBusyRetryAfter = "5";

void answerFixed(ResponseWriter& w, int status, std::string_view content_type, std::string_view body) {
  w.SetHeader("Content-Type", content_type);
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace

// Leaves the body in req.body and returns true, or writes the refusal itself and returns false;
// after false the caller must not write an answer. The body comes from body_source when there is
// one, otherwise from what req.body already holds.
bool ReadBody(ServerRequest& req, ResponseWriter& w, const BodyRule& rule) {
  const bool cut = rule.read == BodyRead::kFirstJSONValue;
  BodyOutcome outcome = BodyOutcome::kRead;
  if (req.body_source != nullptr) {
    bool was_cut = false;
    outcome = req.body_source->Read(req.body, rule.limit, cut, &was_cut);
    req.body_cut = was_cut;
  } else if (rule.limit > 0 && req.body.size() > rule.limit) {
    if (cut) {
      // For a first JSON value a long body is cut to the limit, not refused; body_cut records that
      // the rest is gone.
      req.body.resize(rule.limit);
      req.body_cut = true;
    } else {
      outcome = BodyOutcome::kTooLarge;
    }
  }
  switch (outcome) {
    case BodyOutcome::kRead:
      return true;
    case BodyOutcome::kTooLarge: {
      const TooLargeAnswer a = rule.too_large ? *rule.too_large : TooLargeJSON(rule.limit);
      answerFixed(w, a.status, a.content_type, a.body);
      return false;
    }
    case BodyOutcome::kBusy:
      // Must come before answerFixed, which writes the status and so fixes the headers.
      w.SetHeader("Retry-After", kBusyRetryAfter);
      answerFixed(w, 503, kJSONType, ErrorJSON(kBusyBodies));
      return false;
    case BodyOutcome::kBroken:
      answerFixed(w, 400, kJSONType, ErrorJSON(kBrokenBody));
      return false;
  }
  return false;
}

// next runs only after the body has been read; on a refusal the answer is already written.
Handler WithBody(BodyRule rule, Handler next) {
  return [rule = std::move(rule), next = std::move(next)](ServerRequest& req, ResponseWriter& w) {
    if (ReadBody(req, w, rule)) next(req, w);
  };
}

// ----- Mux -----

Mux::Mux() {
  not_found_ = [](ServerRequest&, ResponseWriter& w) { HttpError(w, "404 page not found", 404); };
}

// Registering the same pattern again replaces its handler.
void Mux::Handle(std::string pattern, Handler h) { routes_[std::move(pattern)] = std::move(h); }

std::vector<std::string> Mux::Patterns() const {
  std::vector<std::string> out;
  for (const auto& [p, h] : routes_) out.push_back(p);
  return out;
}

void Mux::NotFound(Handler h) { not_found_ = std::move(h); }

// Tries in order: a redirect to the cleaned path, an exact pattern, a redirect that adds the final
// slash, the longest matching subtree, and last the not-found handler. CONNECT skips the path
// cleaning, since its target is not a path.
void Mux::Serve(ServerRequest& req, ResponseWriter& w) const {
  if (req.method != "CONNECT") {
    std::string clean = cleanPath(req.path);
    if (clean != req.path) {
      redirect(req, w, clean);
      return;
    }
  }
  if (auto it = routes_.find(req.path); it != routes_.end()) {
    req.path_value_after_prefix.clear();
    it->second(req, w);
    return;
  }
  const std::pair<const std::string, Handler>* best = nullptr;
  for (const auto& entry : routes_) {
    const std::string& p = entry.first;
    // Only patterns that end in '/' stand for a subtree; the rest match exactly or not at all.
    if (p.empty() || p.back() != '/') continue;
    // The longest prefix wins: with "/" and "/api/" registered, "/api/x" goes to "/api/".
    if (req.path.starts_with(p) && (!best || p.size() > best->first.size())) best = &entry;
  }
  // "/api" with only "/api/" registered goes to the subtree's root, unless
  // a shorter subtree already claims it.
  if (auto sub = routes_.find(req.path + "/");
      sub != routes_.end() && (!best || best->first.size() < sub->first.size())) {
    // best is a prefix of the path and so shorter than the path plus "/". With "/" and "/api/"
    // registered, "/api" is therefore redirected and not served by "/".
    redirect(req, w, req.path + "/");
    return;
  }
  if (best) {
    // The rest has no leading slash: "/files/a/b" under "/files/" gives "a/b".
    req.path_value_after_prefix = req.path.substr(best->first.size());
    best->second(req, w);
    return;
  }
  not_found_(req, w);
}

Handler Mux::AsHandler() const {
  // The handler holds a bare pointer to this Mux, which must outlive it.
  return [this](ServerRequest& req, ResponseWriter& w) { Serve(req, w); };
}

// ----- content types, dates, ServeContent -----

std::string ContentTypeForPath(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".wasm", "application/wasm"},
  };
  // Only a dot in the last segment counts, so "v1.2/README" has no extension. The last dot
  // decides: "a.tar.gz" looks up ".gz", which is not in the table.
  size_t slash = path.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = base::ToLowerASCII(base.substr(dot));
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return std::string(t);
  }
  return "application/octet-stream";
}

namespace {

struct ByteRange {
  size_t start, length;
};

// Parses "bytes=a-b,c-,-n" against size. nullopt: malformed. An empty
// vector: nothing satisfiable.
std::optional<std::vector<ByteRange>> parseRanges(std::string_view h, size_t size) {
  h = base::TrimSpace(h);
  if (!h.starts_with("bytes=")) return std::nullopt;
  // With a size of 100, "bytes=0-9,90-,-5" gives start and length 0 and 10, 90 and 10, 95 and 5.
  // The order asked for is kept, and overlapping ranges are not merged.
  std::vector<ByteRange> out;
  bool any_valid_syntax = false;
  for (const auto& raw : base::Split(h.substr(6), ",")) {
    std::string_view r = base::TrimSpace(raw);
    if (r.empty()) continue;
    size_t dash = r.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = base::TrimSpace(r.substr(0, dash)), b = base::TrimSpace(r.substr(dash + 1));
    auto num = [](std::string_view v) -> std::optional<size_t> {
      // Eighteen digits always fit in 64 bits, so stoull cannot throw for overflow.
      if (!base::IsDigits(v) || v.size() > 18) return std::nullopt;
      return static_cast<size_t>(std::stoull(std::string(v)));
    };
    if (a.empty()) {  // suffix: the last n bytes
      auto n = num(b);
      if (!n) return std::nullopt;
      any_valid_syntax = true;
      // "-0" is well formed but asks for nothing, so it adds no range yet still counts as valid
      // syntax.
      if (*n == 0 || size == 0) continue;
      size_t len = std::min(*n, size);
      out.push_back({size - len, len});
      continue;
    }
    auto start = num(a);
    if (!start) return std::nullopt;
    // Avoids 0 - 1 wrapping around for empty content; every start is then refused by the size test
    // below.
    size_t end = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
      auto e = num(b);
      if (!e || *e < *start) return std::nullopt;
      end = std::min(*e, end);
    }
    any_valid_syntax = true;
    if (*start >= size) continue;
    // start is below size and not above end here, so the length is at least 1.
    out.push_back({*start, end - *start + 1});
  }
  // Separates a list with no range in it, such as "bytes=,", from one whose ranges all lie outside
  // the content.
  if (!any_valid_syntax) return std::nullopt;
  return out;
}

}  // namespace

namespace {

// Part of the body of a content answer: a text of the answer's own (a
// multipart head), then `length` bytes of the content from `start`.
struct Piece {
  std::string text;
  size_t start = 0, length = 0;
};

// Sets the status and headers for `size` bytes of content and gives the
// pieces of the body, or nothing when the answer is complete already (304,
// 416). boundary(total) names the parts of a multi-range answer.
std::optional<std::vector<Piece>> planContent(ServerRequest& req, ResponseWriter& w, std::string_view name, size_t size,
                                              std::optional<base::SysTime> modtime,
                                              const std::function<std::string(size_t)>& boundary,
                                              RefusalWriter refuse) {
  // A type the handler has already set is kept.
  if (w.GetHeader("Content-Type").empty()) w.SetHeader("Content-Type", ContentTypeForPath(name));
  const bool get_or_head = req.method == "GET" || req.method == "HEAD";
  if (modtime && modtime->time_since_epoch().count() > 0) {
    // HTTP dates carry whole seconds. Without the cut, content changed at 10.5 s would look newer
    // than its own Last-Modified of 10 s and the 304 would be missed.
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(*modtime);
    w.SetHeader("Last-Modified", FormatHTTPDate(secs));
    // If-None-Match takes precedence over the date in HTTP, so its presence turns the date check
    // off.
    if (get_or_head && req.Header("If-None-Match").empty()) {
      if (auto ims = ParseHTTPDate(req.Header("If-Modified-Since")); ims && secs <= *ims) {
        w.DelHeader("Content-Type");
        w.DelHeader("Content-Length");
        w.WriteHeader(304);
        return std::nullopt;
      }
    }
  }
  w.SetHeader("Accept-Ranges", "bytes");
  std::string range = req.Header("Range");
  if (!range.empty() && get_or_head) {
    // If-Range with a date: ranges only when the content is unchanged.
    std::string if_range = req.Header("If-Range");
    bool ranges_ok = true;
    if (!if_range.empty()) {
      auto d = ParseHTTPDate(if_range);
      // An If-Range that does not parse as a date, or content without a modtime, turns the ranges
      // off and the whole content is sent with 200.
      ranges_ok = d && modtime && std::chrono::time_point_cast<std::chrono::seconds>(*modtime) <= *d;
    }
    if (ranges_ok) {
      auto ranges = parseRanges(range, size);
      // Malformed and unsatisfiable ranges get the same 416, with the real size in Content-Range.
      if (!ranges || ranges->empty()) {
        w.SetHeader("Content-Range", "bytes */" + std::to_string(size));
        if (refuse) {
          // The type set above describes the content, not the refusal, so it is removed before
          // refuse writes its own answer.
          w.DelHeader("Content-Type");
          refuse(w, 416, "El rango pedido no está dentro del archivo");
        } else {
          HttpError(w, "invalid range: failed to overlap", 416);
        }
        return std::nullopt;
      }
      auto contentRange = [size](const ByteRange& r) {
        return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
               std::to_string(size);
      };
      size_t total = 0;
      for (const auto& r : *ranges) total += r.length;
      if (ranges->size() == 1) {
        const auto& r = ranges->front();
        w.SetHeader("Content-Range", contentRange(r));
        w.WriteHeader(206);
        return std::vector<Piece>{{"", r.start, r.length}};
      }
      // For a size of 100, "0-79,20-99" adds up to 160, so the code falls through to the plain 200
      // below.
      if (total <= size) {  // many ranges adding up to more than the whole: send it whole
        const std::string ctype = w.GetHeader("Content-Type");
        const std::string mark = boundary(total);
        std::vector<Piece> pieces;
        for (const auto& r : *ranges) {
          // The leading CR LF ends the data of the part before. Each part repeats the content's
          // own type, which is why ctype is read before the header becomes multipart/byteranges.
          pieces.push_back(
              {"\r\n--" + mark + "\r\nContent-Range: " + contentRange(r) + "\r\nContent-Type: " + ctype + "\r\n\r\n",
               r.start, r.length});
        }
        pieces.push_back({"\r\n--" + mark + "--\r\n", 0, 0});
        w.SetHeader("Content-Type", "multipart/byteranges; boundary=" + mark);
        w.WriteHeader(206);
        return pieces;
      }
    }
  }
  w.WriteHeader(200);
  return std::vector<Piece>{{"", 0, size}};
}

// An open file, closed with the last answer that reads it.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr size_t kFileChunk = 64 * 1024;

}  // namespace

void ServeContent(ServerRequest& req, ResponseWriter& w, std::string_view name, std::string_view content,
                  std::optional<base::SysTime> modtime, RefusalWriter refuse) {
  // The mark is derived from a hash of the content and the total length, so the same request on
  // the same content gets the same boundary.
  auto pieces = planContent(
      req, w, name, content.size(), modtime,
      [content](size_t total) { return "qvrange" + std::to_string(std::hash<std::string_view>{}(content) ^ total); },
      refuse);
  if (!pieces) return;
  // The whole content or a single range needs no multipart text and is written without assembling
  // a second string.
  if (pieces->size() == 1 && pieces->front().text.empty()) {
    w.Write(content.substr(pieces->front().start, pieces->front().length));
    return;
  }
  std::string body;
  for (const auto& p : *pieces) {
    body += p.text;
    body.append(content.substr(p.start, p.length));
  }
  w.Write(body);
}

// An error is returned before anything is written to w, so the caller can still answer it in its
// own way. Ok means the answer is set, which includes 304 and 416.
base::Status ServeFile(ServerRequest& req, ResponseWriter& w, std::string_view name, const std::string& path,
                       std::optional<base::SysTime> modtime, RefusalWriter refuse) {
  auto file = std::make_shared<OpenFile>();
  // O_CLOEXEC keeps the descriptor from leaking into programs the process starts.
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0)
    return base::Fail(errno == ENOENT ? base::ErrorKind::kNotFound : base::ErrorKind::kInternal,
                      "no se pudo abrir el archivo");
  struct stat st {};
  // open succeeds on a directory when reading only, so the type is checked here. Asking the
  // descriptor and not the path gives the size of the very file that will be read, even if the
  // path is replaced meanwhile.
  if (::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode))
    return base::Fail(base::ErrorKind::kInternal, "no es un archivo");
  const size_t size = static_cast<size_t>(st.st_size);
  auto planned = planContent(
      req, w, name, size, modtime,
      [](size_t) {
        // Hashing the content would mean reading the whole file first, so the mark is random.
        std::random_device rd;
        return "qvrange" + std::to_string((uint64_t(rd()) << 32) | rd());
      },
      refuse);
  if (!planned) return base::Ok();
  // Read as the answer goes out, a chunk per call: what the answer holds is
  // one chunk, whatever the file's size. A file cut short while being sent
  // ends the answer as broken rather than short.
  struct Cursor {
    std::vector<Piece> pieces;
    size_t piece = 0, done = 0;  // bytes of the current piece's range sent
    bool textSent = false;
    std::string buf;
  };
  // The position has to last from one provider call to the next, and copies of the provider share
  // it. Capturing file keeps the descriptor open for as long as the provider exists.
  auto cur = std::make_shared<Cursor>(Cursor{std::move(*planned)});
  w.Stream(w.GetHeader("Content-Type"), [file, cur](StreamSink& sink) {
    // Each call sends at most one chunk of file data, preceded by the piece's text if that is due.
    // A 150 KiB file goes out as 64, 64 and 22 KiB; a fourth call finds no piece left and returns
    // false.
    while (cur->piece < cur->pieces.size()) {
      const Piece& p = cur->pieces[cur->piece];
      if (!cur->textSent) {
        cur->textSent = true;
        if (!p.text.empty() && !sink.Write(p.text)) return false;
      }
      if (cur->done < p.length) {
        const size_t want = std::min(kFileChunk, p.length - cur->done);
        cur->buf.resize(want);
        const ssize_t n = ::pread(file->fd, cur->buf.data(), want, static_cast<off_t>(p.start + cur->done));
        // Zero means the file ended before the planned length, a negative value a read error. The
        // headers are already decided, so all that is left is to abort.
        if (n <= 0) {
          sink.Abort();
          return false;
        }
        // A read shorter than asked is fine: done moves by what came, and the next call goes on
        // from there.
        cur->done += static_cast<size_t>(n);
        return sink.Write(std::string_view(cur->buf.data(), static_cast<size_t>(n)));
      }
      ++cur->piece;
      cur->done = 0;
      cur->textSent = false;
    }
    return false;
  });
  return base::Ok();
}

// ----- server-sent events -----

std::string FormatSSE(std::string_view event, std::string_view data) {
  // Every line of data needs its own prefix, or the client would drop it: "a\nb" becomes "data:
  // a", "data: b" and a blank line. Empty data still gives one "data: " line. Without an event
  // name the client treats it as a "message" event.
  std::string out;
  if (!event.empty()) {
    out += "event: ";
    out.append(event);
    out += "\n";
  }
  size_t start = 0;
  while (true) {
    size_t nl = data.find('\n', start);
    out += "data: ";
    out.append(data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    out += "\n";
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // The blank line is what makes the client deliver the event.
  out += "\n";
  return out;
}

void StartSSE(ResponseWriter& w, ResponseWriter::StreamProvider provider) {
  // Both headers must be set before Stream, which writes the status and fixes them. The second
  // asks a reverse proxy that honours it to pass events on unbuffered.
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("X-Accel-Buffering", "no");
  w.Stream("text/event-stream", std::move(provider));
}

}  // namespace qv::net
