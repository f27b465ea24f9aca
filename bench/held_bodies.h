#pragma once
// Memory of held request bodies, as a scenario a memory benchmark runs: the
// server in server mode on a fresh data folder, N anonymous connections
// (each from its own client address behind the loopback proxy, so each
// becomes a guest) each sending a body of M MiB to a route that takes
// 64 MiB, all but its last byte, and holding it. Its figure is the rise of
// resident memory (VmRSS sampled every 50 ms) over the level just before,
// with whether a plain request was answered while the bodies were held.
// qv_memory_held_bodies runs it alone.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::bench {

namespace held_detail {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline long rssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

inline int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The status of one plain request, 0 without an answer within limit.
inline int plainStatus(int port, std::chrono::milliseconds limit) {
  int fd = connectTo(port);
  if (fd < 0) return 0;
  sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string got;
  char buf[512];
  const auto end = Clock::now() + limit;
  while (got.size() < 12 && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got.size() >= 12 ? std::atoi(got.c_str() + 9) : 0;
}

// A guest session of its own for a visitor at ip (the server trusts the
// loopback proxy's X-Real-IP): "quorvane_session=...", empty on failure.
inline std::string guestSession(int port, const std::string& ip) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  sendAll(fd, "GET /api/companies HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Real-IP: " + ip + "\r\n\r\n");
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const auto at = got.find("quorvane_session=");
  return at == std::string::npos ? "" : got.substr(at, got.find(';', at) - at);
}

}  // namespace held_detail

struct HeldBodiesResult {
  long baseline_kib = 0, peak_kib = 0;
  bool answered_meanwhile = false;
  int accepted = 0;  // connections held without an answer: bodies being read
};

// The scenario against the server executable at `server`.
inline HeldBodiesResult RunHeldBodies(const std::string& server, int connections, size_t mib) {
  using namespace held_detail;
  namespace fs = std::filesystem;
  HeldBodiesResult out;
  const fs::path dir = fs::temp_directory_path() / ("qv-held-" + std::to_string(::getpid()));
  fs::create_directories(dir / "data");
  std::vector<std::string> args = {server,
                                   "--server-mode",
                                   "--port",
                                   "0",
                                   "--data",
                                   (dir / "data").string(),
                                   "--downloads",
                                   (dir / "dl").string(),
                                   "--license-server",
                                   "http://127.0.0.1:9"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Every outside host closed (the discard port on loopback): nothing
  // leaves the machine.
  std::vector<std::string> vars = {"XDG_CONFIG_HOME=" + (dir / "config").string()};
  for (const char* name :
       {"SUNAT_SECURITY", "SUNAT_API", "SUNAT_SIRE", "SUNAT_WEB", "SUNAT_DOWNLOAD", "CENTRAL", "LOOKUP", "SUNAT_TC"}) {
    vars.push_back("QUORVANE_" + std::string(name) + "_URL=http://127.0.0.1:9");
  }
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, server.c_str(), &quiet, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) {
    std::fprintf(stderr, "no se pudo iniciar %s\n", server.c_str());
    return out;
  }
  int port = 0;
  for (auto end = Clock::now() + 30s; port == 0 && Clock::now() < end; std::this_thread::sleep_for(50ms)) {
    std::ifstream log(dir / "data" / "app.log");
    std::stringstream ss;
    ss << log.rdbuf();
    const std::string text = ss.str();
    if (auto at = text.find("activo en http://"); at != std::string::npos) {
      port = std::atoi(text.c_str() + text.find(':', at + 17) + 1);
    }
  }
  if (port == 0) {
    std::fprintf(stderr, "el servidor no abrió su puerto\n");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return out;
  }

  std::this_thread::sleep_for(500ms);
  out.baseline_kib = rssKiB(pid);
  std::atomic<bool> sampling{true};
  std::atomic<long> peak{out.baseline_kib};
  std::thread sampler([&] {
    while (sampling) {
      long v = rssKiB(pid);
      if (v > peak) peak = v;
      std::this_thread::sleep_for(50ms);
    }
  });

  // Sessions first (a guest each), so every body passes the session check:
  // what bounds them is the server's bound on bodies in flight.
  std::vector<std::string> sessions;
  for (int i = 0; i < connections; ++i) sessions.push_back(guestSession(port, "198.51.100." + std::to_string(i % 250)));
  std::this_thread::sleep_for(500ms);
  out.baseline_kib = rssKiB(pid);
  peak = out.baseline_kib;

  const size_t size = mib << 20;
  const std::string filler(1 << 20, ' ');
  std::vector<int> fds;
  std::vector<std::thread> senders;
  for (int i = 0; i < connections; ++i) {
    int fd = connectTo(port);
    if (fd < 0) continue;
    fds.push_back(fd);
    senders.emplace_back([&, fd, i] {
      const std::string head =
          "POST /api/sire/correlativos/detect HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          "Content-Type: application/json\r\nX-Real-IP: 198.51.100." +
          std::to_string(i % 250) + "\r\nCookie: " + sessions[static_cast<size_t>(i)] +
          "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n[";
      if (!sendAll(fd, head)) return;
      size_t left = size - 2;  // all but the last byte
      while (left > 0) {
        const size_t n = std::min(left, filler.size());
        if (!sendAll(fd, std::string_view(filler).substr(0, n))) return;  // refused: the server closed
        left -= n;
      }
    });
  }
  for (auto& t : senders) t.join();
  std::this_thread::sleep_for(1s);  // what the server holds settles
  out.answered_meanwhile = plainStatus(port, 10s) == 200;
  // A refused body has its answer already; a held one has none.
  for (int fd : fds) {
    char buf[16];
    if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0 && errno == EAGAIN) ++out.accepted;
  }
  sampling = false;
  sampler.join();
  out.peak_kib = peak.load();
  for (int fd : fds) ::close(fd);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return out;
}

}  // namespace qv::bench
