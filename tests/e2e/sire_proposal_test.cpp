// The tax month's entry on the running executable against a fake SIRE: both
// proposals downloaded with their files, evidence and rows; a repeat keeps
// the first ticket; new content keeps the draft until the page asks for it;
// two saves of one version give one 200 and one 409.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "e2e/harness.h"
#include "fakes/sire_fake.h"
#include "fakes/sunat_fake.h"
#include "fakes/zip_builder.h"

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
    return s.Post("/api/sire/proposal/download",
                  std::string(R"({"periodo":")") + kPeriod + R"(","libro":")" + book + "\"}");
  };
  Offer(sire, "RCE", "R1", "rce_small.zip");
  Offer(sire, "RVIE", "V1", "rvie_utf8.zip");
  for (const std::string book : {"RCE", "RVIE"}) {
    auto a = download(book);
    ASSERT_EQ(a.status, 200) << a.body;
    auto b = Body(a);
    // Each row once, in the draft; the preview holds none.
    EXPECT_EQ(TableRows(b["draft"]["items"]).size(), 3u) << book;
    EXPECT_FALSE(b["preview"].contains("items")) << book;
    EXPECT_EQ(b["draft"]["version"], 1) << book;
    EXPECT_TRUE(fs::exists(b["path"].get<std::string>())) << book;
  }
  const fs::path evidence =
      s.dir.path / "dl" / "APP DESCARGAS" / "CPE" / kRUC / kPeriod / "EXPEDIENTE RER" / "FUENTES_SIRE";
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
  EXPECT_EQ(TableRows(draft["draft"]["items"])[0]["bi_gravada"], "100.00");
  auto used = s.Post("/api/sire/draft", Json{{"book", "RCE"},
                                             {"period", kPeriod},
                                             {"action", "use_source"},
                                             {"expected_version", 1},
                                             {"source_id", newSource},
                                             {"context_version", context}}
                                            .dump());
  ASSERT_EQ(used.status, 200) << used.body;
  EXPECT_EQ(TableRows(Body(used)["draft"]["items"])[0]["bi_gravada"], "101.00");

  // Two saves built on version 2, sent together.
  const std::string save = Json{
      {"book", "RCE"},
      {"period", kPeriod},
      {"action", "save"},
      {"expected_version", 2},
      {"items", Body(used)["draft"]["items"]},
      {"context_version",
       context}}.dump();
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
                           {{"Cookie", cookies}, {"Content-Type", "application/json"}}, "POST", save)
                          .status;
      });
    }
  }
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));

  s.proc->Signal(SIGINT);
  EXPECT_EQ(s.proc->Wait(15s), std::optional<int>(0));
}

// Occurrences of what in text.
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The first row of the table of items at "items" of the member named by
// where (its keys and its values, parsed alone: the answer is too long to
// be parsed whole here).
std::pair<Json, Json> firstRow(const std::string& text, const std::string& where) {
  const size_t at = text.find("\"" + where + "\":{");
  const size_t keys = text.find("\"keys\":[", at);
  const size_t rows = text.find("],\"rows\":[", keys);
  if (at == std::string::npos || keys == std::string::npos || rows == std::string::npos) return {};
  Json k = Json::parse(text.substr(keys + 7, rows + 1 - keys - 7), nullptr, false);
  // The row ends where the next one starts (or the list does).
  const size_t from = rows + 10;
  size_t end = text.find("],[\"", from);
  if (end == std::string::npos) end = text.find("]]}", from) + 1;
  return {k, Json::parse(text.substr(from, end + 1 - from), nullptr, false)};
}

// The text of the rows of the draft's table in a draft answer: from its
// "rows" list's opening bracket to its closing one.
std::string draftRows(const std::string& text) {
  const size_t draft = text.find("\"draft\":{");
  const size_t rows = text.find("\"rows\":[", draft);
  if (draft == std::string::npos || rows == std::string::npos) return "";
  return JSONListAt(text, rows + 7);
}

// The text of the row whose identifier is id in a list of rows.
std::string rowText(const std::string& rows, const std::string& id) {
  const size_t at = rows.find("[\"" + id + "\"");
  return at == std::string::npos ? "" : JSONListAt(rows, at);
}

Json rowOf(const std::string& rows, const std::string& id) { return Json::parse(rowText(rows, id), nullptr, false); }

// The running server's database, opened beside it.
class LiveDB {
 public:
  explicit LiveDB(fs::path path) : path_(std::move(path)) {
    EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db_, 30000);
  }
  ~LiveDB() { sqlite3_close(db_); }
  LiveDB(const LiveDB&) = delete;
  LiveDB& operator=(const LiveDB&) = delete;

  std::int64_t Scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    std::int64_t v = -1;
    if (st && sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  }
  // The file's size once its write-ahead log is written into it.
  std::int64_t Size() {
    EXPECT_EQ(Scalar("PRAGMA wal_checkpoint(TRUNCATE)"), 0) << "checkpoint not blocked";
    return static_cast<std::int64_t>(fs::file_size(path_));
  }

 private:
  fs::path path_;
  sqlite3* db_ = nullptr;
};

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

// The executable with a company open and a fake SUNAT whose SIRE offers a
// proposal of normal purchase rows (42 fields, each filled), downloaded by
// the page's request: where the large-register tests start.
struct NormalRegister {
  // fetch: download at once; else Offer and Fetch do.
  NormalRegister(int rows, const std::string& ticket, bool fetch = true) {
    sunat.AutoIssueTokens();
    auto hosts = SunatFakeHosts(sunat.SecurityURL(), sunat.APIURL());
    hosts["QUORVANE_SUNAT_SIRE_URL"] = sire.URL();
    s = std::make_unique<DesktopServer>(std::vector<std::string>{}, hosts);
    if (s->port <= 0) return;
    s->Get("/api/session");
    auto saved = s->Post("/api/companies", std::string(R"({"ruc":")") + kRUC +
                                               R"(","razon_social":"Comercial Andina SAC",
      "usuario_sol":"MODDATOS","clave_sol":"clave","client_id":"cid-1","client_secret":"sec-1","regimen":"RER"})");
    if (saved.status != 200) return;
    auto selected =
        s->Post("/api/companies/select", "{\"id\":" + std::to_string(Body(saved)["id"].get<int64_t>()) + "}");
    if (selected.status != 200) return;
    context = Body(selected)["context_version"].get<int64_t>();
    zip = fakes::BuildZip({{"propuesta.txt", fakes::NormalProposalText(rows, kRUC, kPeriod), true}});
    if (!fetch) return;
    Offer(ticket);
    download = Fetch();
  }
  bool Ready() const { return context > 0; }
  // SIRE offers the register under ticket.
  void Offer(const std::string& ticket) {
    fakes::FakeSIRE::Ticket t;
    t.number = ticket;
    t.period = kPeriod;
    t.bookCode = "080000";
    t.files = {{ticket + ".zip", "", ""}};
    sire.ExpectProposalExport("RCE", kPeriod, t);
    sire.SetArchive(ticket + ".zip", zip);
  }
  // The page's first opening of the register.
  net::Response Fetch() {
    return s->Post("/api/sire/proposal/download", std::string(R"({"periodo":")") + kPeriod + R"(","libro":"RCE"})");
  }

  fakes::SunatFake sunat;
  fakes::FakeSIRE sire;
  std::unique_ptr<DesktopServer> s;
  int64_t context = 0;
  std::string zip;
  net::Response download;
};

// A disk of its own, of a given size (a memory file system mounted at a
// fresh folder; root only), unmounted when done.
class SmallDisk {
 public:
  explicit SmallDisk(std::uint64_t bytes) {
    std::string tmpl = (fs::temp_directory_path() / "qv-disk-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    path = tmpl;
    mounted = Mount(bytes, 0);
  }
  ~SmallDisk() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove(path, ec);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  // Frees space the way a person would: a larger disk under the same files.
  bool Grow(std::uint64_t bytes) { return Mount(bytes, MS_REMOUNT); }
  std::uint64_t Free() const { return fs::space(path).available; }

  fs::path path;
  bool mounted = false;

 private:
  bool Mount(std::uint64_t bytes, unsigned long flags) {
    const std::string size = "size=" + std::to_string(bytes);
    return ::mount("tmpfs", path.c_str(), "tmpfs", flags, size.c_str()) == 0;
  }
};

// The files below root.
std::vector<fs::path> filesUnder(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out.push_back(it->path());
  return out;
}

// A register at the size the system accepts, 200,000 vouchers of 42 fields
// each filled: downloaded, opened as a draft, read back, edited and saved
// three times, each version read back whole, every answer carrying each row
// once.
TEST(SireProposalFlow, ARegisterOfTwoHundredThousandRows) {
  constexpr int kRows = 200000;
  NormalRegister reg(kRows, "BIG");
  ASSERT_TRUE(reg.Ready()) << reg.s->proc->Stderr();
  DesktopServer& s = *reg.s;
  const int64_t context = reg.context;
  auto& download = reg.download;
  ASSERT_EQ(download.status, 200) << download.body.substr(0, 300);
  EXPECT_LE(download.body.size(), size_t{1000} * kRows);
  EXPECT_NE(download.body.find("\"total_rows\":200000"), std::string::npos);
  EXPECT_EQ(download.body.find("\"comprobantes\""), std::string::npos);
  // The rows' identifiers: the source's first 20 characters and their number.
  const std::string idMember = "\"draft_source\":{\"id\":\"";
  const size_t idAt = download.body.find(idMember);
  ASSERT_NE(idAt, std::string::npos);
  const std::string prefix = download.body.substr(idAt + idMember.size(), 20) + "-";
  EXPECT_EQ(countOf(download.body, "[\"" + prefix), size_t{kRows}) << "each row once";
  download.body.clear();
  download.body.shrink_to_fit();
  // The rows are stored once: the source holds them, version 1 and the
  // account's snapshot say where they are.
  LiveDB db(s.dir.path / "data" / "quorvane.db");
  const std::int64_t oneCopy = db.Scalar("SELECT length(payload) FROM sire_draft_sources");
  ASSERT_GT(oneCopy, 100 * kMiB);
  std::int64_t size = db.Size();
  EXPECT_LE(size, oneCopy * 3 / 2) << "database after the first opening";
  EXPECT_LT(db.Scalar("SELECT length(items) FROM sire_draft_versions"), kMiB);
  EXPECT_LT(db.Scalar("SELECT MAX(length(payload_json)) FROM workspace_module_snapshots"), 4096);

  const std::string draftURL = std::string("/api/sire/draft?book=RCE&period=") + kPeriod;
  auto opened = s.Get(draftURL);
  ASSERT_EQ(opened.status, 200) << opened.body.substr(0, 300);
  EXPECT_LE(opened.body.size(), size_t{1000} * kRows);
  EXPECT_EQ(countOf(opened.body, "[\"" + prefix), size_t{kRows}) << "each row once";
  auto [keys, row] = firstRow(opened.body, "draft");
  ASSERT_TRUE(keys.is_array() && row.is_array()) << opened.body.substr(0, 600);
  // The rows as version 1 holds them: every later version is this text
  // with its edited rows in their places.
  const std::string original = draftRows(opened.body);
  ASSERT_FALSE(original.empty());
  opened.body.clear();
  opened.body.shrink_to_fit();
  size_t idKey = keys.size(), amountKey = keys.size(), fieldsKey = keys.size();
  for (size_t k = 0; k < keys.size(); ++k) {
    if (keys[k] == "draft_row_id") idKey = k;
    if (keys[k] == "bi_gravada") amountKey = k;
    if (keys[k] == "fields") fieldsKey = k;
  }
  ASSERT_LT(idKey, row.size());
  ASSERT_LT(amountKey, row.size());
  ASSERT_LT(fieldsKey, row.size());
  EXPECT_EQ(row[idKey], prefix + "1");
  EXPECT_EQ(row[amountKey], "175.00");
  ASSERT_TRUE(row[fieldsKey].is_string()) << "the row's fields, joined in one text";
  const std::string fields = row[fieldsKey];
  EXPECT_EQ(std::count(fields.begin(), fields.end(), '|'), 41) << "the row's 42 fields";

  // Three versions, each one amount edited in another row, every other row
  // (the rows edited before included, saved since) sent back by its
  // identifier alone; each read back whole.
  std::map<int, std::string> edited;  // row number -> its text as edited
  const std::vector<std::pair<int, std::string>> edits = {{1, "1.00"}, {100000, "2.00"}, {kRows, "3.00"}};
  for (size_t e = 0; e < edits.size(); ++e) {
    const auto& [number, amount] = edits[e];
    SCOPED_TRACE("row " + std::to_string(number));
    Json changed = rowOf(original, prefix + std::to_string(number));
    ASSERT_TRUE(changed.is_array());
    changed[amountKey] = amount;
    std::string rows = "[";
    for (int i = 1; i <= kRows; ++i) {
      if (i > 1) rows += ',';
      rows += i == number ? changed.dump() : "\"" + prefix + std::to_string(i) + "\"";
    }
    rows += "]";
    const std::int64_t version = static_cast<std::int64_t>(e) + 2;
    const std::string body = std::string(R"({"action":"save","book":"RCE","period":")") + kPeriod +
                             R"(","expected_version":)" + std::to_string(version - 1) + R"(,"context_version":)" +
                             std::to_string(context) + R"(,"items":{"keys":)" + keys.dump() + R"(,"rows":)" + rows +
                             "}}";
    EXPECT_LT(body.size(), size_t{8} << 20) << "identifiers and the row changed";
    auto save = s.Post("/api/sire/draft", body);
    ASSERT_EQ(save.status, 200) << save.body.substr(0, 300);
    EXPECT_NE(save.body.find("\"version\":" + std::to_string(version)), std::string::npos);
    EXPECT_EQ(countOf(save.body, "[\"" + prefix), size_t{kRows}) << "the saved rows' identifiers";
    // The version stores its one row, not the register nor earlier edits.
    const std::int64_t grown = db.Size() - size;
    EXPECT_LE(grown, static_cast<std::int64_t>(changed.dump().size()) + kMiB) << "version " << version;
    size += grown;

    auto back = s.Get(draftURL);
    ASSERT_EQ(back.status, 200);
    EXPECT_NE(back.body.find("\"draft\":{\"version\":" + std::to_string(version)), std::string::npos);
    const std::string got = draftRows(back.body);
    back.body.clear();
    back.body.shrink_to_fit();
    Json stored = rowOf(got, prefix + std::to_string(number));
    EXPECT_EQ(stored, changed) << "the edited row as sent";
    edited[number] = rowText(got, prefix + std::to_string(number));
    // Every other row byte for byte as version 1 held it.
    std::string expected = original;
    for (auto it = edited.rbegin(); it != edited.rend(); ++it) {
      const std::string id = prefix + std::to_string(it->first);
      const size_t at = expected.find("[\"" + id + "\"");
      ASSERT_NE(at, std::string::npos);
      expected.replace(at, rowText(expected, id).size(), it->second);
    }
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "version " << version << " read back whole";
  }

  s.proc->Signal(SIGINT);
  EXPECT_EQ(s.proc->Wait(15s), std::optional<int>(0));
}

// A version that changes every row is stored whole, the register's size;
// the one after it, changing one row, stores about that row. Each reads
// back as saved. (Sized to fit today's largest save body.)
TEST(SireProposalFlow, VersionsGrowByTheirOwnChanges) {
  constexpr int kRows = 40000;
  NormalRegister reg(kRows, "MID");
  ASSERT_TRUE(reg.Ready()) << reg.s->proc->Stderr();
  ASSERT_EQ(reg.download.status, 200) << reg.download.body.substr(0, 300);
  reg.download.body.clear();
  DesktopServer& s = *reg.s;
  const int64_t context = reg.context;

  LiveDB db(s.dir.path / "data" / "quorvane.db");
  const std::int64_t oneCopy = db.Scalar("SELECT length(payload) FROM sire_draft_sources");
  std::int64_t size = db.Size();
  EXPECT_LE(size, oneCopy * 3 / 2) << "database after the first opening";

  const std::string draftURL = std::string("/api/sire/draft?book=RCE&period=") + kPeriod;
  auto opened = s.Get(draftURL);
  ASSERT_EQ(opened.status, 200);
  const Json keys = firstRow(opened.body, "draft").first;
  ASSERT_TRUE(keys.is_array());
  size_t amountKey = keys.size(), idKey = keys.size();
  for (size_t k = 0; k < keys.size(); ++k) {
    if (keys[k] == "bi_gravada") amountKey = k;
    if (keys[k] == "draft_row_id") idKey = k;
  }
  ASSERT_LT(amountKey, keys.size());
  ASSERT_LT(idKey, keys.size());
  Json rows = Json::parse(draftRows(opened.body), nullptr, false);
  opened.body.clear();
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.size(), size_t{kRows});

  auto saveRows = [&](std::int64_t expected, const std::string& sent) {
    const std::string body = std::string(R"({"action":"save","book":"RCE","period":")") + kPeriod +
                             R"(","expected_version":)" + std::to_string(expected) + R"(,"context_version":)" +
                             std::to_string(context) + R"(,"items":{"keys":)" + keys.dump() + R"(,"rows":)" + sent +
                             "}}";
    auto save = s.Post("/api/sire/draft", body);
    EXPECT_EQ(save.status, 200) << save.body.substr(0, 300);
  };
  auto readBack = [&](std::int64_t version) {
    auto back = s.Get(draftURL);
    EXPECT_EQ(back.status, 200);
    EXPECT_NE(back.body.find("\"draft\":{\"version\":" + std::to_string(version)), std::string::npos);
    return Json::parse(draftRows(back.body), nullptr, false);
  };

  // Every row's amount changed: the rows sent whole.
  for (auto& row : rows) row[amountKey] = "7.00";
  const std::string all = rows.dump();
  saveRows(1, all);
  std::int64_t grown = db.Size() - size;
  EXPECT_LE(grown, static_cast<std::int64_t>(all.size()) + kMiB) << "every row changed";
  size += grown;
  EXPECT_EQ(readBack(2), rows);

  // Then one row: the rest by identifier.
  rows[kRows / 2][amountKey] = "8.00";
  std::string one = "[";
  for (int i = 0; i < kRows; ++i) {
    if (i > 0) one += ',';
    one += i == kRows / 2 ? rows[static_cast<size_t>(i)].dump() : rows[static_cast<size_t>(i)][idKey].dump();
  }
  one += "]";
  saveRows(2, one);
  grown = db.Size() - size;
  EXPECT_LE(grown, static_cast<std::int64_t>(rows[kRows / 2].dump().size()) + kMiB) << "one row changed";
  EXPECT_EQ(readBack(3), rows);

  s.proc->Signal(SIGINT);
  EXPECT_EQ(s.proc->Wait(15s), std::optional<int>(0));
}

// Both register audits of a saved draft read its rows on the server from
// its version, giving the report the rows sent whole give; a version, a
// company session or a period that does not match is refused, naming why.
TEST(SireProposalFlow, AuditsReadTheSavedDraft) {
  NormalRegister reg(40, "R1");
  ASSERT_TRUE(reg.Ready()) << reg.s->proc->Stderr();
  DesktopServer& s = *reg.s;
  const int64_t context = reg.context;
  const Json download = Body(reg.download);
  ASSERT_EQ(download["draft"]["version"], 1) << reg.download.body.substr(0, 300);
  const Json rows = download["draft"]["items"];

  const Json ofDraft = {{"book", "RCE"}, {"period", kPeriod}, {"draft_version", 1}, {"context_version", context}};
  for (const std::string route : {"/api/sire/cuadre/detect", "/api/sire/validate-tc"}) {
    SCOPED_TRACE(route);
    auto byDraft = s.Post(route, ofDraft.dump());
    ASSERT_EQ(byDraft.status, 200) << byDraft.body;
    auto byRows = s.Post(route, Json{{"book", "RCE"}, {"items", rows}}.dump());
    ASSERT_EQ(byRows.status, 200) << byRows.body;
    EXPECT_EQ(Body(byDraft)["report"], Body(byRows)["report"]);
    EXPECT_EQ(Body(byDraft)["report"]["book"], "RCE");
  }
  EXPECT_EQ(Body(s.Post("/api/sire/cuadre/detect", ofDraft.dump()))["report"]["total_items"], 40);

  struct Case {
    const char* name;
    Json change;  // merged into ofDraft
    int status;
    std::string error;
  } cases[] = {
      {"older version",
       {{"draft_version", 2}},
       409,
       "El borrador guardado cambió (versión 1); vuelva a abrir la auditoría"},
      {"another company session",
       {{"context_version", context + 7}},
       409,
       "La sesión de empresa cambió; recargue el borrador"},
      {"no draft of the period", {{"period", "202502"}}, 404, "No hay un borrador guardado de RCE 202502"},
      {"rows besides",
       {{"items", rows}},
       400,
       "Cuerpo de petición JSON no válido: se envían items o draft_version, no ambos"},
      {"period not a month",
       {{"period", "2025-1"}},
       400,
       "Cuerpo de petición JSON no válido: libro, periodo o versión de borrador inválidos"},
      {"version not a number", {{"draft_version", "1"}}, 400, ""},
  };
  for (const auto& c : cases) {
    Json body = ofDraft;
    body.update(c.change);
    for (const std::string route : {"/api/sire/cuadre/detect", "/api/sire/validate-tc"}) {
      auto a = s.Post(route, body.dump());
      EXPECT_EQ(a.status, c.status) << c.name << " " << route << " " << a.body;
      const Json answer = Body(a);
      EXPECT_EQ(answer["success"], false) << c.name;
      if (!c.error.empty()) {
        EXPECT_EQ(answer.value("error", ""), c.error) << c.name << " " << route;
      }
    }
  }
}

// A first opening whose rows cannot be stored (the data folder's disk fills
// while they are written): the answer says the disk is full and nothing was
// kept, nothing is (no draft, no proposal file, no evidence), the log holds
// no leftover of the failed write and the disk has the space it had; once
// space is freed a retry stores one copy.
TEST(SireProposalFlow, AFirstOpeningOnAFullDiskKeepsNothingAndARetryStoresOneCopy) {
  SmallDisk disk(std::uint64_t{20} << 20);
  if (!disk.mounted) GTEST_SKIP() << "no se pudo montar un disco pequeño (hace falta root)";
  std::unique_ptr<NormalRegister> reg;
  {
    // The server's data and downloads folders go on the small disk.
    const char* was = std::getenv("TMPDIR");
    const std::string kept = was ? was : "";
    ::setenv("TMPDIR", disk.path.c_str(), 1);
    reg = std::make_unique<NormalRegister>(80000, "FULL1", false);
    if (was)
      ::setenv("TMPDIR", kept.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(reg->Ready()) << reg->s->proc->Stderr();
  DesktopServer& s = *reg->s;
  const fs::path data = s.dir.path / "data";
  const fs::path downloads = s.dir.path / "dl";
  const std::uint64_t before = disk.Free();
  ASSERT_GT(before, 3 * reg->zip.size()) << "the proposal and its evidence fit";

  reg->Offer("FULL1");
  auto a = reg->Fetch();
  const Json answer = Json::parse(a.body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << a.status << " " << a.body.substr(a.body.size() > 300 ? a.body.size() - 300 : 0);
  // Told as the answer ends (its rows went out first) or before any row.
  if (a.status == 200) {
    EXPECT_EQ(answer["success"], false);
  } else {
    EXPECT_EQ(a.status, 507);
  }
  EXPECT_EQ(answer.value("error", ""),
            "No hay espacio en el disco para guardar la propuesta; no se conservó nada. Libere espacio e intente "
            "nuevamente");
  EXPECT_TRUE(filesUnder(downloads).empty()) << filesUnder(downloads).front();
  EXPECT_EQ(Body(s.Get(std::string("/api/sire/draft?book=RCE&period=") + kPeriod))["found"], false);
  EXPECT_LT(fs::file_size(data / "quorvane.db-wal"), std::uintmax_t{1} << 20);
  // The log file grows a few lines meanwhile.
  EXPECT_GE(disk.Free() + (std::uint64_t{256} << 10), before);
  const std::string log = ReadText(data / "app.log");
  EXPECT_NE(log.find("disco lleno: quedan"), std::string::npos)
      << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);

  ASSERT_TRUE(disk.Grow(std::uint64_t{512} << 20));
  reg->Offer("FULL2");
  auto again = reg->Fetch();
  ASSERT_EQ(again.status, 200) << again.body.substr(0, 300);
  const size_t tail = again.body.rfind("\"success\":");
  ASSERT_NE(tail, std::string::npos);
  EXPECT_EQ(again.body.substr(tail, 14), "\"success\":true");
  EXPECT_EQ(again.body.find("\"error\":"), std::string::npos);
  const auto filed = filesUnder(downloads);
  EXPECT_EQ(std::count_if(filed.begin(), filed.end(),
                          [](const fs::path& p) { return p.string().find("FUENTES_SIRE") != std::string::npos; }),
            1);
  LiveDB db(data / "quorvane.db");
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM sire_draft_sources"), 1);
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM sire_draft_versions"), 1);
}

}  // namespace
}  // namespace qv::e2e
