// The desktop shell of the running executable: one instance per data
// folder, replacement by a newer build, the browser launch with its
// delegation test, retry and fallback (fake browsers are shell scripts on
// PATH), and the host routes behind the desktop launch guard.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "e2e/harness.h"
#include "support/wait.h"

namespace qv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::Eventually;

int RecordedPid(const fs::path& data) {
  std::string rec = ReadText(data / "running-instance.json");
  auto at = rec.find("\"pid\":");
  return at == std::string::npos ? 0 : std::atoi(rec.c_str() + at + 6);
}

// The browser the instance tracks, from its log line; 0 before it.
int BrowserPidInLog(const fs::path& data) {
  const std::string text = ReadText(data / "app.log");
  constexpr std::string_view kTracked = "Ventana Quorvane: proceso ";
  auto at = text.find(kTracked);
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + kTracked.size());
}

int CountLines(const fs::path& p) {
  std::string t = ReadText(p);
  return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
}

std::vector<std::string> DesktopArgs(const fs::path& dir, const std::string& data = "data") {
  return {"--port", "0", "--data", (dir / data).string(), "--downloads", (dir / "dl").string()};
}

// A fake browser: records its arguments, then behaves as FAKE_BROWSER_MODE
// says: "window" (stays open FAKE_BROWSER_LIFE seconds), "delegate" (hands
// the launch to a background process that takes the profile's lock),
// "fail-once" (the first start ends at once without a window).
void WriteFakeBrowser(const fs::path& bin, const fs::path& log) {
  fs::create_directories(bin);
  const fs::path script = bin / "microsoft-edge";
  // Shell built-ins only before the exits, so that a start that hands over
  // or fails ends well within the launcher's 120 ms.
  std::ofstream(script)
      << "#!/bin/sh\n"
         "echo \"$@\" >> '"
      << log.string()
      << "'\n"
         "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) prof=\"${a#--user-data-dir=}\";; esac; done\n"
         "n=0; read n < \"$prof/starts\"; n=$((n+1)); echo $n > \"$prof/starts\"\n"
         "case \"$FAKE_BROWSER_MODE\" in\n"
         "  delegate) { sleep 20 & read h < /proc/sys/kernel/hostname; ln -s \"$h-$!\" \"$prof/SingletonLock\"; wait; "
         "} &\n"
         "            exit 0;;\n"
         "  fail-once) [ \"$n\" = 1 ] && exit 3; exec sleep 20;;\n"
         "  *) exec sleep \"${FAKE_BROWSER_LIFE:-20}\";;\n"
         "esac\n";
  fs::permissions(script, fs::perms::owner_all);
}

std::map<std::string, std::string> DisplayEnv(const fs::path& bin, const std::string& mode,
                                              const std::string& life = "") {
  std::map<std::string, std::string> env = {{"DISPLAY", ":99"},
                                            {"PATH", bin.string() + ":/usr/bin:/bin"},
                                            {"FAKE_BROWSER_MODE", mode},
                                            {"WAYLAND_DISPLAY", ""}};
  if (!life.empty()) env["FAKE_BROWSER_LIFE"] = life;
  return env;
}

TEST(DesktopInstance, SecondStartOnOneFolderAsksTheFirstToComeForward) {
  TempDir dir;
  const fs::path log = dir.path / "browser.log";
  WriteFakeBrowser(dir.path / "bin", log);
  // The window stays open one second, then the user closes it.
  auto env = DisplayEnv(dir.path / "bin", "window", "1");
  Process first(DesktopArgs(dir.path), env);
  ASSERT_GT(WaitForPort(dir.path / "data"), 0) << first.Stderr();
  ASSERT_TRUE(Eventually([&] { return CountLines(log) == 1; })) << ReadText(dir.path / "data" / "app.log");
  EXPECT_EQ(RecordedPid(dir.path / "data"), first.pid());
  std::string args = ReadText(log);
  EXPECT_NE(args.find("--app=file://" + (dir.path / "data" / "abrir-quorvane.html").string() + " --window-size="),
            std::string::npos)
      << args;
  EXPECT_NE(args.find("--user-data-dir=" + (dir.path / "data" / "desktop-profile").string() + " --no-first-run"),
            std::string::npos);
  EXPECT_EQ(args.find("token"), std::string::npos);  // the launch secret never reaches the command line
  EXPECT_NE(ReadText(dir.path / "data" / "desktop-profile" / "Default" / "Preferences").find("\"color_scheme2\":1"),
            std::string::npos);
  // Wait until the window has closed: its browser has ended and the
  // instance has reaped it.
  int browser = 0;
  ASSERT_TRUE(Eventually([&] { return (browser = BrowserPidInLog(dir.path / "data")) > 0; }))
      << ReadText(dir.path / "data" / "app.log");
  ASSERT_TRUE(Eventually([&] { return !fs::exists("/proc/" + std::to_string(browser)); }));

  // The same folder written another way: the second start ends at once with
  // success, and the first reopens its window.
  Process second(DesktopArgs(dir.path, "x/../data/."), env);
  EXPECT_EQ(second.Wait(15s), std::optional<int>(0)) << second.Stderr();
  EXPECT_TRUE(Eventually([&] { return CountLines(log) == 2; })) << ReadText(dir.path / "data" / "app.log");
  EXPECT_FALSE(first.Wait(0ms).has_value());
  EXPECT_EQ(RecordedPid(dir.path / "data"), first.pid());

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(15s), std::optional<int>(0));
  EXPECT_FALSE(fs::exists(dir.path / "data" / "running-instance.json"));
}

TEST(DesktopInstance, NewerBuildReplacesOnlyTheOlderHolder) {
  TempDir dir;
  std::map<std::string, std::string> noDisplay = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
  Process older(DesktopArgs(dir.path), noDisplay, {}, ServerBinaryWithSequence(1));
  ASSERT_GT(WaitForPort(dir.path / "data"), 0) << older.Stderr();
  // Another folder's instance of the same build is left alone.
  Process elsewhere(DesktopArgs(dir.path, "otra"), noDisplay, {}, ServerBinaryWithSequence(1));
  ASSERT_GT(WaitForPort(dir.path / "otra"), 0);

  // An older build asks the newer holder to come forward and ends.
  Process evenOlder(DesktopArgs(dir.path), noDisplay);  // sequence 0: never counts
  EXPECT_EQ(evenOlder.Wait(15s), std::optional<int>(0));
  EXPECT_FALSE(older.Wait(0ms).has_value());

  Process newer(DesktopArgs(dir.path), noDisplay, {}, ServerBinaryWithSequence(2));
  EXPECT_EQ(older.Wait(15s), std::optional<int>(0));  // an orderly end
  ASSERT_TRUE(Eventually([&] { return RecordedPid(dir.path / "data") == newer.pid(); }));
  EXPECT_FALSE(newer.Wait(0ms).has_value());
  EXPECT_NE(ReadText(dir.path / "data" / "running-instance.json").find("\"sequence\":2"), std::string::npos);
  EXPECT_NE(ReadText(dir.path / "data" / "app.log")
                .find("Reemplazando instancia anterior de Quorvane (PID " + std::to_string(older.pid()) + ")"),
            std::string::npos);
  EXPECT_FALSE(elsewhere.Wait(0ms).has_value());

  // A stale record (its process is gone) with a live holder: the holder is
  // not this program's verified process, so nothing is ended.
  std::string rec = ReadText(dir.path / "data" / "running-instance.json");
  std::ofstream(dir.path / "data" / "running-instance.json") << "{\"pid\":999999999,\"sequence\":1}";
  Process retry(DesktopArgs(dir.path), noDisplay, {}, ServerBinaryWithSequence(2));
  EXPECT_EQ(retry.Wait(20s), std::optional<int>(0));
  EXPECT_FALSE(newer.Wait(0ms).has_value());

  // The restart of an update replaces the holder whatever its build.
  auto args = DesktopArgs(dir.path);
  args.insert(args.end(), {"--update-health", (dir.path / "data" / "updates" / "apply-1.health.json").string()});
  std::ofstream(dir.path / "data" / "running-instance.json") << rec;
  Process restarted(args, noDisplay);
  EXPECT_EQ(newer.Wait(15s), std::optional<int>(0));
  ASSERT_TRUE(Eventually([&] { return RecordedPid(dir.path / "data") == restarted.pid(); }));
  EXPECT_TRUE(Eventually([&] { return fs::exists(dir.path / "data" / "updates" / "apply-1.health.json"); }));

  for (auto* p : {&restarted, &elsewhere}) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(15s), std::optional<int>(0));
  }
}

TEST(DesktopInstance, BrowserDelegationRetryAndFallback) {
  {
    // Handed over to a browser already running on the profile.
    TempDir dir;
    const fs::path log = dir.path / "browser.log";
    WriteFakeBrowser(dir.path / "bin", log);
    Process p(DesktopArgs(dir.path), DisplayEnv(dir.path / "bin", "delegate"));
    ASSERT_GT(WaitForPort(dir.path / "data"), 0);
    EXPECT_TRUE(Eventually([&] {
      return ReadText(dir.path / "data" / "app.log").find("Navegador delegó a instancia activa (PID ") !=
             std::string::npos;
    })) << ReadText(dir.path / "data" / "app.log");
    EXPECT_EQ(CountLines(log), 1);
    std::string lock = fs::read_symlink(dir.path / "data" / "desktop-profile" / "SingletonLock").string();
    const fs::path holder = "/proc/" + lock.substr(lock.rfind('-') + 1);
    EXPECT_TRUE(fs::exists(holder));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(15s), std::optional<int>(0));
    // The profile's browsers end with the instance.
    EXPECT_TRUE(Eventually([&] { return !fs::exists(holder); }, 5s));
  }
  {
    // The first start ends at once without a window: started once more.
    TempDir dir;
    const fs::path log = dir.path / "browser.log";
    WriteFakeBrowser(dir.path / "bin", log);
    Process p(DesktopArgs(dir.path), DisplayEnv(dir.path / "bin", "fail-once"));
    ASSERT_GT(WaitForPort(dir.path / "data"), 0);
    EXPECT_TRUE(Eventually([&] { return CountLines(log) == 2; }));
    EXPECT_TRUE(Eventually([&] {
      return ReadText(dir.path / "data" / "app.log")
                 .find("Navegador inicial cerró sin ventana activa (exit status 3); reintentando una vez...") !=
             std::string::npos;
    })) << ReadText(dir.path / "data" / "app.log");
    // The launch is over once the instance tracks the retried browser: no
    // further start follows.
    EXPECT_TRUE(Eventually([&] { return BrowserPidInLog(dir.path / "data") > 0; }))
        << ReadText(dir.path / "data" / "app.log");
    EXPECT_EQ(CountLines(log), 2);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(15s), std::optional<int>(0));
  }
  {
    // No browser installed: the default browser opens the launch page.
    TempDir dir;
    fs::create_directories(dir.path / "only");
    const fs::path opened = dir.path / "opened.txt";
    std::ofstream(dir.path / "only" / "xdg-open") << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
    fs::permissions(dir.path / "only" / "xdg-open", fs::perms::owner_all);
    Process p(DesktopArgs(dir.path), {{"DISPLAY", ":99"}, {"PATH", (dir.path / "only").string()}});
    ASSERT_GT(WaitForPort(dir.path / "data"), 0);
    EXPECT_TRUE(Eventually([&] { return CountLines(opened) == 1; }));
    EXPECT_EQ(ReadText(opened), "file://" + (dir.path / "data" / "abrir-quorvane.html").string() + "\n");
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(15s), std::optional<int>(0));
  }
}

TEST(DesktopInstance, HostRoutesAnswerOnlyTheLaunchedPage) {
  DesktopServer s;
  ASSERT_GT(s.port, 0);
  net::HttpClient stranger;
  for (std::string path : {"/api/shutdown", "/api/window/action?op=close", "/api/app/update/status"})
    EXPECT_EQ(Send(stranger, s.port, path, {}, "POST").status, 401) << path;
  EXPECT_FALSE(s.proc->Wait(4s).has_value());

  auto status = s.Get("/api/app/update/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.Header("Content-Type"), "application/json");
  EXPECT_EQ(s.Get("/api/window/action?op=maximize").body, "{\"ok\":false}\n");
  EXPECT_EQ(s.Get("/api/app/update/check").status, 401);  // no signed-in session yet
  // The page's shutdown ends the process three seconds later.
  EXPECT_EQ(Send(s.browser, s.port, "/api/shutdown", {}, "POST").status, 200);
  EXPECT_EQ(s.proc->Wait(15s), std::optional<int>(0));
}

}  // namespace
}  // namespace qv::e2e
