/*
 * Speaks just enough HTTP over plain sockets to misbehave in ways a client must survive: a connect
 * that hangs, an answer followed by a close, or a write that is received and then dropped. One
 * thread polls the listening socket and all open connections, collects bytes per connection and
 * acts by mode once a request is complete. In a mode that neither answers nor keeps alive, bytes
 * are read and left unanswered. Only the keep-alive modes log requests.
 */
#include "fakes/raw_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace qv::fakes {

struct RawServer::Impl {
  Mode mode;
  std::string answer;
  AnswerFn answer_for;
  mutable std::mutex mu;
  std::vector<std::string> requests;  // guarded by mu
  int listen_fd = -1;
  int port = 0;
  // Atomic because the loop thread counts while a test reads it through Accepted.
  std::atomic<int> accepted{0};
  std::vector<int> fillers;  // kNoAccept: connections that fill the queue
  std::jthread loop;

  // The length of the whole request at the start of buf (the head and
  // Content-Length bytes), 0 while it is incomplete.
  static size_t requestLength(const std::string& buf) {
    auto end = buf.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    size_t want = 0;
    std::string head = buf.substr(0, end);
    // Header names are case-insensitive, so the search below runs on a lowered copy.
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The leading line break keeps a name such as "x-content-length" from matching. The pattern is
    // 17 characters long, hence the offset to the value; strtoul skips the space after the colon.
    if (auto p = head.find("\r\ncontent-length:"); p != std::string::npos) {
      want = std::strtoul(head.c_str() + p + 17, nullptr, 10);
    }
    // With the blank line found at 40 and a length of 5, the request is 40 + 4 + 5 = 49 bytes;
    // until then the result is 0.
    return buf.size() >= end + 4 + want ? end + 4 + want : 0;
  }
  static bool complete(const std::string& buf) { return requestLength(buf) > 0; }

  bool keepsAlive() const { return mode == Mode::kLoseWritesOnReuse || mode == Mode::kLoseWrites; }

  // Keep-alive modes: answers the complete requests of buf; false when the
  // connection is to be closed.
  bool serveRequests(int fd, std::string& buf, int& served) {
    // One read may bring several requests, so this goes on until only an incomplete rest is left
    // in buf.
    while (size_t n = requestLength(buf)) {
      const std::string line = buf.substr(0, buf.find("\r\n"));
      const std::string method = line.substr(0, line.find(' '));
      // "POST /a HTTP/1.1" is cut at its last space to "POST /a", the form that is logged and
      // given to answer_for.
      const std::string request = line.substr(0, line.rfind(' '));
      buf.erase(0, n);
      {
        // Logged before the drop below, so a test can see that a lost write did arrive. The lock
        // ends before answer_for runs.
        std::lock_guard lk(mu);
        requests.push_back(request);
      }
      const bool write = method != "GET" && method != "HEAD";
      // On reuse mode, a POST that comes first on its connection is answered, but one after a GET
      // finds served at 1 and is lost.
      if (write && (mode == Mode::kLoseWrites || served > 0)) return false;
      ++served;
      const std::string out = answer_for ? answer_for(request) : answer;
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the process.
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return false;
    }
    return true;
  }

  void Serve(std::stop_token stop) {
    std::vector<int> open;
    std::map<int, std::string> received;
    std::map<int, int> served;
    while (!stop.stop_requested()) {
      // Rebuilt each round with the listener at index 0. Being a copy, it stays valid when a
      // connection is erased from open below.
      std::vector<pollfd> fds{{listen_fd, POLLIN, 0}};
      for (int fd : open) fds.push_back({fd, POLLIN, 0});
      // The 20 ms timeout bounds how long an idle loop takes to notice a stop request.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept(listen_fd, nullptr, nullptr);
        if (c >= 0) {
          ++accepted;
          open.push_back(c);
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int fd = fds[i].fd;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        bool gone = n <= 0;
        if (!gone) received[fd].append(buf, static_cast<size_t>(n));
        if (!gone && mode == Mode::kAnswerAndClose && complete(received[fd])) {
          (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
          gone = true;
        }
        if (!gone && keepsAlive()) gone = !serveRequests(fd, received[fd], served[fd]);
        if (gone) {
          ::close(fd);
          // The system reuses descriptor numbers, so leftover bytes or a served count would
          // otherwise pass to a later connection.
          received.erase(fd);
          served.erase(fd);
          std::erase(open, fd);
        }
      }
    }
    for (int fd : open) ::close(fd);
  }
};

RawServer::RawServer(Mode mode, std::string answer) : RawServer(mode, std::move(answer), nullptr) {}

RawServer::RawServer(Mode mode, AnswerFn answer) : RawServer(mode, std::string(), std::move(answer)) {}

// The port is left at 0 for the system to choose, then read back with getsockname. The thread
// starts last, once the fields it uses are set.
RawServer::RawServer(Mode mode, std::string answer, AnswerFn answer_for) : impl_(std::make_unique<Impl>()) {
  impl_->mode = mode;
  impl_->answer = std::move(answer);
  impl_->answer_for = std::move(answer_for);
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t al = sizeof a;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&a), &al);
  impl_->port = ntohs(a.sin_port);
  if (mode == Mode::kNoAccept) {
    // A backlog of 0 still queues one connection; once the queue is full
    // the kernel drops further SYNs and a client's connect hangs.
    ::listen(impl_->listen_fd, 0);
    for (int i = 0; i < 3; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM, 0);
      ::fcntl(c, F_SETFL, O_NONBLOCK);
      (void)!::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      impl_->fillers.push_back(c);
    }
    // No thread is started in this mode, which is why the destructor tests joinable.
    return;
  }
  ::listen(impl_->listen_fd, 16);
  impl_->loop = std::jthread([im = impl_.get()](std::stop_token st) { im->Serve(st); });
}

RawServer::~RawServer() {
  if (impl_->loop.joinable()) {
    impl_->loop.request_stop();
    // Joined before the listener is closed, since the loop still polls that descriptor.
    impl_->loop.join();
  }
  for (int fd : impl_->fillers) ::close(fd);
  ::close(impl_->listen_fd);
}

int RawServer::Port() const { return impl_->port; }
std::string RawServer::URL(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(impl_->port);
}
int RawServer::Accepted() const { return impl_->accepted.load(); }

std::vector<std::string> RawServer::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

}  // namespace qv::fakes
