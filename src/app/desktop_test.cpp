// The desktop shell on a fake window system: window.json and the browser's
// start-up placement, the tracking state machine, the profile's
// preferences and the instance lock.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

// Windows appear and go as a test says; each belongs to one process.
class FakeWindows : public platform::WindowSystem {
 public:
  // Kept in the order the windows were added, which is also the order WindowsOfProcess returns
  // them in.
  std::vector<std::pair<WindowHandle, std::uint32_t>> wins;  // handle, owning PID

  WindowHandle add(std::uint32_t pid) {
    // Handles run 1000, 1001 and so on. The counter is not wound back by remove, so a reopened
    // window never gets the handle of a closed one, and no handle is 0.
    WindowHandle h = 1000 + next_++;
    wins.emplace_back(h, pid);
    return h;
  }
  void remove(WindowHandle h) {
    std::erase_if(wins, [h](auto& e) { return e.first == h; });
  }

  std::vector<WindowHandle> WindowsOfProcess(std::uint32_t pid) override {
    std::vector<WindowHandle> out;
    for (auto& [h, p] : wins)
      if (p == pid) out.push_back(h);
    return out;
  }
  // Rests on OwnerProcess giving 0 for an unknown handle, so windows must be added with a non-zero
  // PID to count as alive.
  bool IsWindow(WindowHandle h) override { return OwnerProcess(h) != 0; }
  std::uint32_t OwnerProcess(WindowHandle h) override {
    for (auto& [k, p] : wins)
      if (k == h) return p;
    return 0;
  }
  // A close request changes nothing here; a window goes only when the test calls remove.
  void PostClose(WindowHandle) override {}

 private:
  int next_ = 0;
};

// Gives each test its own temporary data folder and a session on a fake window system. The test
// reaches that same fake through ws, so it can add or remove windows while the session is in use.
struct Fixture {
  Fixture() {
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/qv-desktop-XXXXXX";
    dir = ::mkdtemp(tmpl);
    session = std::make_shared<DesktopSession>(dir.string(), ws);
  }
  ~Fixture() {
    // The session is let go before its folder is deleted. The error_code form of remove_all keeps
    // a failed cleanup from throwing out of the destructor, which would end the whole test run.
    session.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::shared_ptr<FakeWindows> ws = std::make_shared<FakeWindows>();
  fs::path dir;
  std::shared_ptr<DesktopSession> session;
};

TEST(WindowPlacement, SavedStateFileAndStartArguments) {
  struct Case {
    std::string file;  // "" = no file
    Rect want;
    bool maximized;
  };
  // Centred in 1536 x 864: 80 % of its width, 84 % of its height.
  const Rect def{154, 69, 1382, 794};
  // The width 1228.8 is cut to 1228, which leaves 308, so 154 on each side (154 + 1228 = 1382).
  // The height 725.76 is cut to 725, which leaves 139, so 69 above (69 + 725 = 794).
  EXPECT_EQ(defaultCenteredWindowState(), (desktopWindowState{def, false}));
  // The first file is 780 x 620 and is kept. The third is 639 wide and falls back to the default,
  // as do broken JSON and a missing file.
  const Case cases[] = {
      {R"({"bounds":{"Left":120,"Top":80,"Right":900,"Bottom":700},"maximized":false})", Rect{120, 80, 900, 700},
       false},
      {R"({"maximized":true})", def, true},  // default bounds, maximised
      {R"({"bounds":{"Left":0,"Top":0,"Right":639,"Bottom":700}})", def, false},
      {"{not json", def, false},
      {"", def, false},
  };
  for (const auto& c : cases) {
    // A new folder per case, so that no case finds the state file of the one before.
    Fixture f;
    const std::string path = f.session->windowStatePath();
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // restore reads it.
    if (!c.file.empty()) std::ofstream(path) << c.file;
    auto st = f.session->restoreDesktopWindow(path);
    EXPECT_EQ(st.bounds, c.want) << c.file;
    EXPECT_EQ(f.session->savedNormalBounds(), c.want) << c.file;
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
  // Compares the exact text, so member order and spacing count too.
  EXPECT_EQ(*base::ReadFile(path), R"({"bounds":{"Left":120,"Top":80,"Right":900,"Bottom":700},"maximized":false})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// Drives the tracker by hand: t is moved forward without sleeping, the second argument of Tick
// says whether an activation arrived, and the result is the wait until the next tick. The steps
// build on each other, so their order matters.
TEST(WindowTracking, SearchTrackIdleAndReopen) {
  Fixture f;
  auto& s = *f.session;
  int launches = 0;
  std::uint32_t nextPid = 500;
  LaunchFn launch = [&]() -> base::Result<std::uint32_t> {
    ++launches;
    return nextPid;
  };
  auto t = std::chrono::steady_clock::now();
  WindowTracker tr(s, 400, launch, t);
  const std::string path = s.windowStatePath();
  // Written after the session and the tracker exist, so the maximised flag checked below must come
  // from a later read.
  std::ofstream(path) << R"({"bounds":{"Left":10,"Top":10,"Right":1010,"Bottom":810},"maximized":true})";

  // Searching at 50 ms until the launched browser's window shows.
  EXPECT_EQ(tr.Tick(t += 50ms, false), 50ms);
  EXPECT_EQ(tr.state(), WindowTracker::State::kSearching);
  WindowHandle win = f.ws->add(400);
  // Finding the window lengthens the interval from 50 ms to 180 ms.
  EXPECT_EQ(tr.Tick(t += 50ms, false), 180ms);
  EXPECT_EQ(tr.state(), WindowTracker::State::kTracking);
  EXPECT_EQ(s.lastHwnd(), win);
  auto rec = readRunningInstance(f.dir.string());
  EXPECT_EQ(rec.hwnd, win);
  EXPECT_EQ(rec.browser_pid, 400u);
  EXPECT_TRUE(s.IsMaximized());  // as window.json left it

  // An activation while the window lives opens no second browser.
  tr.Tick(t += 180ms, true);
  EXPECT_EQ(launches, 0);

  // The placement is saved only when it changes (every third tick).
  fs::remove(path);
  // Three ticks in a row include one save point wherever the tick count stands, so the removed
  // file would be back if an unchanged placement were written.
  for (int i = 0; i < 3; ++i) tr.Tick(t += 180ms, false);
  EXPECT_FALSE(fs::exists(path));
  // Returns the new flag: window.json had set it to true, so one toggle gives false.
  EXPECT_FALSE(s.ToggleMaximizeWindow());
  for (int i = 0; i < 3; ++i) tr.Tick(t += 180ms, false);
  EXPECT_EQ(*base::ReadFile(path), R"({"bounds":{"Left":10,"Top":10,"Right":1010,"Bottom":810},"maximized":false})");

  // Closed by the user: idle until an activation reopens the browser.
  f.ws->remove(win);
  tr.Tick(t += 180ms, false);
  EXPECT_EQ(tr.state(), WindowTracker::State::kIdle);
  // Idle ticks without an activation must not launch anything.
  for (int i = 0; i < 5; ++i) tr.Tick(t += 50ms, false);
  EXPECT_EQ(launches, 0);
  tr.Tick(t += 50ms, true);
  EXPECT_EQ(launches, 1);
  EXPECT_EQ(tr.trackedPID(), 500u);
  EXPECT_EQ(tr.state(), WindowTracker::State::kSearching);
  // The window must belong to 500, the PID launch returned; the search has moved on from 400.
  WindowHandle again = f.ws->add(500);
  tr.Tick(t += 50ms, false);
  EXPECT_EQ(tr.tracked(), again);
  EXPECT_EQ(s.browserPID(), 500u);

  // Destroyed, and an activation on the same tick: reopened at once.
  f.ws->remove(again);
  tr.Tick(t += 180ms, true);
  EXPECT_EQ(launches, 2);

  // A failed reopen leaves the task idle; no window for 120 s: idle too.
  Fixture g;
  // Its fake system has no windows, so the search for PID 1 can't succeed. The times below are
  // offsets from the unchanged t: 119 s is still within the limit, 121 s is past it.
  WindowTracker lost(
      *g.session, 1,
      []() -> base::Result<std::uint32_t> { return base::Fail(base::ErrorKind::kInternal, "sin navegador"); }, t);
  lost.Tick(t + 119s, false);
  EXPECT_EQ(lost.state(), WindowTracker::State::kSearching);
  lost.Tick(t + 121s, false);
  EXPECT_EQ(lost.state(), WindowTracker::State::kIdle);
  lost.Tick(t + 122s, true);
  EXPECT_EQ(lost.state(), WindowTracker::State::kIdle);
  // No window was ever found, so the record reads back with handle 0.
  EXPECT_EQ(readRunningInstance(g.dir.string()).hwnd, 0u);
}

TEST(BrowserProfile, LightSchemeKeepsEveryOtherMember) {
  Fixture f;
  const fs::path prefs = fs::path(f.session->profileDir()) / "Default" / "Preferences";
  struct Case {
    std::string before, after;
  };
  // In turn: the value goes from 2 to 1 with its neighbours kept, a "browser" of the wrong type is
  // replaced in its place, and unreadable or missing files give a fresh object.
  const Case cases[] = {
      {R"({"profile":{"name":"x"},"browser":{"window":1,"theme":{"color_scheme2":2,"x":true}},"z":[1]})",
       R"({"profile":{"name":"x"},"browser":{"window":1,"theme":{"color_scheme2":1,"x":true}},"z":[1]})"},
      {R"({"browser":"texto","a":1})", R"({"browser":{"theme":{"color_scheme2":1}},"a":1})"},
      {"no es json", R"({"browser":{"theme":{"color_scheme2":1}}})"},
      {"", R"({"browser":{"theme":{"color_scheme2":1}}})"},
  };
  for (const auto& c : cases) {
    // The cases share one profile, so the previous result is removed first; removing a missing
    // file is no error.
    fs::remove(prefs);
    if (!c.before.empty()) {
      fs::create_directories(prefs.parent_path());
      std::ofstream(prefs) << c.before;
    }
    ensureDesktopProfileLightPreferences(f.session->profileDir());
    EXPECT_EQ(*base::ReadFile(prefs), c.after) << c.before;
  }
  auto args = desktopBrowserArguments(*f.session, "file:///x/abrir-quorvane.html");
  // An ASSERT, because the lines after it index into the list.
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
  // Folder "x" is never created, so the ".." after it has to resolve without it.
  EXPECT_EQ(platform::InstanceKey(data), platform::InstanceKey((dir / "x" / ".." / "." / "Datos").string() + "//"));
  EXPECT_NE(platform::InstanceKey(data), platform::InstanceKey((dir / "datos").string()));
  EXPECT_EQ(platform::InstanceKey(data).size(), 9u + 64u);

  // Opening takes no lock: a and b name the same folder in two spellings, and only TryLock decides
  // between them.
  auto a = platform::InstanceLock::Open(data);
  auto b = platform::InstanceLock::Open(data + "/./");
  auto other = platform::InstanceLock::Open((dir / "datos").string());
  ASSERT_TRUE(a && b && other);
  EXPECT_TRUE((*a)->TryLock());
  EXPECT_FALSE((*b)->TryLock());
  EXPECT_TRUE((*other)->TryLock());
  EXPECT_FALSE((*a)->ConsumeActivation());
  // The instance that failed to get the lock signals the one that holds it.
  ASSERT_TRUE((*b)->Signal());
  ASSERT_TRUE((*b)->Signal());
  EXPECT_TRUE((*a)->ConsumeActivation());  // two requests, one activation
  EXPECT_FALSE((*a)->ConsumeActivation());
  EXPECT_FALSE((*other)->ConsumeActivation());
  // Empties the pointer held in the result, not the result itself; destroying the lock object is
  // what lets b take over.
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
  // Lies inside the downloads folder but leads out of it, so checking the path's text alone would
  // accept it.
  fs::create_symlink(dir / "secret.txt", dir / "dl" / "enlace.txt");
  const fs::path log = dir / "opened.txt";
  {
    // The inner block closes the script before it is run; an executable still open for writing
    // can't be started.
    std::ofstream s(dir / "bin" / "xdg-open");
    s << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << log.string() << "\n";
  }
  fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
  // Copied into a string, since the setenv below may invalidate the pointer getenv returned.
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir / "bin").c_str(), 1);
  const std::string dl = (dir / "dl").string();
  // "CPE/a.pdf" does exist under the downloads but is relative, and the last entry is a web
  // address with a space; both are refused.
  for (const std::string& bad :
       std::vector<std::string>{"file:///etc/passwd", "/etc/passwd", "javascript:alert(1)", "--help", "CPE/a.pdf",
                                (dir / "dl" / ".." / "secret.txt").string(), (dir / "dl" / "enlace.txt").string(),
                                std::string("https://x.pe/a b")})
    EXPECT_FALSE(platform::OpenInBrowser(bad, dl)) << bad;
  EXPECT_TRUE(platform::OpenInBrowser("https://www.sunat.gob.pe/", dl));
  EXPECT_TRUE(platform::OpenInBrowser((dir / "dl" / "CPE" / "a.pdf").string(), dl));
  ::setenv("PATH", oldPath.c_str(), 1);
  // Exactly two lines in call order: the refused entries never reached the opener.
  EXPECT_EQ(*base::ReadFile(log), "https://www.sunat.gob.pe/\n" + (dir / "dl" / "CPE" / "a.pdf").string() + "\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::app
