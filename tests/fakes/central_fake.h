#pragma once
// A loopback fake of the maker's central server, built on FakeServer: the
// workspace push and pull and the usage-event upload (support reports reach
// the central server as usage events whose type begins "support_"), and
// the release service of the self-updater: the latest manifest (with its
// entity tag, 304 and 404), artifact downloads (plain or gzip), the
// release event stream and update reports.
//
// By default it behaves like a small real server: a push stores the pushed
// "workspace" per account_username, a pull answers
// {"success": true, "workspace": <the account's last push, or null>}, and
// telemetry answers 200. Each path can be given a status, a delay, a raw
// answer body (malformed or oversized), and a required access token.
// Everything received is recorded. Point the account state at URL().

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_server.h"

namespace qv::fakes {

class CentralFake {
 public:
  static constexpr std::string_view kPush = "/api/v1/workspace/push";
  static constexpr std::string_view kPull = "/api/v1/workspace/pull";
  static constexpr std::string_view kTelemetry = "/api/v1/license/telemetry";
  static constexpr std::string_view kLatest = "/api/v1/releases/latest";
  static constexpr std::string_view kDownload = "/api/v1/releases/download/";
  static constexpr std::string_view kStream = "/api/v1/releases/stream";
  static constexpr std::string_view kReport = "/api/v1/license/report";

  CentralFake();
  ~CentralFake();
  CentralFake(const CentralFake&) = delete;
  CentralFake& operator=(const CentralFake&) = delete;

  std::string URL() const { return server_.URL(); }
  FakeServer& server() { return server_; }

  // ---- programming (path is one of kPush, kPull, kTelemetry) ----
  // Answer every request of the path with this status (0: back to normal).
  // A non-2xx status answers {"success": false, "error": "..."}; a push
  // with such a status stores nothing.
  void SetStatus(std::string_view path, int status);
  // Wait this long before answering (cut short when the fake is destroyed).
  void SetDelay(std::string_view path, std::chrono::milliseconds delay);
  // Answer the path with exactly this body (status as set, 200 by default)
  // instead of the normal one; std::nullopt goes back to normal.
  void SetRawBody(std::string_view path, std::optional<std::string> body);
  // A pull answer of {"success": true, "workspace": <filler>} at least
  // this many bytes long.
  void SetOversizedPull(std::size_t bytes);
  // Requests whose JSON "token" differs from this get 401 (empty: any).
  void RequireToken(std::string token);
  // Stores a workspace (JSON text) for an account, as a push would.
  void SetWorkspace(std::string_view account, std::string workspace_json);
  // Back to normal answers; forgets stored workspaces and the log.
  void Reset();

  // ---- releases ----
  // The latest manifest (envelope bytes) and its entity tag; nullopt: 404.
  // A request whose If-None-Match equals the tag gets 304.
  void SetLatest(std::optional<std::string> envelope, std::string etag = "");
  // An artifact served at kDownload + name. A request carrying
  // X-Quorvane-Compress "gzip" gets it gzip-compressed, marked with
  // X-Quorvane-Encoding "gzip", unless gzip is switched off.
  void SetArtifact(const std::string& name, std::string bytes);
  void SetGzip(bool on);
  // Answers the release path (kLatest, kDownload, kStream) with exactly
  // this instead (a redirect, a broken gzip...); nullopt: back to normal.
  void OverrideRelease(std::string_view path, std::optional<FakeResponse> answer);
  // The body of every stream connection (server-sent event lines); the
  // connection ends after it.
  void SetStreamBody(std::string body);
  // Requests of a path by any method (release paths: kDownload matches
  // every artifact).
  std::size_t Hits(std::string_view path) const;
  // The update reports received ({"state", "version"} bodies), in order.
  std::vector<std::string> Reports() const;

  // ---- what it received ----
  std::vector<FakeRequest> Received(std::string_view path) const;
  std::size_t Count(std::string_view path) const;
  // The account's stored workspace as JSON text, if any.
  std::optional<std::string> Workspace(std::string_view account) const;
  // The bodies of the usage events received, in order.
  std::vector<std::string> TelemetryBodies() const;
  // Of those, the ones whose event_type begins "support_".
  std::vector<std::string> SupportBodies() const;
  // Waits until at least n requests of the path arrived; false on timeout.
  bool WaitForCount(std::string_view path, std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct PathConfig {
    int status = 0;
    std::chrono::milliseconds delay{0};
    std::optional<std::string> raw;
  };
  FakeResponse answer(std::string_view path, const FakeRequest& req);
  void install();

  FakeResponse answerRelease(std::string_view path, const FakeRequest& req);
  struct Releases {
    std::optional<std::string> envelope;
    std::string etag;
    std::map<std::string, std::string, std::less<>> artifacts;
    std::map<std::string, std::string, std::less<>> gzipped;  // made on first use
    bool gzip = true;
    std::map<std::string, FakeResponse, std::less<>> overrides;
    std::string stream;
  };
  Releases releases_;

  mutable std::mutex mu_;
  std::map<std::string, PathConfig, std::less<>> config_;
  std::map<std::string, std::string, std::less<>> workspaces_;
  std::string required_token_;
  std::size_t oversized_pull_ = 0;
  FakeServer server_;
};

}  // namespace qv::fakes
