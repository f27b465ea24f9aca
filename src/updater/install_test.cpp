/*
 * Runs Apply, WriteApplyResult, Acknowledge and BeginApply on real files and processes in
 * temporary folders. An Install builds a small installation with a signed release and a ready
 * handoff, so the Apply tests play the helper without BeginApply. The programs started are copies
 * of a fake app, which leave their arguments and process numbers in bin/runs.log. The tests then
 * compare file contents, leftover names and that log with what should have happened. The last two
 * tests use a Manager directly.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fileutil.h"
#include "base/json.h"
#include "fakes/central_fake.h"
#include "support/release_signer.h"
#include "support/wait.h"
#include "updater/updater.h"

namespace qv::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = qv::base::Json;

std::string messageOf(const base::Status& st) { return st ? "" : st.error().message(); }

// The appended line makes the bytes differ for each spec, so comparing contents shows which
// version sits at a path.
std::string fakeApp(const std::string& spec) {
  return base::ReadFile(QV_FAKE_APP).value_or("") + "\n#QVFAKE:" + spec + "\n";
}

// A process identifier that belonged to a process that has ended.
long long endedPID() {
  // waitpid also removes the ended child from the process table, so Apply does not find its
  // supposed parent still there.
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  int st = 0;
  ::waitpid(p, &st, 0);
  return p;
}

// An installed program (the fake app) in bin/, an updates folder holding
// a release of another fake app, and the handoff the running program
// would have written.
struct Install {
  // Lays out what Apply expects: the old program in bin/, the release under its manifest name in
  // updates/, and a handoff beside it. Release 45 is one above the "44" in settings, so an
  // unchanged Install is accepted.
  explicit Install(const std::string& newSpec, std::vector<std::string> args = {"--port", "8085"}) {
    char t[] = "/tmp/qv-install-XXXXXX";
    root = ::mkdtemp(t);
    updates = root / "updates";
    fs::create_directories(root / "bin");
    fs::create_directories(updates);
    target = root / "bin" / "vantrel-server";
    old = fakeApp("old");
    write(target, old, 0700);
    fresh = fakeApp(newSpec);
    auto rel = testsupport::ReleaseFor(fresh, 45, "2.0.45");
    write(updates / rel["artifact"].get<std::string>(), fresh, 0600);
    manifest = testsupport::Envelope(testsupport::TestReleaseKey(QV_TEST_UPDATE_PRIVATE_KEY), rel);
    handoff = (updates / "apply-777.json").string();
    Json h = {{"manifest", base::Base64Encode(manifest)},
              {"target", target.string()},
              {"parent_pid", endedPID()},
              {"args", args}};
    write(handoff, h.dump(), 0600);
  }
  ~Install() {
    // Programs started by Apply may outlive the test; they are killed through their logged numbers
    // before the folder goes away.
    for (const auto& r : Runs()) ::kill(static_cast<pid_t>(r["pid"].get<long long>()), SIGKILL);
    fs::remove_all(root);
  }
  static void write(const fs::path& p, const std::string& bytes, unsigned mode) {
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // the mode is set and before a program is started from it.
    std::ofstream(p, std::ios::binary) << bytes;
    ::chmod(p.c_str(), mode);
  }
  // Reads one JSON object per line. Without a log the list is empty, which the refusal test takes
  // as proof that nothing was started.
  std::vector<Json> Runs() const {
    std::vector<Json> out;
    std::ifstream in(root / "bin" / "runs.log");
    for (std::string l; std::getline(in, l);) out.push_back(Json::parse(l));
    return out;
  }
  std::vector<std::string> Named(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(root / "bin"))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
    return out;
  }
  // The placeholder makes a missing file show up as a failed comparison with a readable text.
  std::string Read(const fs::path& p) const { return base::ReadFile(p).value_or("<missing>"); }

  fs::path root, updates;
  fs::path target;
  std::string old, fresh, manifest, handoff;
  BuildSettings settings{.BuildSequence = "44", .RequireAuthenticode = "false", .PublicKey = QV_TEST_UPDATE_PUBLIC_KEY};
};

TEST(Apply, ConfirmedStartKeepsThePreviousVersion) {
  // The old health flag and --no-auto-update must both vanish from the new version's arguments,
  // while --port and --no-browser keep their order.
  Install in("confirm 45 2.0.45", {"--port", "8085", "--update-health", "/old/apply-1.json.health.json",
                                   "--no-auto-update", "--no-browser"});
  // A backup of the same sequence from an earlier attempt is moved aside.
  Install::write(in.target.string() + ".previous-45", "earlier", 0700);
  auto st = Apply(in.handoff, in.settings);
  ASSERT_TRUE(st) << messageOf(st);
  EXPECT_EQ(in.Read(in.target), in.fresh);
  EXPECT_EQ(in.Read(in.target.string() + ".previous-45"), in.old);
  auto aside = in.Named("vantrel-server.previous-45.");
  // The suffix after the dot is the time, so the test looks the name up by its prefix instead of
  // naming it.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(in.Read(in.root / "bin" / aside[0]), "earlier");
  EXPECT_TRUE(in.Named("vantrel-server.new-").empty());
  auto runs = in.Runs();
  // A single run shows that the previous version was not started again after the confirmation.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"],
            Json::parse(R"(["--port","8085","--no-browser","--update-health",")" + in.handoff + R"(.health.json"])"));

  WriteApplyResult(in.handoff, st);
  auto result = Json::parse(in.Read(in.handoff + ".result.json"));
  EXPECT_EQ(result["success"], true);
  EXPECT_FALSE(result.contains("error"));
  struct stat rs {};
  ::stat((in.handoff + ".result.json").c_str(), &rs);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(rs.st_mode & 0777, 0600u);
}

TEST(Apply, UnconfirmedStartRollsBackAndRestartsThePreviousVersion) {
  struct Case {
    const char* spec;
    std::chrono::milliseconds wait;
  };
  // An executable that exits at once is rolled back without waiting for
  // the deadline; a health file that does not name the release exactly
  // never confirms.
  for (const Case& c :
       {Case{"exit 45 2.0.45", 90s}, Case{"numeric 45 2.0.45", 1500ms}, Case{"wrongversion 45 2.0.45", 1500ms}}) {
    // The arguments hold a health flag of the previous version's own, to show that a rollback
    // hands it back unchanged.
    Install in(c.spec, {"--port", "8085", "--update-health", "/old/h.json", "--no-auto-update"});
    // An earlier failed copy and the prepared update of this release.
    Install::write(in.target.string() + ".failed-45-1", in.fresh, 0700);
    Install::write(in.updates / "pending.json", "{}", 0600);
    const auto began = std::chrono::steady_clock::now();
    auto st = Apply(in.handoff, in.settings, c.wait);
    // With a 90 s timeout, "exit" can stay below 60 s only if Apply notices the ended child; the
    // other two specs run to their 1.5 s deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s) << c.spec;
    EXPECT_EQ(messageOf(st),
              "sin confirmación de arranque; se restauró el ejecutable anterior (no revierte datos/migraciones)")
        << c.spec;
    EXPECT_EQ(in.Read(in.target), in.old) << c.spec;
    EXPECT_FALSE(fs::exists(in.target.string() + ".previous-45")) << c.spec;
    // One failed copy is kept, never one more per attempt; the release is
    // remembered as failed and is no longer the prepared update.
    auto failed = in.Named("vantrel-server.failed-");
    ASSERT_EQ(failed.size(), 1u) << c.spec;
    // The copy named 45-1 was there before the attempt, so finding another name proves it was
    // replaced and not just kept.
    EXPECT_NE(failed[0], "vantrel-server.failed-45-1") << c.spec;
    EXPECT_EQ(in.Read(in.root / "bin" / failed[0]), in.fresh);
    EXPECT_EQ(failedReleaseSequence(in.updates), 45) << c.spec;
    EXPECT_FALSE(fs::exists(in.updates / "pending.json")) << c.spec;
    // The previous version restarted with its own arguments and updates off.
    testsupport::Eventually([&] { return in.Runs().size() >= 2; }, 20s);
    auto runs = in.Runs();
    // The first run is the rejected new version, the second the restored one. The restart happens
    // just before Apply returns, hence the wait above for its log line.
    ASSERT_EQ(runs.size(), 2u) << c.spec;
    EXPECT_EQ(runs[1]["args"], Json::parse(R"(["--port","8085","--update-health","/old/h.json","--no-auto-update"])"));

    WriteApplyResult(in.handoff, st);
    auto result = Json::parse(in.Read(in.handoff + ".result.json"));
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["error"], messageOf(st));
    EXPECT_EQ(result.begin().key(), "at");
  }
}

// Each case changes one thing in an otherwise valid installation and expects its refusal before
// the first rename in bin/.
TEST(Apply, RefusalsLeaveTheInstalledProgramUntouched) {
  struct Case {
    const char* name;
    std::function<void(Install&)> change;
    std::string want;
  };
  // Edits the handoff as JSON and writes it back, so the rest of it stays valid and the refusal
  // comes from the edit.
  auto rewrite = [](Install& in, std::function<void(Json&)> f) {
    Json h = Json::parse(in.Read(in.handoff));
    f(h);
    Install::write(in.handoff, h.dump(), 0600);
  };
  const std::vector<Case> cases = {
      {"oversized handoff", [&](Install& in) { rewrite(in, [](Json& h) { h["pad"] = std::string(262145, ' '); }); },
       "protocolo de instalación inválido"},
      {"101 arguments",
       [&](Install& in) { rewrite(in, [](Json& h) { h["args"] = std::vector<std::string>(101, "x"); }); },
       "protocolo de instalación inválido"},
      {"relative target", [&](Install& in) { rewrite(in, [](Json& h) { h["target"] = "bin/vantrel-server"; }); },
       "protocolo de instalación inválido"},
      {"other program name",
       [&](Install& in) { rewrite(in, [&](Json& h) { h["target"] = (in.root / "bin" / "other").string(); }); },
       "protocolo de instalación inválido"},
      {"parent 0", [&](Install& in) { rewrite(in, [](Json& h) { h["parent_pid"] = 0; }); },
       "protocolo de instalación inválido"},
      {"100 arguments pass on to the signature",
       [&](Install& in) {
         rewrite(in, [](Json& h) {
           h["args"] = std::vector<std::string>(100, "x");
           // Signed with a key that settings does not list. Getting the signature message, not the
           // protocol one, proves that 100 arguments passed readHandoff.
           h["manifest"] = base::Base64Encode(testsupport::Envelope(testsupport::NewEd25519Key(), std::string("{}")));
         });
       },
       "firma de actualización inválida"},
      {"release not newer", [](Install& in) { in.settings.BuildSequence = "45"; },
       "actualización inferior o ya instalada"},
      {"artifact altered",
       [](Install& in) {
         // The artifact is recognised by its name of 64 characters. The old app's marker is 14
         // bytes shorter than the release's, so the size already differs.
         for (auto& e : fs::directory_iterator(in.updates))
           if (e.path().filename().string().size() == 64) Install::write(e.path(), in.old, 0600);
       },
       "tamaño o tipo de ejecutable inválido"},
  };
  for (const auto& c : cases) {
    Install in("confirm 45 2.0.45");
    c.change(in);
    EXPECT_EQ(messageOf(Apply(in.handoff, in.settings)), c.want) << c.name;
    EXPECT_EQ(in.Read(in.target), in.old) << c.name;
    EXPECT_TRUE(in.Runs().empty()) << c.name;
    // The trailing dot leaves out the program itself and covers staged, backup and failed copies
    // alike.
    EXPECT_EQ(in.Named("vantrel-server.").size(), 0u) << c.name;
  }
}

TEST(Acknowledge, OnlyTheUpdatesFolderAndItsHandoffNames) {
  char t[] = "/tmp/qv-ack-XXXXXX";
  fs::path root = ::mkdtemp(t);
  auto m = Manager::New(
      root, [] { return std::string(); }, BuildSettings{.BuildSequence = "44", .PublicKey = QV_TEST_UPDATE_PUBLIC_KEY},
      ManagerOptions{.target = root / "vantrel-server"});
  ASSERT_TRUE(m);
  const fs::path u = root / "updates";
  EXPECT_TRUE((*m)->Acknowledge("", "2.0.15"));
  // One path fails for its folder, one for its prefix and one for its suffix; the rest of each is
  // acceptable.
  for (const std::string& bad : {(root / "apply-1.json.health.json").string(), (u / "x-1.json.health.json").string(),
                                 (u / "apply-1.json.result.json").string()})
    EXPECT_EQ(messageOf((*m)->Acknowledge(bad, "2.0.15")), "ruta de confirmación de actualización inválida") << bad;
  // "sub" is not created: the path is cleaned as text, without looking at the disk.
  const std::string good = (u / "sub" / ".." / "apply-1.json.health.json").string();
  ASSERT_TRUE((*m)->Acknowledge(good, "2.0.15"));
  // The sequence is quoted, as healthConfirms accepts it only as text.
  EXPECT_EQ(base::ReadFile(u / "apply-1.json.health.json").value_or(""), R"({"sequence":"44","version":"2.0.15"})");
  fs::remove_all(root);
}

TEST(BeginApply, RefusesWhileCheckingAndUnderAnotherName) {
  char t[] = "/tmp/qv-begin-XXXXXX";
  fs::path root = ::mkdtemp(t);
  fakes::CentralFake central;
  fakes::FakeResponse slow;
  slow.status = 404;
  // Holds the answer back for 1.5 s, which leaves time to call BeginApply while the check is under
  // way.
  slow.delay = 1500ms;
  central.OverrideRelease(fakes::CentralFake::kLatest, slow);
  auto m = Manager::New(
      root, [&] { return central.URL(); }, BuildSettings{.BuildSequence = "44", .PublicKey = QV_TEST_UPDATE_PUBLIC_KEY},
      ManagerOptions{.target = root / "bin" / "quorvane"});
  ASSERT_TRUE(m);
  std::jthread check([&] { (void)(*m)->Check(base::Context::Background()); });
  // Without this wait BeginApply could run before the thread has set Checking and would be refused
  // for the program name instead.
  ASSERT_TRUE(testsupport::Eventually([&] { return (*m)->CurrentStatus().Checking; }, 10s));
  EXPECT_EQ(messageOf((*m)->BeginApply({})), "actualizador ocupado");
  EXPECT_FALSE((*m)->CurrentStatus().Applying);
  // The check has to be over before the next call, or that would be answered as busy again.
  check.join();
  EXPECT_EQ(messageOf((*m)->BeginApply({})), "instale como vantrel-server antes de actualizar");
  // This refusal comes after Applying was set, so it tests the reset; the busy one above returned
  // before setting it.
  EXPECT_FALSE((*m)->CurrentStatus().Applying);
  EXPECT_TRUE(fs::is_empty(root / "updates"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace qv::updater
