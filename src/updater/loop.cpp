// When the manager checks: at once, every 90 s, on the page's request, and
// whenever the central server's release stream announces a newer sequence.

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/member_reader.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "net/http_client.h"
#include "updater/updater.h"

namespace qv::updater {

namespace {
// Caps the buffer that holds a line split over several chunks: 65536 bytes without the newline
// still pass, one more ends the connection.
constexpr std::size_t kMaxStreamLine = 65536;
}

void Manager::checkCycle(const base::Context& ctx) {
  auto st = Check(ctx);
  std::string installed;
  bool ready = false;
  {
    // Copies what the report needs under the lock, so that the report itself, which goes to the
    // server, runs without holding it.
    base::MutexLock lk(mu_);
    installed = installedVersion_;
    ready = status_.Ready;
  }
  if (!st) {
    // A check the page started is running: this cycle has nothing to say.
    if (st.error().Is(ErrCheckRunning())) return;
    report(ctx, installed, "failed");
  } else if (!ready) {
    report(ctx, installed, "installed");
  }
}

void Manager::Run(const base::Context& ctx) {
  if (!CurrentStatus().Enabled) return;
  checkCycle(ctx);
  base::TaskGroup watcher;
  watcher.Start([this, ctx](std::stop_token) { watchStream(ctx); });
  auto next = std::chrono::steady_clock::now() + opts_.loop_interval;
  while (!ctx.Done()) {
    // Sleeps until the next cycle, a trigger or the end of ctx, whichever
    // comes first: a trigger cancels the wait's own child context.
    auto [wait, wake] = ctx.WithCancel();
    base::CancelOnExit release(wake);
    bool pending = false;
    {
      // Looking for a pending trigger and publishing the wake function share one lock. Apart, a
      // trigger set between them would find nothing to cancel and could wait for the full
      // interval.
      base::MutexLock lk(mu_);
      pending = triggerPending_;
      if (!pending) wake_ = wake;
    }
    if (!pending) (void)wait.SleepFor(next - std::chrono::steady_clock::now());
    bool run = false;
    {
      base::MutexLock lk(mu_);
      wake_ = nullptr;
      if (triggerPending_) {
        // Cleared before the check runs, so a trigger that arrives during it stays pending and
        // brings another pass.
        triggerPending_ = false;
        run = true;
      }
    }
    if (std::chrono::steady_clock::now() >= next) {
      // Reckoned from now, so a check that outlasts the interval is followed by one due check, not
      // a backlog.
      next = std::chrono::steady_clock::now() + opts_.loop_interval;
      run = true;
    }
    if (run && !ctx.Done()) checkCycle(ctx);
  }
  watcher.Stop();
}

// Keeps one stream connection at a time until ctx ends. The pause doubles up to the maximum: with
// 50 ms and 200 ms it goes 50, 100, 200, 200. A connection that lasted longer than the maximum
// brings it back to the minimum.
void Manager::watchStream(const base::Context& ctx) {
  auto delay = opts_.stream_min_delay;
  while (!ctx.Done()) {
    const auto began = std::chrono::steady_clock::now();
    (void)consumeStreamOnce(ctx);  // a connection's failure is only a reason to reconnect
    auto wait = delay;
    if (std::chrono::steady_clock::now() - began > opts_.stream_max_delay) wait = opts_.stream_min_delay;
    if (!ctx.SleepFor(wait)) return;
    delay = std::min(wait * 2, opts_.stream_max_delay);
  }
}

base::Status Manager::consumeStreamOnce(const base::Context& ctx) {
  QV_ASSIGN_OR_RETURN(std::string base, validateURL());
  std::string line;
  bool lineTooLong = false;
  auto onLine = [&](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!l.starts_with("data:")) return;
    std::string_view rest = base::TrimSpace(l.substr(5));
    if (rest.empty()) return;
    auto v = base::ParseJSON(rest);
    std::int64_t seq = 0;
    if (!v || !v->is_object() || !v->contains("sequence") || !base::ReadMember(*v, "sequence", seq)) return;
    if (sequence_ >= seq) return;
    base::MutexLock lk(mu_);
    bool have = status_.Ready && status_.Sequence >= seq;
    // Without the tag the next check asks for the whole manifest and cannot be answered with 304.
    // This happens even when no trigger is set.
    lastETag_.clear();
    if (!have) putTrigger();
  };
  auto sink = [&](const net::Response& head, std::string_view chunk) {
    if (head.status != 200) return true;
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (line.size() + piece.size() > kMaxStreamLine) {
        lineTooLong = true;
        return false;
      }
      line.append(piece);
      if (nl == std::string_view::npos) break;
      onLine(line);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
    return true;
  };
  auto resp =
      fetchWithHeaders(ctx, *streamClient_, base + "/api/v1/releases/stream", {{"Accept", "text/event-stream"}}, sink);
  // Comes before the look at resp, since the sink's own refusal ended the transfer.
  if (lineTooLong) return base::Fail(base::ErrorKind::kUnavailable, "línea del flujo de versiones demasiado larga");
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200)
    return base::Fail(net::KindOfStatus(resp->status), "stream status " + std::to_string(resp->status));
  // The server may close after a last line with no newline.
  if (!line.empty()) onLine(line);
  return base::Ok();
}

}  // namespace qv::updater
