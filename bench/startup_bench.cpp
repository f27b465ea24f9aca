// Start-up: the release program started on an existing data folder, from
// its start to its first answer, against the transport library answering
// bare, each started the same way (a new process; the time from spawning
// it to the first status line read over loopback). Five starts each, the
// median of each side.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// True once a GET / on the port got a status line back.
bool answered(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char req[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) > 0) {
      char buf[16];
      ok = ::recv(fd, buf, sizeof buf, MSG_WAITALL) >= 12 && std::memcmp(buf, "HTTP/1.1 ", 9) == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Seconds from spawning the program to its first answer on port; the
// program is then stopped. Negative when it never answered.
double startToAnswer(std::vector<std::string> args, int port, const std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs = env;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const auto t0 = steady_clock::now();
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  double took = -1;
  while (steady_clock::now() - t0 < seconds(20)) {
    if (answered(port)) {
      took = duration<double>(steady_clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(microseconds(200));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  const auto until = steady_clock::now() + seconds(20);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  return took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_StartToFirstAnswer(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("qv-startup-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (dir / "config").string()};
  auto ours = [&](int port) {
    return std::vector<std::string>{
        QV_BENCH_SERVER_BIN,  "--no-browser", "--no-watchdog",         "--no-auto-update", "--port",
        std::to_string(port), "--data",       (dir / "data").string(), "--downloads",      (dir / "dl").string()};
  };
  // The data folder exists before the timed starts, as on a working machine.
  {
    const int port = qv::testsupport::FreeLoopbackPort();
    if (startToAnswer(ours(port), port, env) < 0) return state.SkipWithError("the program never answered");
  }
  std::vector<double> program, bare;
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) {
      int port = qv::testsupport::FreeLoopbackPort();
      program.push_back(startToAnswer(ours(port), port, env));
      port = qv::testsupport::FreeLoopbackPort();
      bare.push_back(startToAnswer({QV_BENCH_BARE_BIN, std::to_string(port)}, port, {}));
    }
  }
  if (*std::min_element(program.begin(), program.end()) < 0 || *std::min_element(bare.begin(), bare.end()) < 0)
    state.SkipWithError("a start never answered");
  state.counters["program_ms"] = median(program) * 1000;
  state.counters["bare_ms"] = median(bare) * 1000;
  state.counters["ratio"] = median(program) / median(bare);
  fs::remove_all(dir);
}
BENCHMARK(BM_StartToFirstAnswer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
