// The tax month's entry on the running executable against a fake SIRE: both
// proposals downloaded with their files, evidence and rows; a repeat keeps
// the first ticket; new content keeps the draft until the page asks for it;
// two saves of one version give one 200 and one 409.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "e2e/harness.h"
#include "fakes/sire_fake.h"
#include "fakes/sunat_fake.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kRUC = "20123456789";
constexpr const char* kPeriod = "202501";

void Offer(fakes::FakeSIRE& sire, const std::string& book, const std::string& ticket, const std::string& fixture) {
  fakes::FakeSIRE::Ticket t;
  t.number = ticket;
  t.period = kPeriod;
  t.bookCode = book == "RCE" ? "080000" : "140000";
  t.files = {{ticket + ".zip", "", ""}};
  sire.ExpectProposalExport(book, kPeriod, t);
  sire.SetArchive(ticket + ".zip", ProposalFixture(fixture));
}

TEST(SireProposalFlow, ProposalsDraftsAndRacingSaves) {
  fakes::SunatFake sunat;
  sunat.AutoIssueTokens();
  fakes::FakeSIRE sire;
  auto hosts = SunatFakeHosts(sunat.SecurityURL(), sunat.APIURL());
  hosts["QUORVANE_SUNAT_SIRE_URL"] = sire.URL();
  DesktopServer s({}, hosts);
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  ASSERT_EQ(Body(s.Get("/api/session"))["guest_mode"], true);  // the guest session
  auto saved = s.Post("/api/companies", std::string(R"({"ruc":")") + kRUC + R"(","razon_social":"Comercial Andina SAC",
      "usuario_sol":"MODDATOS","clave_sol":"clave","client_id":"cid-1","client_secret":"sec-1","regimen":"RER"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const int64_t id = Body(saved)["id"].get<int64_t>();
  auto selected = s.Post("/api/companies/select", "{\"id\":" + std::to_string(id) + "}");
  ASSERT_EQ(selected.status, 200) << selected.body;
  const int64_t context = Body(selected)["context_version"].get<int64_t>();

  auto download = [&](const std::string& book) {
    return s.Post("/api/sire/proposal/download", std::string(R"({"periodo":")") + kPeriod + R"(","libro":")" + book + "\"}");
  };
  Offer(sire, "RCE", "R1", "rce_small.zip");
  Offer(sire, "RVIE", "V1", "rvie_utf8.zip");
  for (const std::string book : {"RCE", "RVIE"}) {
    auto a = download(book);
    ASSERT_EQ(a.status, 200) << a.body;
    auto b = Body(a);
    EXPECT_EQ(b["preview"]["items"].size(), 3u) << book;
    EXPECT_EQ(b["draft"]["version"], 1) << book;
    EXPECT_TRUE(fs::exists(b["path"].get<std::string>())) << book;
  }
  const fs::path evidence = s.dir.path / "dl" / "APP DESCARGAS" / "CPE" / kRUC / kPeriod / "EXPEDIENTE RER" /
                            "FUENTES_SIRE";
  int archived = 0;
  for (auto it = fs::recursive_directory_iterator(evidence); it != fs::recursive_directory_iterator(); ++it) {
    archived += it->is_regular_file();
  }
  EXPECT_EQ(archived, 2);

  // The same content under a new ticket: the draft and its source stay the first.
  Offer(sire, "RCE", "R2", "rce_small.zip");
  auto repeat = Body(download("RCE"));
  EXPECT_EQ(repeat["ticket"], "R2");
  EXPECT_EQ(repeat["draft_source"]["ticket"], "R1");

  // New content: the draft stays until the page takes the new source.
  Offer(sire, "RCE", "R3", "rce_small_changed.zip");
  auto changed = Body(download("RCE"));
  EXPECT_EQ(changed["draft"]["version"], 1);
  const std::string newSource = changed["draft_source"]["id"];
  EXPECT_NE(changed["draft"]["source_id"], newSource);
  auto draft = Body(s.Get(std::string("/api/sire/draft?book=RCE&period=") + kPeriod));
  EXPECT_EQ(draft["draft"]["items"][0]["bi_gravada"], "100.00");
  auto used = s.Post("/api/sire/draft", Json{{"book", "RCE"}, {"period", kPeriod}, {"action", "use_source"},
                                             {"expected_version", 1}, {"source_id", newSource},
                                             {"context_version", context}}.dump());
  ASSERT_EQ(used.status, 200) << used.body;
  EXPECT_EQ(Body(used)["draft"]["items"][0]["bi_gravada"], "101.00");

  // Two saves built on version 2, sent together.
  const std::string save = Json{{"book", "RCE"}, {"period", kPeriod}, {"action", "save"}, {"expected_version", 2},
                                {"items", Body(used)["draft"]["items"]}, {"context_version", context}}
                               .dump();
  // Every cookie of the page (desktop and session), for clients of their own.
  std::string cookies;
  for (const auto& line : s.browser.Cookies()) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string part; std::getline(ss, part, '\t');) f.push_back(part);
    if (f.size() < 7) continue;
    if (!cookies.empty()) cookies += "; ";
    cookies += f[5] + "=" + f[6];
  }
  std::vector<int> statuses(2);
  {
    std::latch start(2);
    std::vector<std::jthread> savers;
    for (int i = 0; i < 2; ++i) {
      savers.emplace_back([&, i] {
        net::HttpClient client(JarOptions());
        start.arrive_and_wait();
        statuses[i] = Send(client, s.port, "/api/sire/draft",
                           {{"Cookie", cookies}, {"Content-Type", "application/json"}},
                           "POST", save)
                          .status;
      });
    }
  }
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));

  s.proc->Signal(SIGINT);
  EXPECT_EQ(s.proc->Wait(15s), std::optional<int>(0));
}

}  // namespace
}  // namespace qv::e2e
