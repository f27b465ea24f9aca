/*
 * Drives a running server over HTTP for the month tests, and looks into its SQLite file from
 * outside. The constructor points the server at in-process fakes, and OpenCompany then has to run
 * before requests that need an active company. Post, Put and Upload all go through Send, which
 * uses the server's own browser client. Proposals must be offered to the fake SIRE before they are
 * downloaded, as DownloadProposals does. The free functions read fixtures, build PDFs and format
 * amounts.
 */
#include "e2e/month.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <strings.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qv::e2e {

namespace fs = std::filesystem;

// Binary mode keeps ZIP fixtures byte for byte. A file that cannot be opened gives "" and no test
// failure here.
std::string Source(const std::string& rel) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Json JsonBody(const net::Response& r) {
  // With exceptions off, bad JSON comes back as a discarded value, so the check below can report
  // the status and the body.
  auto j = Json::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.status << " " << r.body;
  return j;
}

// Names match in any letter case and the first match wins; an absent header and an empty one both
// give "".
std::string HeaderOf(const net::Response& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

std::vector<std::string> Column(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::vector<std::string> out;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(h) << ": " << sql;
  // A failed prepare leaves st null, so the loop is skipped and the result is empty.
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    auto t = sqlite3_column_text(st, 0);
    // SQL NULL becomes "". The text is copied because SQLite's pointer does not outlive the next
    // step.
    out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

std::string Exec(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // The server has the same database open, so a lock is waited on for up to five seconds instead
  // of failing at once.
  sqlite3_busy_timeout(h, 5000);
  char* err = nullptr;
  std::string out;
  if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) out = err ? err : "error";
  sqlite3_free(err);
  sqlite3_close(h);
  return out;
}

std::string Amount(std::int64_t cents) {
  std::string whole = std::to_string(cents / 100);
  // Commas go in from the right, so the positions still to come do not shift: 100000005 cents
  // gives "1000000", then "1000,000", then "1,000,000", and finally "1,000,000.05".
  for (int i = static_cast<int>(whole.size()) - 3; i > 0; i -= 3) whole.insert(static_cast<size_t>(i), ",");
  const std::int64_t c = cents % 100;
  return whole + "." + (c < 10 ? "0" : "") + std::to_string(c);
}

std::string GeneratedPDF(const fs::path& dir, const std::vector<std::string>& args) {
  // The counter lasts for the whole process, so two calls sharing a directory never write the same
  // file.
  static int n = 0;
  const fs::path out = dir / ("gen" + std::to_string(++n) + ".pdf");
  // args[0] goes before the output path and the rest after it, so args must not be empty.
  std::string cmd = "python3 '" + std::string(QV_SOURCE_DIR) + "/tests/fixtures/gen/gen_pdf.py' " + args[0] + " '" +
                    out.string() + "'";
  for (size_t i = 1; i < args.size(); ++i) cmd += " '" + args[i] + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return ReadText(out);
}

Month::Month() {
  sunat.AutoIssueTokens();
  web.Script("GET", "/orientacion/cronogramas/2025/cObligacionMensual2025.html",
             {fakes::FakeResponse{200, {}, Source("src/taxcalendar/testdata/cronograma_2025.html"), "text/html"}});
  auto hosts = SunatFakeHosts(sunat.SecurityURL(), sunat.APIURL());
  hosts["QUORVANE_SUNAT_SIRE_URL"] = sire.URL();
  hosts["QUORVANE_SUNAT_WEB_URL"] = web.URL();
  // Started last, since the fakes' URLs must be in its environment. As s is declared after the
  // fakes, it is also destroyed before them.
  s = std::make_unique<DesktopServer>(std::vector<std::string>{}, hosts);
}

// A failed ASSERT leaves only this function; context then keeps its earlier value, 0 on a new
// Month.
void Month::OpenCompany(const std::string& regimen) {
  ASSERT_GT(s->port, 0) << s->proc->Stderr();
  ASSERT_EQ(JsonBody(s->Get("/api/session"))["guest_mode"], true);  // the guest session
  auto saved = Post("/api/companies", {{"ruc", kMonthRUC},
                                       {"razon_social", "Comercial Andina SAC"},
                                       {"usuario_sol", "MODDATOS"},
                                       {"clave_sol", "clave"},
                                       {"client_id", "cid-1"},
                                       {"client_secret", "sec-1"},
                                       {"regimen", regimen}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto selected = Post("/api/companies/select", {{"id", JsonBody(saved)["id"]}});
  ASSERT_EQ(selected.status, 200) << selected.body;
  context = JsonBody(selected)["context_version"].get<std::int64_t>();
}

net::Response Month::Send(const std::string& method, const std::string& path, const std::string& body,
                          const std::string& type) {
  return e2e::Send(s->browser, s->port, path, {{"Content-Type", type}}, method, body);
}

net::Response Month::Upload(const std::string& path, const std::string& filename, const std::string& bytes,
                            const std::vector<std::pair<std::string, std::string>>& fields) {
  // Each delimiter in the body is this value with two more dashes in front, and the last also ends
  // in two. The uploaded bytes must not contain it.
  const std::string b = "----limiteE2E";
  std::string body;
  for (const auto& [k, v] : fields)
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + b + "--\r\n";
  return Send("POST", path, body, "multipart/form-data; boundary=" + b);
}

Json Month::Closure(const std::string& period) {
  return JsonBody(s->Get("/api/rer/closure?period=" + period))["closure"];
}

std::int64_t Month::Version(const std::string& period) { return Closure(period)["version"].get<std::int64_t>(); }

Json Month::Obligation(const std::string& period, const std::string& code) {
  // Held in a named value because the loop walks a reference into it. A code that is not found
  // gives a null Json.
  const Json c = Closure(period);
  for (const auto& o : c["obligations"])
    if (o["code"] == code) return o;
  return Json();
}

void Month::Offer(const std::string& book, const std::string& period, const std::string& ticket,
                  const std::string& fixture) {
  fakes::FakeSIRE::Ticket t;
  t.number = ticket;
  t.period = period;
  // Any book other than "RCE" is treated as RVIE.
  t.bookCode = book == "RCE" ? "080000" : "140000";
  // SetArchive below must use this same name, or the ticket would point to an archive with no
  // content.
  t.files = {{ticket + ".zip", "", ""}};
  sire.ExpectProposalExport(book, period, t);
  sire.SetArchive(ticket + ".zip", Source("tests/fixtures/proposals/" + fixture));
}

void Month::DownloadProposals(const std::string& period) {
  // The R and V prefixes keep the two archives apart: period 202501 gives R202501.zip and
  // V202501.zip.
  Offer("RCE", period, "R" + period, "rce_small.zip");
  Offer("RVIE", period, "V" + period, "rvie_utf8.zip");
  for (const std::string book : {"RCE", "RVIE"}) {
    auto d = Post("/api/sire/proposal/download", {{"periodo", period}, {"libro", book}});
    ASSERT_EQ(d.status, 200) << d.body;
    auto draft = s->Get("/api/sire/draft?book=" + book + "&period=" + period);
    ASSERT_EQ(draft.status, 200) << draft.body;
  }
}

void Month::SetState(const std::string& period, const std::string& code, const std::string& description) {
  sire.SetPeriodRows("080000", {{period, code, description}});
  sire.SetPeriodRows("140000", {{period, code, description}});
}

}  // namespace qv::e2e
