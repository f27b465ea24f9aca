// The desktop shell on a fake window system: placement maths, window.json,
// the window search, the pre-clipper and tracking state machines, the
// profile's preferences and the instance lock.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "app/desktop_session.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "platform/desktop.h"
#include "platform/instance_lock.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Placement;

struct FakeWindow {
  std::uint32_t pid = 0;
  std::string cls = "Chrome_WidgetWin_1";
  std::string title;
  Rect rect{100, 100, 900, 700};
  bool visible = true, iconic = false, owned = false, nativeMax = false;
  std::optional<Rect> clip;
  int closeRequests = 0;
};

class FakeWindows : public platform::WindowSystem {
 public:
  std::vector<std::pair<WindowHandle, FakeWindow>> wins;  // enumeration order
  std::optional<Rect> workArea;
  int dpi = 0;
  std::map<int, int> metrics;

  FakeWindow* find(WindowHandle h) {
    for (auto& [k, w] : wins)
      if (k == h) return &w;
    return nullptr;
  }
  WindowHandle add(FakeWindow w) {
    WindowHandle h = 1000 + wins.size();
    wins.emplace_back(h, std::move(w));
    return h;
  }
  void remove(WindowHandle h) {
    std::erase_if(wins, [h](auto& e) { return e.first == h; });
  }

  std::vector<WindowHandle> TopLevelWindows() override {
    std::vector<WindowHandle> out;
    for (auto& [h, w] : wins) out.push_back(h);
    return out;
  }
  bool IsWindow(WindowHandle h) override { return find(h) != nullptr; }
  bool IsVisible(WindowHandle h) override { return find(h) && find(h)->visible; }
  bool IsIconic(WindowHandle h) override { return find(h) && find(h)->iconic; }
  bool HasOwner(WindowHandle h) override { return find(h) && find(h)->owned; }
  std::string ClassName(WindowHandle h) override { return find(h) ? find(h)->cls : ""; }
  std::string Title(WindowHandle h) override { return find(h) ? find(h)->title : ""; }
  std::uint32_t OwnerProcess(WindowHandle h) override { return find(h) ? find(h)->pid : 0; }
  std::optional<Rect> WindowRect(WindowHandle h) override {
    if (!find(h)) return std::nullopt;
    return find(h)->rect;
  }
  std::optional<Placement> GetPlacement(WindowHandle h) override {
    auto* w = find(h);
    if (!w) return std::nullopt;
    return Placement{w->nativeMax ? platform::kShowMaximized : platform::kShowNormal, w->rect};
  }
  bool SetPlacement(WindowHandle h, const Rect& r) override { return SetBounds(h, r); }
  bool SetBounds(WindowHandle h, const Rect& r) override {
    if (!find(h)) return false;
    find(h)->rect = r;
    return true;
  }
  bool Move(WindowHandle h, std::int32_t l, std::int32_t t) override {
    auto* w = find(h);
    if (!w) return false;
    w->rect = Rect{l, t, l + w->rect.Width(), t + w->rect.Height()};
    return true;
  }
  void Restore(WindowHandle h) override {
    if (auto* w = find(h)) w->nativeMax = w->iconic = false;
  }
  void Minimize(WindowHandle h) override {
    if (auto* w = find(h)) w->iconic = true;
  }
  void SetForeground(WindowHandle) override { ++foregrounds; }
  void PostClose(WindowHandle h) override {
    if (auto* w = find(h)) ++w->closeRequests;
  }
  void ApplyLightFrame(WindowHandle) override {}
  bool SetClipRegion(WindowHandle h, const Rect& r) override {
    if (!find(h)) return false;
    find(h)->clip = r;
    return true;
  }
  platform::RegionBox ClipRegionBox(WindowHandle h) override {
    auto* w = find(h);
    if (!w || !w->clip) return {};
    return {platform::kRegionSimple, *w->clip};
  }
  std::optional<Rect> MonitorWorkArea(WindowHandle) override { return workArea; }
  std::optional<Rect> PrimaryWorkArea() override { return workArea; }
  int Dpi(WindowHandle) override { return dpi; }
  int SystemMetric(int index, int) override { return metrics.count(index) ? metrics[index] : 0; }
  std::optional<platform::Point> CursorPos() override { return std::nullopt; }
  WindowHandle ForegroundWindow() override { return 0; }

  int foregrounds = 0;
};

struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/qv-desktop-XXXXXX";
    dir = ::mkdtemp(tmpl);
    session = std::make_shared<DesktopSession>(dir.string(), ws);
  }
  ~Fixture() {
    session.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::shared_ptr<FakeWindows> ws = std::make_shared<FakeWindows>();
  fs::path dir;
  std::shared_ptr<DesktopSession> session;
};

TEST(WindowPlacement, DefaultCentredPlacementByWorkArea) {
  struct Case {
    std::optional<Rect> area;
    Rect want;
  };
  const Case cases[] = {
      {Rect{0, 0, 1920, 1040}, Rect{192, 83, 1728, 956}},
      // Small but usable: at least 1060 x 680, then capped to the area.
      {Rect{0, 0, 1024, 700}, Rect{24, 20, 1000, 680}},
      {Rect{100, 50, 2660, 1490}, Rect{356, 165, 2404, 1374}},
      // Below 800 x 600, or unknown: computed for 1536 x 864 at (0, 0).
      {Rect{0, 0, 790, 600}, Rect{154, 69, 1382, 794}},
      {std::nullopt, Rect{154, 69, 1382, 794}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.ws->workArea = c.area;
    auto st = f.session->defaultCenteredWindowState();
    EXPECT_EQ(st.bounds, c.want) << (c.area ? c.area->Right : -1);
    EXPECT_FALSE(st.maximized);
  }
}

TEST(WindowPlacement, FramePaddingFromPageOrSystem) {
  Fixture f;
  // Nothing reported, no system metrics: 8 border, 23 caption, one pixel.
  auto p = f.session->computeFramePadding(1);
  EXPECT_EQ((std::vector<int>{p.left, p.top, p.right, p.bottom}), (std::vector<int>{8, 32, 8, 8}));
  f.ws->dpi = 144;
  f.ws->metrics = {{platform::kMetricSizeFrame, 6}, {platform::kMetricPaddedBorder, 6}, {platform::kMetricCaption, 34}};
  p = f.session->computeFramePadding(1);
  EXPECT_EQ((std::vector<int>{p.left, p.top, p.right, p.bottom}), (std::vector<int>{12, 48, 12, 12}));

  struct Case {
    std::int32_t l, t;
    std::vector<int> want;  // padding used afterwards
  };
  const Case cases[] = {
      {8, 19, {12, 48, 12, 12}},   // top too small: ignored
      {8, 121, {12, 48, 12, 12}},  // too large: ignored
      {49, 40, {12, 48, 12, 12}},  // left too large: ignored
      {8, 20, {8, 21, 7, 6}},      // stored as t + 1
      {8, 120, {12, 48, 12, 12}},  // stored as 121, which is out of range when used
  };
  for (const auto& c : cases) {
    Fixture g;
    g.ws->dpi = 144;
    g.ws->metrics = f.ws->metrics;
    g.session->UpdateMetrics(c.l, c.t, 7, 6);
    auto q = g.session->computeFramePadding(1);
    EXPECT_EQ((std::vector<int>{q.left, q.top, q.right, q.bottom}), c.want) << c.l << "," << c.t;
  }
}

TEST(WindowPlacement, MaximiseRestoreAndClip) {
  Fixture f;
  f.ws->workArea = Rect{0, 0, 1920, 1040};
  auto& s = *f.session;
  // Before a window is known nothing happens.
  EXPECT_FALSE(s.ToggleMaximizeWindow());
  s.MinimizeWindow();
  s.StartWindowDrag();
  EXPECT_FALSE(s.Dragging());
  s.UpdateMetrics(0, 30, 0, 0);  // only stored
  EXPECT_EQ(s.computeFramePadding(1).top, 31);

  WindowHandle h = f.ws->add({.pid = 7, .rect = Rect{100, 100, 900, 700}});
  s.SetWindow(h);
  s.applyFramelessClipRegion(h);
  EXPECT_EQ(f.ws->find(h)->clip, (Rect{0, 31, 800, 600}));
  // New metrics re-clip at once; the same metrics again change nothing.
  s.UpdateMetrics(8, 40, 8, 8);
  EXPECT_EQ(f.ws->find(h)->clip, (Rect{8, 41, 792, 592}));
  f.ws->find(h)->clip.reset();
  s.UpdateMetrics(8, 40, 8, 8);
  EXPECT_FALSE(f.ws->find(h)->clip.has_value());

  // Maximise fills the work area with the page; restore returns the bounds.
  EXPECT_TRUE(s.ToggleMaximizeWindow());
  EXPECT_EQ(f.ws->find(h)->rect, (Rect{-8, -41, 1928, 1048}));
  EXPECT_EQ(f.ws->find(h)->clip, (Rect{8, 41, 1928, 1081}));
  EXPECT_FALSE(s.ToggleMaximizeWindow());
  EXPECT_EQ(f.ws->find(h)->rect, (Rect{100, 100, 900, 700}));

  // A small window maximises but keeps the earlier saved bounds.
  f.ws->find(h)->rect = Rect{0, 0, 500, 400};
  EXPECT_TRUE(s.ToggleMaximizeWindow());
  EXPECT_EQ(s.savedNormalBounds(), (Rect{100, 100, 900, 700}));
  s.ToggleMaximizeWindow();

  // A native maximise becomes the program's own.
  f.ws->find(h)->nativeMax = true;
  s.ensureFramelessClipRegion(h);
  EXPECT_TRUE(s.IsMaximized());
  EXPECT_FALSE(f.ws->find(h)->nativeMax);

  // Windows narrower than 200 or lower than 150 get no clip region.
  WindowHandle tiny = f.ws->add({.pid = 7, .rect = Rect{0, 0, 199, 500}});
  s.applyFramelessClipRegion(tiny);
  EXPECT_FALSE(f.ws->find(tiny)->clip.has_value());
}

TEST(WindowPlacement, SavedStateFileAndStartArguments) {
  struct Case {
    std::string file;  // "" = no file
    Rect want;
    bool maximized;
  };
  const Rect def{154, 69, 1382, 794};
  const Case cases[] = {
      {R"({"bounds":{"Left":120,"Top":80,"Right":900,"Bottom":700},"maximized":false})", Rect{120, 80, 900, 700},
       false},
      {R"({"maximized":true})", def, true},  // default bounds, maximised
      {R"({"bounds":{"Left":0,"Top":0,"Right":639,"Bottom":700}})", def, false},
      {"{not json", def, false},
      {"", def, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    const std::string path = f.session->windowStatePath();
    if (!c.file.empty()) std::ofstream(path) << c.file;
    WindowHandle h = f.ws->add({.pid = 7});
    auto st = f.session->restoreDesktopWindow(h, path);
    EXPECT_EQ(st.bounds, c.want) << c.file;
    EXPECT_EQ(st.maximized, c.maximized) << c.file;
    EXPECT_EQ(f.session->IsMaximized(), c.maximized) << c.file;
    // The browser's start-up size never carries the maximised flag.
    auto [size, pos] = f.session->windowArguments();
    EXPECT_EQ(size, "--window-size=" + std::to_string(c.want.Width()) + "," + std::to_string(c.want.Height()));
    EXPECT_EQ(pos, "--window-position=" + std::to_string(c.want.Left) + "," + std::to_string(c.want.Top));
  }

  Fixture f;
  const std::string path = f.session->windowStatePath();
  ASSERT_TRUE(saveDesktopState(path, {Rect{120, 80, 900, 700}, false}));
  EXPECT_EQ(*base::ReadFile(path), R"({"bounds":{"Left":120,"Top":80,"Right":900,"Bottom":700},"maximized":false})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(WindowSearch, UsableWindowsTitlesAndProcessTree) {
  Fixture f;
  auto& s = *f.session;
  struct Case {
    FakeWindow w;
    bool usable;
  };
  const Case cases[] = {
      {{.pid = 1}, true},
      {{.pid = 1, .cls = "Chrome_WidgetWin_0"}, false},
      {{.pid = 1, .rect = Rect{0, 0, 399, 700}}, false},
      {{.pid = 1, .rect = Rect{0, 0, 10, 10}, .iconic = true}, true},  // minimised passes without its size
      {{.pid = 1, .visible = false}, false},
      {{.pid = 1, .owned = true}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.isValidVisibleAppHwnd(f.ws->add(c.w)), c.usable);
  EXPECT_FALSE(s.isValidVisibleAppHwnd(0));

  f.ws->wins.clear();
  const std::vector<std::pair<std::string, bool>> titles = {{"  Quorvane \xC2\xB7 Empresas ", true},
                                                            {"QUORVANE", true},
                                                            {"http://127.0.0.1:8085/", true},
                                                            {"127.0.0.1:8099", true},
                                                            {"127.0.0.1:8100", false},
                                                            {"Quorvane notas", false},
                                                            {"Correo - Quorvane", false}};
  for (const auto& [t, match] : titles) f.ws->add({.pid = 1, .title = t});
  auto found = s.findQuorvaneWindowsByTitle();
  std::vector<std::string> got;
  for (auto h : found) got.push_back(f.ws->find(h)->title);
  EXPECT_EQ(got, (std::vector<std::string>{"  Quorvane \xC2\xB7 Empresas ", "QUORVANE", "http://127.0.0.1:8085/",
                                           "127.0.0.1:8099"}));

  // A window of a process descending from the launched one is found through
  // the process tree: this test process descends from its parent.
  f.ws->wins.clear();
  f.ws->add({.pid = 999999, .title = "otra"});
  WindowHandle mine = f.ws->add({.pid = static_cast<std::uint32_t>(::getpid()), .title = "otra"});
  EXPECT_EQ(s.findDesktopWindow(static_cast<std::uint32_t>(::getppid()), false), mine);
  EXPECT_EQ(s.findDesktopWindow(0, false), 0u);
}

TEST(WindowSearch, PreClipperTakesOnlyNewWindowsWithAppTitles) {
  Fixture f;
  auto& s = *f.session;
  const auto t0 = std::chrono::steady_clock::now();
  WindowHandle before = f.ws->add({.pid = 1, .title = ""});  // the user's own window, already open
  PreClipper clip(s, t0);
  EXPECT_EQ(clip.Step(t0), std::optional(2ms));
  for (std::string t : {"Documentos", "Correo"}) f.ws->add({.pid = 2, .title = t});
  EXPECT_EQ(clip.Step(t0 + 10ms), std::optional(2ms));
  EXPECT_EQ(s.lastHwnd(), 0u);

  for (std::string t : {"127.0.0.1:8085", "localhost:9000", "Quorvane", "Sin t\xC3\xADtulo", "Untitled", ""}) {
    Fixture g;
    g.ws->add({.pid = 1, .title = ""});
    PreClipper c(*g.session, t0);
    WindowHandle fresh = g.ws->add({.pid = 2, .title = t});
    EXPECT_EQ(c.Step(t0 + 5ms), std::optional(2ms)) << t;
    EXPECT_EQ(g.session->lastHwnd(), fresh) << t;
    EXPECT_TRUE(g.ws->find(fresh)->clip.has_value()) << t;
    EXPECT_EQ(c.Step(t0 + 100ms), std::optional(20ms));
    EXPECT_EQ(c.Step(t0 + 1806ms), std::nullopt);  // 1.8 s after framing
  }
  EXPECT_NE(s.lastHwnd(), before);
  EXPECT_EQ(clip.Step(t0 + 2500ms), std::nullopt);  // gives up after 2.5 s
}

TEST(WindowTracking, SearchTrackIdleAndReopen) {
  Fixture f;
  auto& s = *f.session;
  f.ws->workArea = Rect{0, 0, 1920, 1040};
  int launches = 0;
  std::uint32_t nextPid = 500;
  WindowHandle win = 0;
  LaunchFn launch = [&]() -> base::Result<std::uint32_t> {
    ++launches;
    return nextPid;
  };
  auto t = std::chrono::steady_clock::now();
  WindowTracker tr(s, 400, launch, t);

  // Searching at 50 ms until the launched browser's window shows.
  EXPECT_EQ(tr.Tick(t += 50ms, false), 50ms);
  EXPECT_EQ(tr.state(), WindowTracker::State::kSearching);
  win = f.ws->add({.pid = 400});
  EXPECT_EQ(tr.Tick(t += 50ms, false), 180ms);
  EXPECT_EQ(tr.state(), WindowTracker::State::kTracking);
  EXPECT_EQ(s.lastHwnd(), win);
  auto rec = readRunningInstance(f.dir.string());
  EXPECT_EQ(rec.hwnd, win);
  EXPECT_EQ(rec.browser_pid, 400u);
  EXPECT_EQ(f.ws->find(win)->rect, s.defaultCenteredWindowState().bounds);

  // An activation while the window lives only brings it to the front.
  f.ws->find(win)->iconic = true;
  tr.Tick(t += 180ms, true);
  EXPECT_FALSE(f.ws->find(win)->iconic);
  EXPECT_EQ(f.ws->foregrounds, 1);
  EXPECT_EQ(launches, 0);

  // The placement is saved only when it changes (every third tick).
  const std::string path = s.windowStatePath();
  for (int i = 0; i < 3; ++i) tr.Tick(t += 180ms, false);
  EXPECT_FALSE(fs::exists(path));
  f.ws->find(win)->rect = Rect{10, 10, 1010, 810};
  for (int i = 0; i < 3; ++i) tr.Tick(t += 180ms, false);
  EXPECT_EQ(*base::ReadFile(path), R"({"bounds":{"Left":10,"Top":10,"Right":1010,"Bottom":810},"maximized":false})");
  // A native maximise turns into the program's own within one check.
  f.ws->find(win)->nativeMax = true;
  for (int i = 0; i < 3; ++i) tr.Tick(t += 180ms, false);
  EXPECT_TRUE(s.IsMaximized());
  EXPECT_NE(base::ReadFile(path)->find("\"maximized\":true"), std::string::npos);
  EXPECT_NE(base::ReadFile(path)->find("\"Left\":10,"), std::string::npos);

  // Hidden: searched for again for 8 s, then idle.
  f.ws->find(win)->visible = false;
  EXPECT_EQ(tr.Tick(t += 180ms, false), 50ms);
  EXPECT_EQ(tr.state(), WindowTracker::State::kSearching);
  tr.Tick(t += 7s, false);
  EXPECT_EQ(tr.state(), WindowTracker::State::kSearching);
  tr.Tick(t += 2s, false);
  EXPECT_EQ(tr.state(), WindowTracker::State::kIdle);
  EXPECT_EQ(readRunningInstance(f.dir.string()).hwnd, 0u);

  // Closed by the user: idle until an activation reopens the browser.
  f.ws->remove(win);
  for (int i = 0; i < 5; ++i) tr.Tick(t += 50ms, false);
  EXPECT_EQ(launches, 0);
  tr.Tick(t += 50ms, true);
  EXPECT_EQ(launches, 1);
  EXPECT_EQ(tr.trackedPID(), 500u);
  EXPECT_EQ(tr.state(), WindowTracker::State::kSearching);
  WindowHandle again = f.ws->add({.pid = 500});
  tr.Tick(t += 50ms, false);
  EXPECT_EQ(tr.tracked(), again);
  EXPECT_EQ(s.browserPID(), 500u);

  // Destroyed, and an activation on the same tick: reopened at once.
  f.ws->remove(again);
  tr.Tick(t += 180ms, true);
  EXPECT_EQ(launches, 2);

  // A failed reopen leaves the task idle; no window for 120 s: idle too.
  Fixture g;
  WindowTracker lost(
      *g.session, 1, []() -> base::Result<std::uint32_t> { return base::Fail("sin navegador"); }, t);
  lost.Tick(t + 119s, false);
  EXPECT_EQ(lost.state(), WindowTracker::State::kSearching);
  lost.Tick(t + 121s, false);
  EXPECT_EQ(lost.state(), WindowTracker::State::kIdle);
  lost.Tick(t + 122s, true);
  EXPECT_EQ(lost.state(), WindowTracker::State::kIdle);
}

TEST(BrowserProfile, LightSchemeKeepsEveryOtherMember) {
  Fixture f;
  const fs::path prefs = fs::path(f.session->profileDir()) / "Default" / "Preferences";
  struct Case {
    std::string before, after;
  };
  const Case cases[] = {
      {R"({"profile":{"name":"x"},"browser":{"window":1,"theme":{"color_scheme2":2,"x":true}},"z":[1]})",
       R"({"profile":{"name":"x"},"browser":{"window":1,"theme":{"color_scheme2":1,"x":true}},"z":[1]})"},
      {R"({"browser":"texto","a":1})", R"({"browser":{"theme":{"color_scheme2":1}},"a":1})"},
      {"no es json", R"({"browser":{"theme":{"color_scheme2":1}}})"},
      {"", R"({"browser":{"theme":{"color_scheme2":1}}})"},
  };
  for (const auto& c : cases) {
    fs::remove(prefs);
    if (!c.before.empty()) {
      fs::create_directories(prefs.parent_path());
      std::ofstream(prefs) << c.before;
    }
    ensureDesktopProfileLightPreferences(f.session->profileDir());
    EXPECT_EQ(*base::ReadFile(prefs), c.after) << c.before;
  }
  auto args = desktopBrowserArguments(*f.session, "file:///x/abrir-quorvane.html");
  ASSERT_EQ(args.size(), 16u);
  EXPECT_EQ(args[0], "--app=file:///x/abrir-quorvane.html");
  EXPECT_EQ(args[3], "--user-data-dir=" + f.session->profileDir());
}

TEST(InstanceLock, OneHolderPerFolderAndActivation) {
  char tmpl[] = "/tmp/qv-lock-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  const std::string data = (dir / "Datos").string();
  // One folder written several ways gives one key; letter case matters.
  EXPECT_EQ(platform::InstanceKey(data), platform::InstanceKey(data + "/"));
  EXPECT_EQ(platform::InstanceKey(data), platform::InstanceKey((dir / "x" / ".." / "." / "Datos").string() + "//"));
  EXPECT_NE(platform::InstanceKey(data), platform::InstanceKey((dir / "datos").string()));
  EXPECT_EQ(platform::InstanceKey(data).size(), 9u + 64u);

  auto a = platform::InstanceLock::Open(data);
  auto b = platform::InstanceLock::Open(data + "/./");
  auto other = platform::InstanceLock::Open((dir / "datos").string());
  ASSERT_TRUE(a && b && other);
  EXPECT_TRUE((*a)->TryLock());
  EXPECT_FALSE((*b)->TryLock());
  EXPECT_TRUE((*other)->TryLock());
  EXPECT_FALSE((*a)->ConsumeActivation());
  ASSERT_TRUE((*b)->Signal());
  ASSERT_TRUE((*b)->Signal());
  EXPECT_TRUE((*a)->ConsumeActivation());  // two requests, one activation
  EXPECT_FALSE((*a)->ConsumeActivation());
  EXPECT_FALSE((*other)->ConsumeActivation());
  a->reset();
  EXPECT_TRUE((*b)->TryLock());
  fs::remove_all(dir);
}

TEST(OpenInBrowser, OnlyWebAddressesAndDownloadedFiles) {
  char tmpl[] = "/tmp/qv-open-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "dl" / "CPE");
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "dl" / "CPE" / "a.pdf") << "%PDF";
  std::ofstream(dir / "secret.txt") << "x";
  fs::create_symlink(dir / "secret.txt", dir / "dl" / "enlace.txt");
  const fs::path log = dir / "opened.txt";
  {
    std::ofstream s(dir / "bin" / "xdg-open");
    s << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << log.string() << "\n";
  }
  fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir / "bin").c_str(), 1);
  const std::string dl = (dir / "dl").string();
  for (const std::string& bad :
       std::vector<std::string>{"file:///etc/passwd", "/etc/passwd", "javascript:alert(1)", "--help", "CPE/a.pdf",
                                (dir / "dl" / ".." / "secret.txt").string(), (dir / "dl" / "enlace.txt").string(),
                                std::string("https://x.pe/a b")})
    EXPECT_FALSE(platform::OpenInBrowser(bad, dl)) << bad;
  EXPECT_TRUE(platform::OpenInBrowser("https://www.sunat.gob.pe/", dl));
  EXPECT_TRUE(platform::OpenInBrowser((dir / "dl" / "CPE" / "a.pdf").string(), dl));
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(*base::ReadFile(log), "https://www.sunat.gob.pe/\n" + (dir / "dl" / "CPE" / "a.pdf").string() + "\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::app
