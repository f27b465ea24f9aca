// What a workspace merge keeps, as an accountant with several desktops of
// one account meets it: each desktop has its own data folder, and the
// loopback central server stores each push whole and answers pulls with it.
// A company deleted while a sync runs stays deleted; a deletion made
// elsewhere never wipes later work on the company's declarations, years or
// notes; notes and declaration marks edited on two desktops keep the later
// one and the other desktop is told what it lost.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "fakes/central_fake.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using fakes::CentralFake;

constexpr const char* kNotes = "CORLIX_COMPANY_NOTES";

// One desktop signed in to the account.
class Desktop {
 public:
  explicit Desktop(CentralFake& central)
      : central_(central), s_({"--no-auto-update", "--license-server", central.URL()}, ClosedHosts()) {
    if (s_.port <= 0) return;
    s_.Get("/api/session");
    const std::size_t pushes = central_.Count(CentralFake::kPush);
    ok_ = s_.Post("/api/session/register", R"({"email":"ana@estudio.pe","password":"Contraseña-larga-1"})").status ==
              201 &&
          JSONOf(s_.Get("/api/session"))["authenticated"] == true &&
          central_.WaitForCount(CentralFake::kPush, pushes + 1, 10s);
  }
  bool Ready() const { return s_.port > 0 && ok_; }

  Json Post(const std::string& path, const Json& body) { return JSONOf(s_.Post(path, body.dump())); }
  Json Sync() { return JSONOf(s_.Post("/api/workspace/sync", "")); }
  Json Companies(const std::string& period = "") {
    return JSONOf(s_.Get("/api/companies" + (period.empty() ? "" : "?period=" + period)))["empresas"];
  }
  std::vector<std::string> Rucs() {
    std::vector<std::string> out;
    for (const auto& c : Companies()) out.push_back(c["ruc"]);
    return out;
  }
  std::int64_t IdOf(const std::string& ruc) {
    for (const auto& c : Companies()) {
      if (c["ruc"] == ruc) return c["id"].get<std::int64_t>();
    }
    return 0;
  }
  Json Note(const std::string& ruc, const std::string& period) {
    return JSONOf(s_.Get("/api/workspace/snapshots?ruc=" + ruc + "&period=" + period + "&module=" + kNotes));
  }
  // The person's work on a company for a period: a declaration mark and
  // a note.
  void Mark(const std::string& ruc, const std::string& period, bool declared, const std::string& note) {
    auto mark = Post("/api/companies/declaration-status",
                     {{"action", "set"}, {"company_id", IdOf(ruc)}, {"period", period}, {"declarado", declared}});
    ASSERT_EQ(mark["success"], true) << mark.dump();
    auto saved = Post("/api/workspace/snapshots",
                      {{"ruc", ruc}, {"period", period}, {"module_key", kNotes}, {"payload", {{"notes", note}}}});
    ASSERT_EQ(saved["success"], true) << saved.dump();
  }
  // A request sent beside the others on a client of its own, as the page
  // does with two requests at once.
  net::Response PostAside(net::HttpClient& client, const std::string& path, const std::string& body) {
    std::string cookies;
    for (const auto& line : s_.browser.Cookies()) {
      const auto value = line.rfind('\t');
      const auto name = line.rfind('\t', value - 1);
      if (value == std::string::npos || name == std::string::npos) continue;
      cookies += (cookies.empty() ? "" : "; ") + line.substr(name + 1, value - name - 1) + "=" + line.substr(value + 1);
    }
    return Send(client, s_.port, path, {{"Content-Type", "application/json"}, {"Cookie", cookies}}, "POST", body);
  }

 private:
  CentralFake& central_;
  DesktopServer s_;
  bool ok_ = false;
};

std::string RucNumber(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "2060%07d", i);
  return buf;
}

// Waits until the desktops' own attempts to reach the central server (the
// scheduled exchanges after their edits) grew by n.
bool Attempted(const CentralFake& central, std::size_t before, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    if (central.Count(CentralFake::kPull) + central.Count(CentralFake::kPush) >= before + n) return true;
    central.WaitForCount(CentralFake::kPush, central.Count(CentralFake::kPush) + 1, 100ms);
  }
  return false;
}
std::size_t Exchanges(const CentralFake& c) { return c.Count(CentralFake::kPull) + c.Count(CentralFake::kPush); }

std::vector<std::string> Named(const Json& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c["ruc"].get<std::string>() + " " + c["razon_social"].get<std::string>());
  return out;
}

// Two desktops of the account that both have one company, through the
// central server.
struct TwoDesktops {
  TwoDesktops(const std::string& ruc, const std::string& name) {
    ready = d1.Ready() && d2.Ready() &&
            d1.Post("/api/companies", {{"ruc", ruc}, {"razon_social", name}})["success"] == true &&
            d1.Sync()["pushed_to_vps"] == true && d2.Sync()["pulled_from_vps"] == true &&
            d2.Rucs() == std::vector<std::string>{ruc};
  }
  // Runs work with the central server away, until the desktops' own
  // scheduled attempts to reach it (at least attempts of them) have failed.
  ::testing::AssertionResult Away(std::size_t attempts, const std::function<void()>& work) {
    central.SetStatus(CentralFake::kPull, 503);
    central.SetStatus(CentralFake::kPush, 503);
    const std::size_t before = Exchanges(central);
    work();
    const bool tried = Attempted(central, before, attempts);
    central.SetStatus(CentralFake::kPull, 0);
    central.SetStatus(CentralFake::kPush, 0);
    if (tried) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the desktops did not try the central server";
  }

  CentralFake central;
  Desktop d1{central}, d2{central};
  bool ready = false;
};

// Forty deletions, each sent 0 to 100 ms after a sync-now request: the
// sync's merge of the central copy (which still holds the company) never
// brings one back, here or on the other desktop.
TEST(WorkspaceMergeDesktops, ADeletionRacingASyncIsNeverUndone) {
  constexpr int kCompanies = 40;
  CentralFake central;
  Desktop d1(central);
  ASSERT_TRUE(d1.Ready());
  for (int i = 0; i < kCompanies; ++i) {
    auto saved = d1.Post("/api/companies", {{"ruc", RucNumber(i)}, {"razon_social", "Empresa " + std::to_string(i)}});
    ASSERT_EQ(saved["success"], true) << saved.dump();
  }
  ASSERT_EQ(d1.Sync()["pushed_to_vps"], true);
  Desktop d2(central);
  ASSERT_TRUE(d2.Ready());
  ASSERT_EQ(d2.Rucs().size(), static_cast<std::size_t>(kCompanies));

  net::HttpClient aside(JarOptions());
  std::vector<std::string> revived;
  for (int i = 0; i < kCompanies; ++i) {
    const auto delay = std::chrono::microseconds(i * 100000 / (kCompanies - 1));
    const std::string ruc = RucNumber(i);
    const std::int64_t id = d1.IdOf(ruc);
    net::Response sync;
    std::thread syncing([&] { sync = d1.PostAside(aside, "/api/workspace/sync", ""); });
    std::this_thread::sleep_for(delay);
    auto deleted = d1.Post("/api/companies/delete", {{"id", id}});
    syncing.join();
    ASSERT_EQ(deleted["success"], true) << deleted.dump();
    ASSERT_EQ(sync.status, 200) << sync.body;
    const auto rucs = d1.Rucs();
    if (std::find(rucs.begin(), rucs.end(), ruc) != rucs.end()) revived.push_back(ruc);
  }
  EXPECT_TRUE(revived.empty()) << ::testing::PrintToString(revived);

  // Later syncs of both desktops, in turn, agree: nothing comes back.
  for (Desktop* d : {&d1, &d2, &d1, &d2}) ASSERT_EQ(d->Sync()["pushed_to_vps"], true);
  EXPECT_TRUE(d1.Rucs().empty()) << ::testing::PrintToString(d1.Rucs());
  EXPECT_TRUE(d2.Rucs().empty()) << ::testing::PrintToString(d2.Rucs());
  EXPECT_TRUE(Json::parse(central.Workspace("ana@estudio.pe").value())["companies"].empty());
}

// Desktop 2 deletes a company while the central server is away; desktop 1
// then marks a period, adds a year and writes a note for it. After the
// syncs the company is on both desktops with that work, and each says why.
TEST(WorkspaceMergeDesktops, ADeletionKeepsACompanyWithLaterWorkAndNamesIt) {
  const std::string ruc = RucNumber(7);
  TwoDesktops t(ruc, "Andina SAC");
  ASSERT_TRUE(t.ready);
  Desktop &d1 = t.d1, &d2 = t.d2;
  ASSERT_TRUE(t.Away(2, [&] {
    ASSERT_EQ(d2.Post("/api/companies/delete", {{"id", d2.IdOf(ruc)}})["success"], true);
    d1.Mark(ruc, "202611", true, "Declaración presentada con constancia");
    auto year = d1.Post("/api/companies/exercises", {{"company_id", d1.IdOf(ruc)}, {"ejercicio", 2025}});
    ASSERT_EQ(year["success"], true) << year.dump();
  }));

  auto second = d2.Sync();
  ASSERT_EQ(second["pushed_to_vps"], true) << second.dump();
  auto first = d1.Sync();
  ASSERT_EQ(first["pushed_to_vps"], true) << first.dump();
  EXPECT_TRUE(first["companies_removed"].empty()) << first.dump();
  ASSERT_EQ(Named(first["companies_restored"]), std::vector<std::string>{ruc + " Andina SAC"}) << first.dump();
  const std::string why = first["companies_restored"][0]["reason"];
  for (const char* named : {"declaración 202611", "ejercicio 2025", "nota 202611"}) {
    EXPECT_NE(why.find(named), std::string::npos) << why;
  }
  // Desktop 2, which deleted it, gets it back with the work and is told.
  auto back = d2.Sync();
  ASSERT_EQ(Named(back["companies_restored"]), std::vector<std::string>{ruc + " Andina SAC"}) << back.dump();
  EXPECT_NE(back["companies_restored"][0]["reason"].get<std::string>().find("Se eliminó en este equipo"),
            std::string::npos);

  for (Desktop* d : {&d1, &d2}) {
    auto list = d->Companies("202611");
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["declarado"], true) << list.dump();
    std::vector<int> years;
    for (const auto& e : list[0]["ejercicios"]) years.push_back(e["ejercicio"]);
    EXPECT_NE(std::find(years.begin(), years.end(), 2025), years.end()) << list.dump();
    auto note = d->Note(ruc, "202611");
    EXPECT_EQ(note["found"], true) << note.dump();
    EXPECT_EQ(note["snapshot"]["payload"]["notes"], "Declaración presentada con constancia") << note.dump();
  }
  EXPECT_TRUE(
      Json::parse(t.central.Workspace("ana@estudio.pe").value()).value("deleted_companies", Json::array()).empty());
}

// Both desktops mark the same period and write its note while the central
// server is away; desktop 2 does it later. Desktop 1 ends with desktop 2's
// mark and note and is told which of its own were replaced, with their old
// values; desktop 2 loses nothing and is told nothing.
TEST(WorkspaceMergeDesktops, NotesAndMarksReplacedElsewhereAreNamedWithTheirOldValues) {
  const std::string ruc = RucNumber(8);
  TwoDesktops t(ruc, "Costa SAC");
  ASSERT_TRUE(t.ready);
  Desktop &d1 = t.d1, &d2 = t.d2;
  ASSERT_TRUE(t.Away(2, [&] {
    d1.Mark(ruc, "202611", true, "Revisar facturas de noviembre");
    d2.Mark(ruc, "202611", false, "Falta el pago del IGV");
  }));

  EXPECT_TRUE(d1.Sync()["records_replaced"].empty());
  auto atD2 = d2.Sync();
  EXPECT_TRUE(atD2["records_replaced"].empty()) << atD2.dump();
  auto atD1 = d1.Sync();
  std::vector<std::string> replaced;
  for (const auto& r : atD1["records_replaced"]) {
    replaced.push_back(r["ruc"].get<std::string>() + " " + r["razon_social"].get<std::string>() + " " +
                       r["record"].get<std::string>() + " " + r["period"].get<std::string>() + ": " +
                       r["replaced_value"].get<std::string>() + " -> " + r["value"].get<std::string>());
  }
  EXPECT_EQ(replaced, (std::vector<std::string>{ruc + " Costa SAC declaracion 202611: PRESENTADO -> PENDIENTE",
                                                ruc + " Costa SAC nota 202611: Revisar facturas de noviembre -> "
                                                      "Falta el pago del IGV"}))
      << atD1.dump();
  for (Desktop* d : {&d1, &d2}) {
    EXPECT_EQ(d->Companies("202611")[0]["declarado"], false);
    EXPECT_EQ(d->Note(ruc, "202611")["snapshot"]["payload"]["notes"], "Falta el pago del IGV");
  }
  // Told once.
  EXPECT_TRUE(d1.Sync()["records_replaced"].empty());
}

}  // namespace
}  // namespace qv::e2e
