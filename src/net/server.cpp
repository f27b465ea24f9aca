#include "net/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/strings.h"

namespace qv::net {
namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component decoding: "+" is a blank, bad escapes stay as written.
std::string unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hexVal(s[i + 1]) >= 0 &&
               hexVal(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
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

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ----- sockets the transport library does not expose -----

struct SockInfo {
  std::string peer;  // "ip:port", ip as the library prints it
  bool pending = false;  // bytes waiting to be read
};

std::optional<SockInfo> acceptedSocketInfo(int fd, int port) {
  int type = 0, listening = 0;
  socklen_t tl = sizeof(type), ll = sizeof(listening);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM) return std::nullopt;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ll) != 0 || listening) return std::nullopt;
  sockaddr_storage a{}, b{};
  socklen_t al = sizeof(a), bl = sizeof(b);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al) != 0) return std::nullopt;
  int local_port = a.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                   : a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                             : -1;
  if (local_port != port) return std::nullopt;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&b), &bl) != 0) return std::nullopt;
  char host[NI_MAXHOST] = {}, serv[NI_MAXSERV] = {};
  if (getnameinfo(reinterpret_cast<sockaddr*>(&b), bl, host, sizeof(host), serv, sizeof(serv),
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return std::nullopt;
  }
  SockInfo info;
  info.peer = std::string(host) + ":" + serv;
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) == 0 && n > 0) info.pending = true;
  return info;
}

template <class Fn>
void forEachAcceptedSocket(int port, Fn fn) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  std::vector<int> fds;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') fds.push_back(std::atoi(e->d_name));
  }
  closedir(d);
  for (int fd : fds) {
    if (auto info = acceptedSocketInfo(fd, port)) fn(fd, *info);
  }
}

const char* const kInternalHeaders[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};

bool isInternalHeader(const std::string& name) {
  for (const char* h : kInternalHeaders) {
    if (name == h) return true;
  }
  return false;
}

std::string formatRemote(const std::string& ip, int port) {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

// Only SO_REUSEADDR: the library's default SO_REUSEPORT would let a second
// process bind a port that is already being served.
void socketOptions(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Tries the bind the transport will do, to report the OS's own reason.
base::Status probeBind(const std::string& host, int port) {
  std::string where = "listen tcp " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                      std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return base::Fail("listen tcp: lookup " + host + ": " + (rc == EAI_NONAME ? "no such host" : gai_strerror(rc)));
  }
  base::Status st = base::Ok();
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      st = base::Fail(where + ": socket: " + lowerFirst(std::strerror(errno)));
      continue;
    }
    socketOptions(fd);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      st = base::Fail(where + ": bind: " + lowerFirst(std::strerror(errno)));
      close(fd);
      continue;
    }
    close(fd);
    st = base::Ok();
    break;
  }
  freeaddrinfo(res);
  return st;
}

}  // namespace

// ----- ServerRequest -----

std::string ServerRequest::Header(std::string_view name) const { return HeaderValue(headers, name); }

std::vector<std::pair<std::string, std::string>> ServerRequest::QueryParams() const { return parseQuery(raw_query); }

std::string ServerRequest::Query(std::string_view name) const {
  for (auto& [k, v] : parseQuery(raw_query)) {
    if (k == name) return v;
  }
  return "";
}

bool ServerRequest::HasQuery(std::string_view name) const {
  for (auto& [k, v] : parseQuery(raw_query)) {
    if (k == name) return true;
  }
  return false;
}

std::string ServerRequest::Cookie(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (!base::EqualFoldASCII(k, "Cookie")) continue;
    for (const auto& part : base::Split(v, ";")) {
      std::string_view p = base::TrimSpace(part);
      size_t eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      if (base::TrimSpace(p.substr(0, eq)) != name) continue;
      std::string_view val = base::TrimSpace(p.substr(eq + 1));
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      return std::string(val);
    }
  }
  return "";
}

// ----- ResponseWriter -----

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) { setHeader(headers_, name, value); }
void ResponseWriter::AddHeader(std::string_view name, std::string_view value) {
  headers_.emplace_back(std::string(name), std::string(value));
}
void ResponseWriter::DelHeader(std::string_view name) { delHeader(headers_, name); }
std::string ResponseWriter::GetHeader(std::string_view name) const { return HeaderValue(headers_, name); }

void ResponseWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_headers_ = headers_;
}

void ResponseWriter::Write(std::string_view body) {
  if (provider_) return;
  if (status_ == 0) WriteHeader(200);
  body_.append(body);
}

void ResponseWriter::Stream(std::string content_type, StreamProvider provider) {
  if (provider_ || !body_.empty()) return;
  if (!content_type.empty()) SetHeader("Content-Type", content_type);
  if (status_ == 0) {
    WriteHeader(200);
  } else if (!content_type.empty()) {
    setHeader(sent_headers_, "Content-Type", content_type);
  }
  provider_ = std::move(provider);
}

std::string ResponseWriter::DrainStream() {
  struct Collect : StreamSink {
    std::string out;
    bool Write(std::string_view d) override {
      out.append(d);
      return true;
    }
    bool Stopping() const override { return false; }
  } sink;
  if (provider_) {
    while (provider_(sink)) {
    }
  }
  return sink.out;
}

void HttpError(ResponseWriter& w, std::string_view message, int status) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

Handler Chain(Handler inner, const std::vector<Middleware>& outer_first) {
  for (auto it = outer_first.rbegin(); it != outer_first.rend(); ++it) inner = (*it)(std::move(inner));
  return inner;
}

// ----- Mux -----

Mux::Mux() {
  not_found_ = [](ServerRequest&, ResponseWriter& w) { HttpError(w, "404 page not found", 404); };
}

void Mux::Handle(std::string pattern, Handler h) { routes_[std::move(pattern)] = std::move(h); }

bool Mux::Has(std::string_view pattern) const { return routes_.find(pattern) != routes_.end(); }

std::vector<std::string> Mux::Patterns() const {
  std::vector<std::string> out;
  for (const auto& [p, h] : routes_) out.push_back(p);
  return out;
}

void Mux::NotFound(Handler h) { not_found_ = std::move(h); }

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
    if (p.empty() || p.back() != '/') continue;
    if (req.path.starts_with(p) && (!best || p.size() > best->first.size())) best = &entry;
  }
  // "/api" with only "/api/" registered goes to the subtree's root, unless
  // a shorter subtree already claims it.
  if (auto sub = routes_.find(req.path + "/"); sub != routes_.end() && (!best || best->first.size() < sub->first.size())) {
    redirect(req, w, req.path + "/");
    return;
  }
  if (best) {
    req.path_value_after_prefix = req.path.substr(best->first.size());
    best->second(req, w);
    return;
  }
  not_found_(req, w);
}

Handler Mux::AsHandler() const {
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

std::string FormatHTTPDate(base::SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<base::SysTime> ParseHTTPDate(std::string_view s) {
  // IMF-fixdate only ("Sun, 06 Nov 1994 08:49:37 GMT"), which is what
  // browsers send back.
  std::string str(base::TrimSpace(s));
  char wd[4] = {}, mon[4] = {}, zone[4] = {};
  int d = 0, y = 0, hh = 0, mm = 0, ss = 0;
  if (std::sscanf(str.c_str(), "%3s, %d %3s %d %d:%d:%d %3s", wd, &d, mon, &y, &hh, &mm, &ss, zone) != 8) {
    return std::nullopt;
  }
  if (std::string_view(zone) != "GMT") return std::nullopt;
  int m = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(kMonths[i]) == mon) m = i;
  }
  if (m < 0 || d < 1 || d > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m;
  tm.tm_mday = d;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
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
  std::vector<ByteRange> out;
  bool any_valid_syntax = false;
  for (const auto& raw : base::Split(h.substr(6), ",")) {
    std::string_view r = base::TrimSpace(raw);
    if (r.empty()) continue;
    size_t dash = r.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = base::TrimSpace(r.substr(0, dash)), b = base::TrimSpace(r.substr(dash + 1));
    auto num = [](std::string_view v) -> std::optional<size_t> {
      if (!base::IsDigits(v) || v.size() > 18) return std::nullopt;
      return static_cast<size_t>(std::stoull(std::string(v)));
    };
    if (a.empty()) {  // suffix: the last n bytes
      auto n = num(b);
      if (!n) return std::nullopt;
      any_valid_syntax = true;
      if (*n == 0 || size == 0) continue;
      size_t len = std::min(*n, size);
      out.push_back({size - len, len});
      continue;
    }
    auto start = num(a);
    if (!start) return std::nullopt;
    size_t end = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
      auto e = num(b);
      if (!e || *e < *start) return std::nullopt;
      end = std::min(*e, end);
    }
    any_valid_syntax = true;
    if (*start >= size) continue;
    out.push_back({*start, end - *start + 1});
  }
  if (!any_valid_syntax) return std::nullopt;
  return out;
}

}  // namespace

void ServeContent(ServerRequest& req, ResponseWriter& w, std::string_view name, std::string_view content,
                  std::optional<base::SysTime> modtime) {
  if (w.GetHeader("Content-Type").empty()) w.SetHeader("Content-Type", ContentTypeForPath(name));
  const bool get_or_head = req.method == "GET" || req.method == "HEAD";
  if (modtime && modtime->time_since_epoch().count() > 0) {
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(*modtime);
    w.SetHeader("Last-Modified", FormatHTTPDate(secs));
    if (get_or_head && req.Header("If-None-Match").empty()) {
      if (auto ims = ParseHTTPDate(req.Header("If-Modified-Since")); ims && secs <= *ims) {
        w.DelHeader("Content-Type");
        w.DelHeader("Content-Length");
        w.WriteHeader(304);
        return;
      }
    }
  }
  w.SetHeader("Accept-Ranges", "bytes");
  const size_t size = content.size();
  std::string range = req.Header("Range");
  if (!range.empty() && get_or_head) {
    // If-Range with a date: ranges only when the content is unchanged.
    std::string if_range = req.Header("If-Range");
    bool ranges_ok = true;
    if (!if_range.empty()) {
      auto d = ParseHTTPDate(if_range);
      ranges_ok = d && modtime && std::chrono::time_point_cast<std::chrono::seconds>(*modtime) <= *d;
    }
    if (ranges_ok) {
      auto ranges = parseRanges(range, size);
      if (!ranges || ranges->empty()) {
        w.SetHeader("Content-Range", "bytes */" + std::to_string(size));
        HttpError(w, "invalid range: failed to overlap", 416);
        return;
      }
      size_t total = 0;
      for (const auto& r : *ranges) total += r.length;
      if (ranges->size() == 1) {
        const auto& r = ranges->front();
        w.SetHeader("Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
                                         "/" + std::to_string(size));
        w.WriteHeader(206);
        w.Write(content.substr(r.start, r.length));
        return;
      }
      if (total <= size) {  // many ranges adding up to more than the whole: send it whole
        std::string ctype = w.GetHeader("Content-Type");
        std::string boundary = "qvrange" + std::to_string(std::hash<std::string_view>{}(content) ^ total);
        std::string body;
        for (const auto& r : *ranges) {
          body += "\r\n--" + boundary + "\r\n";
          body += "Content-Range: bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
                  "/" + std::to_string(size) + "\r\n";
          body += "Content-Type: " + ctype + "\r\n\r\n";
          body.append(content.substr(r.start, r.length));
        }
        body += "\r\n--" + boundary + "--\r\n";
        w.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
        w.WriteHeader(206);
        w.Write(body);
        return;
      }
    }
  }
  w.WriteHeader(200);
  w.Write(content);
}

// ----- server-sent events -----

std::string FormatSSE(std::string_view event, std::string_view data) {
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
  out += "\n";
  return out;
}

bool SSEWriter::Comment(std::string_view text) {
  std::string line = ": ";
  line.append(text);
  line += "\n\n";
  return sink_.Write(line);
}

void StartSSE(ResponseWriter& w, ResponseWriter::StreamProvider provider) {
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("X-Accel-Buffering", "no");
  w.Stream("text/event-stream", std::move(provider));
}

// ----- HttpServer -----

namespace {

// Reaches the listening socket, which the library keeps to itself.
class Transport : public httplib::Server {
 public:
  // Wakes the accept loop without marking the server stopped, so streams
  // and running requests go on (the library cuts streams once stopped).
  void StopAccepting() {
    socket_t s = svr_sock_;
    if (s != INVALID_SOCKET) ::shutdown(s, SHUT_RDWR);
  }
  // After the accept loop has closed the socket itself.
  void ForgetSocket() { svr_sock_ = INVALID_SOCKET; }
  // A bound socket that never served.
  void CloseSocket() {
    socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) ::close(s);
  }
};

}  // namespace

struct HttpServer::Impl {
  Handler root;
  ServerLimits limits;
  Transport svr;
  int port = -1;
  bool bound = false;

  base::Context base_ctx;
  base::Context::CancelFunc cancel_all;

  std::atomic<bool> stopping{false};
  std::atomic<bool> accepting_stopped{false};
  std::mutex mu;  // guards active, serving, serve_done
  std::condition_variable cv;
  std::set<std::string> active;  // peers ("ip:port") with a request in progress
  bool serving = false;
  bool serve_done = false;

  void MarkActive(const httplib::Request& req, bool on) {
    std::string key = req.remote_addr + ":" + std::to_string(req.remote_port);
    std::lock_guard lk(mu);
    if (on) {
      active.insert(key);
    } else {
      active.erase(key);
    }
  }

  void Dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  void KickConnections(bool all);
};

void HttpServer::Impl::Dispatch(const httplib::Request& hreq, httplib::Response& res,
                                const httplib::ContentReader* reader) {
  auto& mreq = const_cast<httplib::Request&>(hreq);  // the library's own object, owned mutable upstream
  // Ranges are ours to apply (ServeContent); the library would slice any
  // answer to a request that carries Range.
  mreq.ranges.clear();

  ServerRequest req;
  req.method = hreq.method;
  req.path = hreq.path;
  if (auto q = hreq.target.find('?'); q != std::string::npos) req.raw_query = hreq.target.substr(q + 1);
  req.remote_addr = formatRemote(hreq.remote_addr, hreq.remote_port);
  req.host = hreq.get_header_value("Host");
  for (const auto& [k, v] : hreq.headers) {
    if (!isInternalHeader(k)) req.headers.emplace_back(k, v);
  }

  if (reader) {
    // Raw body, multipart included (the library would split multipart
    // bodies into parts and cap form bodies at 8 KiB).
    auto [b, e] = mreq.headers.equal_range("Content-Type");
    std::vector<std::string> saved;
    for (auto it = b; it != e; ++it) {
      saved.push_back(it->second);
      it->second = "application/octet-stream";
    }
    bool too_large = false;
    bool ok = (*reader)([&](const char* data, size_t n) {
      if (limits.max_body_bytes > 0 && req.body.size() + n > limits.max_body_bytes) {
        too_large = true;
        return false;
      }
      req.body.append(data, n);
      return true;
    });
    size_t i = 0;
    for (auto it = b; it != e && i < saved.size(); ++it) it->second = saved[i++];
    too_large = too_large || res.status == 413;  // the transport's own payload limit
    if (too_large || !ok) {
      res.status = too_large ? 413 : 400;
      res.set_header("Connection", "close");
      res.set_content(too_large ? "http: request body too large\n" : "bad request body\n", "text/plain; charset=utf-8");
      return;
    }
  }

  auto [ctx, cancel] = base_ctx.WithCancel();
  req.ctx = ctx;
  auto w = std::make_shared<ResponseWriter>();
  try {
    root(req, *w);
  } catch (const std::exception& ex) {
    base::Log(std::string("http: panic serving ") + req.remote_addr + ": " + ex.what());
    w = std::make_shared<ResponseWriter>();
    HttpError(*w, "Internal Server Error", 500);
  } catch (...) {
    base::Log("http: panic serving " + req.remote_addr);
    w = std::make_shared<ResponseWriter>();
    HttpError(*w, "Internal Server Error", 500);
  }

  res.status = w->status();
  std::string ctype;
  for (const auto& [k, v] : w->headers()) {
    if (base::EqualFoldASCII(k, "Content-Type")) {
      if (ctype.empty()) ctype = v;
      continue;
    }
    // The transport writes these itself.
    if (base::EqualFoldASCII(k, "Content-Length") || base::EqualFoldASCII(k, "Transfer-Encoding")) continue;
    res.headers.emplace(k, v);
  }
  if (stopping) res.set_header("Connection", "close");
  if (res.status == 206 || res.has_header("Content-Range")) {
    // Byte offsets refer to the plain content: no compression on top.
    mreq.headers.erase("Accept-Encoding");
  }

  if (w->streaming()) {
    struct Sink : StreamSink {
      httplib::DataSink* sink = nullptr;
      const std::atomic<bool>* stopping = nullptr;
      bool failed = false;
      bool Write(std::string_view d) override {
        if (failed) return false;
        if (d.empty()) return true;
        if (!sink->write(d.data(), d.size())) failed = true;
        return !failed;
      }
      bool Stopping() const override { return stopping->load(); }
    };
    auto provider = w->provider();
    const std::atomic<bool>* stop_flag = &stopping;
    res.set_chunked_content_provider(
        ctype.empty() ? "application/octet-stream" : ctype,
        [provider, stop_flag](size_t, httplib::DataSink& sink) {
          Sink s;
          s.sink = &sink;
          s.stopping = stop_flag;
          bool more = provider(s);
          if (s.failed) return false;  // client gone
          if (!more) sink.done();
          return true;
        },
        [cancel = cancel, this, key = hreq.remote_addr + ":" + std::to_string(hreq.remote_port)](bool) {
          cancel();
          std::lock_guard lk(mu);
          active.erase(key);
        });
    return;
  }
  cancel();
  if (!ctype.empty()) {
    res.set_header("Content-Type", ctype);
  } else if (!w->body().empty()) {
    res.set_header("Content-Type", "text/plain; charset=utf-8");
  }
  res.body = w->body();
}

void HttpServer::Impl::KickConnections(bool all) {
  std::set<std::string> busy;
  if (!all) {
    std::lock_guard lk(mu);
    busy = active;
  }
  forEachAcceptedSocket(port, [&](int fd, const SockInfo& info) {
    if (all || (!info.pending && !busy.contains(info.peer))) ::shutdown(fd, SHUT_RDWR);
  });
}

HttpServer::HttpServer(Handler root, ServerLimits limits) : impl_(std::make_unique<Impl>()) {
  Impl* im = impl_.get();
  im->root = std::move(root);
  im->limits = limits;
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  im->base_ctx = ctx;
  im->cancel_all = cancel;

  auto plain = [im](const httplib::Request& req, httplib::Response& res) { im->Dispatch(req, res, nullptr); };
  auto with_reader = [im](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& r) {
    im->Dispatch(req, res, &r);
  };
  auto& s = im->svr;
  s.Get(".*", plain);  // HEAD as well
  s.Post(".*", httplib::Server::Handler(plain));
  s.Post(".*", httplib::Server::HandlerWithContentReader(with_reader));
  s.Put(".*", httplib::Server::Handler(plain));
  s.Put(".*", httplib::Server::HandlerWithContentReader(with_reader));
  s.Patch(".*", httplib::Server::Handler(plain));
  s.Patch(".*", httplib::Server::HandlerWithContentReader(with_reader));
  s.Delete(".*", httplib::Server::Handler(plain));
  s.Delete(".*", httplib::Server::HandlerWithContentReader(with_reader));
  s.Options(".*", plain);

  // Limits, as far as the library allows:
  // - read: one limit per wait for incoming bytes (the library has no
  //   whole-request clock), set to the whole-request limit; the separate
  //   header-read limit has no equivalent and is covered by it.
  // - request line and each header line are capped at 8 KiB by the
  //   packaged build; the total header size is checked below.
  // - write: per wait for the socket to take bytes, so long streams are
  //   never cut while the client keeps reading.
  s.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.read).count(), 0);
  s.set_write_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.write).count(), 0);
  s.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.idle).count());
  s.set_keep_alive_max_count(std::numeric_limits<int>::max());
  if (limits.max_body_bytes > 0) s.set_payload_max_length(limits.max_body_bytes);
  s.set_socket_options(socketOptions);
  int threads = std::max(limits.threads, 2);
  // Open event streams each hold a worker; size the pool so they never
  // starve ordinary requests.
  s.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };

  size_t max_header = limits.max_header_bytes;
  s.set_pre_routing_handler([im, max_header](const httplib::Request& req, httplib::Response& res) {
    im->MarkActive(req, true);
    size_t total = req.method.size() + req.target.size() + 12;
    for (const auto& [k, v] : req.headers) total += k.size() + v.size() + 4;
    if (max_header > 0 && total > max_header + 64) {  // the library adds a few headers of its own
      res.status = 431;
      res.set_header("Connection", "close");
      res.set_content("431 ServerRequest Header Fields Too Large", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.set_logger([im](const httplib::Request& req, const httplib::Response& res) {
    if (!res.is_chunked_content_provider_) im->MarkActive(req, false);
  });
}

HttpServer::~HttpServer() {
  bool serving, served;
  {
    std::lock_guard lk(impl_->mu);
    serving = impl_->serving && !impl_->serve_done;
    served = impl_->serving;
  }
  if (!served) impl_->svr.CloseSocket();
  if (serving) {
    (void)Shutdown(std::chrono::milliseconds(0));
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->serve_done; });
  }
}

base::Status HttpServer::Bind(const std::string& host, int port) {
  if (impl_->bound) return base::Fail("listen: server already bound");
  std::string h = host.empty() ? "0.0.0.0" : host;
  if (port != 0) {
    if (auto st = probeBind(h, port); !st) return st;
    if (!impl_->svr.bind_to_port(h, port)) {
      return base::Fail("listen tcp " + h + ":" + std::to_string(port) + ": bind: address already in use");
    }
    impl_->port = port;
  } else {
    int p = impl_->svr.bind_to_any_port(h);
    if (p <= 0) {
      if (auto st = probeBind(h, 0); !st) return st;
      return base::Fail("listen tcp " + h + ":0: bind failed");
    }
    impl_->port = p;
  }
  impl_->bound = true;
  return base::Ok();
}

int HttpServer::Port() const { return impl_->port; }

base::Status HttpServer::Serve() {
  Impl* im = impl_.get();
  {
    std::lock_guard lk(im->mu);
    if (!im->bound) return base::Fail("http: Serve before Bind");
    if (im->serving) return base::Fail("http: Server already serving");
    im->serving = true;
  }
  if (!im->stopping) {
    im->svr.listen_after_bind();
    im->svr.ForgetSocket();
  } else {
    im->svr.CloseSocket();
  }
  {
    std::lock_guard lk(im->mu);
    im->serve_done = true;
  }
  im->cv.notify_all();
  return base::Ok();
}

base::Status HttpServer::Shutdown(std::chrono::milliseconds grace) {
  Impl* im = impl_.get();
  bool was_stopping = im->stopping.exchange(true);
  if (!was_stopping) im->svr.StopAccepting();
  {
    std::lock_guard lk(im->mu);
    if (!im->serving) {
      // Never served: the bound socket is closed with the transport.
      return base::Ok();
    }
  }
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (true) {
    im->KickConnections(false);
    std::unique_lock lk(im->mu);
    if (im->cv.wait_for(lk, std::chrono::milliseconds(10), [&] { return im->serve_done; })) return base::Ok();
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  // Past the grace: cancel what still runs and close every connection.
  im->cancel_all();
  auto hard = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < hard) {
    im->KickConnections(true);
    std::unique_lock lk(im->mu);
    if (im->cv.wait_for(lk, std::chrono::milliseconds(10), [&] { return im->serve_done; })) break;
  }
  return base::Fail(base::ErrDeadlineExceeded());
}

}  // namespace qv::net
