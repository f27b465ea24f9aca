/*
 * Checks the start-up pieces one at a time, from environment settings and command-line flags to
 * service wiring and the idle shutdown. The settings test reads from a map through a lambda, while
 * the wiring and path tests change the real process environment, so tests of this process must not
 * run at the same time as those. The wiring test also works on real files in a temporary folder.
 * The watchdog tests first call the expiry by hand with generation numbers, then let a real timer
 * fire.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "app/flags.h"
#include "app/paths.h"
#include "app/settings.h"
#include "app/static_files.h"
#include "app/watchdog.h"
#include "app/wiring.h"
#include "company/store.h"
#include "secrets/protector.h"

namespace qv::app {
namespace {

// What start-up hands out for a given environment: the hosts table, the
// settings only the root reads now, and the defaults when nothing is set.
TEST(Settings, ReadOnceFromTheEnvironment) {
  std::map<std::string, std::string, std::less<>> vars;
  // Holds vars by reference, so changing the map later changes what the same reader answers. A
  // name that is not in the map reads as an empty string.
  auto variable = [&vars](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
  const EnvironmentSettings none = ReadSettings(variable);
  EXPECT_EQ(none.routes.hosts.URL(net::Host::kWhatsApp), "api.whatsapp.com");
  EXPECT_EQ(none.routes.hosts.URL(net::Host::kLookup), "https://refdata.quorvane.app");
  EXPECT_TRUE(none.routes.solResolve.empty());
  EXPECT_FALSE(none.routes.postgresConfigured);
  EXPECT_EQ(none.routes.lookupToken(), "");
  EXPECT_EQ(none.fonts.styles, "fonts.googleapis.com");
  EXPECT_EQ(none.entropyPrefix, secrets::kDefaultEntropyPrefix);
  EXPECT_EQ(none.passwordKeyPrefix, "");

  vars = {{"QUORVANE_WHATSAPP_HOST", " wa.example "},
          {"QUORVANE_SUNAT_SOL_RXH_URL", "http://127.0.0.1:9/"},
          {"QUORVANE_SOL_CLIENT_ID", " id "},
          {"QUORVANE_SOL_RESOLVE", " a:443:127.0.0.1, ,b:443:127.0.0.1 "},
          {"POSTGRES_DSN", "postgres://u:p@h/db"},
          {"QUORVANE_FONT_FILES_HOST", " fonts.example "},
          {"QUORVANE_SEAL_ENTROPY_PREFIX", "otro/"},
          {"QUORVANE_PASSWORD_KEY_PREFIX", "K-"},
          {"REFDATA_API_TOKEN", "uno"}};
  const EnvironmentSettings set = ReadSettings(variable);
  EXPECT_EQ(set.routes.hosts.URL(net::Host::kWhatsApp), "wa.example");
  EXPECT_EQ(set.routes.hosts.URL(net::Host::kSunatSolRXH), "http://127.0.0.1:9");
  EXPECT_EQ(set.routes.solClientID, "id");
  EXPECT_EQ(set.routes.solResolve, (std::vector<std::string>{"a:443:127.0.0.1", "b:443:127.0.0.1"}));
  EXPECT_TRUE(set.routes.postgresConfigured);
  EXPECT_EQ(set.fonts.fonts, "fonts.example");
  EXPECT_EQ(set.entropyPrefix, "otro/");
  EXPECT_EQ(set.passwordKeyPrefix, "K-");
  EXPECT_EQ(set.lookupToken, "uno");
  // The lookups' token is asked each time, not kept from the start.
  vars["REFDATA_API_TOKEN"] = "dos";
  EXPECT_EQ(set.routes.lookupToken(), "dos");
  EXPECT_EQ(set.lookupToken, "uno");
}

TEST(Wiring, TheDailyBackupWaitsForTheListener) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("qv_app_wiring_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "data");
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // Copied because the pointer from getenv may not survive the setenv below. After that, saved
  // only tells a variable that was set, even to nothing, from one that was not.
  const std::string saved_xdg = saved ? saved : "";
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);  // the sealing key stays in the test's folder

  auto [ctx, cancel] = base::Context::Background().WithCancel();
  WiringInput in;
  in.data_dir = root / "data";
  in.downloads_dir = root / "data" / "downloads";
  in.app_ctx = ctx;
  in.build_settings.BuildSequence = "1";
  auto wired = WireServices(in);
  ASSERT_TRUE(wired) << wired.error().message();
  // Counts the entries of the backups folder. While the folder does not exist the iterator reports
  // through ec and the count stays 0, which is the answer wanted before the first backup.
  auto backups = [&] {
    std::error_code ec;
    int n = 0;
    for (auto it = fs::directory_iterator(root / "data" / "backups", ec); !ec && it != fs::directory_iterator(); ++it)
      ++n;
    return n;
  };
  // Wiring alone copies nothing: the server is not listening yet.
  EXPECT_EQ(backups(), 0);
  StartBackups(**wired, ctx);
  // The wait is bounded, so a backup that never appears fails the check below after 20 s instead
  // of hanging the run.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (backups() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_GT(backups(), 0);

  // Work stops before what it may use goes away: the context is cancelled and the worker stopped,
  // then the store closed and the services destroyed, and the folder is removed last.
  cancel();
  (*wired)->backupWorker.Stop();
  EXPECT_TRUE((*wired)->companyStore->Close());
  wired->reset();
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  fs::remove_all(root);
}

TEST(Flags, CommandLineSemantics) {
  enum Kind { kOk, kHelp, kBad };
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    std::string message;
  };
  // One dash or two mean the same, but messages name the flag with one, so "--nope" is reported as
  // "-nope"; a third dash is a syntax error.
  const Case cases[] = {
      {{"--port=9000", "-no-browser", "--data", "/tmp/x"}, kOk, ""},
      {{"-port", "0x10"}, kOk, ""},
      {{"-server-mode=false"}, kOk, ""},
      {{"-h"}, kHelp, ""},
      {{"--help"}, kHelp, ""},
      {{"--nope"}, kBad, "flag provided but not defined: -nope"},
      {{"-port=abc"}, kBad, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port"}, kBad, "flag needs an argument: -port"},
      {{"-no-browser=quizas"}, kBad, "invalid boolean value \"quizas\" for -no-browser: parse error"},
      {{"---port=1"}, kBad, "bad flag syntax: ---port=1"},
      {{"--apply-update"}, kBad, "flag provided but not defined: -apply-update"},
      {{"--apply-update", "a", "b"}, kBad, "flag provided but not defined: -apply-update"},
  };
  for (const auto& c : cases) {
    auto out = ParseFlags(c.args, "/def");
    // Help also comes back as an error, so it has to be told apart by ErrHelp before the rest
    // counts as a bad command line.
    const Kind kind = out ? kOk : out.error().Is(ErrHelp()) ? kHelp : kBad;
    EXPECT_EQ(kind, c.kind) << c.args[0];
    EXPECT_EQ(kind == kBad ? out.error().message() : "", c.message) << c.args[0];
  }
  auto ok = ParseFlags({"--port=9000", "-no-browser", "--data", "/tmp/x", "rest", "-no-watchdog"}, "/def");
  EXPECT_EQ(ok->port, 9000);
  EXPECT_TRUE(ok->no_browser);
  EXPECT_FALSE(ok->no_watchdog);  // flags end at the first non-flag argument
  EXPECT_EQ(ok->data, "/tmp/x");
  // The 0x prefix selects base 16: 1 * 16 + 0 = 16.
  EXPECT_EQ(ParseFlags({"-port", "0x10"}, "/def")->port, 16);
  // A boolean never takes the next argument as its value.
  auto b = ParseFlags({"-server-mode", "false"}, "/def");
  EXPECT_TRUE(b->server_mode);
  EXPECT_NE(UsageText("/def").find("  -port int\n    \tPuerto de escucha del servidor web (default 8085)\n"),
            std::string::npos);
}

// Walks down the fallbacks, disabling each source before trying the next: LOCALAPPDATA,
// XDG_DATA_HOME, HOME with .local/share, and last the relative "data". LOCALAPPDATA is emptied
// rather than removed at first, which shows that an empty value counts as unset.
TEST(Paths, DefaultDataDirFollowsTheEnvironment) {
  setenv("LOCALAPPDATA", "/lad", 1);
  EXPECT_EQ(defaultDataDir(), "/lad/Quorvane/data");
  setenv("LOCALAPPDATA", "", 1);
  setenv("XDG_DATA_HOME", "/xdg", 1);
  EXPECT_EQ(defaultDataDir(), "/xdg/Quorvane/data");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/home/ana", 1);
  EXPECT_EQ(defaultDataDir(), "/home/ana/.local/share/Quorvane/data");
  unsetenv("HOME");
  EXPECT_EQ(defaultDataDir(), "data");
  unsetenv("LOCALAPPDATA");
}

TEST(Static, CacheControlTable) {
  struct Case {
    const char* path;
    bool query;
    const char* want;
  };
  // The two /data.json rows differ only in the query flag: with a query the answer may be kept for
  // 86400 s, one day, without one it must be revalidated. /app.js is not stored even with a query,
  // and /STYLES.CSS shows that case is ignored.
  const Case cases[] = {
      {"/", false, "no-cache, no-store, must-revalidate"},
      {"/app.js", true, "no-cache, no-store, must-revalidate"},
      {"/STYLES.CSS", false, "no-cache, no-store, must-revalidate"},
      {"/index.html", false, "no-cache, no-store, must-revalidate"},
      {"/logo.png", false, "private, max-age=86400"},
      {"/data.json", true, "private, max-age=86400"},
      {"/data.json", false, "no-cache"},
      {"/fonts/x.woff2", false, "private, max-age=86400"},
  };
  for (const auto& c : cases) EXPECT_EQ(CacheControlFor(c.path, c.query), c.want) << c.path;
}

TEST(Watchdog, StaleGenerationsDoNothingAndRunningBatchesRearm) {
  std::atomic<int> stops{0};
  std::atomic<bool> running{false};
  IdleWatchdog w(
      false, [&] { return running.load(); }, [&] { ++stops; });
  // An hour keeps the real timer out of the test, so the expiries seen here are the direct Expire
  // calls.
  w.resetShutdownTimer(std::chrono::hours(1));
  uint64_t first = w.Generation();
  w.resetShutdownTimer(std::chrono::hours(1));
  EXPECT_FALSE(w.Expire(first));  // a later arming made it stale
  EXPECT_EQ(stops, 0);

  running = true;
  uint64_t current = w.Generation();
  EXPECT_TRUE(w.Expire(current));  // a batch runs: re-armed, not stopped
  EXPECT_EQ(stops, 0);
  // Re-arming moves the generation on by exactly one, which makes current stale; the last Expire
  // therefore asks for the generation afresh.
  EXPECT_EQ(w.Generation(), current + 1);

  running = false;
  EXPECT_TRUE(w.Expire(w.Generation()));
  EXPECT_EQ(stops, 1);
}

TEST(Watchdog, FiresOnItsOwnAndNeverWhenDisabled) {
  // Atomic because a timer's callback can run while this thread polls, and declared before the
  // watchdogs so that the counters outlive the callbacks referring to them.
  std::atomic<int> stops{0}, offStops{0};
  // The disabled one is armed first and with a far shorter timer: by the
  // time the enabled one has fired, the disabled one's timer is long past.
  IdleWatchdog off(true, nullptr, [&] { ++offStops; });
  off.resetShutdownTimer(std::chrono::milliseconds(1));
  {
    IdleWatchdog w(false, nullptr, [&] { ++stops; });
    w.resetShutdownTimer(std::chrono::milliseconds(100));
    // Allows about 500 * 10 ms = 5 s for a 100 ms timer and leaves as soon as it fires.
    for (int i = 0; i < 500 && stops == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(stops, 1);
  }
  off.resetShutdownTimer(std::chrono::milliseconds(1));
  EXPECT_EQ(offStops, 0);
  // Two calls to resetShutdownTimer have not moved the generation from 0: a disabled watchdog does
  // not even count an arming.
  EXPECT_EQ(off.Generation(), 0u);
}

}  // namespace
}  // namespace qv::app
