#pragma once
// One company's tax month on the running executable: the fakes it talks to
// (SUNAT's sign-in and API, the SIRE, the due-date calendar page), the
// company opened in the guest session, and the requests, uploads and
// generated PDFs the month tests share.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "e2e/harness.h"
#include "fakes/fake_server.h"
#include "fakes/sire_fake.h"
#include "fakes/sunat_fake.h"

namespace qv::e2e {

using Json = nlohmann::json;

constexpr const char* kMonthRUC = "20123456789";

// A file of the source tree, by its path relative to the tree's root.
std::string Source(const std::string& rel);
// The answer's JSON body (a test failure when it is not JSON).
Json JsonBody(const net::Response& r);
std::string HeaderOf(const net::Response& r, const std::string& name);
// Rows of one column of the server's database, read on a connection of
// our own while the server runs.
std::vector<std::string> Column(const std::filesystem::path& db, const std::string& sql);
// Runs one statement on our own connection; the database's error text, or
// "" when it succeeded.
std::string Exec(const std::filesystem::path& db, const std::string& sql);
// Whole soles and cents as the PDFs print them: "1,234.50".
std::string Amount(std::int64_t cents);
// A PDF written by the fixture generator with figures of this run:
// {"declaration", RUC, PERIOD, ORDER, DATE, "CODE=AMOUNT"...} or
// {"receipt", RUC, PERIOD, ORDER, TAX, AMOUNT, DATE, DECL_ORDER}.
std::string GeneratedPDF(const std::filesystem::path& dir, const std::vector<std::string>& args);

class Month {
 public:
  Month();

  // Saves the company with the given regime and makes it the active one.
  void OpenCompany(const std::string& regimen);

  net::Response Send(const std::string& method, const std::string& path, const std::string& body,
                     const std::string& type = "application/json");
  net::Response Post(const std::string& path, const Json& body) { return Send("POST", path, body.dump()); }
  net::Response Put(const std::string& path, const Json& body) { return Send("PUT", path, body.dump()); }
  // A multipart form with the given fields and the bytes as its "file".
  net::Response Upload(const std::string& path, const std::string& filename, const std::string& bytes,
                       const std::vector<std::pair<std::string, std::string>>& fields);

  Json Closure(const std::string& period);
  std::int64_t Version(const std::string& period);
  Json Obligation(const std::string& period, const std::string& code);

  // The fake SIRE offers a proposal archive of the book and period.
  void Offer(const std::string& book, const std::string& period, const std::string& ticket, const std::string& fixture);
  // Downloads both proposals of the period and opens their drafts.
  void DownloadProposals(const std::string& period);
  // SUNAT's state of both registers of the period.
  void SetState(const std::string& period, const std::string& code, const std::string& description);

  std::filesystem::path Database() const { return s->dir.path / "data" / "quorvane.db"; }

  fakes::SunatFake sunat;
  fakes::FakeSIRE sire;
  fakes::FakeServer web;
  std::unique_ptr<DesktopServer> s;
  std::int64_t context = 0;
};

}  // namespace qv::e2e
