/*
 * Exercises the update manager end to end against a fake central server, with real files in a
 * temporary directory. The tests build a Rig, make a Manager from it, and then call Check directly
 * or run the loop on a thread. Results are read from the returned status, CurrentStatus, the files
 * under updates and the requests the fake recorded. A second Make on the same Rig stands for a
 * restart, since both managers work on one directory. The loop tests must cancel their context
 * before joining, because an enabled Run ends only with it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fileutil.h"
#include "fakes/central_fake.h"
#include "support/release_signer.h"
#include "support/wait.h"
#include "updater/updater.h"

namespace qv::updater {
namespace {

namespace fs = std::filesystem;
using fakes::CentralFake;
using fakes::FakeResponse;
using namespace std::chrono_literals;

// An empty string means success, so comparing with an expected message also fails when the call
// wrongly succeeded.
std::string messageOf(const base::Status& st) { return st ? "" : st.error().message(); }

// Holds one test's directory, server, address and identity. The callbacks given to a manager read
// url and token through this Rig at each call, so a test can change them after Make, and the Rig
// must outlive the managers' use of them.
struct Rig {
  Rig() {
    char t[] = "/tmp/qv-updater-XXXXXX";
    dir = ::mkdtemp(t);
    url = central.URL();
  }
  ~Rig() { fs::remove_all(dir); }

  // Builds a manager over the Rig's directory as a build with the given sequence, 44 by default,
  // so 45 is the first newer release. An empty keys string leaves updates unconfigured. Any target
  // in opts is overwritten.
  std::shared_ptr<Manager> Make(std::string sequence = "44", std::string keys = QV_TEST_UPDATE_PUBLIC_KEY,
                                ManagerOptions opts = {}) {
    opts.target = dir / "bin" / "vantrel-server";
    auto m = Manager::New(
        dir, [this] { return url; },
        BuildSettings{.BuildSequence = sequence, .RequireAuthenticode = "false", .PublicKey = keys}, opts);
    EXPECT_TRUE(m) << m.error().message();
    (*m)->SetInstalledVersion("2.0.15");
    (*m)->SetIdentity([this] {
      return std::pair<std::string, std::string>{token, "0123456789abcdef0123456789abcdef"};
    });
    return *m;
  }
  // Offers a release of these executable bytes; returns its artifact name.
  std::string Offer(const std::string& bytes, long long sequence, const std::string& etag = "\"e1\"") {
    // Version and sequence move together: 45 becomes 2.0.45. Envelope and bytes are set from one
    // release, so they agree until a test replaces one of them.
    auto rel = testsupport::ReleaseFor(bytes, sequence, "2.0." + std::to_string(sequence));
    central.SetLatest(testsupport::Envelope(key, rel), etag);
    central.SetArtifact(rel["artifact"], bytes);
    return rel["artifact"];
  }
  std::vector<fakes::FakeRequest> Latest() { return central.Received(CentralFake::kLatest); }
  bool HasPartial() {
    // The iterator throws when updates does not exist, so call this only once that directory is
    // there.
    for (auto& e : fs::directory_iterator(dir / "updates"))
      if (e.path().extension() == ".partial") return true;
    return false;
  }

  fs::path dir;
  CentralFake central;
  std::string url;
  std::string token = "tok-1";
  testsupport::KeyPtr key = testsupport::TestReleaseKey(QV_TEST_UPDATE_PRIVATE_KEY);
};

// An absent key is no construction error: the manager exists, disabled, and Check fails without
// sending a request.
TEST(Manager, WithoutKeyItIsNotConfigured) {
  Rig rig;
  auto m = rig.Make("44", "");
  auto s = m->CurrentStatus();
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.Message, "Actualizador no configurado");
  EXPECT_EQ(messageOf(m->Check(base::Context::Background())), "actualizador no configurado");
  EXPECT_EQ(rig.central.Hits(CentralFake::kLatest), 0u);
  // A bad build sequence, in contrast, makes New itself fail. No key is set here either, and the
  // sequence error is still the one returned.
  auto bad = Manager::New(
      rig.dir, [] { return ""; }, BuildSettings{.BuildSequence = "-1"}, ManagerOptions{.target = "/x/vantrel-server"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "secuencia de compilación inválida");
}

TEST(Manager, CentralServerAddressRules) {
  Rig rig;
  auto m = rig.Make();
  const std::string port = std::to_string(rig.central.server().Port());
  struct Case {
    std::string url, want;  // want "" = the request was made
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "///", ""},
      {"http://localhost:" + port, ""},
      {"http://example.com", "las actualizaciones requieren HTTPS"},
      {"http://127.0.0.2:" + port, "las actualizaciones requieren HTTPS"},
      {"https://127.0.0.1:" + port + "/api", "servidor de actualización inválido"},
      {"https://user@127.0.0.1:" + port, "servidor de actualización inválido"},
      {"https://127.0.0.1:" + port + "?x=1", "servidor de actualización inválido"},
      {"https://127.0.0.1:" + port + "#f", "servidor de actualización inválido"},
      {"", "servidor de actualización inválido"},
  };
  for (const auto& c : cases) {
    rig.url = c.url;
    auto before = rig.central.Hits(CentralFake::kLatest);
    auto st = m->Check(base::Context::Background());
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.url << ": " << messageOf(st);  // 404: nothing offered
      EXPECT_EQ(rig.central.Hits(CentralFake::kLatest), before + 1) << c.url;
    } else {
      EXPECT_EQ(messageOf(st), c.want) << c.url;
      EXPECT_TRUE(m->CurrentStatus().LastError);
    }
  }
}

TEST(Manager, DownloadsGzipVerifiesPreparesAndReports) {
  Rig rig;
  auto m = rig.Make();
  auto sub = m->Subscribe();  // never read until the end
  // 3 << 20 is 3145728 bytes, three times VerifyArtifact's read size of 1 << 20, so hashing the
  // file takes several reads.
  const std::string exe = testsupport::FakeExecutable(3 << 20, 'a');
  const std::string artifact = rig.Offer(exe, 45);
  ASSERT_TRUE(m->Check(base::Context::Background()));
  auto s = m->CurrentStatus();
  EXPECT_TRUE(s.Available && s.Ready && !s.Checking && !s.LastError);
  EXPECT_EQ(s.Progress, 100);
  EXPECT_EQ(s.Sequence, 45);
  EXPECT_EQ(s.Version, "2.0.45");
  EXPECT_EQ(s.Message, "Descargada y verificada; se instalará al reiniciar o con el botón de actualización");
  // The slow subscriber finds exactly the latest record.
  auto latest = sub.queue->Take(base::Context::Background(), 10ms);
  ASSERT_TRUE(latest);
  EXPECT_TRUE(latest->Ready);
  // Nothing more arrives, so the earlier records were replaced rather than queued.
  EXPECT_FALSE(sub.queue->Take(base::Context::Background(), 10ms));
  sub.cancel();

  // The bytes on disk are the unpacked executable, although the download below was asked for as
  // gzip.
  EXPECT_EQ(base::ReadFile(rig.dir / "updates" / artifact).value_or(""), exe);
  EXPECT_FALSE(rig.HasPartial());
  Release rel;
  ASSERT_TRUE(m->Prepared(rel));
  EXPECT_EQ(rel.Sequence, 45);

  auto dl = rig.central.Received(std::string(CentralFake::kDownload) + artifact);
  ASSERT_EQ(dl.size(), 1u);
  EXPECT_EQ(dl[0].Header("X-Quorvane-Compress"), "gzip");
  EXPECT_EQ(dl[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(dl[0].Header("X-Machine-ID"), "0123456789abcdef0123456789abcdef");
  ASSERT_EQ(rig.central.Reports().size(), 1u);
  EXPECT_EQ(rig.central.Reports()[0], R"({"state":"ready","version":"2.0.45"})");

  // The next check asks with the tag, gets 304 and changes nothing.
  ASSERT_TRUE(m->Check(base::Context::Background()));
  auto latestReqs = rig.Latest();
  ASSERT_EQ(latestReqs.size(), 2u);
  EXPECT_EQ(latestReqs[0].Header("If-None-Match"), "");
  EXPECT_EQ(latestReqs[1].Header("If-None-Match"), "\"e1\"");
  EXPECT_TRUE(m->CurrentStatus().Ready);

  // An artifact already present is not downloaded again.
  rig.central.SetLatest(testsupport::Envelope(rig.key, testsupport::ReleaseFor(exe, 45, "2.0.45")), "\"e2\"");
  // With the record gone but the artifact kept, the check has to rebuild pending.json from the
  // file on disk. The new tag e2 rules out a 304 that would end the check early.
  fs::remove(rig.dir / "updates" / "pending.json");
  ASSERT_TRUE(m->Check(base::Context::Background()));
  EXPECT_EQ(rig.central.Hits(CentralFake::kDownload), 1u);
  EXPECT_TRUE(fs::exists(rig.dir / "updates" / "pending.json"));
  EXPECT_TRUE(m->CurrentStatus().Ready);
}

// Each row starts from a valid offer of release 45 and spoils one thing, so the error names the
// check that caught it. After the failure the status must carry the same message, nothing may be
// ready, and neither a partial file nor pending.json may remain.
TEST(Manager, BadDownloadsAndAnswersFailAndLeaveNoPartialFile) {
  const std::string exe = testsupport::FakeExecutable(200000, 'b');
  struct Case {
    const char* name;
    std::function<void(Rig&, const std::string& artifact)> arrange;
    std::string want;  // prefix of the error
  };
  const std::vector<Case> cases = {
      {"one byte short", [&](Rig& r, const std::string& a) { r.central.SetArtifact(a, exe.substr(1)); },
       "descarga incompleta o excesiva"},
      {"one byte long", [&](Rig& r, const std::string& a) { r.central.SetArtifact(a, exe + "z"); },
       "descarga incompleta o excesiva"},
      {"plain and tampered",
       [&](Rig& r, const std::string& a) {
         r.central.SetGzip(false);
         std::string t = exe;
         // The length stays 200000, so the size check passes and only the hash can tell.
         t[100] = 'Z';
         r.central.SetArtifact(a, t);
       },
       "hash de actualización no coincide"},
      {"corrupt gzip",
       [](Rig& r, const std::string&) {
         FakeResponse f;
         f.body = "this is not gzip at all";
         // The upper-case value must still select decompression: read as plain bytes, this body
         // would fail on its size instead.
         f.headers = {{"X-Quorvane-Encoding", "GZIP"}};
         r.central.OverrideRelease(CentralFake::kDownload, f);
       },
       "descomprimiendo actualización: "},
      {"download missing",
       [](Rig& r, const std::string&) {
         FakeResponse f;
         f.status = 404;
         r.central.OverrideRelease(CentralFake::kDownload, f);
       },
       "ejecutable de actualización no disponible"},
      {"redirected manifest",
       [](Rig& r, const std::string&) {
         FakeResponse f;
         f.status = 302;
         f.headers = {{"Location", "http://127.0.0.1:9/elsewhere"}};
         r.central.OverrideRelease(CentralFake::kLatest, f);
       },
       "redirección de actualización no permitida"},
      {"server error",
       [](Rig& r, const std::string&) {
         FakeResponse f;
         f.status = 503;
         r.central.OverrideRelease(CentralFake::kLatest, f);
       },
       "servidor de versiones no disponible"},
      {"oversized manifest", [](Rig& r, const std::string&) { r.central.SetLatest(std::string(65537, ' '), "\"x\""); },
       "manifiesto inválido"},
      {"unknown signer",
       [&](Rig& r, const std::string&) {
         r.central.SetLatest(
             testsupport::Envelope(testsupport::NewEd25519Key(), testsupport::ReleaseFor(exe, 45, "2.0.45")));
       },
       "firma de actualización inválida"},
  };
  for (const auto& c : cases) {
    // A fresh Rig for each row keeps tags and files from one failure out of the next.
    Rig rig;
    auto m = rig.Make();
    const std::string artifact = rig.Offer(exe, 45);
    c.arrange(rig, artifact);
    auto st = m->Check(base::Context::Background());
    EXPECT_TRUE(messageOf(st).starts_with(c.want)) << c.name << ": " << messageOf(st);
    auto s = m->CurrentStatus();
    EXPECT_TRUE(s.LastError) << c.name;
    EXPECT_EQ(s.Message, messageOf(st)) << c.name;
    EXPECT_FALSE(s.Ready) << c.name;
    EXPECT_FALSE(rig.HasPartial()) << c.name;
    EXPECT_FALSE(fs::exists(rig.dir / "updates" / "pending.json")) << c.name;
  }
}

// The manifest passes and its tag arrives before the download fails. Were the tag kept, the next
// ask could be answered 304 and the download would not be tried again until the release changed.
TEST(Manager, FailedDownloadRefetchesTheManifestInFull) {
  Rig rig;
  auto m = rig.Make();
  const std::string exe = testsupport::FakeExecutable(5000);
  const std::string artifact = rig.Offer(exe, 45);
  rig.central.SetArtifact(artifact, exe.substr(1));
  EXPECT_EQ(messageOf(m->Check(base::Context::Background())), "descarga incompleta o excesiva");
  // Available speaks for the accepted manifest, Ready for the file, so the first stays set after a
  // failed download.
  EXPECT_TRUE(m->CurrentStatus().Available);
  rig.central.SetArtifact(artifact, exe);
  ASSERT_TRUE(m->Check(base::Context::Background()));
  EXPECT_EQ(rig.Latest().back().Header("If-None-Match"), "");
  EXPECT_TRUE(m->CurrentStatus().Ready);
}

TEST(Manager, NoNewerReleaseAndTheEntityTag) {
  Rig rig;
  auto m = rig.Make();
  // Nothing offered: 404.
  ASSERT_TRUE(m->Check(base::Context::Background()));
  EXPECT_EQ(m->CurrentStatus().Message, "No hay actualización disponible");
  // The build's own sequence: not newer; the tag is kept for the next ask.
  rig.Offer(testsupport::FakeExecutable(100), 44, "\"same\"");
  ASSERT_TRUE(m->Check(base::Context::Background()));
  EXPECT_FALSE(m->CurrentStatus().Available);
  ASSERT_TRUE(m->Check(base::Context::Background()));
  EXPECT_EQ(rig.Latest().back().Header("If-None-Match"), "\"same\"");
  // After a 404 the tag is forgotten.
  rig.central.SetLatest(std::nullopt);
  ASSERT_TRUE(m->Check(base::Context::Background()));
  // Offered under the same tag as before, so a tag that survived the 404 would show up in the next
  // request.
  rig.Offer(testsupport::FakeExecutable(100), 44, "\"same\"");
  ASSERT_TRUE(m->Check(base::Context::Background()));
  EXPECT_EQ(rig.Latest().back().Header("If-None-Match"), "");
}

TEST(Manager, AnonymousRetryAndNoReportWithoutToken) {
  Rig rig;
  auto m = rig.Make();
  rig.central.server().Guard([](const fakes::FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.Header("Authorization").empty()) return std::nullopt;
    FakeResponse f;
    f.status = 401;
    return f;
  });
  rig.Offer(testsupport::FakeExecutable(1000), 45);
  ASSERT_TRUE(m->Check(base::Context::Background()));
  auto reqs = rig.Latest();
  // One refused request with identity, then the retry without it. The machine ID is dropped along
  // with the token.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("Authorization"), "");
  EXPECT_EQ(reqs[1].Header("X-Machine-ID"), "");
  EXPECT_TRUE(m->CurrentStatus().Ready);

  Rig anon;
  // An empty token counts as no identity: the machine ID is withheld although the callback still
  // supplies one.
  anon.token = "";
  auto a = anon.Make();
  anon.Offer(testsupport::FakeExecutable(1000), 45);
  ASSERT_TRUE(a->Check(base::Context::Background()));
  for (const auto& r : anon.central.server().Received()) {
    EXPECT_EQ(r.Header("Authorization"), "") << r.path;
    EXPECT_EQ(r.Header("X-Machine-ID"), "") << r.path;
  }
  EXPECT_TRUE(anon.central.Reports().empty());
}

// Release 49 is newer than the build, 44, but older than the prepared 50, so the comparison must
// be with the prepared one.
TEST(Manager, PreparedUpdateIsNeverReplacedByAnOlderOne) {
  Rig rig;
  auto m = rig.Make();
  const std::string exe50 = testsupport::FakeExecutable(2000, '5');
  rig.Offer(exe50, 50);
  ASSERT_TRUE(m->Check(base::Context::Background()));
  rig.Offer(testsupport::FakeExecutable(2000, '4'), 49, "\"e49\"");
  EXPECT_EQ(messageOf(m->Check(base::Context::Background())), "se rechazó una versión anterior a la ya descargada");
  auto s = m->CurrentStatus();
  EXPECT_TRUE(s.Ready);  // the prepared update stays installable
  EXPECT_EQ(s.Sequence, 50);
  // The same sequence as the prepared one is accepted; only a lower one is refused.
  rig.Offer(exe50, 50, "\"e50\"");
  ASSERT_TRUE(m->Check(base::Context::Background()));
  EXPECT_TRUE(m->CurrentStatus().Ready);

  // A build that already is 50 deletes the stale prepared update.
  auto newer = rig.Make("50");
  Release rel;
  auto stale = newer->Prepared(rel);
  // 50 is not above 50, so Prepared refuses and removes pending.json itself, without a check
  // having run.
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "versión ya instalada o inferior");
  EXPECT_FALSE(fs::exists(rig.dir / "updates" / "pending.json"));
}

// A release whose start failed here is neither handed over again nor
// prepared again by a check; a later release is.
TEST(Manager, FailedReleaseIsNotInstalledAgain) {
  Rig rig;
  auto m = rig.Make();
  rig.Offer(testsupport::FakeExecutable(1 << 16, 'a'), 45);
  ASSERT_TRUE(m->Check(base::Context::Background()));
  Release rel;
  ASSERT_TRUE(m->Prepared(rel));
  // Written by hand as the trace of a failed start; its sequence matches the prepared 45.
  ASSERT_TRUE(writeAtomic(rig.dir / "updates" / kFailedReleaseFile, R"({"sequence":45,"version":"2.0.45"})"));
  m = rig.Make();  // the previous version, started again after the rollback

  auto again = m->Prepared(rel);
  EXPECT_EQ(messageOf(again ? base::Status() : base::Status(base::Fail(again.error()))),
            "la versión 2.0.45 no confirmó su arranque; no se instala de nuevo");
  EXPECT_FALSE(fs::exists(rig.dir / "updates" / "pending.json"));
  // Passing over a failed release is a success for Check, not an error; only Ready stays false.
  ASSERT_TRUE(m->Check(base::Context::Background()));
  EXPECT_FALSE(m->CurrentStatus().Ready);
  EXPECT_FALSE(fs::exists(rig.dir / "updates" / "pending.json"));

  rig.Offer(testsupport::FakeExecutable(1 << 16, 'b'), 46, "\"e2\"");
  ASSERT_TRUE(m->Check(base::Context::Background()));
  EXPECT_TRUE(m->CurrentStatus().Ready);
  ASSERT_TRUE(m->Prepared(rel));
  EXPECT_EQ(rel.Sequence, 46);
}

TEST(Manager, TriggerCoalescesAndWaitsTenSeconds) {
  Rig rig;
  // With an hour between cycles, a second check within the test can only come from a trigger.
  auto m = rig.Make("44", QV_TEST_UPDATE_PUBLIC_KEY, ManagerOptions{.loop_interval = 1h});
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // Run heeds ctx only, not the jthread's stop token, so joining without cancel would hang.
  std::jthread loop([&, c = ctx] { m->Run(c); });
  base::CancelOnExit stop(cancel);  // a failed assertion still ends the loop before it is joined
  // The loop checks at once; a trigger right after is within 10 s: ignored.
  ASSERT_TRUE(testsupport::Eventually([&] { return rig.central.Hits(CentralFake::kLatest) >= 1; }, 10s));
  // Waits out the first check, so the trigger meets the ten-second rule and not a check still
  // running.
  ASSERT_TRUE(testsupport::Eventually([&] { return !m->CurrentStatus().Checking; }, 10s));
  m->TriggerCheck();
  // A trigger that was let through would start a check at once.
  EXPECT_FALSE(testsupport::Eventually([&] { return rig.central.Hits(CentralFake::kLatest) > 1; }, 400ms));
  EXPECT_EQ(rig.central.Hits(CentralFake::kLatest), 1u);
  // 304/404 with nothing prepared reports "installed" with the running version.
  ASSERT_FALSE(rig.central.Reports().empty());
  EXPECT_EQ(rig.central.Reports()[0], R"({"state":"installed","version":"2.0.15"})");
  cancel();
  loop.join();
}

TEST(Manager, StreamAnnouncementsStartChecks) {
  Rig rig;
  auto m = rig.Make("44", QV_TEST_UPDATE_PUBLIC_KEY,
                    ManagerOptions{.loop_interval = 1h, .stream_min_delay = 50ms, .stream_max_delay = 200ms});
  // The lines cover what onLine skips: lines without the data prefix, empty data, a sequence equal
  // to the build's 44, and text that is not JSON.
  rig.central.SetStreamBody(": keepalive\nevent: release\nid: 7\ndata:\ndata: {\"sequence\": 44}\ndata: nonsense\n\n");
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::jthread loop([&, c = ctx] { m->Run(c); });
  base::CancelOnExit stop(cancel);  // a failed assertion still ends the loop before it is joined
  // Announcements not above the build: the stream reconnects, no check.
  ASSERT_TRUE(testsupport::Eventually([&] { return rig.central.Hits(CentralFake::kStream) >= 3; }, 10s));
  EXPECT_EQ(rig.central.Hits(CentralFake::kLatest), 1u);
  // A newer sequence starts a check at once, within 10 s of the last.
  rig.Offer(testsupport::FakeExecutable(1000), 45);
  // Set after the offer, so that the check this announcement starts finds 45 already there.
  rig.central.SetStreamBody("data: {\"sequence\": 45}\n\n");
  EXPECT_TRUE(testsupport::Eventually([&] { return m->CurrentStatus().Ready; }, 10s));
  // Once that sequence is ready, further announcements of it check nothing
  // (an announcement that came during the download may still have asked
  // for one more check; it is let run first).
  auto waitStreams = [&](std::size_t more) {
    auto streams = rig.central.Hits(CentralFake::kStream);
    return testsupport::Eventually([&] { return rig.central.Hits(CentralFake::kStream) >= streams + more; }, 10s);
  };
  ASSERT_TRUE(waitStreams(2));
  ASSERT_TRUE(testsupport::Eventually([&] { return !m->CurrentStatus().Checking; }, 10s));
  auto checks = rig.central.Hits(CentralFake::kLatest);
  ASSERT_TRUE(waitStreams(3));
  EXPECT_EQ(rig.central.Hits(CentralFake::kLatest), checks);
  cancel();
  loop.join();

  // A disabled manager runs nothing at all.
  Rig off;
  auto d = off.Make();
  d->SetEnabled(false, "Actualizaciones automáticas pausadas en esta sesión");
  // The background context never ends, so the test gets past this line only if Run returns at
  // once.
  d->Run(base::Context::Background());
  EXPECT_TRUE(off.central.server().Received().empty());
  EXPECT_EQ(d->CurrentStatus().Message, "Actualizaciones automáticas pausadas en esta sesión");
}

}  // namespace
}  // namespace qv::updater
