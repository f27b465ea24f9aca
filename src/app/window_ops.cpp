// The application window's own operations: framing and clipping, the
// program's maximise, minimise, focus, the page's frame metrics, the drag,
// and the saved placement with its default centred position.

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/desktop_session.h"
#include "base/fileutil.h"
#include "base/log.h"

namespace qv::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A saved placement, a window rectangle to remember or a monitor's work area below either limit is
// passed over: 640 by 480 is accepted, 639 by 900 is not.
constexpr std::int32_t kMinSavedWidth = 640;
constexpr std::int32_t kMinSavedHeight = 480;
const Rect kFallbackArea{0, 0, 1536, 864};

bool bigEnough(const Rect& r) { return r.Width() >= kMinSavedWidth && r.Height() >= kMinSavedHeight; }

}  // namespace

std::string rectText(const Rect& r) {
  return "{Left:" + std::to_string(r.Left) + " Top:" + std::to_string(r.Top) + " Right:" + std::to_string(r.Right) +
         " Bottom:" + std::to_string(r.Bottom) + "}";
}

std::string EncodeWindowState(const desktopWindowState& s) {
  base::Json b = base::Json::object();
  b["Left"] = s.bounds.Left;
  b["Top"] = s.bounds.Top;
  b["Right"] = s.bounds.Right;
  b["Bottom"] = s.bounds.Bottom;
  base::Json v = base::Json::object();
  v["bounds"] = b;
  v["maximized"] = s.maximized;
  return base::EncodeJSON(v);
}

// Reads the text over the values already in `into`, so keys that are absent keep what the caller
// put there: {"bounds":{"Left":10}} changes Left and leaves the other three edges and the
// maximised flag. A null "bounds" or "maximized" counts as absent, while a wrong type makes the
// whole parse fail.
bool ParseWindowStateInto(std::string_view text, desktopWindowState& into) {
  auto v = base::ParseJSON(text);
  if (!v || !v->is_object()) return false;
  desktopWindowState out = into;
  if (auto it = v->find("bounds"); it != v->end() && !it->is_null()) {
    if (!it->is_object()) return false;
    auto field = [&](const char* key, std::int32_t& dst) {
      auto f = it->find(key);
      if (f == it->end()) return true;
      if (!f->is_number_integer()) return false;
      auto n = f->get<std::int64_t>();
      // The number is read as 64 bits first, so 3000000000 is refused here instead of being cut
      // down to a wrong 32-bit edge.
      if (n < INT32_MIN || n > INT32_MAX) return false;
      dst = static_cast<std::int32_t>(n);
      return true;
    };
    if (!field("Left", out.bounds.Left) || !field("Top", out.bounds.Top) || !field("Right", out.bounds.Right) ||
        !field("Bottom", out.bounds.Bottom))
      return false;
  }
  if (auto it = v->find("maximized"); it != v->end() && !it->is_null()) {
    if (!it->is_boolean()) return false;
    out.maximized = it->get<bool>();
  }
  // The work is done on a copy, so a failure halfway leaves the caller's state untouched.
  into = out;
  return true;
}

base::Status saveDesktopState(const std::string& path, const desktopWindowState& s) {
  return base::WriteFileAtomic(path, EncodeWindowState(s), 0600);
}

Rect DesktopSession::savedNormalBounds() {
  std::lock_guard lk(mu_);
  return savedNormalBounds_;
}

void DesktopSession::applyLightWindowFrame(WindowHandle h) {
  if (h != 0) windows_->ApplyLightFrame(h);
}

Rect DesktopSession::getMonitorWorkArea(WindowHandle h) {
  if (h != 0) {
    if (auto a = windows_->MonitorWorkArea(h); a && bigEnough(*a)) return *a;
  }
  if (auto a = windows_->PrimaryWorkArea(); a && bigEnough(*a)) return *a;
  return kFallbackArea;
}

// Prefers the metrics stored by UpdateMetrics and otherwise derives the frame from the system's
// sizes. It takes mu_ itself, so callers release that lock first.
DesktopSession::Padding DesktopSession::computeFramePadding(WindowHandle h) {
  {
    std::lock_guard lk(mu_);
    if (padTop_ >= 20 && padTop_ <= 120 && padLeft_ >= 0 && padLeft_ <= 48)
      return {padLeft_, padTop_, padRight_, padBottom_};
  }
  int dpi = windows_->Dpi(h);
  if (dpi == 0) dpi = 96;
  int border = windows_->SystemMetric(platform::kMetricSizeFrame, dpi) +
               windows_->SystemMetric(platform::kMetricPaddedBorder, dpi);
  if (border <= 0) border = 8;
  int caption = windows_->SystemMetric(platform::kMetricCaption, dpi);
  if (caption <= 0) caption = 23;
  // One extra pixel is added per 96 dpi, rounded to nearest: 1 at 96 or 120 dpi, 2 at 144. With
  // the fallback sizes at 96 dpi the top is 8 + 23 + 1 = 32.
  int top = border + caption + (dpi + 48) / 96;
  return {border, top, border, border};
}

void DesktopSession::applyFramelessClipRegion(WindowHandle h) {
  if (h == 0) return;
  applyLightWindowFrame(h);
  styledHwnd_ = h;
  auto r = windows_->WindowRect(h);
  // Below this size, or when the padding would leave no visible area, the clip region stays as it
  // was.
  if (!r || r->Width() < 200 || r->Height() < 150) return;
  auto p = computeFramePadding(h);
  const std::int32_t w = r->Width(), ht = r->Height();
  if (p.left >= w - p.right || p.top >= ht - p.bottom) return;
  // The region is relative to the window's own top left corner, not to the screen.
  windows_->SetClipRegion(h, Rect{p.left, p.top, w - p.right, ht - p.bottom});
}

void DesktopSession::ensureFramelessClipRegion(WindowHandle h) {
  if (h == 0 || windows_->IsIconic(h)) return;
  // A system maximise is turned into the program's own, because that one places the window so that
  // its clipped-off frame lies outside the work area.
  if (auto pl = windows_->GetPlacement(h); pl && pl->show_cmd == platform::kShowMaximized) {
    windows_->Restore(h);
    applyCustomMaximize(h);
    return;
  }
  auto r = windows_->WindowRect(h);
  if (!r || r->Width() < 200 || r->Height() < 150) return;
  auto p = computeFramePadding(h);
  auto box = windows_->ClipRegionBox(h);
  const std::int32_t wantW = r->Width() - p.left - p.right, wantH = r->Height() - p.top - p.bottom;
  // Differences of up to two pixels in size count as fitting, so the region is not set again for
  // rounding.
  bool fits = box.type == platform::kRegionSimple && box.box.Top >= p.top && box.box.Left >= p.left &&
              std::abs(box.box.Width() - wantW) <= 2 && std::abs(box.box.Height() - wantH) <= 2;
  if (!fits) applyFramelessClipRegion(h);
}

// Makes the window larger than the work area by the padding, so that the part left after clipping
// fills the area exactly. With area 0,0,1536,864 and padding 8,32,8,8 the window goes to
// -8,-32,1544,872 and the visible part starts at 0,0.
void DesktopSession::applyCustomMaximize(WindowHandle h) {
  if (h == 0) return;
  auto p = computeFramePadding(h);
  auto w = getMonitorWorkArea(h);
  customMaximized_ = true;
  windows_->SetBounds(h, Rect{w.Left - p.left, w.Top - p.top, w.Right + p.right, w.Bottom + p.bottom});
  applyFramelessClipRegion(h);
}

// Returns the new state: true when now maximised, false when restored or when there is no window.
bool DesktopSession::ToggleMaximizeWindow() {
  WindowHandle h = lastHwnd_.load();
  if (h == 0) return false;
  if (!customMaximized_.load()) {
    // The normal bounds are remembered before the window grows, since the way back reads them. A
    // rectangle that is too small leaves the earlier ones in place.
    if (auto r = windows_->WindowRect(h); r && bigEnough(*r)) {
      std::lock_guard lk(mu_);
      savedNormalBounds_ = *r;
    }
    applyCustomMaximize(h);
    return true;
  }
  customMaximized_ = false;
  Rect b = savedNormalBounds();
  if (!bigEnough(b)) b = defaultCenteredWindowState().bounds;
  windows_->SetBounds(h, b);
  applyFramelessClipRegion(h);
  return false;
}

void DesktopSession::MinimizeWindow() {
  if (auto h = lastHwnd_.load(); h != 0) windows_->Minimize(h);
}

void DesktopSession::BringToFront() {
  WindowHandle h = lastHwnd_.load();
  if (h == 0) return;
  if (windows_->IsIconic(h)) windows_->Restore(h);
  windows_->SetForeground(h);
}

// Takes frame sizes measured by the page; a report with top or left out of range is dropped whole.
// They are stored even before a window exists, and computeFramePadding picks them up later.
void DesktopSession::UpdateMetrics(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) {
  if (t < 20 || t > 120 || l < 0 || l > 48) return;
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    // The top is stored one pixel larger, so the comparison must add it too; otherwise each
    // identical report would look like a change.
    changed = padLeft_ != l || padTop_ != t + 1 || padRight_ != r || padBottom_ != b;
    padLeft_ = l;
    padTop_ = t + 1;
    padRight_ = r;
    padBottom_ = b;
  }
  WindowHandle h = lastHwnd_.load();
  if (!changed || h == 0) return;
  // A maximised window's bounds depend on the padding, so it has to be placed again; a normal one
  // just needs a new region.
  if (customMaximized_.load())
    applyCustomMaximize(h);
  else
    applyFramelessClipRegion(h);
  auto box = windows_->ClipRegionBox(h);
  base::Log("Ventana Quorvane frameless metrics JS=(L:" + std::to_string(l) + ",T:" + std::to_string(t + 1) +
            ",R:" + std::to_string(r) + ",B:" + std::to_string(b) + ") RgnType=" + std::to_string(box.type) +
            " RgnBox=" + rectText(box.box));
}

void DesktopSession::StartWindowDrag() {
  if (lastHwnd_.load() == 0) return;
  bool expected = false;
  // The exchange lets one drag run at a time; a second request during a drag does nothing.
  if (!dragging_.compare_exchange_strong(expected, true)) return;
  startTask([this](std::stop_token) { dragTask(); });
}

// Follows the cursor by polling every 8 ms. It ends when the flag is cleared, the application
// stops, another window comes to the front, the cursor can't be read or 20 seconds have passed.
void DesktopSession::dragTask() {
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f = false; }
  } clear{dragging_};
  const WindowHandle h = lastHwnd_.load();
  auto start = windows_->CursorPos();
  auto rect = windows_->WindowRect(h);
  if (h == 0 || !start || !rect) return;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool moved = false;
  std::int32_t lastX = rect->Left, lastY = rect->Top;
  while (dragging_.load() && !ctx_.Done() && std::chrono::steady_clock::now() < deadline) {
    if (auto fg = windows_->ForegroundWindow(); fg != 0 && fg != h) break;
    auto cur = windows_->CursorPos();
    if (!cur) break;
    std::int32_t dx = cur->X - start->X, dy = cur->Y - start->Y;
    // A shift of up to two pixels is still a click. Once the window has moved this test no longer
    // applies, so it can be dragged back to its starting point.
    if (!moved && std::abs(dx) <= 2 && std::abs(dy) <= 2) {
      std::this_thread::sleep_for(8ms);
      continue;
    }
    if (!moved && customMaximized_.load()) {
      customMaximized_ = false;
      Rect b = savedNormalBounds();
      if (!bigEnough(b)) b = defaultCenteredWindowState().bounds;
      const std::int32_t W = b.Width(), H = b.Height();
      const auto p = computeFramePadding(h);
      // A maximised window shrinks to its normal size under the cursor: centred on it sideways,
      // with the cursor 14 pixels below the visible top. At cursor 700,10 with width 1228 and top
      // padding 32, the corner goes to 86,-36.
      Rect n{cur->X - W / 2, cur->Y - p.top - 14, 0, 0};
      n.Right = n.Left + W;
      n.Bottom = n.Top + H;
      windows_->SetBounds(h, n);
      applyFramelessClipRegion(h);
      // Later shifts count from here; with the old origin the window would jump by the distance
      // already dragged.
      start = cur;
      *rect = n;
      dx = dy = 0;
    }
    const std::int32_t x = rect->Left + dx, y = rect->Top + dy;
    if (x != lastX || y != lastY) {
      windows_->Move(h, x, y);
      lastX = x;
      lastY = y;
    }
    std::this_thread::sleep_for(8ms);
    moved = true;
  }
  // The place where the drag ended becomes the normal bounds, unless the window was maximised
  // meanwhile, whose rectangle must not replace them.
  if (moved && !customMaximized_.load()) {
    if (auto r = windows_->WindowRect(h)) {
      std::lock_guard lk(mu_);
      savedNormalBounds_ = *r;
    }
  }
}

desktopWindowState DesktopSession::defaultCenteredWindowState() {
  Rect area = kFallbackArea;
  if (auto a = windows_->PrimaryWorkArea(); a && a->Width() >= 800 && a->Height() >= 600) area = *a;
  const std::int32_t aw = area.Width(), ah = area.Height();
  // Takes 80% by 84% of the area, raised to at least 1060 by 680, then capped to leave a margin.
  // The cap comes last so that it wins on small screens: 1536 by 864 gives 1228 by 725 at 154,69,
  // while 800 by 600 gives 752 by 560.
  std::int32_t w = static_cast<std::int32_t>(0.8 * aw);
  w = std::max(w, 1060);
  w = std::min(w, aw - 48);
  std::int32_t h = static_cast<std::int32_t>(0.84 * ah);
  h = std::max(h, 680);
  h = std::min(h, ah - 40);
  const std::int32_t left = area.Left + (aw - w) / 2, top = area.Top + (ah - h) / 2;
  return {Rect{left, top, left + w, top + h}, false};
}

desktopWindowState DesktopSession::restoreDesktopWindow(WindowHandle h, const std::string& path) {
  if (styledHwnd_.load() != h) {
    applyLightWindowFrame(h);
    styledHwnd_ = h;
  }
  desktopWindowState st = defaultCenteredWindowState();
  auto text = base::ReadFile(path, 1 << 16);
  // A failed parse leaves the default in place, but a successful one can yield bounds that are too
  // small, so the default is taken again, including its maximised flag.
  if (!text || !ParseWindowStateInto(*text, st) || !bigEnough(st.bounds)) st = defaultCenteredWindowState();
  {
    std::lock_guard lk(mu_);
    savedNormalBounds_ = st.bounds;
  }
  // The normal bounds are stored and applied before any maximising, so a later toggle has a size
  // to return to.
  windows_->SetPlacement(h, st.bounds);
  if (st.maximized) {
    applyCustomMaximize(h);
  } else {
    customMaximized_ = false;
    applyFramelessClipRegion(h);
  }
  return st;
}

std::pair<std::string, std::string> DesktopSession::windowArguments() {
  // Unlike restoreDesktopWindow, edges missing from the file are not filled from the centred
  // default. With no usable file and the fallback area the result is --window-size=1228,725 and
  // --window-position=154,69.
  desktopWindowState st;
  auto text = base::ReadFile(windowStatePath(), 1 << 16);
  if (!text || !ParseWindowStateInto(*text, st) || !bigEnough(st.bounds)) st = defaultCenteredWindowState();
  return {"--window-size=" + std::to_string(st.bounds.Width()) + "," + std::to_string(st.bounds.Height()),
          "--window-position=" + std::to_string(st.bounds.Left) + "," + std::to_string(st.bounds.Top)};
}

}  // namespace qv::app
