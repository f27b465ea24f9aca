// The self-updater end to end, with two test builds carrying the test
// release key: build 44, installed as "vantrel-server" in a folder of its
// own and pointed at the fake central server, downloads build 45, installs
// it through its helper copy and 45 confirms its start; an update that
// cannot start is rolled back and 44 runs again with updates off.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/context.h"
#include "e2e/harness.h"
#include "fakes/central_fake.h"
#include "support/free_port.h"
#include "support/release_signer.h"
#include "support/wait.h"
#include "updater/manifest.h"

namespace qv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

using testsupport::Eventually;

// The copies installed here are stripped of debug information and symbols,
// as a release is.
std::string strippedCopy(const std::string& binary, const fs::path& out) {
  std::string cmd = "objcopy --strip-all '" + binary + "' '" + out.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return ReadText(out);
}

// Processes whose executable lies in folder (started by the helper, so not
// our children), with their arguments.
std::vector<std::pair<pid_t, std::vector<std::string>>> runningIn(const fs::path& folder) {
  std::vector<std::pair<pid_t, std::vector<std::string>>> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code lec;
    fs::path exe = fs::read_symlink(e.path() / "exe", lec);
    if (lec || exe.parent_path() != folder) continue;
    std::string raw = ReadText(e.path() / "cmdline");
    std::vector<std::string> args;
    for (size_t at = 0; at < raw.size();) {
      size_t end = raw.find('\0', at);
      args.push_back(raw.substr(at, end - at));
      at = end == std::string::npos ? raw.size() : end + 1;
    }
    std::string stat = ReadText(e.path() / "stat");
    if (stat.find(") Z") != std::string::npos) continue;  // ended, not yet reaped
    out.emplace_back(std::stoi(name), args);
  }
  return out;
}

struct Installed {
  Installed() {
    fs::create_directories(app);
    old = strippedCopy(ServerBinaryWithSequence(44), app / "vantrel-server");
    fs::permissions(app / "vantrel-server", fs::perms::owner_all);
    port = testsupport::FreeLoopbackPort();
    args = {"--no-browser",
            "--port",
            std::to_string(port),
            "--data",
            (dir.path / "data").string(),
            "--downloads",
            (dir.path / "dl").string()};
    env = {{"QUORVANE_CENTRAL_URL", central.URL()}, {"XDG_CONFIG_HOME", (dir.path / "config").string()}};
  }
  ~Installed() {
    for (auto& [pid, a] : runningIn(app)) ::kill(pid, SIGKILL);
  }
  void Offer(const std::string& bytes) {
    auto rel = testsupport::ReleaseFor(bytes, 45, QV_VERSION);
    central.SetLatest(testsupport::Envelope(testsupport::TestReleaseKey(QV_TEST_UPDATE_PRIVATE_KEY), rel), "\"r45\"");
    central.SetArtifact(rel["artifact"], bytes);
  }
  // Opens the page the way the window does (each start has its own launch
  // link); false while the server does not take it.
  bool Launch() {
    std::string page = ReadText(dir.path / "data" / "abrir-quorvane.html");
    auto at = page.find("url=");
    if (at == std::string::npos) return false;
    std::string url = page.substr(at + 4, page.find('"', at) - at - 4);
    auto api = url.find("/api/");
    if (api == std::string::npos) return false;
    net::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + url.substr(api);
    req.headers = {{"Sec-Fetch-Site", "cross-site"}};
    req.timeout = 5s;
    auto r = browser.Do(base::Context::Background(), req);
    return r && r->status == 200;
  }
  // The status, or an empty object while nothing answers.
  Json Status() {
    net::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/app/update/status";
    req.timeout = 5s;
    auto r = browser.Do(base::Context::Background(), req);
    Json j = r ? Json::parse(r->body, nullptr, false) : Json::object();
    return j.is_object() ? j : Json::object();
  }
  // Starts 44, waits until it has prepared 45, and asks it to install.
  void StartAndInstall() {
    proc = std::make_unique<Process>(args, env, dir.path, (app / "vantrel-server").string());
    ASSERT_GT(WaitForPort(dir.path / "data", 60s), 0) << proc->Stderr();
    ASSERT_TRUE(Launch());
    ASSERT_TRUE(Eventually([&] { return Status().value("ready", false); }, 120s)) << Status().dump();
    EXPECT_EQ(Status()["sequence"], 45);
    Send(browser, port, "/api/session");
    auto r = Send(browser, port, "/api/app/update/install", {{"Content-Type", "application/json"}}, "POST", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"success":true,"message":"Nueva versión encontrada. Actualizando y reiniciando Quorvane de )"
                      R"(inmediato..."})");
    EXPECT_EQ(proc->Wait(30s), std::optional<int>(0));
  }
  Json Result() {
    for (auto& e : fs::directory_iterator(dir.path / "data" / "updates")) {
      if (e.path().string().ends_with(".result.json")) return Json::parse(ReadText(e.path()), nullptr, false);
    }
    return nullptr;
  }

  TempDir dir;
  fs::path app = dir.path / "app";
  fakes::CentralFake central;
  std::string old;
  int port = 0;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::unique_ptr<Process> proc;
  net::HttpClient browser{JarOptions()};
};

TEST(Update, BuildFortyFourInstallsFortyFiveWhichConfirms) {
  Installed in;
  const std::string fresh = strippedCopy(ServerBinaryWithSequence(45), in.dir.path / "45");
  ASSERT_LE(static_cast<std::int64_t>(fresh.size()), updater::kMaxArtifactBytes);
  in.Offer(fresh);
  in.StartAndInstall();
  ASSERT_TRUE(Eventually([&] { return !in.Result().is_null(); }, 120s));
  auto result = in.Result();
  EXPECT_EQ(result["success"], true) << result.dump();
  EXPECT_EQ(ReadText(in.app / "vantrel-server"), fresh);
  EXPECT_EQ(ReadText(in.app / "vantrel-server.previous-45"), in.old);
  // The download was asked for gzip and came so.
  for (const auto& r : in.central.server().Received())
    if (r.path.starts_with(fakes::CentralFake::kDownload)) {
      EXPECT_EQ(r.Header("X-Quorvane-Compress"), "gzip");
    }
  auto running = runningIn(in.app);
  ASSERT_EQ(running.size(), 1u);
  const auto& args = running[0].second;
  EXPECT_NE(std::find(args.begin(), args.end(), "--update-health"), args.end());
  EXPECT_EQ(std::find(args.begin(), args.end(), "--no-auto-update"), args.end());
}

TEST(Update, AnUpdateThatCannotStartIsRolledBack) {
  Installed in;
  // An executable that ends at once.
  in.Offer(ReadText(QV_FAKE_APP) + "\n#QVFAKE:exit 45 x\n");
  in.StartAndInstall();
  ASSERT_TRUE(Eventually([&] { return !in.Result().is_null(); }, 120s)) << ReadText(in.dir.path / "data" / "app.log");
  auto result = in.Result();
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["error"],
            "sin confirmación de arranque; se restauró el ejecutable anterior (no revierte datos/migraciones)");
  EXPECT_EQ(ReadText(in.app / "vantrel-server"), in.old);
  // 44 runs again, with automatic updates off.
  ASSERT_TRUE(Eventually(
      [&] {
        return in.Launch() && in.Status().value("message", "") == "Actualizaciones automáticas pausadas en esta sesión";
      },
      60s))
      << in.Status().dump() << ReadText(in.dir.path / "data" / "app.log");
  EXPECT_EQ(in.Status()["enabled"], false);
  auto running = runningIn(in.app);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].second.back(), "--no-auto-update");
}

}  // namespace
}  // namespace qv::e2e
