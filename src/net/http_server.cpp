// The HTTP server: our own connection layer in front of the transport
// library. One thread (the reactor) holds every connection that waits for a
// request head, idle keep-alive connections included, so neither idle
// connections nor a head trickled a byte at a time hold a worker; a worker
// runs a request only once its whole head is here and its body framing has
// been checked. The library parses the request and writes the answer over
// a stream of ours.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>

#include "base/fileutil.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "net/accept_encoding.h"
#include "net/request_head.h"
#include "net/server.h"

namespace qv::net {
namespace {

using Clock = std::chrono::steady_clock;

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
  std::string where =
      "listen tcp " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return base::Fail(base::ErrorKind::kInternal,
                      "listen tcp: lookup " + host + ": " + (rc == EAI_NONAME ? "no such host" : gai_strerror(rc)));
  }
  base::Status st = base::Ok();
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      st = base::Fail(base::ErrorKind::kInternal, where + ": socket: " + lowerFirst(std::strerror(errno)));
      continue;
    }
    socketOptions(fd);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      st = base::Fail(base::ErrorKind::kInternal, where + ": bind: " + lowerFirst(std::strerror(errno)));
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

bool addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (rc != 0) return false;
  char host[NI_MAXHOST] = {}, serv[NI_MAXSERV] = {};
  if (getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof(host), serv, sizeof(serv),
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return false;
  }
  ip = host;
  port = std::atoi(serv);
  return true;
}

// Waits for the socket to be ready; false on time-out. A hang-up or error
// counts as ready: the next read or write reports it.
bool waitFor(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  const auto until = Clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    int rc = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max())));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

constexpr size_t kReadChunk = 16 * 1024;

std::string_view reasonFor(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

// ----- connections -----

struct Conn;

// What connections report to their server.
class ConnOwner {
 public:
  virtual ~ConnOwner() = default;
  virtual void Released(uint64_t id) = 0;
};

struct Conn {
  Conn(ConnOwner* owner, int fd, uint64_t id) : owner(owner), fd(fd), id(id) {}
  ~Conn() {
    ::close(fd);
    owner->Released(id);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  ConnOwner* owner;
  const int fd;
  const uint64_t id;
  std::string peer_ip, local_ip;
  int peer_port = 0, local_port = 0;

  // Bytes read and not yet used: buf[off..]. Touched by one thread at a
  // time (the reactor while the connection waits, then its worker).
  std::string buf;
  size_t off = 0;
  std::string_view Pending() const { return std::string_view(buf).substr(off); }

  // Reactor state while waiting.
  enum class Wait { kHead, kLinger } wait = Wait::kHead;
  bool started = false;  // the first byte of the next head has arrived
  Clock::time_point deadline;

  // The running request: what its head said of its body.
  bool has_body = false;
  std::optional<uint64_t> declared_length;
  bool expect_continue = false;
  std::string range;
  bool close_after = false;  // the answer ends the connection
  base::Mutex mu;
  std::function<void()> on_gone QV_GUARDED_BY(mu);
  bool gone QV_GUARDED_BY(mu) = false;  // the client went away
};

// The running request's connection, for the handler bridge (the library
// calls it on the worker's thread).
thread_local std::shared_ptr<Conn> t_conn;

// A request's bytes as the transport library reads and writes them: first
// what the reactor already read, then the socket, each wait bounded.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(Conn& c, std::chrono::milliseconds read_limit, std::chrono::milliseconds write_limit)
      : c_(c), read_(read_limit), write_(write_limit) {}

  bool is_readable() const override { return c_.off < c_.buf.size() || waitFor(c_.fd, POLLIN, read_); }
  bool is_writable() const override { return waitFor(c_.fd, POLLOUT, write_); }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.off >= c_.buf.size()) {
      c_.buf.clear();
      c_.off = 0;
      if (size >= kReadChunk) return recvWait(ptr, size);
      char tmp[kReadChunk];
      ssize_t n = recvWait(tmp, sizeof(tmp));
      if (n <= 0) return n;
      c_.buf.assign(tmp, static_cast<size_t>(n));
    }
    const size_t n = std::min(size, c_.buf.size() - c_.off);
    std::memcpy(ptr, c_.buf.data() + c_.off, n);
    c_.off += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    while (true) {
      ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!waitFor(c_.fd, POLLOUT, write_)) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.peer_ip;
    port = c_.peer_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.local_ip;
    port = c_.local_port;
  }
  socket_t socket() const override { return c_.fd; }

  // The whole of data, or false.
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = write(data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  ssize_t recvWait(char* p, size_t n) {
    while (true) {
      ssize_t r = ::recv(c_.fd, p, n, MSG_DONTWAIT);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!waitFor(c_.fd, POLLIN, read_)) return -1;
    }
  }

  Conn& c_;
  std::chrono::milliseconds read_, write_;
};

// An answer written by the connection layer itself, closing the connection.
std::string closingAnswer(int status, std::string_view content_type, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonFor(status)) + "\r\n";
  out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

// A refusal in the answer envelope, closing the connection.
std::string jsonAnswer(int status, std::string_view message) {
  return closingAnswer(status, kJSONType, ErrorJSON(message));
}

// A handler that threw: the page gets the envelope, in Spanish.
void answerInternalFailure(ResponseWriter& w) {
  w.SetHeader("Content-Type", kJSONType);
  w.WriteHeader(500);
  w.Write(ErrorJSON("Error interno del servidor"));
}

// ----- workers -----

// Threads started as requests need them, up to a maximum, then kept: a
// request waits in line only when that many are running at once.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max) : max_(std::max<size_t>(max, 1)) {}
  ~WorkerPool() {
    {
      base::MutexLock lk(mu_);
      quit_ = true;
    }
    cv_.NotifyAll();
    threads_.Stop();
  }

  // False, with job not queued, when it would wait for a thread the system
  // refused to make: a thread that is busy may be holding a stream.
  bool Submit(std::function<void()> job) QV_EXCLUDES(mu_) {
    bool grow = false;
    uint64_t id = 0;
    {
      base::MutexLock lk(mu_);
      // Decided with the job queued in the same step, so that calls at once
      // each count the others' jobs; the thread is made outside the lock.
      grow = jobs_.size() >= idle_ && made_ < max_;
      if (grow) ++made_;
      id = next_id_++;
      jobs_.emplace_back(id, std::move(job));
    }
    cv_.NotifyOne();
    if (!grow || threads_.Start([this](std::stop_token) { Run(); })) return true;
    base::MutexLock lk(mu_);
    --made_;
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [id](const auto& j) { return j.first == id; });
    // Taken meanwhile by a thread that came free: it runs.
    if (it == jobs_.end()) return true;
    jobs_.erase(it);
    return false;
  }

 private:
  void Run() QV_EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    while (true) {
      ++idle_;
      cv_.Wait(mu_, [&]() QV_REQUIRES(mu_) { return quit_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // quitting
      auto job = std::move(jobs_.front().second);
      jobs_.pop_front();
      lk.Unlock();
      job();
      job = nullptr;  // its captures end before the next wait
      lk.Lock();
    }
  }

  const size_t max_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::pair<uint64_t, std::function<void()>>> jobs_ QV_GUARDED_BY(mu_);
  uint64_t next_id_ QV_GUARDED_BY(mu_) = 0;
  size_t made_ QV_GUARDED_BY(mu_) = 0;  // threads made or being made
  size_t idle_ QV_GUARDED_BY(mu_) = 0;
  bool quit_ QV_GUARDED_BY(mu_) = false;
  // Last: the pool's threads, kept between requests; each job catches what
  // its handler throws.
  base::TaskGroup threads_;
};

// ----- the reactor -----

// Holds the connections that wait for a request head (new and kept-alive
// ones) and the ones lingering after a refusal, reading them without
// blocking; watches running requests for their client going away.
class Reactor {
 public:
  struct Settings {
    std::chrono::milliseconds read_header, idle;
    size_t max_header_bytes;
    // Called with a connection whose buffer holds a whole head.
    std::function<void(std::shared_ptr<Conn>)> ready;
  };

  explicit Reactor(Settings s) : s_(std::move(s)) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
    running_ = loop_.Start([this](std::stop_token) { Loop(); });
  }
  ~Reactor() {
    quit_ = true;
    Wake();
    loop_.Stop();
    waiting_.clear();
    watched_.clear();
    ::close(ep_);
    ::close(wake_);
  }
  // False when the system refused the event loop's thread.
  bool Running() const { return running_; }

  // A new connection (fresh) or one between requests: it gets the
  // read-header or the idle limit until its next head starts.
  void Wait(std::shared_ptr<Conn> c, bool fresh) {
    c->wait = Conn::Wait::kHead;
    c->started = false;
    c->deadline = Clock::now() + (fresh ? s_.read_header : s_.idle);
    add(std::move(c), EPOLLIN | EPOLLRDHUP);
  }

  // After a refusal: what the client still sends is read and dropped for a
  // moment, so closing does not reset the connection before the client has
  // read the answer.
  void Linger(std::shared_ptr<Conn> c) {
    ::shutdown(c->fd, SHUT_WR);
    c->wait = Conn::Wait::kLinger;
    c->deadline = Clock::now() + std::chrono::seconds(2);
    add(std::move(c), EPOLLIN | EPOLLRDHUP);
  }

  // Calls on_gone (once) when the client closes or resets the connection
  // while its request runs.
  void Watch(const std::shared_ptr<Conn>& c, std::function<void()> on_gone) QV_EXCLUDES(mu_) {
    {
      base::MutexLock lk(c->mu);
      if (!c->gone) {
        c->on_gone = std::move(on_gone);
        on_gone = nullptr;
      }
    }
    if (on_gone) {
      on_gone();
      return;
    }
    base::MutexLock lk(mu_);
    if (!watched_.emplace(c->id, c).second) return;
    epoll_event ev{};
    ev.events = EPOLLRDHUP;
    ev.data.u64 = c->id;
    epoll_ctl(ep_, EPOLL_CTL_ADD, c->fd, &ev);
  }

  // Ends the watch; true when the client went away.
  bool Unwatch(Conn& c) QV_EXCLUDES(mu_) {
    {
      base::MutexLock lk(mu_);
      if (watched_.erase(c.id) > 0) epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    }
    base::MutexLock lk(c.mu);
    c.on_gone = nullptr;
    return c.gone;
  }

  // Drops every waiting connection (shutdown), and any that arrives later.
  void CloseWaiting() QV_EXCLUDES(mu_) {
    std::unordered_map<uint64_t, std::shared_ptr<Conn>> drop;
    {
      base::MutexLock lk(mu_);
      closing_ = true;
      for (auto& [id, c] : waiting_) epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
      drop.swap(waiting_);
    }
  }

 private:
  void add(std::shared_ptr<Conn> c, uint32_t events) QV_EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    if (closing_) return;  // dropped: closes the connection
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c->id;
    const int fd = c->fd;
    waiting_[c->id] = std::move(c);
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    Wake();  // the loop's next deadline may be sooner
  }

  void Wake() {
    uint64_t one = 1;
    // EAGAIN means the counter is full: a wake is pending already.
    if (::write(wake_, &one, sizeof(one)) < 0 && errno != EAGAIN)
      base::Log("Servidor HTTP: no se pudo despertar el bucle de conexiones: " + base::ErrnoText(errno));
  }

  void Loop() QV_EXCLUDES(mu_) {
    epoll_event events[128];
    while (!quit_) {
      int timeout_ms = 1000;
      {
        base::MutexLock lk(mu_);
        const auto now = Clock::now();
        for (const auto& [id, c] : waiting_) {
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c->deadline - now).count() + 1;
          timeout_ms = static_cast<int>(std::clamp<long long>(ms, 0, timeout_ms));
        }
      }
      const int n = epoll_wait(ep_, events, 128, timeout_ms);
      for (int i = 0; i < n; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == 0) {
          uint64_t v;
          // Drains the wake; EAGAIN (nothing to read) is no harm.
          if (::read(wake_, &v, sizeof(v)) < 0 && errno != EAGAIN)
            base::Log("Servidor HTTP: no se pudo leer el aviso del bucle: " + base::ErrnoText(errno));
          continue;
        }
        std::shared_ptr<Conn> waiting, watched;
        {
          base::MutexLock lk(mu_);
          if (auto it = waiting_.find(id); it != waiting_.end()) {
            waiting = it->second;
          } else if (auto jt = watched_.find(id); jt != watched_.end()) {
            watched = jt->second;
            watched_.erase(jt);
            epoll_ctl(ep_, EPOLL_CTL_DEL, watched->fd, nullptr);
          }
        }
        if (waiting) readable(waiting);
        if (watched) clientGone(*watched);
      }
      expire();
    }
  }

  void remove(const Conn& c) QV_EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    if (waiting_.erase(c.id) > 0) epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
  }

  void readable(const std::shared_ptr<Conn>& c) {
    bool eof = false;
    char tmp[kReadChunk];
    // A bounded share per wake-up: the next round comes back for more.
    for (int round = 0; round < 64; ++round) {
      ssize_t r = ::recv(c->fd, tmp, sizeof(tmp), MSG_DONTWAIT);
      if (r > 0) {
        if (c->wait == Conn::Wait::kLinger) continue;
        c->buf.append(tmp, static_cast<size_t>(r));
        if (c->Pending().size() > s_.max_header_bytes || FindHeadEnd(c->Pending()) != std::string_view::npos) break;
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      eof = r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
    if (c->wait == Conn::Wait::kLinger) {
      if (eof) remove(*c);
      return;
    }
    // Blank lines before a request line are skipped.
    std::string_view p = c->Pending();
    while (!p.empty() && (p.front() == '\r' || p.front() == '\n')) {
      p.remove_prefix(1);
      ++c->off;
    }
    if (!p.empty() && !c->started) {
      c->started = true;
      c->deadline = Clock::now() + s_.read_header;
    }
    // A head is judged by its own size: one whose blank line came in the
    // same read that took it past the limit is still too large.
    const size_t end = FindHeadEnd(p);
    if (end != std::string_view::npos && end <= s_.max_header_bytes) {
      remove(*c);
      s_.ready(c);
      return;
    }
    if (end != std::string_view::npos || p.size() > s_.max_header_bytes) {
      remove(*c);
      std::string answer = jsonAnswer(431, "Las cabeceras de la solicitud exceden el tamaño máximo permitido (" +
                                               SizeText(s_.max_header_bytes) + ")");
      // A courtesy before closing: the connection ends whether it arrives or
      // not, so a short or failed send changes nothing.
      [[maybe_unused]] const ssize_t courtesy =
          ::send(c->fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      Linger(c);
      return;
    }
    if (eof) remove(*c);
  }

  void clientGone(Conn& c) {
    std::function<void()> fn;
    {
      base::MutexLock lk(c.mu);
      c.gone = true;
      fn = std::move(c.on_gone);
    }
    if (fn) fn();
  }

  // Connections past their limit are closed: idle ones, heads not complete
  // within the read-header limit, lingering ones.
  void expire() QV_EXCLUDES(mu_) {
    std::vector<std::shared_ptr<Conn>> drop;
    {
      base::MutexLock lk(mu_);
      const auto now = Clock::now();
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->second->deadline <= now) {
          epoll_ctl(ep_, EPOLL_CTL_DEL, it->second->fd, nullptr);
          drop.push_back(std::move(it->second));
          it = waiting_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  Settings s_;
  int ep_ = -1, wake_ = -1;
  std::atomic<bool> quit_{false};
  base::Mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> waiting_ QV_GUARDED_BY(mu_);
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> watched_ QV_GUARDED_BY(mu_);
  bool closing_ QV_GUARDED_BY(mu_) = false;
  bool running_ = false;  // set once, by the constructor
  // The event loop itself: lives exactly as long as the reactor (none when
  // the system refused it, and the server does not serve).
  base::TaskGroup loop_;
};

// The transport library, with its accepted sockets handed to us.
class Transport : public httplib::Server {
 public:
  std::function<void(int)> on_accept;

  bool ProcessRequest(httplib::Stream& strm, bool close_connection, bool& connection_closed) {
    return process_request(strm, close_connection, connection_closed, nullptr);
  }
  // Wakes the accept loop without marking the server stopped, so running
  // requests go on.
  void StopAccepting() {
    socket_t s = svr_sock_;
    if (s != INVALID_SOCKET) ::shutdown(s, SHUT_RDWR);
  }
  // After the accept loop has closed the socket itself.
  void ForgetSocket() { svr_sock_ = INVALID_SOCKET; }
  // The library listens with a queue of a few connections: a burst of
  // connections past it waits a second for the client's SYN to be sent
  // again. Listening again only resizes the queue.
  void WidenBacklog() {
    socket_t s = svr_sock_;
    if (s != INVALID_SOCKET) ::listen(s, SOMAXCONN);
  }
  // A bound socket that never served.
  void CloseSocket() {
    socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) ::close(s);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    on_accept(sock);
    return true;
  }
};

// The accept loop hands each socket over at once, on its own thread.
class InlineQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

bool methodReadsBody(std::string_view m) {
  return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE" || m == "PRI";
}

bool methodRouted(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS" || methodReadsBody(m); }

// The body bytes every request being served holds at once, within a bound.
class BodyBudget {
 public:
  explicit BodyBudget(size_t max) : max_(max) {}
  bool Take(size_t n) QV_EXCLUDES(mu_) {
    if (n == 0) return true;
    base::MutexLock lk(mu_);
    if (max_ > 0 && n > max_ - std::min(used_, max_)) return false;
    used_ += n;
    return true;
  }
  void Give(size_t n) QV_EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    used_ -= std::min(n, used_);
  }

 private:
  const size_t max_;
  base::Mutex mu_;
  size_t used_ QV_GUARDED_BY(mu_) = 0;
};

// A request's body read from its connection when a handler first asks,
// within the handler's limit and the server's bound on bodies in flight.
// Lives as long as the request is served; what it took from the bound is
// given back then.
class ConnBodySource final : public BodySource {
 public:
  ConnBodySource(const httplib::ContentReader& reader, httplib::Request& hreq, Conn* conn, BodyBudget& budget,
                 size_t ceiling, std::chrono::milliseconds write_limit)
      : reader_(reader), hreq_(hreq), conn_(conn), budget_(budget), ceiling_(ceiling), write_limit_(write_limit) {}
  ~ConnBodySource() override { budget_.Give(held_); }

  // The whole body was read: the connection may serve another request.
  bool Complete() const { return complete_; }

  BodyOutcome Read(std::string& out, size_t limit, bool cut, bool* was_cut) override {
    if (read_) return outcome_;
    read_ = true;
    outcome_ = read(out, limit == 0 ? ceiling_ : std::min(limit, ceiling_), cut, was_cut);
    return outcome_;
  }

 private:
  // Grows what the body may hold to fit `need` bytes, taking the growth
  // from the bound: what is held is what is allocated.
  bool makeRoom(std::string& out, size_t need, size_t limit) {
    if (need <= held_) return true;
    const size_t grown = std::min(limit, std::max({need, held_ * 2, size_t{64} << 10}));
    if (!budget_.Take(grown - held_)) return false;
    held_ = grown;
    out.reserve(grown);
    return true;
  }

  BodyOutcome read(std::string& out, size_t limit, bool cut, bool* was_cut) {
    const std::optional<uint64_t> declared = conn_ ? conn_->declared_length : std::nullopt;
    if (declared && *declared > limit && !cut) return BodyOutcome::kTooLarge;
    // A declared length takes its share of the bound before anything is
    // read, so a refusal comes before the client sends the body.
    if (declared && !makeRoom(out, static_cast<size_t>(std::min<uint64_t>(*declared, limit)), limit))
      return BodyOutcome::kBusy;
    if (conn_ && conn_->expect_continue) {
      ConnStream strm(*conn_, write_limit_, write_limit_);
      if (!strm.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return BodyOutcome::kBroken;
    }
    // The raw body, multipart included (the library would split multipart
    // bodies into parts and cap form bodies at 8 KiB).
    auto [b, e] = hreq_.headers.equal_range("Content-Type");
    std::vector<std::string> saved;
    for (auto it = b; it != e; ++it) {
      saved.push_back(it->second);
      it->second = "application/octet-stream";
    }
    bool over = false, busy = false;
    const bool ok = reader_([&](const char* data, size_t n) {
      const size_t room = limit - out.size();
      if (n > room) {
        over = true;
        n = cut ? room : 0;
      }
      if (n > 0) {
        if (!makeRoom(out, out.size() + n, limit)) {
          busy = true;
          return false;
        }
        out.append(data, n);
      }
      return !over;
    });
    size_t i = 0;
    for (auto it = b; it != e && i < saved.size(); ++it) it->second = saved[i++];
    if (busy) return BodyOutcome::kBusy;
    if (over) {
      if (!cut) return BodyOutcome::kTooLarge;
      if (was_cut) *was_cut = true;
      return BodyOutcome::kRead;
    }
    if (!ok) return BodyOutcome::kBroken;
    complete_ = true;
    return BodyOutcome::kRead;
  }

  const httplib::ContentReader& reader_;
  httplib::Request& hreq_;
  Conn* conn_;
  BodyBudget& budget_;
  const size_t ceiling_;
  const std::chrono::milliseconds write_limit_;
  size_t held_ = 0;
  bool read_ = false, complete_ = false;
  BodyOutcome outcome_ = BodyOutcome::kRead;
};

}  // namespace

// ----- HttpServer -----

struct HttpServer::Impl : ConnOwner {
  Handler root;
  ServerLimits limits;
  Transport svr;
  int port = -1;
  bool bound = false;

  base::Context base_ctx;
  base::Context::CancelFunc cancel_all;
  std::shared_ptr<StreamBudget> streams;
  std::unique_ptr<BodyBudget> bodies;

  std::atomic<bool> stopping{false};
  base::Mutex mu;
  base::CondVar cv;
  std::unordered_map<uint64_t, std::weak_ptr<Conn>> conns QV_GUARDED_BY(mu);
  uint64_t next_id QV_GUARDED_BY(mu) = 1;
  bool serving QV_GUARDED_BY(mu) = false;
  bool serve_done QV_GUARDED_BY(mu) = false;

  // Declared last: destroyed first, while the rest still stands.
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<Reactor> reactor;

  ~Impl() override {
    reactor.reset();
    pool.reset();
  }

  void Released(uint64_t id) override QV_EXCLUDES(mu) {
    {
      base::MutexLock lk(mu);
      conns.erase(id);
    }
    cv.NotifyAll();
  }

  // True once Serve has returned; false when d passed first.
  bool WaitServed(std::chrono::milliseconds d) QV_EXCLUDES(mu) {
    base::MutexLock lk(mu);
    return cv.WaitFor(mu, d, [&]() QV_REQUIRES(mu) { return serve_done; });
  }

  size_t Ceiling() const {
    return limits.max_body_bytes > 0 ? limits.max_body_bytes : std::numeric_limits<size_t>::max();
  }

  void Accept(int fd);
  void ServeConn(std::shared_ptr<Conn> c);
  void Refuse(const std::shared_ptr<Conn>& c, int status, std::string_view message);
  void Dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
};

void HttpServer::Impl::Accept(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int yes = 1;
  // Small answers on a kept-alive connection go out at once.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  std::shared_ptr<Conn> c;
  {
    base::MutexLock lk(mu);
    c = std::make_shared<Conn>(this, fd, next_id++);
    conns.emplace(c->id, c);
  }
  addressOf(fd, true, c->peer_ip, c->peer_port);
  addressOf(fd, false, c->local_ip, c->local_port);
  if (stopping) return;  // dropped: closed
  reactor->Wait(std::move(c), true);
}

void HttpServer::Impl::Refuse(const std::shared_ptr<Conn>& c, int status, std::string_view message) {
  ConnStream strm(*c, limits.read, limits.write);
  if (strm.WriteAll(jsonAnswer(status, message))) reactor->Linger(c);
}

void HttpServer::Impl::ServeConn(std::shared_ptr<Conn> c) {
  while (true) {
    std::string_view pending = c->Pending();
    while (!pending.empty() && (pending.front() == '\r' || pending.front() == '\n')) {
      pending.remove_prefix(1);
      ++c->off;
    }
    const size_t end = FindHeadEnd(pending);
    if (end == std::string_view::npos) {
      if (!stopping) reactor->Wait(std::move(c), false);
      return;
    }
    auto head = InspectRequestHead(pending.substr(0, end));
    if (!head) {
      const HeadRefusal* refusal = head.error().Find<HeadRefusal>();
      return Refuse(c, refusal ? refusal->status : 400, head.error().message());
    }
    if (head->framing == BodyFraming::kLength && head->content_length > Ceiling()) {
      return Refuse(c, 413, "El contenido enviado excede el tamaño máximo permitido (" + SizeText(Ceiling()) + ")");
    }
    // Methods no route serves (TRACE, CONNECT, ...) are refused here, with
    // the connection closed: the library would answer them itself and keep
    // the connection, taking a body they carry for the next request.
    if (!methodRouted(head->method)) return Refuse(c, 405, "Método no permitido");
    const bool reads_body = methodReadsBody(head->method);
    // No length and no coding: the body is empty. Said outright, or the
    // library would read until the client closes.
    c->buf.replace(c->off, end,
                   HeadForTransport(pending.substr(0, end), head->framing == BodyFraming::kNone && reads_body));
    c->has_body =
        head->framing != BodyFraming::kNone && !(head->framing == BodyFraming::kLength && head->content_length == 0);
    c->declared_length =
        head->framing == BodyFraming::kLength ? std::optional<uint64_t>(head->content_length) : std::nullopt;
    c->expect_continue = head->expect_continue && c->has_body;
    c->range = std::move(head->range);
    // A body the library does not read for this method would be taken
    // for the next request.
    c->close_after = !reads_body && head->framing != BodyFraming::kNone;

    ConnStream strm(*c, limits.read, limits.write);
    bool closed = false;
    t_conn = c;
    const bool ok = svr.ProcessRequest(strm, stopping.load(), closed);
    t_conn = nullptr;
    const bool gone = reactor->Unwatch(*c);
    if (!ok || closed || gone || stopping) return;
    if (c->close_after) {
      reactor->Linger(std::move(c));
      return;
    }
  }
}

void HttpServer::Impl::Dispatch(const httplib::Request& hreq, httplib::Response& res,
                                const httplib::ContentReader* reader) {
  auto& mreq = const_cast<httplib::Request&>(hreq);  // the library's own object, owned mutable upstream
  // Ranges are ours to apply (ServeContent, files only): the library never
  // sees the Range header, which would slice any answer or refuse it.
  mreq.ranges.clear();
  OfferGzipOnly(mreq);
  std::shared_ptr<Conn> conn = t_conn;

  ServerRequest req;
  req.method = hreq.method;
  req.path = hreq.path;
  if (auto q = hreq.target.find('?'); q != std::string::npos) req.raw_query = hreq.target.substr(q + 1);
  req.remote_addr = formatRemote(hreq.remote_addr, hreq.remote_port);
  req.host = hreq.get_header_value("Host");
  req.streams = streams;
  for (const auto& [k, v] : hreq.headers) {
    if (!isInternalHeader(k)) req.headers.emplace_back(k, v);
  }
  if (conn && !conn->range.empty()) req.headers.emplace_back("Range", conn->range);

  // The body stays on the connection until a handler reads it, past the
  // routing and session checks that may refuse it unread.
  std::optional<ConnBodySource> body;
  if (reader && (!conn || conn->has_body)) {
    body.emplace(*reader, mreq, conn.get(), *bodies, Ceiling(), limits.write);
    req.body_source = &*body;
  }

  auto [ctx, cancel] = base_ctx.WithCancel();
  req.ctx = ctx;
  // From here on the client going away cancels the request.
  if (conn) reactor->Watch(conn, cancel);
  auto w = std::make_shared<ResponseWriter>();
  try {
    root(req, *w);
  } catch (const std::exception& ex) {
    base::Log(std::string("http: panic serving ") + req.remote_addr + ": " + ex.what());
    w = std::make_shared<ResponseWriter>();
    answerInternalFailure(*w);
  } catch (...) {
    base::Log("http: panic serving " + req.remote_addr);
    w = std::make_shared<ResponseWriter>();
    answerInternalFailure(*w);
  }

  req.body_source = nullptr;
  // A body left unread, or read only in part, would be taken for the next
  // request: the connection ends with this answer.
  const bool unread = body && !body->Complete();
  if (unread && conn) conn->close_after = true;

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
  // A body this method's request does not read (GET, HEAD, OPTIONS, TRACE)
  // ends the connection too: the client is told so.
  if (stopping || unread || (conn && conn->close_after)) res.set_header("Connection", "close");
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
      void Abort() override { failed = true; }
    };
    auto provider = w->provider();
    const std::atomic<bool>* stop_flag = &stopping;
    res.set_chunked_content_provider(
        ctype.empty() ? "application/octet-stream" : ctype,
        [provider, stop_flag](size_t, httplib::DataSink& sink) {
          Sink s;
          s.sink = &sink;
          s.stopping = stop_flag;
          bool more = false;
          // A provider that throws fails its own stream: the connection is
          // closed, the server goes on.
          try {
            more = provider(s);
          } catch (const std::exception& ex) {
            base::Log(std::string("http: excepción en una respuesta por partes: ") + ex.what());
            return false;
          } catch (...) {
            base::Log("http: excepción en una respuesta por partes");
            return false;
          }
          if (s.failed) return false;  // client gone
          if (!more) sink.done();
          return true;
        },
        [cancel = cancel](bool) { cancel(); });
    return;
  }
  cancel();
  if (!ctype.empty()) {
    res.set_header("Content-Type", ctype);
  } else if (!w->body().empty()) {
    res.set_header("Content-Type", "text/plain; charset=utf-8");
  }
  res.body = w->TakeBody();  // handed over, not copied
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

  // The connection layer applies the limits: the read-header limit from a
  // head's first byte, the idle limit between requests, the read and write
  // limits per wait for the socket (so long streams are never cut while
  // the client keeps reading), the header size while the head arrives and
  // the body limits before and while a body is read. The library's own
  // keep-alive loop is not used; it only names the limit in its answers.
  s.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.idle).count());
  s.set_keep_alive_max_count(std::numeric_limits<int>::max());
  s.set_socket_options(socketOptions);
  s.new_task_queue = [] { return new InlineQueue(); };
  s.on_accept = [im](int fd) { im->Accept(fd); };

  // A stream holds its worker for its lifetime: the streams' workers come
  // on top of the requests', so open streams never leave requests waiting.
  const int max_streams = std::max(limits.max_streams, 0);
  im->streams = std::make_shared<StreamBudget>(static_cast<size_t>(max_streams));
  im->bodies = std::make_unique<BodyBudget>(limits.max_bodies_in_flight);
  im->pool = std::make_unique<WorkerPool>(static_cast<size_t>(std::max(limits.threads, 2) + max_streams));
  im->reactor = std::make_unique<Reactor>(Reactor::Settings{
      .read_header = limits.read_header,
      .idle = limits.idle,
      .max_header_bytes = limits.max_header_bytes > 0 ? limits.max_header_bytes : std::numeric_limits<size_t>::max(),
      .ready =
          [im](std::shared_ptr<Conn> c) {
            if (im->pool->Submit([im, c]() mutable { im->ServeConn(std::move(c)); })) return;
            // Answered from the reactor's thread, without blocking it.
            const std::string answer = jsonAnswer(503, base::ThreadRefused().message());
            [[maybe_unused]] const ssize_t courtesy =
                ::send(c->fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            im->reactor->Linger(std::move(c));
          },
  });
}

HttpServer::~HttpServer() {
  bool serving, served;
  {
    base::MutexLock lk(impl_->mu);
    serving = impl_->serving && !impl_->serve_done;
    served = impl_->serving;
  }
  if (!served) impl_->svr.CloseSocket();
  if (serving) {
    // Grace 0: connections are cut at once, so its deadline error is expected.
    if (auto st = Shutdown(std::chrono::milliseconds(0)); !st && st.error().kind() != base::ErrorKind::kDeadline)
      base::Log("Servidor HTTP: cierre: " + st.error().message());
    base::MutexLock lk(impl_->mu);
    while (!impl_->serve_done) impl_->cv.Wait(impl_->mu);
  }
}

base::Status HttpServer::Bind(const std::string& host, int port) {
  if (impl_->bound) return base::Fail(base::ErrorKind::kInternal, "listen: server already bound");
  std::string h = host.empty() ? "0.0.0.0" : host;
  if (port != 0) {
    QV_TRY(probeBind(h, port));
    if (!impl_->svr.bind_to_port(h, port)) {
      return base::Fail(base::ErrorKind::kInternal,
                        "listen tcp " + h + ":" + std::to_string(port) + ": bind: address already in use");
    }
    impl_->port = port;
  } else {
    int p = impl_->svr.bind_to_any_port(h);
    if (p <= 0) {
      QV_TRY(probeBind(h, 0));
      return base::Fail(base::ErrorKind::kInternal, "listen tcp " + h + ":0: bind failed");
    }
    impl_->port = p;
  }
  impl_->svr.WidenBacklog();
  impl_->bound = true;
  return base::Ok();
}

int HttpServer::Port() const { return impl_->port; }

base::Status HttpServer::Serve() {
  Impl* im = impl_.get();
  {
    base::MutexLock lk(im->mu);
    if (!im->bound) return base::Fail(base::ErrorKind::kInternal, "http: Serve before Bind");
    if (im->serving) return base::Fail(base::ErrorKind::kInternal, "http: Server already serving");
    if (!im->reactor->Running()) return base::Fail(base::ThreadRefused());
    im->serving = true;
  }
  if (!im->stopping) {
    im->svr.listen_after_bind();
    im->svr.ForgetSocket();
  } else {
    im->svr.CloseSocket();
  }
  // Accepting has stopped (Shutdown): the connections end as their
  // requests finish, or when Shutdown closes them.
  {
    base::MutexLock lk(im->mu);
    while (!im->conns.empty()) im->cv.Wait(im->mu);
    im->serve_done = true;
  }
  im->cv.NotifyAll();
  return base::Ok();
}

base::Status HttpServer::Shutdown(std::chrono::milliseconds grace) {
  Impl* im = impl_.get();
  bool was_stopping = im->stopping.exchange(true);
  if (!was_stopping) im->svr.StopAccepting();
  {
    base::MutexLock lk(im->mu);
    if (!im->serving) {
      // Never served: the bound socket is closed with the transport.
      return base::Ok();
    }
  }
  im->reactor->CloseWaiting();
  if (im->WaitServed(grace)) return base::Ok();
  // Past the grace: cancel what still runs and close every connection.
  im->cancel_all();
  std::vector<std::shared_ptr<Conn>> open;
  {
    base::MutexLock lk(im->mu);
    for (auto& [id, weak] : im->conns) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  for (const auto& c : open) ::shutdown(c->fd, SHUT_RDWR);
  open.clear();  // the last owner of a connection closes it outside the lock
  im->WaitServed(std::chrono::seconds(5));
  return base::Fail(base::ErrDeadlineExceeded());
}

}  // namespace qv::net
