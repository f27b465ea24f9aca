#pragma once
// A loopback HTTP server for tests: scripted answers per method and path,
// handlers computed per request, and a log of everything it received.
// It binds 127.0.0.1 on a system-chosen port in its constructor and serves
// on its own threads until destroyed.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::fakes {

struct FakeRequest {
  std::string method, path, query;  // path decoded; query raw, without '?'
  std::string target;               // the request target exactly as sent (path and query, not decoded)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote;  // the client's "ip:port" (tells connections apart)

  // Case-insensitive; "" when absent.
  std::string Header(std::string_view name) const;
  // A query parameter, or a field of an application/x-www-form-urlencoded
  // body; "" when absent.
  std::string Param(std::string_view name) const;
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // waited before answering; cut short on shutdown
  bool close_connection = false;       // drop the connection without answering (reset/EOF)
  // Called once the body's last byte was handed to the connection.
  std::function<void()> sent;
};

// The bytes gzip-compressed at the given zlib level (-1: zlib's default).
std::string Gzip(std::string_view bytes, int level = -1);

class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string URL() const;  // "http://127.0.0.1:PORT"
  int Port() const;

  // Scripted answers for METHOD + path. path is exact, or a prefix when it
  // ends with '*'. Answers are given in order; the last one repeats.
  // Scripting the same key again replaces the earlier script.
  void Script(std::string method, std::string path, std::vector<FakeResponse> answers);
  // A handler computed per request (takes precedence over Script for the
  // same key). It runs on a server thread and may be called concurrently.
  void Handle(std::string method, std::string path, std::function<FakeResponse(const FakeRequest&)> fn);

  // Runs before scripts and handlers: an answer it gives is sent instead
  // (a fake's checks of headers every request must carry).
  void Guard(std::function<std::optional<FakeResponse>(const FakeRequest&)> fn);

  std::vector<FakeRequest> Received() const;  // everything received, in order
  size_t Count(std::string_view method, std::string_view path) const;
  void Reset();  // forget scripts, handlers and log; the guard stays

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::fakes
