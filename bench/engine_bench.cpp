// The download engine against a SUNAT fake with a fixed latency: 1,000
// vouchers of XML with 6 workers, followed by three event-stream
// subscribers (two encoding every status as the event stream does, one
// never reading). Reports the ratio of the batch's time to the latency
// floor (n x latency / workers) and the engine's own CPU time. Beside it,
// what one client's request and a bare wave of six cost beyond the latency.
//
// The fake runs in a child process, so the CPU measured here is the
// engine's (with its HTTP client and filing) plus the subscribers', which
// are measured apart on their own threads.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/download_engine.h"
#include "fakes/fake_server.h"
#include "filemanager/file_manager.h"
#include "sunat/sunat_client.h"
#include "sunat/token_provider.h"

namespace {

using namespace qv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kVouchers = 1000;
constexpr int kWorkers = 6;
constexpr auto kLatency = 50ms;
const std::string kRUC = "20505310072";

class FixedTokens : public sunat::TokenProvider {
 public:
  base::Result<std::string> ForceRefresh(const base::Context&) override { return std::string("tok"); }
  base::Result<std::string> GetValidToken(const base::Context&) override { return std::string("tok"); }
  void InvalidateToken(const std::string&) override {}
};

std::string voucherXML() {
  std::ifstream in(std::string(QV_BENCH_FIXTURES_DIR) + "/sunat-xml/20505310072-01-F001-00019772.xml",
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A SUNAT download fake whose latency is exact. The general test fake
// starts its wait only once its accepting thread and then one of its pool
// threads have woken for the request, and its own timer wakes late: on a
// virtual machine that adds a millisecond or more to every answer, so its
// latency is not the one the floor counts. Here the kernel stamps each
// request's first bytes as they arrive, and the answer leaves exactly
// `latency` after that stamp, in one write, from one of the fake's
// answering threads, which sleeps until a little before and spins the rest;
// then the connection closes. Every request gets the voucher's XML, gzipped
// when accepted.
class ExactLatencyFake {
 public:
  ExactLatencyFake(std::string xml, std::chrono::nanoseconds latency)
      : plain_(std::move(xml)), gzipped_(fakes::Gzip(plain_)), latency_(latency) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(listen_, SOL_SOCKET, SO_TIMESTAMPNS_OLD, &one, sizeof one);  // turns receive stamps on
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 256) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~ExactLatencyFake() {
    if (listen_ >= 0) close(listen_);
  }
  ExactLatencyFake(const ExactLatencyFake&) = delete;
  ExactLatencyFake& operator=(const ExactLatencyFake&) = delete;
  int Port() const { return port_; }

  // Serves until the process is killed.
  [[noreturn]] void Serve() {
    std::vector<std::jthread> answers;
    for (int i = 0; i < kAnswerThreads; ++i) answers.emplace_back([this] { answerDue(); });
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_;
    epoll_ctl(ep, EPOLL_CTL_ADD, listen_, &ev);
    std::map<int, Conn> conns;
    epoll_event got[64];
    for (;;) {
      const int n = epoll_wait(ep, got, 64, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = got[i].data.fd;
        if (fd == listen_) {
          for (int c; (c = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            setsockopt(c, SOL_SOCKET, SO_TIMESTAMPNS_OLD, &one, sizeof one);
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.fd = c;
            epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
            conns[c];
          }
          continue;
        }
        Conn& c = conns[fd];
        const bool open = readRequest(fd, c);
        if (open && c.due == 0) continue;
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        if (open) {
          {
            std::lock_guard lk(mu_);
            due_.push_back({c.due, fd, c.gzip});
          }
          wake_.notify_one();
        } else {
          close(fd);
        }
        conns.erase(fd);
      }
    }
  }

 private:
  // As many answers can leave at once as the engine has requests in flight.
  static constexpr int kAnswerThreads = kWorkers;
  static constexpr int64_t kSpinNS = 150'000;
  struct Due {
    int64_t at;
    int fd;
    bool gzip;
  };
  struct Conn {
    std::string head;
    int64_t first = 0;  // when the request's first bytes arrived (CLOCK_REALTIME, as the stamps are)
    int64_t due = 0;    // when its answer leaves; 0 while the request is incomplete
    bool gzip = false;
  };

  static int64_t nowNS() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }

  // False when the peer closed or failed.
  bool readRequest(int fd, Conn& c) {
    for (;;) {
      char buf[8192];
      alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(timespec))];
      iovec io{buf, sizeof buf};
      msghdr m{};
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = ctl;
      m.msg_controllen = sizeof ctl;
      const ssize_t n = recvmsg(fd, &m, 0);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      if (c.first == 0) {
        c.first = nowNS();
        for (cmsghdr* h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h))
          if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SO_TIMESTAMPNS_OLD) {
            timespec at{};
            std::memcpy(&at, CMSG_DATA(h), sizeof at);
            c.first = static_cast<int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
          }
      }
      c.head.append(buf, static_cast<size_t>(n));
      if (c.due == 0 && c.head.find("\r\n\r\n") != std::string::npos) {
        c.gzip = c.head.find("gzip") != std::string::npos;
        c.due = c.first + latency_.count();
      }
    }
  }

  // Each answering thread takes the next answer to fall due (every request
  // waits the same latency, so they fall due in the order they came) and
  // sends it on time: it sleeps until a little before and spins the rest.
  // With a single thread, answers falling due together left a send apart,
  // and a wave's last answer left half a millisecond late.
  void answerDue() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    for (;;) {
      Due d;
      {
        std::unique_lock lk(mu_);
        wake_.wait(lk, [&] { return !due_.empty(); });
        d = due_.front();
        due_.pop_front();
      }
      const int64_t sleepUntil = d.at - kSpinNS;
      if (sleepUntil > nowNS()) {
        const timespec ts{static_cast<time_t>(sleepUntil / 1'000'000'000),
                          static_cast<long>(sleepUntil % 1'000'000'000)};
        while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
      }
      while (nowNS() < d.at) {
      }
      answer(d.fd, d.gzip);
      close(d.fd);
    }
  }

  void answer(int fd, bool gzip) {
    const std::string& body = gzip ? gzipped_ : plain_;
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\n";
    if (gzip) out += "Content-Encoding: gzip\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    for (size_t sent = 0; sent < out.size();) {
      const ssize_t w = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (w > 0) {
        sent += static_cast<size_t>(w);
      } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 1000);
      } else {
        return;
      }
    }
  }

  std::string plain_, gzipped_;
  std::chrono::nanoseconds latency_;
  int listen_ = -1, port_ = 0;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Due> due_;  // in the order the requests came, which is the order they fall due
};

// The fake in a child process; its address, and the child to stop.
struct ChildFake {
  pid_t pid = -1;
  std::string url;
  ChildFake() {
    ExactLatencyFake fake(voucherXML(), kLatency);
    if (fake.Port() == 0) return;
    pid = fork();
    if (pid == 0) fake.Serve();
    if (pid > 0) url = "http://127.0.0.1:" + std::to_string(fake.Port());
  }
  ~ChildFake() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

double processCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What one batch gave.
struct BatchFigures {
  std::string error;
  double wall = 0, cpu = 0, readersCPU = 0;
  uint64_t events = 0, bytes = 0, dropped = 0;
  int64_t ok = 0;
};

BatchFigures runOneBatch(const std::string& url, const fs::path& dir) {
  BatchFigures out;
  fs::remove_all(dir);
  auto client = std::make_shared<sunat::SunatClient>(std::make_shared<FixedTokens>(),
                                                     sunat::SunatClientOptions{30s, url, nullptr, 0});
  auto eng = std::make_shared<engine::DownloadEngine>(engine::NewSunatDownloadClient(client),
                                                      engine::NewFileManagerFiler(filemanager::FileManager::New(dir)));
  engine::DownloadRequest req;
  for (int i = 1; i <= kVouchers; ++i) {
    records::Comprobante c;
    c.RUC = kRUC;
    c.Tipo = "01";
    c.Serie = "F001";
    c.Numero = std::to_string(i);
    c.Libro = "2";
    c.EmpresaRUC = kRUC;
    c.Periodo = "202501";
    req.Comprobantes.push_back(std::move(c));
  }
  req.Tipos = {"XML"};
  req.Concurrency = kWorkers;

  auto never = eng->Subscribe();
  std::atomic<double> readersCPU{0};
  std::atomic<uint64_t> events{0}, bytes{0};
  auto reader = [&] {
    auto q = eng->Subscribe();
    const double start = threadCPU();
    std::string event;
    engine::EventCursor cursor;
    uint64_t dropped = 0;
    for (;;) {
      auto got = q->Pop(base::Context::Background(), 60s, true);  // as the event stream reads
      if (!got) break;
      const bool lagged = q->dropped() != dropped;
      dropped = q->dropped();
      event.assign("data: ");
      if (!eng->AppendStatusEvent(event, *got, cursor, lagged)) continue;
      event += "\n\n";
      bytes += event.size();
      ++events;
      if ((*got)->status.Estado != engine::BatchState::kProcesando) break;
    }
    double used = threadCPU() - start;
    double prev = readersCPU.load();
    while (!readersCPU.compare_exchange_weak(prev, prev + used)) {
    }
    eng->Unsubscribe(q);
  };
  std::jthread r1(reader), r2(reader);
  std::this_thread::sleep_for(50ms);  // both readers subscribed

  const double cpu0 = processCPU();
  const auto t0 = std::chrono::steady_clock::now();
  auto id = eng->StartBatch(req);
  if (!id) {
    out.error = id.error().message();
    eng->Unsubscribe(never);
    return out;  // the readers end at their wait's limit
  }
  r1.join();
  r2.join();
  out.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.cpu = processCPU() - cpu0;
  out.ok = eng->GetCurrentStatus().snapshot->status.Exitosos;
  out.readersCPU = readersCPU.load();
  out.events = events.load();
  out.bytes = bytes.load();
  out.dropped = never->dropped();
  eng->Unsubscribe(never);
  return out;
}

void BM_EngineXMLBatch(benchmark::State& state) {
  ChildFake fake;
  if (fake.url.empty()) {
    state.SkipWithError("fake SUNAT did not start");
    return;
  }
  const fs::path root = fs::temp_directory_path() / ("qv_engine_bench_" + std::to_string(getpid()));
  // Each batch files into a folder of its own, and the folders go at the
  // end: creating files just after deleting a thousand makes some file
  // systems search for free inodes, which is not the engine's cost.
  int runs = 0;
  auto nextDir = [&] { return root / std::to_string(++runs); };
  // One untimed batch first: the first touch of this process's memory is
  // slow on some machines and says nothing about the engine.
  if (auto warm = runOneBatch(fake.url, nextDir()); !warm.error.empty()) {
    state.SkipWithError(warm.error.c_str());
    fs::remove_all(root);
    return;
  }
  for (auto _ : state) {
    BatchFigures f = runOneBatch(fake.url, nextDir());
    if (!f.error.empty()) {
      state.SkipWithError(f.error.c_str());
      break;
    }
    const double floor = kVouchers * std::chrono::duration<double>(kLatency).count() / kWorkers;
    state.SetIterationTime(f.wall);
    state.counters["ratio_to_floor"] = f.wall / floor;
    state.counters["floor_s"] = floor;
    state.counters["batch_s"] = f.wall;
    state.counters["process_cpu_s"] = f.cpu;
    state.counters["subscribers_cpu_s"] = f.readersCPU;
    state.counters["engine_cpu_s"] = f.cpu - f.readersCPU;
    state.counters["events_per_reader"] = static_cast<double>(f.events) / 2;
    state.counters["event_MB_per_reader"] = static_cast<double>(f.bytes) / 2 / 1e6;
    state.counters["idle_queue_dropped"] = static_cast<double>(f.dropped);
    state.counters["ok"] = static_cast<double>(f.ok);
  }
  fs::remove_all(root);
}
BENCHMARK(BM_EngineXMLBatch)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// One client's sequential XML downloads from the same fake: what a single
// attempt costs beyond the fake's latency, without the engine around it.
void BM_ClientXMLRoundTrip(benchmark::State& state) {
  ChildFake fake;
  if (fake.url.empty()) {
    state.SkipWithError("fake SUNAT did not start");
    return;
  }
  sunat::SunatClient client(std::make_shared<FixedTokens>(), sunat::SunatClientOptions{30s, fake.url, nullptr, 0});
  records::Comprobante c;
  c.RUC = kRUC;
  c.Tipo = "01";
  c.Serie = "F001";
  c.Numero = "1";
  c.Libro = "2";
  c.EmpresaRUC = kRUC;
  c.Periodo = "202501";
  (void)client.DownloadXML(base::Context::Background(), c);  // untimed warm-up
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto got = client.DownloadXML(base::Context::Background(), c);
    if (!got) state.SkipWithError(got.error().message().c_str());
  }
  const double each = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
                      static_cast<double>(state.iterations());
  const double latency = std::chrono::duration<double, std::milli>(kLatency).count();
  state.counters["latency_ms"] = latency;
  state.counters["over_latency_ms"] = each - latency;
}
BENCHMARK(BM_ClientXMLRoundTrip)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

// Waves of six exchanges at once against the same fake, each on a new
// connection, through a bare socket client that reads the answer and nothing
// more: what the fake, the kernel and the scheduler alone add to a wave,
// the floor under the engine's own excess in BM_EngineXMLBatch.
bool bareExchange(int port, const std::string& target) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n";
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  std::string got;
  size_t need = std::string::npos;
  char buf[16384];
  while (ok && (need == std::string::npos || got.size() < need)) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    size_t head = got.find("\r\n\r\n");
    size_t len = got.find("Content-Length: ");
    if (need == std::string::npos && head != std::string::npos && len != std::string::npos && len < head)
      need = head + 4 + std::stoul(got.substr(len + 16));
  }
  close(fd);
  return ok && need != std::string::npos && got.size() >= need;
}

void BM_FakeWaveFloor(benchmark::State& state) {
  ChildFake fake;
  if (fake.url.empty()) {
    state.SkipWithError("fake SUNAT did not start");
    return;
  }
  const int port = std::stoi(fake.url.substr(fake.url.rfind(':') + 1));
  const std::string target = "/v1/contribuyente/consultacpe/comprobantes/" + kRUC + "-01-F001-1-2/02";
  if (!bareExchange(port, target)) {  // also the untimed warm-up
    state.SkipWithError("fake SUNAT did not answer");
    return;
  }
  std::barrier start(kWorkers + 1), end(kWorkers + 1);
  std::atomic<bool> stop{false}, failed{false};
  std::vector<std::jthread> clients;
  for (int i = 0; i < kWorkers; ++i)
    clients.emplace_back([&] {
      for (;;) {
        start.arrive_and_wait();
        if (stop) return;
        if (!bareExchange(port, target)) failed = true;
        end.arrive_and_wait();
      }
    });
  const double latency = std::chrono::duration<double, std::milli>(kLatency).count();
  std::vector<double> over;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    start.arrive_and_wait();
    end.arrive_and_wait();
    over.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() - latency);
  }
  stop = true;
  start.arrive_and_wait();
  clients.clear();
  if (failed) state.SkipWithError("an exchange failed");
  double sum = 0;
  for (double o : over) sum += o;
  std::sort(over.begin(), over.end());
  state.counters["wave_over_latency_ms"] = sum / static_cast<double>(over.size());
  state.counters["median_over_latency_ms"] = over[over.size() / 2];
}
BENCHMARK(BM_FakeWaveFloor)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
