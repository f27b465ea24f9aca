/*
 * Turns programmed state into HTTP answers: install() registers handlers on the FakeServer, which
 * logs a request before calling its handler. Workspace and telemetry requests go through answer(),
 * release requests through answerRelease(); both read state that the setters change under mu_. The
 * query methods work from the server's log, except Workspace(), which reads the stored map.
 * WaitForCount() sleeps until a handler signals that another request came in.
 */
#include "fakes/central_fake.h"

#include <nlohmann/json.hpp>

#include <condition_variable>

#include "base/json.h"

namespace qv::fakes {
namespace {

using Json = qv::base::Json;

// Wakes WaitForCount; shared by every CentralFake (waits are rare and short).
std::mutex g_wait_mu;
std::condition_variable g_wait_cv;

FakeResponse jsonAnswer(int status, const Json& body) {
  FakeResponse r;
  r.status = status;
  r.body = body.dump();
  return r;
}

}  // namespace

CentralFake::CentralFake() { install(); }

// server_ is the last member declared, so it is destroyed first, and its destructor joins the
// serving thread. Handlers capture this and use the maps and mu_, so those must outlive it.
CentralFake::~CentralFake() = default;

void CentralFake::install() {
  for (std::string_view path : {kPush, kPull, kTelemetry}) {
    std::string p(path);
    server_.Handle("POST", p, [this, p](const FakeRequest& req) {
      // The request is already logged here. Taking and releasing g_wait_mu means a waiter has
      // either not yet checked the count, and will see this request, or is already asleep and gets
      // the notify. Without it the notify could fall between check and sleep and be lost.
      FakeResponse r = answer(p, req);
      { std::lock_guard lk(g_wait_mu); }
      g_wait_cv.notify_all();
      return r;
    });
  }
  for (std::string_view path : {kLatest, kStream}) {
    std::string p(path);
    server_.Handle("GET", p, [this, p](const FakeRequest& req) { return answerRelease(p, req); });
  }
  // The trailing "*" makes this a prefix pattern, so one handler serves every artifact name.
  server_.Handle("GET", std::string(kDownload) + "*",
                 [this](const FakeRequest& req) { return answerRelease(kDownload, req); });
  server_.Handle("POST", std::string(kReport), [](const FakeRequest&) {
    FakeResponse r;
    r.body = "{}";
    return r;
  });
}

FakeResponse CentralFake::answerRelease(std::string_view path, const FakeRequest& req) {
  std::lock_guard lk(mu_);
  // Overrides win over everything below. One set for kDownload covers all artifacts, since the
  // handler passes the prefix and not the full path.
  if (auto it = releases_.overrides.find(path); it != releases_.overrides.end()) return it->second;
  FakeResponse r;
  if (path == kLatest) {
    if (!releases_.envelope) {
      r.status = 404;
      r.body = "{}";
      return r;
    }
    // Header() returns "" for an absent header, so without the emptiness test a request with no
    // If-None-Match would match an unset tag and get 304.
    if (!releases_.etag.empty() && req.Header("If-None-Match") == releases_.etag) {
      r.status = 304;
      return r;
    }
    if (!releases_.etag.empty()) r.headers.emplace_back("ETag", releases_.etag);
    r.body = *releases_.envelope;
    return r;
  }
  if (path == kStream) {
    r.content_type = "text/event-stream";
    r.body = releases_.stream;
    return r;
  }
  std::string name = req.path.substr(kDownload.size());
  auto it = releases_.artifacts.find(name);
  if (it == releases_.artifacts.end()) {
    r.status = 404;
    r.body = "{}";
    return r;
  }
  r.content_type = "application/octet-stream";
  if (releases_.gzip && req.Header("X-Quorvane-Compress") == "gzip") {
    auto& z = releases_.gzipped[name];
    // Empty means not compressed yet: gzip output always has a header and trailer, so it is never
    // empty, even for an empty artifact.
    if (z.empty()) z = Gzip(it->second, 1);
    r.body = z;
    r.headers.emplace_back("X-Quorvane-Encoding", "gzip");
  } else {
    r.body = it->second;
  }
  return r;
}

void CentralFake::SetLatest(std::optional<std::string> envelope, std::string etag) {
  std::lock_guard lk(mu_);
  releases_.envelope = std::move(envelope);
  releases_.etag = std::move(etag);
}

void CentralFake::SetArtifact(const std::string& name, std::string bytes) {
  std::lock_guard lk(mu_);
  releases_.artifacts[name] = std::move(bytes);
  // Drops the compressed copy of the old bytes; otherwise gzip requests would keep getting them.
  releases_.gzipped.erase(name);
}

void CentralFake::SetGzip(bool on) {
  std::lock_guard lk(mu_);
  releases_.gzip = on;
}

void CentralFake::OverrideRelease(std::string_view path, std::optional<FakeResponse> answer) {
  std::lock_guard lk(mu_);
  if (answer) {
    releases_.overrides[std::string(path)] = std::move(*answer);
  } else if (auto it = releases_.overrides.find(path); it != releases_.overrides.end()) {
    releases_.overrides.erase(it);
  }
}

void CentralFake::SetStreamBody(std::string body) {
  std::lock_guard lk(mu_);
  releases_.stream = std::move(body);
}

std::size_t CentralFake::Hits(std::string_view path) const {
  std::size_t n = 0;
  for (const auto& r : server_.Received())
    if (path == kDownload ? r.path.starts_with(path) : r.path == path) ++n;
  return n;
}

std::vector<std::string> CentralFake::Reports() const {
  std::vector<std::string> out;
  for (auto& r : Received(kReport)) out.push_back(std::move(r.body));
  return out;
}

// Checks run in a fixed order: raw body, programmed error status, JSON validity (400), token
// (401), then the normal answer. mu_ is held throughout, but the delay is only noted in the answer
// and waited out by the server afterwards, so a slow path does not block the others.
FakeResponse CentralFake::answer(std::string_view path, const FakeRequest& req) {
  std::lock_guard lk(mu_);
  PathConfig cfg;
  if (auto it = config_.find(path); it != config_.end()) cfg = it->second;

  auto finish = [&](FakeResponse r) {
    r.delay = cfg.delay;
    if (r.status == 204 || r.status == 304) r.body.clear();  // these carry no body
    return r;
  };
  // Comes before any parsing, so a push answered this way stores nothing and its token is not
  // checked.
  if (cfg.raw) {
    FakeResponse r;
    r.status = cfg.status ? cfg.status : 200;
    r.body = *cfg.raw;
    return finish(std::move(r));
  }
  // With status 503 the request ends here; 201 passes and becomes ok_status; 0 passes and becomes
  // 200.
  if (cfg.status != 0 && (cfg.status < 200 || cfg.status >= 300)) {
    return finish(jsonAnswer(cfg.status, Json{{"success", false}, {"error", "estado programado"}}));
  }
  const int ok_status = cfg.status ? cfg.status : 200;

  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return finish(jsonAnswer(400, Json{{"success", false}, {"error", "cuerpo inválido"}}));
  }
  if (!required_token_.empty()) {
    const auto tok = body.find("token");
    if (tok == body.end() || !tok->is_string() || tok->get<std::string>() != required_token_) {
      return finish(jsonAnswer(401, Json{{"success", false}, {"error", "token inválido"}}));
    }
  }
  std::string account;
  if (auto a = body.find("account_username"); a != body.end() && a->is_string()) account = a->get<std::string>();

  if (path == kPush) {
    auto ws = body.find("workspace");
    // A push without "workspace" still succeeds and leaves the stored one as it was.
    if (ws != body.end()) workspaces_[account] = ws->dump();
    return finish(jsonAnswer(ok_status, Json{{"success", true}}));
  }
  if (path == kPull) {
    if (oversized_pull_ > 0) {
      FakeResponse r;
      r.status = ok_status;
      r.body = R"({"success":true,"workspace":{"account_username":")" + account + R"(","filler":")";
      // The filler alone has the requested size, so the whole body is somewhat larger.
      r.body.append(oversized_pull_, 'x');
      r.body += "\"}}";
      return finish(std::move(r));
    }
    Json ans = {{"success", true}, {"workspace", nullptr}};
    if (auto it = workspaces_.find(account); it != workspaces_.end()) {
      // Parsed back so that it nests as JSON rather than as a quoted string.
      ans["workspace"] = Json::parse(it->second, nullptr, false);
    }
    return finish(jsonAnswer(ok_status, ans));
  }
  return finish(jsonAnswer(ok_status, Json{{"success", true}}));
}

void CentralFake::SetStatus(std::string_view path, int status) {
  std::lock_guard lk(mu_);
  // Creates the entry if needed and leaves its delay and raw body alone, so the per-path settings
  // combine.
  config_[std::string(path)].status = status;
}

void CentralFake::SetDelay(std::string_view path, std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  config_[std::string(path)].delay = delay;
}

void CentralFake::SetRawBody(std::string_view path, std::optional<std::string> body) {
  std::lock_guard lk(mu_);
  config_[std::string(path)].raw = std::move(body);
}

void CentralFake::SetOversizedPull(std::size_t bytes) {
  std::lock_guard lk(mu_);
  oversized_pull_ = bytes;
}

void CentralFake::RequireToken(std::string token) {
  std::lock_guard lk(mu_);
  required_token_ = std::move(token);
}

void CentralFake::SetWorkspace(std::string_view account, std::string workspace_json) {
  std::lock_guard lk(mu_);
  workspaces_[std::string(account)] = std::move(workspace_json);
}

void CentralFake::Reset() {
  {
    std::lock_guard lk(mu_);
    config_.clear();
    workspaces_.clear();
    required_token_.clear();
    oversized_pull_ = 0;
    releases_ = Releases{};
  }
  server_.Reset();
  // server_.Reset() also removed the handlers; without this every path would answer 404.
  install();
}

std::vector<FakeRequest> CentralFake::Received(std::string_view path) const {
  std::vector<FakeRequest> out;
  for (auto& r : server_.Received())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

// Counts POST only, so the GET release paths give 0 here; Hits() covers them.
std::size_t CentralFake::Count(std::string_view path) const { return server_.Count("POST", path); }

std::optional<std::string> CentralFake::Workspace(std::string_view account) const {
  std::lock_guard lk(mu_);
  if (auto it = workspaces_.find(account); it != workspaces_.end()) return it->second;
  return std::nullopt;
}

std::vector<std::string> CentralFake::TelemetryBodies() const {
  std::vector<std::string> out;
  for (auto& r : Received(kTelemetry)) out.push_back(std::move(r.body));
  return out;
}

std::vector<std::string> CentralFake::SupportBodies() const {
  std::vector<std::string> out;
  for (auto& b : TelemetryBodies()) {
    Json j = Json::parse(b, nullptr, false);
    // Malformed bodies parse to a discarded value, which is no object, and are skipped.
    if (!j.is_object()) continue;
    auto t = j.find("event_type");
    if (t != j.end() && t->is_string() && t->get<std::string>().starts_with("support_")) out.push_back(std::move(b));
  }
  return out;
}

bool CentralFake::WaitForCount(std::string_view path, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(g_wait_mu);
  // Count() takes the server's lock while g_wait_mu is held, so g_wait_mu must not be taken under
  // that lock. Wakeups caused by another fake only recheck the count. True means the requests
  // arrived, not that they were answered.
  return g_wait_cv.wait_for(lk, timeout, [&] { return Count(path) >= n; });
}

}  // namespace qv::fakes
