// The proposal intake against the fake SIRE, without HTTP: what is filed,
// kept as evidence, registered as the draft's source and handed back for the
// workspace to bind, and how each failure is to be answered.

#include "sire/proposal/intake.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/clock.h"
#include "fakes/sire_fake.h"
#include "filemanager/file_manager.h"
#include "sire/rowformat/row_format.h"
#include "sunat/sire_client.h"
#include "sunat/token_provider.h"
#include "support/company_test_util.h"

namespace qv::sireproposal {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// This RUC plays both the owner of the credentials and, by default, the open company, and it
// matches the row SetUp inserts. A draft is refused when the two differ.
constexpr const char* kRUC = "20100000001";
constexpr const char* kPeriod = "202501";

// Binary mode keeps the bytes exact, so a filed ZIP can be compared with its fixture. A file that
// cannot be opened reads as an empty string.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Fixture(const std::string& name) {
  return Read(fs::path(QV_SOURCE_DIR) / "tests/fixtures/proposals" / name);
}

// Answers with the same token without a login, so the client can talk to the fake straight away.
class Tokens : public sunat::TokenProvider {
 public:
  base::Result<std::string> ForceRefresh(const base::Context&) override { return std::string("tok"); }
  base::Result<std::string> GetValidToken(const base::Context&) override { return std::string("tok"); }
  void InvalidateToken(const std::string&) override {}
};

// Real stores and a real file manager work in a temporary folder; SUNAT's side is played by the
// fake. Offer scripts what SUNAT returns, then Svc and Req build the two arguments
// DownloadProposal takes beside the context.
class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = company::Store::Open(ctx_, dir_.File("quorvane.db"), company::testing::TestProtector());
    ASSERT_TRUE(opened) << opened.error().message();
    companies_ = std::move(*opened);
    // Id 1 and this RUC are what Req reports as the open company.
    company::testing::Exec(
        *companies_->DB(),
        "INSERT INTO companies (id, ruc, business_name, sol_username, sol_password, client_id, "
        "client_secret, created_at, updated_at) VALUES (1, '20100000001', 'A', '', x'', '', x'', 't', 't')");
    // The draft store works on the company store's own database, so the companies must be opened
    // first.
    auto drafts = siredraft::Store::New(companies_->DB());
    ASSERT_TRUE(drafts) << drafts.error().message();
    drafts_ = *drafts;
    files_ = filemanager::FileManager::New(docs_);
    client_ = std::make_shared<sunat::ProposalClient>(std::make_shared<Tokens>(), 10s, sire_.URL(),
                                                      std::make_shared<base::FakeClock>());
  }

  // The archive is found by its name: the ticket lists "T1.zip" for "T1", and the same name must
  // key the bytes given to SetArchive.
  void Offer(const std::string& ticket, const std::string& zip) {
    fakes::FakeSIRE::Ticket t;
    t.number = ticket;
    t.period = kPeriod;
    t.bookCode = "080000";
    t.files = {{ticket + ".zip", "", ""}};
    t.loadDate = "05/02/2025";
    t.loadTime = "09:00:00";
    sire_.ExpectProposalExport("RCE", kPeriod, t);
    sire_.SetArchive(ticket + ".zip", zip);
  }

  // The client and the files are lent as raw pointers and stay owned by the fixture; the draft
  // store is shared. A test takes a service away by clearing its member in the returned copy.
  Services Svc() {
    return {.client = client_.get(), .files = files_.get(), .drafts = drafts_, .descriptions = nullptr};
  }

  // The leading blank in the period makes each download exercise the trimming: " 202501" must come
  // back as "202501". An empty active_ruc stands for no open company. The callback captures it by
  // value, since it runs after this function has returned.
  Request Req(std::string active_ruc = kRUC) {
    return {.Book = "RCE",
            .Period = std::string(" ") + kPeriod,
            .ReuseExisting = false,
            .OwnerRUC = kRUC,
            .Active = [active_ruc]() -> std::optional<ActiveCompany> {
              if (active_ruc.empty()) return std::nullopt;
              return ActiveCompany{.ID = 1, .RUC = active_ruc};
            }};
  }

  std::vector<fs::path> Evidence() {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(docs_)) {
      if (e.is_regular_file() && e.path().parent_path().parent_path().filename() == "FUENTES_SIRE")
        out.push_back(e.path());
    }
    return out;
  }

  base::Context ctx_ = base::Context::Background();
  company::testing::TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  fs::path docs_ = fs::path(dir_.File("docs"));
  std::unique_ptr<company::Store> companies_;
  std::shared_ptr<siredraft::Store> drafts_;
  std::shared_ptr<filemanager::FileManager> files_;
  // Declared before client_, so that the client is destroyed while the server it points at still
  // exists.
  fakes::FakeSIRE sire_;
  std::shared_ptr<sunat::ProposalClient> client_;
};

TEST_F(IntakeTest, FilesKeepsEvidenceRegistersAndHandsBackTheBinding) {
  Offer("T1", Fixture("rce_small.zip"));
  auto in = DownloadProposal(ctx_, Svc(), Req());
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->Download.Ticket, "T1");
  EXPECT_EQ(in->Download.Period, kPeriod);
  EXPECT_TRUE(in->Download.Content.empty());
  // The bytes are checked on disk because the intake hands the download back without its content.
  EXPECT_EQ(Read(in->FiledPath), Fixture("rce_small.zip"));
  ASSERT_EQ(Evidence().size(), 1u);
  EXPECT_EQ(Read(Evidence()[0]), Fixture("rce_small.zip"));

  ASSERT_TRUE(in->Registered);
  const auto& reg = *in->Registered;
  EXPECT_EQ(reg.Latest.Version, 1);
  EXPECT_EQ(reg.Latest.SourceID, reg.Stored.ID);
  // The rows are held once, for the answer, with their identifiers; the
  // preview, the source and the draft just started keep the rest, and the
  // binding only where they are stored.
  EXPECT_TRUE(in->Preview.Items.empty());
  EXPECT_TRUE(reg.Stored.Preview.Items.empty());
  EXPECT_TRUE(in->DraftIsSource);
  const auto& rows = in->ProposalRows();
  // Addresses are compared, not values: with DraftIsSource set, the draft must give back the very
  // vector it was handed, not an equal copy.
  EXPECT_EQ(&in->DraftItems(rows), &rows);
  EXPECT_EQ(in->Preview.TotalRows, 3);
  ASSERT_EQ(rows.size(), 3u);
  // A row identifier starts with the first 20 characters of the source's ID; the first row then
  // ends in "-1".
  EXPECT_EQ(rows[0].DraftRowID, reg.Stored.ID.substr(0, 20) + "-1");
  EXPECT_TRUE(in->Binding->Items.empty());
  // The binding holds no rows here, so this goes through the store and must yield what the answer
  // sends.
  auto stored = in->Binding->ReadItems(ctx_);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, rows);

  const auto& b = *in->Binding;
  EXPECT_EQ(b.RUC, kRUC);
  EXPECT_EQ(b.Ticket, "T1");
  EXPECT_EQ(b.EvidencePath, Evidence()[0].string());

  auto kept = AccountSnapshot(*in);
  EXPECT_EQ(kept.RUC, kRUC);
  EXPECT_EQ(kept.Period, kPeriod);
  EXPECT_EQ(kept.ModuleKey, "PROPUESTA_RCE");
  auto snapshot = base::ParseJSON(kept.Text.Join());
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["ticket"], "T1");
  EXPECT_EQ((*snapshot)["total_items"], 3);
  // Where the rows are stored, not the rows.
  EXPECT_FALSE(snapshot->contains("items"));
  EXPECT_EQ((*snapshot)["source_id"], reg.Stored.ID);
  EXPECT_EQ((*snapshot)["items_hash"], reg.Stored.ItemsHash);

  // The answer sends the rows once, in the draft.
  auto answer = base::ParseJSON(Answer(*in).Encode());
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["draft"]["source_id"], (*answer)["draft_source"]["id"]);
  auto sent = sirerow::ItemsFromJSON((*answer)["draft"]["items"]);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, rows);
  EXPECT_FALSE((*answer)["preview"].contains("items"));
  EXPECT_FALSE((*answer)["draft_source"]["preview"].contains("items"));

  // The same content again: the first ticket and evidence stand.
  Offer("T2", Fixture("rce_small.zip"));
  auto again = DownloadProposal(ctx_, Svc(), Req());
  ASSERT_TRUE(again) << again.error().message();
  // Download tells of this run, hence T2. The binding tells of the registered source, which the
  // first run made from the same content, hence T1 and its evidence path.
  EXPECT_EQ(again->Download.Ticket, "T2");
  EXPECT_EQ(again->Binding->Ticket, "T1");
  EXPECT_EQ(again->Binding->EvidencePath, b.EvidencePath);
  EXPECT_EQ(again->ProposalRows(), in->ProposalRows());
  EXPECT_EQ(*again->Binding->ReadItems(ctx_), in->ProposalRows());
}

TEST_F(IntakeTest, WithoutDraftsThePreviewKeepsItsRows) {
  Offer("T1", Fixture("rce_small.zip"));
  Services svc = Svc();
  svc.drafts = nullptr;
  // No company is open, which would refuse a draft. Without a draft store the download still
  // succeeds, since the company is checked just for the draft.
  auto in = DownloadProposal(ctx_, svc, Req(""));
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_FALSE(in->Registered);
  // The rows have moved to the binding, and Answer puts them back under "preview". The preview
  // keeps its count, 3.
  EXPECT_TRUE(in->Preview.Items.empty());
  EXPECT_EQ(in->Preview.TotalRows, 3);
  ASSERT_EQ(in->Binding->Items.size(), 3u);
  // Row identifiers come with a registered source, so there are none here.
  EXPECT_TRUE(in->Binding->Items[0].DraftRowID.empty());
  EXPECT_EQ(in->Binding->Ticket, "T1");
  // The answer sends the rows in the preview, and no draft.
  auto answer = base::ParseJSON(Answer(*in).Encode());
  ASSERT_TRUE(answer);
  EXPECT_TRUE((*answer)["draft"].is_null() && (*answer)["draft_source"].is_null());
  auto sent = sirerow::ItemsFromJSON((*answer)["preview"]["items"]);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, in->Binding->Items);
}

TEST_F(IntakeTest, EachFailureSaysHowItIsAnswered) {
  struct Case {
    const char* name;
    std::string zip;  // offered; empty: nothing offered
    bool client = true;
    std::string active = kRUC;  // the open company's RUC
    std::size_t draftBytes = siredraft::kMaxDraftBytes;
    AnsweredAs how;
    // Compared for kRefused alone, where the kind decides the answer; in the other rows its value
    // has no effect.
    base::ErrorKind kind;
    std::string text;  // the start of the answer's text
    // Evidence files left behind: 0 when the proposal was not obtained or could not be read, 1
    // when it was read and a later step failed.
    std::size_t evidence;
  };
  const std::vector<Case> cases = {
      {"no client", "", false, kRUC, siredraft::kMaxDraftBytes, AnsweredAs::kPeer, base::ErrorKind::kInternal,
       "Cliente SIRE no disponible", 0},
      {"unreadable", Fixture("no_text.zip"), true, kRUC, siredraft::kMaxDraftBytes, AnsweredAs::kUnreadable,
       base::ErrorKind::kInternal, "La propuesta fue guardada, pero no se pudo visualizar", 0},
      {"company changed", Fixture("rce_small.zip"), true, "20600000001", siredraft::kMaxDraftBytes,
       AnsweredAs::kRefused, base::ErrorKind::kConflict, "La empresa activa cambió", 1},
      {"no company", Fixture("rce_small.zip"), true, "", siredraft::kMaxDraftBytes, AnsweredAs::kRefused,
       base::ErrorKind::kConflict, "La empresa activa cambió", 1},
      // Refused as the text inflates, or when the draft is written: the
      // evidence is kept either way.
      {"draft too large", Fixture("rce_small.zip"), true, kRUC, 64, AnsweredAs::kRefused, base::ErrorKind::kTooLarge,
       "Propuesta conservada, pero no se pudo inicializar su borrador local: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case counts its evidence from an empty folder; files of the case before would add to
    // the count.
    fs::remove_all(docs_);
    if (!c.zip.empty()) Offer("T1", c.zip);
    // Set in every round because drafts_ is shared by all cases. The last one allows 64 bytes, too
    // few for the fixture's rows.
    drafts_->LimitDraftBytes(c.draftBytes);
    Services svc = Svc();
    if (!c.client) svc.client = nullptr;
    auto in = DownloadProposal(ctx_, svc, Req(c.active));
    ASSERT_FALSE(in);
    const base::Error& f = in.error();
    EXPECT_EQ(FailureAnswer(f), c.how);
    const std::string text = f.message();
    // A prefix is enough: the text of a draft that is too large goes on with its cause after the
    // colon.
    EXPECT_TRUE(text.starts_with(c.text)) << text;
    if (FailureAnswer(f) == AnsweredAs::kRefused) {
      EXPECT_EQ(f.kind(), c.kind);
    }
    // The folder was removed above and may not have been created again, as when there is no
    // client. That counts as 0 instead of making the iterator throw.
    EXPECT_EQ(fs::exists(docs_) ? Evidence().size() : 0u, c.evidence);
  }
}

// Every file of the process stops at 4 KiB (EFBIG, SIGXFSZ ignored as the
// program ignores it): the proposal ZIP and its evidence copy still fit,
// the database's journal does not, so the draft is what fails to save.
bool LimitFileSize(rlim_t bytes) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit lim{0, 0};
  if (getrlimit(RLIMIT_FSIZE, &lim) != 0) return false;
  // Lowers the soft limit and leaves the hard one, so the same process can raise it again for the
  // retry.
  lim.rlim_cur = bytes;
  return setrlimit(RLIMIT_FSIZE, &lim) == 0;
}

// The files below the downloads folder.
std::vector<std::string> FilesUnder(const fs::path& root) {
  // A missing root sets ec and gives an empty list, where Evidence would throw.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).string());
  return out;
}

TEST_F(IntakeTest, AFullDiskKeepsNoFileAndARetryFilesOneCopy) {
  // The threadsafe style runs the test binary again for the child, which builds its own fixture
  // instead of inheriting a forked copy of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a process of its own: the limit would reach every other test.
  auto run = [&] {
    // Failures are gathered as text because expectations failing in the child would not reach the
    // parent, which sees its exit code and stderr.
    std::string failures;
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) failures += "FALLO: " + what + "\n";
    };
    Offer("T1", Fixture("rce_small.zip"));
    // Exit code 3 sets a limit that could not be applied apart from failed checks, which exit with
    // 1.
    if (!LimitFileSize(4096)) std::_Exit(3);
    // The rows are stored after the intake answers: the store fails then,
    // and says so as a full disk.
    auto in = DownloadProposal(ctx_, Svc(), Req());
    // Wait blocks until the store has ended, so the folder is listed afterwards in its final
    // state. An intake that failed outright is turned into the same kind of status, and both ways
    // of failing meet the same checks.
    base::Status stored = in ? in->Storing.Wait() : base::Status(base::Fail(in.error()));
    check(!stored, "la descarga se guardó con el disco lleno");
    if (!stored)
      check(stored.error().kind() == base::ErrorKind::kStorageFull, "respuesta: " + stored.error().message());
    const auto left = FilesUnder(docs_);
    std::string names;
    for (const auto& f : left) names += " " + f;
    check(left.empty(), "archivos que quedaron:" + names);

    rlimit lim{0, 0};
    getrlimit(RLIMIT_FSIZE, &lim);
    // Back up to the hard limit, which a process may do without privileges; the retry then has
    // room for the database.
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_FSIZE, &lim);
    Offer("T1", Fixture("rce_small.zip"));
    auto again = DownloadProposal(ctx_, Svc(), Req());
    check(again.has_value(), "el reintento falló");
    // One copy shows that the failed attempt left none behind and the retry filed its own, which
    // the binding must name.
    check(Evidence().size() == 1, "copias de evidencia: " + std::to_string(Evidence().size()));
    if (again) check(Evidence().front().string() == again->Binding->EvidencePath, "la evidencia del borrador");
    std::cerr << failures << std::flush;
    std::_Exit(failures.empty() ? 0 : 1);
  };
  // The empty pattern matches any stderr, so the exit code alone decides.
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv::sireproposal
