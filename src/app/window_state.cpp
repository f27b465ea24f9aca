// The saved placement (window.json), the browser's start-up size and
// position taken from it, and the program's own maximised state.

#include <nlohmann/json.hpp>

#include "app/desktop_session.h"
#include "base/fileutil.h"
#include "base/mutex.h"

namespace qv::app {

namespace {

constexpr std::int32_t kMinSavedWidth = 640;
constexpr std::int32_t kMinSavedHeight = 480;
// The screen area the default placement is centred in: the browser is told
// where to open before there is a window to ask about its monitor.
const Rect kDefaultArea{0, 0, 1536, 864};

bool bigEnough(const Rect& r) { return r.Width() >= kMinSavedWidth && r.Height() >= kMinSavedHeight; }

// The saved state at path read over `st`, or the default one.
desktopWindowState readWindowState(const std::string& path, desktopWindowState st) {
  auto text = base::ReadFile(path, 1 << 16);
  if (!text || !ParseWindowStateInto(*text, st) || !bigEnough(st.bounds)) st = defaultCenteredWindowState();
  return st;
}

}  // namespace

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
  into = out;
  return true;
}

base::Status saveDesktopState(const std::string& path, const desktopWindowState& s) {
  return base::WriteFileAtomic(path, EncodeWindowState(s), 0600);
}

desktopWindowState defaultCenteredWindowState() {
  const Rect& area = kDefaultArea;
  const std::int32_t aw = area.Width(), ah = area.Height();
  std::int32_t w = static_cast<std::int32_t>(0.8 * aw);
  w = std::max(w, 1060);
  w = std::min(w, aw - 48);
  std::int32_t h = static_cast<std::int32_t>(0.84 * ah);
  h = std::max(h, 680);
  h = std::min(h, ah - 40);
  const std::int32_t left = area.Left + (aw - w) / 2, top = area.Top + (ah - h) / 2;
  return {Rect{left, top, left + w, top + h}, false};
}

Rect DesktopSession::savedNormalBounds() {
  base::MutexLock lk(mu_);
  return savedNormalBounds_;
}

bool DesktopSession::ToggleMaximizeWindow() {
  if (lastHwnd_.load() == 0) return false;
  bool was = customMaximized_.load();
  while (!customMaximized_.compare_exchange_weak(was, !was)) {
  }
  return !was;
}

desktopWindowState DesktopSession::restoreDesktopWindow(const std::string& path) {
  const desktopWindowState st = readWindowState(path, defaultCenteredWindowState());
  {
    base::MutexLock lk(mu_);
    savedNormalBounds_ = st.bounds;
  }
  customMaximized_ = st.maximized;
  return st;
}

std::pair<std::string, std::string> DesktopSession::windowArguments() {
  // Bounds the file leaves out are not taken from the default here.
  const desktopWindowState st = readWindowState(windowStatePath(), {});
  return {"--window-size=" + std::to_string(st.bounds.Width()) + "," + std::to_string(st.bounds.Height()),
          "--window-position=" + std::to_string(st.bounds.Left) + "," + std::to_string(st.bounds.Top)};
}

}  // namespace qv::app
