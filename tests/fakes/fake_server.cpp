#include "fakes/fake_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <zlib.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "base/strings.h"
#include "net/accept_encoding.h"

namespace qv::fakes {
namespace {

// The server library gives handlers no access to the connection, so the
// socket of a request is found by its addresses among the process's open
// descriptors. Used to drop one connection without answering, and on
// shutdown to wake workers parked on idle keep-alive connections.
struct SockAddrs {
  std::string local_ip;
  int local_port = -1;
  std::string peer_ip;
  int peer_port = -1;
};

std::optional<SockAddrs> socketAddrs(int fd) {
  int type = 0;
  socklen_t tl = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM) return std::nullopt;
  int listening = 0;
  socklen_t ll = sizeof(listening);
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ll) != 0 || listening) return std::nullopt;
  sockaddr_storage a{}, b{};
  socklen_t al = sizeof(a), bl = sizeof(b);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al) != 0) return std::nullopt;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&b), &bl) != 0) return std::nullopt;
  auto decode = [](const sockaddr_storage& s, std::string& ip, int& port) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (s.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&s);
      inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
      port = ntohs(in->sin_port);
    } else if (s.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&s);
      inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
      port = ntohs(in6->sin6_port);
    } else {
      return false;
    }
    ip = buf;
    return true;
  };
  SockAddrs out;
  if (!decode(a, out.local_ip, out.local_port) || !decode(b, out.peer_ip, out.peer_port)) return std::nullopt;
  return out;
}

// Calls fn(fd, addrs) for every connected TCP socket of this process whose
// local port is port.
template <class Fn>
void forEachAcceptedSocket(int port, Fn fn) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  std::vector<int> fds;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    fds.push_back(std::atoi(e->d_name));
  }
  closedir(d);
  for (int fd : fds) {
    auto a = socketAddrs(fd);
    if (a && a->local_port == port) fn(fd, *a);
  }
}

bool pathMatches(const std::string& pattern, std::string_view path, size_t* rank) {
  if (!pattern.empty() && pattern.back() == '*') {
    std::string_view prefix(pattern.data(), pattern.size() - 1);
    if (path.substr(0, prefix.size()) != prefix) return false;
    *rank = prefix.size();
    return true;
  }
  if (pattern != path) return false;
  *rank = std::string::npos;  // exact beats any prefix
  return true;
}

FakeResponse notScripted() {
  FakeResponse r;
  r.status = 404;
  r.body = "not scripted";
  r.content_type = "text/plain";
  return r;
}

// Answers shorter than this are never compressed.
constexpr size_t kMinCompressedBody = 1024;
// Compressed bodies kept for reuse; the cache starts over beyond this.
constexpr size_t kMaxCachedBodies = 64;

// The content types the server library would compress.
bool compressibleType(std::string_view ct) {
  return (ct.starts_with("text/") && ct != "text/event-stream") || ct == "image/svg+xml" ||
         ct == "application/javascript" || ct == "application/json" || ct == "application/xml" ||
         ct == "application/xhtml+xml";
}

const char* const kInternalHeaders[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};

bool isInternalHeader(const std::string& name) {
  for (const char* h : kInternalHeaders) {
    if (name == h) return true;
  }
  return false;
}

}  // namespace

std::string Gzip(std::string_view in, int level) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string FakeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

std::string FakeRequest::Param(std::string_view name) const {
  httplib::Params params;
  httplib::detail::parse_query_text(query, params);
  auto it = params.find(std::string(name));
  if (it != params.end()) return it->second;
  if (base::ToLowerASCII(Header("Content-Type")).starts_with("application/x-www-form-urlencoded")) {
    httplib::Params form;
    httplib::detail::parse_query_text(body, form);
    it = form.find(std::string(name));
    if (it != form.end()) return it->second;
  }
  return "";
}

struct FakeServer::Impl {
  struct Script {
    std::string method, path;
    std::vector<FakeResponse> answers;
    size_t next = 0;
  };
  struct HandlerEntry {
    std::string method, path;
    std::function<FakeResponse(const FakeRequest&)> fn;
  };

  httplib::Server svr;
  std::thread thread;
  std::atomic<bool> listen_done{false};
  int port = 0;

  mutable std::mutex mu;
  // Shutdown cuts delayed answers short. Each delayed answer waits on a
  // condition of its own: one shared lock would make the answers of a
  // batch that fall due together wake one after another.
  std::stop_source stopping;
  std::vector<Script> scripts;
  std::vector<HandlerEntry> handlers;
  std::function<std::optional<FakeResponse>(const FakeRequest&)> guard;
  std::vector<FakeRequest> log;
  std::mutex gzip_mu;
  std::unordered_map<std::string, std::string> gzipped;  // body -> its gzip form

  void Serve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  FakeResponse Answer(const FakeRequest& fr);
  void DropConnection(const httplib::Request& req);
  std::string Gzipped(const std::string& body);
};

std::string FakeServer::Impl::Gzipped(const std::string& body) {
  {
    std::lock_guard lk(gzip_mu);
    if (auto it = gzipped.find(body); it != gzipped.end()) return it->second;
  }
  std::string z = Gzip(body);
  std::lock_guard lk(gzip_mu);
  if (gzipped.size() >= kMaxCachedBodies) gzipped.clear();
  gzipped.emplace(body, z);
  return z;
}

FakeResponse FakeServer::Impl::Answer(const FakeRequest& fr) {
  std::function<FakeResponse(const FakeRequest&)> fn;
  std::function<std::optional<FakeResponse>(const FakeRequest&)> check;
  {
    std::lock_guard lk(mu);
    check = guard;
  }
  if (check) {
    if (auto refused = check(fr)) return *refused;
  }
  {
    std::lock_guard lk(mu);
    const HandlerEntry* best_h = nullptr;
    size_t best_h_rank = 0;
    for (const auto& h : handlers) {
      size_t rank = 0;
      if (h.method == fr.method && pathMatches(h.path, fr.path, &rank) && (!best_h || rank > best_h_rank)) {
        best_h = &h;
        best_h_rank = rank;
      }
    }
    Script* best_s = nullptr;
    size_t best_s_rank = 0;
    for (auto& s : scripts) {
      size_t rank = 0;
      if (s.method == fr.method && pathMatches(s.path, fr.path, &rank) && (!best_s || rank > best_s_rank)) {
        best_s = &s;
        best_s_rank = rank;
      }
    }
    if (best_h && (!best_s || best_h_rank >= best_s_rank)) {
      fn = best_h->fn;
    } else if (best_s) {
      if (best_s->answers.empty()) return notScripted();
      FakeResponse r = best_s->answers[std::min(best_s->next, best_s->answers.size() - 1)];
      if (best_s->next < best_s->answers.size()) ++best_s->next;
      return r;
    } else {
      return notScripted();
    }
  }
  return fn(fr);  // outside the lock: handlers may be slow or call back into the fake
}

void FakeServer::Impl::DropConnection(const httplib::Request& req) {
  forEachAcceptedSocket(req.local_port, [&](int fd, const SockAddrs& a) {
    if (a.peer_port == req.remote_port && a.peer_ip == req.remote_addr) {
      // An abortive close: the client sees a reset or an early EOF.
      linger lg{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
      shutdown(fd, SHUT_RDWR);
    }
  });
}

void FakeServer::Impl::Serve(const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader* reader) {
  FakeRequest fr;
  fr.method = req.method;
  fr.path = req.path;
  fr.target = req.target;
  fr.remote = req.remote_addr + ":" + std::to_string(req.remote_port);
  auto q = req.target.find('?');
  if (q != std::string::npos) fr.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    if (!isInternalHeader(k)) fr.headers.emplace_back(k, v);
  }
  if (reader) {
    // Read the body raw, multipart included: the library would otherwise
    // parse multipart bodies into parts and drop the bytes.
    auto& mreq = const_cast<httplib::Request&>(req);
    std::vector<std::string> saved;
    auto [b, e] = mreq.headers.equal_range("Content-Type");
    for (auto it = b; it != e; ++it) {
      saved.push_back(it->second);
      it->second = "application/octet-stream";
    }
    (*reader)([&](const char* data, size_t n) {
      fr.body.append(data, n);
      return true;
    });
    size_t i = 0;
    for (auto it = b; it != e && i < saved.size(); ++it) it->second = saved[i++];
  } else {
    fr.body = req.body;
  }
  {
    std::lock_guard lk(mu);
    log.push_back(fr);
  }

  FakeResponse ans = Answer(fr);
  // Answers go plain or gzip: brotli at the library's top quality would add
  // tens of milliseconds of its own to every scripted latency. The library
  // itself compresses nothing: it would set up a fresh compressor per answer
  // (some 256 KiB allocated, zeroed and given back to the system, a couple
  // of milliseconds of page faults), so a body is compressed here once and
  // its gzip form reused. Short answers go plain.
  auto& mreq = const_cast<httplib::Request&>(req);
  const bool accepts_gzip = net::AcceptsGzip(mreq.get_header_value("Accept-Encoding"));
  mreq.headers.erase("Accept-Encoding");
  if (!req.ranges.empty() && accepts_gzip) mreq.headers.emplace("Accept-Encoding", "gzip");  // the library's way
  if (ans.delay.count() > 0) {
    // The delay is the scripted latency: wake on time, not up to the
    // default timer slack late.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait_for(lk, stopping.get_token(), ans.delay, [] { return false; });
    if (stopping.stop_requested()) {
      lk.unlock();
      DropConnection(req);
      res.status = 503;
      return;
    }
  }
  if (ans.close_connection) {
    DropConnection(req);
    res.status = 500;
    res.set_header("Connection", "close");
    return;
  }
  res.status = ans.status;
  bool has_ct = false, has_ce = false;
  std::string ct = ans.content_type;
  for (const auto& [k, v] : ans.headers) {
    if (base::EqualFoldASCII(k, "Content-Type")) {
      has_ct = true;
      ct = v;
    }
    if (base::EqualFoldASCII(k, "Content-Encoding")) has_ce = true;
    res.headers.emplace(k, v);
  }
  if (accepts_gzip && req.ranges.empty() && !has_ce && ans.body.size() >= kMinCompressedBody && compressibleType(ct)) {
    ans.body = Gzipped(ans.body);
    res.set_header("Content-Encoding", "gzip");
  }
  if (has_ct || ans.body.empty()) {
    res.body = std::move(ans.body);
    if (!has_ct && !ans.content_type.empty() && res.body.empty()) {
      // Keep the content type on empty answers too (some callers check it).
      res.set_header("Content-Type", ans.content_type);
    }
  } else if (ans.sent) {
    // Written through a provider, whose release tells when its last byte
    // went out.
    auto body = std::make_shared<std::string>(std::move(ans.body));
    res.set_content_provider(
        body->size(), ans.content_type,
        [body](size_t offset, size_t length, httplib::DataSink& sink) {
          return sink.write(body->data() + offset, std::min(length, body->size() - offset));
        },
        [sent = std::move(ans.sent)](bool success) {
          if (success) sent();
        });
  } else {
    res.set_content(std::move(ans.body), ans.content_type);
  }
}

FakeServer::FakeServer() : impl_(std::make_unique<Impl>()) {
  Impl* im = impl_.get();
  auto plain = [im](const httplib::Request& req, httplib::Response& res) { im->Serve(req, res, nullptr); };
  auto with_reader = [im](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& r) {
    im->Serve(req, res, &r);
  };
  auto& s = im->svr;
  s.Get(".*", plain);  // HEAD too
  s.Post(".*", httplib::Server::Handler(plain));
  s.Post(".*", httplib::Server::HandlerWithContentReader(with_reader));
  s.Put(".*", httplib::Server::Handler(plain));
  s.Put(".*", httplib::Server::HandlerWithContentReader(with_reader));
  s.Patch(".*", httplib::Server::Handler(plain));
  s.Patch(".*", httplib::Server::HandlerWithContentReader(with_reader));
  s.Delete(".*", httplib::Server::Handler(plain));
  s.Delete(".*", httplib::Server::HandlerWithContentReader(with_reader));
  s.Options(".*", plain);
  // SO_REUSEADDR only: the library's default SO_REUSEPORT could let two
  // fakes share a port.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // The library writes an answer's head and body apart. With Nagle on, the
  // body waits for the client to acknowledge the head, which on a kept-alive
  // connection it delays by some 40 ms: every answer would come late by that
  // much. Accepted connections inherit this from the listening socket.
  s.set_tcp_nodelay(true);
  s.set_keep_alive_max_count(100000);
  s.set_keep_alive_timeout(5);
  s.set_read_timeout(10);
  s.set_write_timeout(10);
  // Delayed answers hold a worker each; keep plenty so concurrent tests
  // never queue behind them.
  s.new_task_queue = [] { return new httplib::ThreadPool(48); };
  im->port = s.bind_to_any_port("127.0.0.1");
  if (im->port <= 0) std::abort();  // a test cannot go on without its fake
  im->thread = std::thread([im] {
    im->svr.listen_after_bind();
    im->listen_done = true;
  });
  // stop() is a no-op until the accept loop runs.
  while (!im->svr.is_running() && !im->listen_done) std::this_thread::yield();
}

FakeServer::~FakeServer() {
  Impl* im = impl_.get();
  im->stopping.request_stop();
  im->svr.stop();
  // Workers wait on idle keep-alive connections for their whole timeout;
  // close those connections so the pool can join at once.
  while (!im->listen_done) {
    forEachAcceptedSocket(im->port, [](int fd, const SockAddrs&) { shutdown(fd, SHUT_RDWR); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  im->thread.join();
}

std::string FakeServer::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int FakeServer::Port() const { return impl_->port; }

void FakeServer::Script(std::string method, std::string path, std::vector<FakeResponse> answers) {
  std::lock_guard lk(impl_->mu);
  for (auto& s : impl_->scripts) {
    if (s.method == method && s.path == path) {
      s.answers = std::move(answers);
      s.next = 0;
      return;
    }
  }
  impl_->scripts.push_back({std::move(method), std::move(path), std::move(answers), 0});
}

void FakeServer::Guard(std::function<std::optional<FakeResponse>(const FakeRequest&)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->guard = std::move(fn);
}

void FakeServer::Handle(std::string method, std::string path, std::function<FakeResponse(const FakeRequest&)> fn) {
  std::lock_guard lk(impl_->mu);
  for (auto& h : impl_->handlers) {
    if (h.method == method && h.path == path) {
      h.fn = std::move(fn);
      return;
    }
  }
  impl_->handlers.push_back({std::move(method), std::move(path), std::move(fn)});
}

std::vector<FakeRequest> FakeServer::Received() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

size_t FakeServer::Count(std::string_view method, std::string_view path) const {
  std::lock_guard lk(impl_->mu);
  std::string pattern(path);
  size_t n = 0;
  for (const auto& r : impl_->log) {
    size_t rank = 0;
    if (r.method == method && pathMatches(pattern, r.path, &rank)) ++n;
  }
  return n;
}

void FakeServer::Reset() {
  std::lock_guard lk(impl_->mu);
  impl_->scripts.clear();
  impl_->handlers.clear();
  impl_->log.clear();
}

}  // namespace qv::fakes
