/*
 * Runs the draft store against a real SQLite database in a temporary directory, opened through the
 * company store so that both share one database. A test usually registers a ZIP fixture as a
 * proposal, which gives version 1, then writes later versions by naming the version it starts
 * from, and compares what the store answers with what it reads back. Where the stored form
 * matters, the tests read or write the tables with plain SQL: that is how they tell a version
 * stored whole from one that shares rows, and how they set up older layouts, failing writes and
 * broken chains. The last test needs no database and checks the content hash alone.
 */
#include "sire/draft/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <latch>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/hash.h"
#include "sire/rowformat/row_format.h"
#include "support/company_test_util.h"

namespace qv::siredraft {
namespace {

using company::testing::Count;
using company::testing::Exec;
using sirerow::ProposalItem;

// Read in binary mode because the fixtures include ZIP files. A file that does not open gives an
// empty string, not an error, so a wrong name shows up later, where the content is parsed.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/fixtures/proposals/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The members' order matters: they are destroyed from the last to the first, so the draft store
// goes before the company store that opened the database, and the directory goes after both.
class DraftStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = company::Store::Open(ctx_, dir_.File("quorvane.db"), company::testing::TestProtector());
    ASSERT_TRUE(opened) << opened.error().message();
    companies_ = std::move(*opened);
    // The row has the id and the RUC that key_ names. A test that changes key_'s book or period
    // stays within this same company.
    Exec(db(),
         "INSERT INTO companies (id, ruc, business_name, sol_username, sol_password, client_id, client_secret, "
         "created_at, updated_at) VALUES (1, '20100000001', 'A', '', x'', '', x'', 't', 't')");
    auto s = Store::New(companies_->DB());
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
  }

  db::Database& db() { return *companies_->DB(); }

  // The preview is read for January 2025 whatever period it is then registered under, so one
  // fixture can serve several keys. The ticket comes from the caller, who may leave it blank to
  // have the source refused.
  Source SourceOf(const std::string& fixture, std::string ticket, std::string_view book = "RCE") {
    auto p = sirepreview::FromZIP(Fixture(fixture), book, "202501");
    // An expectation and not an assertion, since gtest's ASSERT macros cannot be used in a
    // function that returns a value. After a failure the test goes on with an empty preview.
    EXPECT_TRUE(p) << fixture;
    return Source{.Ticket = std::move(ticket),
                  .Path = "/evidencia/" + fixture,
                  .EvidenceHash = "ab12",
                  .Preview = p.value_or(sirepreview::Preview{})};
  }

  // Registers with the default LatestRows, so a draft started here has its rows both in Stored and
  // in Latest. The source is parsed for the key's book, which lets the same helper serve either
  // book.
  Registration Register(const std::string& fixture, std::string ticket, const Key& key) {
    auto r = store_->RegisterSource(ctx_, key, SourceOf(fixture, std::move(ticket), key.Book));
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(Registration{});
  }

  // Counts the versions of every key together, so a test can also see that a refused write under
  // another key left nothing.
  std::int64_t Versions() { return Count(db(), "SELECT COUNT(*) FROM sire_draft_versions"); }

  // The stored text of a version's rows.
  std::string StoredItems(std::int64_t version) {
    // The text is taken as it lies in the table, without following the chain of bases, so a test
    // can see how a version was stored. The query asks by version number alone and takes the first
    // row, so it suits tests that hold a single draft.
    auto lease = db().Acquire(ctx_);
    EXPECT_TRUE(lease);
    auto st = lease->Query("SELECT items FROM sire_draft_versions WHERE version = ?", version);
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->Next().value_or(false));
    return st->Text(0);
  }

  base::Context ctx_ = base::Context::Background();
  company::testing::TempDir dir_;
  std::unique_ptr<company::Store> companies_;
  std::shared_ptr<Store> store_;
  Key key_{.CompanyID = 1, .RUC = "20100000001", .Book = "RCE", .Period = "202501"};
};

TEST_F(DraftStoreTest, FirstRegistrationStartsTheDraft) {
  Registration r = Register("rce_small.zip", "T1", key_);
  // The expected hash and source id come from a file beside the fixture, not from the code under
  // test: a change in how either is computed fails here, where a round trip would still pass.
  auto expected = nlohmann::json::parse(Fixture("rce_small.expected.json"));
  EXPECT_EQ(r.Stored.ItemsHash, expected["items_hash"]);
  EXPECT_EQ(r.Stored.ID, expected["source_id"]);
  EXPECT_EQ(r.Latest.Version, 1);
  EXPECT_EQ(r.Latest.SourceID, r.Stored.ID);
  EXPECT_EQ(r.Latest.Reason, "Propuesta original");
  ASSERT_EQ(r.Latest.Items.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // An identifier is the first 20 characters of the source id, a dash and the row number counted
    // from 1, so the row at index 0 ends in "-1". The stored source and the draft must agree on
    // it, since later saves find rows by it.
    EXPECT_EQ(r.Latest.Items[i].DraftRowID, r.Stored.ID.substr(0, 20) + "-" + std::to_string(i + 1));
    EXPECT_EQ(r.Stored.Preview.Items[i].DraftRowID, r.Latest.Items[i].DraftRowID);
  }
  EXPECT_TRUE(r.Latest.SavedAt.ends_with("Z")) << r.Latest.SavedAt;

  // From here on the values come from the database, which shows that the answer above is also what
  // was written.
  auto got = store_->Get(ctx_, key_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Items, r.Latest.Items);
  auto src = store_->GetSource(ctx_, key_, r.Stored.ID);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->Preview, r.Stored.Preview);
  EXPECT_EQ(src->Ticket, "T1");
}

// Started with its rows shared, the draft holds no copy; what is stored is
// the same, and a repeat finds the draft as written.
TEST_F(DraftStoreTest, SharedRowsAreTheStartedDraftsRows) {
  auto r = store_->RegisterSource(ctx_, key_, SourceOf("rce_small.zip", "T1"), LatestRows::kShared);
  ASSERT_TRUE(r) << r.error().message();
  // The flag tells the caller where to look: Latest.Items is empty because the rows are in Stored,
  // not because the draft has none.
  EXPECT_TRUE(r->LatestIsStored);
  EXPECT_TRUE(r->Latest.Items.empty());
  EXPECT_EQ(r->Latest.Version, 1);
  ASSERT_EQ(r->Stored.Preview.Items.size(), 3u);
  auto got = store_->Get(ctx_, key_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Items, r->Stored.Preview.Items);
  auto again = store_->RegisterSource(ctx_, key_, SourceOf("rce_small.zip", "T2"), LatestRows::kShared);
  ASSERT_TRUE(again) << again.error().message();
  // The second call starts no draft, so kShared has nothing to share: the existing version comes
  // back with its rows in Latest, and a caller must check the flag even when it asked for kShared.
  EXPECT_FALSE(again->LatestIsStored);
  EXPECT_EQ(again->Latest.Items, r->Stored.Preview.Items);
}

// A first registration answered before it is stored: it returns while the
// database is held elsewhere, a reader of the draft meanwhile waits and
// then reads it whole, and the stored draft is what was answered.
TEST_F(DraftStoreTest, AnEarlyRegistrationIsReadOnlyWholeOnceStored) {
  // Kept in an optional so that reset() can give the lease back halfway through the test, while
  // everything before that runs with the database held.
  auto held = std::make_optional(db().Acquire(ctx_));
  ASSERT_TRUE(*held);
  PendingSource later;
  auto r = store_->RegisterSource(ctx_, key_, SourceOf("rce_small.zip", "T1"), LatestRows::kShared, &later);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(later.Started());
  EXPECT_TRUE(r->LatestIsStored);
  EXPECT_EQ(r->Latest.Version, 1);
  EXPECT_EQ(r->Latest.SourceID, r->Stored.ID);
  EXPECT_TRUE(r->Stored.Preview.Items.empty()) << "the rows are held once, by the write";
  ASSERT_EQ(later.Rows().size(), 3u);
  EXPECT_EQ(later.Rows()[0].DraftRowID, r->Stored.ID.substr(0, 20) + "-1");

  std::atomic<bool> read{false};
  // Starts as an error so that a reader that stored nothing could not pass for a success. The
  // thread writes it before setting read, and the test looks at it after the join, so it needs no
  // lock.
  base::Result<Draft> got = base::Fail(base::ErrorKind::kInternal, "sin leer");
  std::thread reader([&] {
    got = store_->Get(ctx_, key_);
    read = true;
  });
  // The pause gives a reader that does not wait the time to finish and be caught. A slow machine
  // cannot make the check fail by mistake: a reader that has not started yet also leaves read
  // false.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(read) << "a reader waits for the draft being stored";
  // The lease has to go before the join: the reader waits for the draft to be stored, and joining
  // it with the database still held could block for good.
  held.reset();
  reader.join();
  ASSERT_TRUE(later.Wait());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Version, 1);
  // The time and the reason were answered before anything was written, so the write must store
  // those same values and not take a new time of its own.
  EXPECT_EQ(got->SavedAt, r->Latest.SavedAt);
  EXPECT_EQ(got->Reason, r->Latest.Reason);
  EXPECT_EQ(got->Items, later.Rows());
  auto source = store_->GetSource(ctx_, key_, r->Stored.ID);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->ItemsHash, r->Stored.ItemsHash);

  // Known content is registered as before, written before it returns.
  PendingSource none;
  auto again = store_->RegisterSource(ctx_, key_, SourceOf("rce_small.zip", "T2"), LatestRows::kShared, &none);
  ASSERT_TRUE(again) << again.error().message();
  // Passing a PendingSource does not mean that a write follows. A caller looks at Started to know
  // whether the rows are in Rows or came with the registration.
  EXPECT_FALSE(none.Started());
  EXPECT_EQ(again->Stored.ID, r->Stored.ID);
}

// A store that fails after the registration answered leaves nothing: no
// source, no version, and says why once; a failure undo runs before then.
TEST_F(DraftStoreTest, AnEarlyRegistrationThatFailsLeavesNothing) {
  // SQLite keeps a TEMP trigger with the connection that creates it, so the test relies on the
  // store writing through that connection. It refuses versions and lets sources in, so the write
  // fails after part of its work can already be done.
  Exec(db(),
       "CREATE TEMP TRIGGER refuse_versions BEFORE INSERT ON sire_draft_versions "
       "BEGIN SELECT RAISE(ABORT, 'sin espacio'); END");
  PendingSource later;
  std::atomic<int> undone{0};
  auto r = store_->RegisterSource(ctx_, key_, SourceOf("rce_small.zip", "T1"), LatestRows::kShared, &later);
  // The call succeeds although the write will not: the answer is given first, and the failure can
  // be learnt from Wait or IfFailed alone.
  ASSERT_TRUE(r) << r.error().message();
  // The write may fail before or after this line. Either way the count is 1 once Wait has
  // answered: an undo given in time runs before Wait returns, and a late one runs at once.
  later.IfFailed([&] { ++undone; });
  EXPECT_FALSE(later.Wait());
  EXPECT_EQ(undone, 1);
  later.IfFailed([&] { ++undone; });
  EXPECT_EQ(undone, 2) << "an undo given after the failure runs at once";
  // The trigger does not refuse sources, so an empty table here shows that the source shares the
  // version's transaction and was rolled back with it.
  EXPECT_EQ(Count(db(), "SELECT COUNT(*) FROM sire_draft_sources"), 0);
  EXPECT_EQ(Versions(), 0);
  EXPECT_TRUE(store_->Get(ctx_, key_).error().Is(ErrNotFound()));

  // Registered again once the database takes it.
  Exec(db(), "DROP TRIGGER refuse_versions");
  PendingSource retry;
  // Registering again also shows that the failed write gave up its claim on the key: with the
  // claim left behind, this call would wait for a write that has already ended.
  ASSERT_TRUE(store_->RegisterSource(ctx_, key_, SourceOf("rce_small.zip", "T1"), LatestRows::kShared, &retry));
  EXPECT_TRUE(retry.Started());
  EXPECT_TRUE(retry.Wait());
  EXPECT_EQ(Versions(), 1);
}

// Rows are kept as a table of items (keys once, each row's values); a list
// of item objects, as earlier releases stored, still reads; a save may send
// back unchanged rows by their identifiers alone.
TEST_F(DraftStoreTest, RowsAreStoredAsATableAndKeptRowsSaveByIdentifier) {
  Registration r = Register("rce_small.zip", "T1", key_);
  const auto& rows = r.Stored.Preview.Items;
  ASSERT_EQ(rows.size(), 3u);
  std::string table;
  // The same encoding the store uses for a list of rows, built here so that it can be looked for
  // inside the stored payload.
  sirerow::AppendItemTable(table, rows);
  {
    auto lease = db().Acquire(ctx_);
    ASSERT_TRUE(lease);
    // Version 1 keeps the rows where the source holds them: stored once.
    auto st = lease->Query("SELECT items FROM sire_draft_versions WHERE version = 1");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->Next().value_or(false));
    // Base 0 stands for the source, versions being numbered from 1, and the run 0,3 covers its
    // three rows. The version's own text therefore holds no row, which the next check confirms by
    // looking for an identifier.
    EXPECT_TRUE(st->Text(0).starts_with("{\"base\":0,\"runs\":[0,3],")) << st->Text(0);
    EXPECT_EQ(st->Text(0).find(rows[0].DraftRowID.view()), std::string::npos);
    st->Close();
    auto src = lease->Query("SELECT payload FROM sire_draft_sources");
    ASSERT_TRUE(src);
    ASSERT_TRUE(src->Next().value_or(false));
    EXPECT_NE(src->Text(0).find(table), std::string::npos);
    EXPECT_EQ(src->Text(0).find("comprobantes"), std::string::npos);
  }
  // A source read without its rows has the rest.
  auto bare = store_->GetSource(ctx_, key_, r.Stored.ID, false);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_TRUE(bare->Preview.Items.empty());
  // The count is a stored value of the preview and is not taken from the rows, so it is still 3
  // when they are left out.
  EXPECT_EQ(bare->Preview.TotalRows, 3);
  EXPECT_EQ(bare->Ticket, "T1");
  // Version 2 written as earlier releases wrote it.
  ProposalItem manual = rows[1];
  manual.DraftRowID = "m-1";
  manual.Origin = "manual";
  std::vector<ProposalItem> old = {rows[0], manual};
  // Written with SQL because the store no longer produces this form: EncodeItems gives a list of
  // objects, each with its own keys. Inserting is allowed, as the triggers refuse updates and
  // deletes. The version holds two of the three rows, the second under the new identifier m-1.
  Exec(db(),
       "INSERT INTO sire_draft_versions (company_id, ruc, book, period, version, source_id, saved_at, reason, "
       "items) VALUES (1, '20100000001', 'RCE', '202501', 2, '" +
           r.Stored.ID + "', 't', 'r', '" + sirerow::EncodeItems(old) + "')");
  auto got = store_->Get(ctx_, key_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Items, old);

  ProposalItem edited = rows[0];
  edited.BIGravada = "1.00";
  std::vector<ProposalItem> sent(3);
  sent[0].DraftRowID = "m-1";
  sent[1] = edited;
  sent[2].DraftRowID = "r-new";  // no such row in version 2
  // Positions 0 and 2 are sent as identifiers. m-1 is in version 2 but r-new is not, and that one
  // unknown identifier refuses the whole save, so version 2 is still the latest for the next
  // attempt.
  auto unknown = store_->Save(ctx_, key_, 2, sent, {0, 2});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "identificadores de filas inválidos o repetidos");
  sent.pop_back();
  // Position 1 is not in kept, so its row is taken as sent, while position 0 is filled in from
  // version 2.
  auto saved = store_->Save(ctx_, key_, 2, sent, {0});
  ASSERT_TRUE(saved) << saved.error().message();
  got = store_->Get(ctx_, key_);
  ASSERT_TRUE(got);
  // The order is that of the list sent, not that of version 2: m-1 was second there and is first
  // now, with every value it had.
  EXPECT_EQ(got->Items, (std::vector<ProposalItem>{manual, edited}));
}

TEST_F(DraftStoreTest, KnownContentKeepsItsFirstRegistration) {
  Registration first = Register("rce_small.zip", "T1", key_);
  // A repeat under a new ticket, and rows that differ only in the named
  // IVAP base or RCE classification: the same source.
  for (int variant = 0; variant < 3; ++variant) {
    // Variant 0 changes the ticket and the path alone; 1 and 2 also change a value that the
    // content hash leaves out.
    Source again = SourceOf("rce_small.zip", "T2");
    again.Path = "/otra";
    if (variant == 1) again.Preview.Items[0].ClasifBienesServicios = "9";
    if (variant == 2) again.Preview.Items[2].BIIVAP = "5.00";
    auto r = store_->RegisterSource(ctx_, key_, again);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Stored.ID, first.Stored.ID) << variant;
    // The answer carries the first registration's ticket and path, not those just sent. A caller
    // must use the Source returned, since the evidence it passed in is not the one on record.
    EXPECT_EQ(r->Stored.Ticket, "T1");
    EXPECT_EQ(r->Stored.Path, "/evidencia/rce_small.zip");
    EXPECT_EQ(r->Latest.Version, 1);
  }
  EXPECT_EQ(Count(db(), "SELECT COUNT(*) FROM sire_draft_sources"), 1);
  EXPECT_EQ(Versions(), 1);
}

TEST_F(DraftStoreTest, NewContentKeepsTheDraftUntilUsed) {
  Registration first = Register("rce_small.zip", "T1", key_);
  Registration changed = Register("rce_small_changed.zip", "T2", key_);
  EXPECT_NE(changed.Stored.ID, first.Stored.ID);
  // The new source is stored, but the draft still stands on the first one: a new proposal does not
  // replace the user's work until UseSource asks for it.
  EXPECT_EQ(changed.Latest.Version, 1);
  EXPECT_EQ(changed.Latest.SourceID, first.Stored.ID);

  auto used = store_->UseSource(ctx_, key_, 1, changed.Stored.ID);
  ASSERT_TRUE(used) << used.error().message();
  EXPECT_EQ(used->Version, 2);
  EXPECT_EQ(used->Reason, "Nueva versión desde propuesta oficial");
  EXPECT_EQ(used->Items, changed.Stored.Preview.Items);

  Key other = key_;
  other.Period = "202502";
  // Expected version 0 would be right for a period without a draft, so the refusal comes from the
  // source: it was stored under January's key and cannot be used from February's.
  auto foreign = store_->UseSource(ctx_, other, 0, changed.Stored.ID);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(ErrNotFound()));
}

// Beyond the bytes a draft may keep, a save, a source and the rows it
// brings are refused and the earlier draft stays as it was.
TEST_F(DraftStoreTest, DraftsBeyondTheirBytesAreRefused) {
  Registration r = Register("rce_small.zip", "T1", key_);
  std::string table;
  sirerow::AppendItemTable(table, r.Latest.Items);
  const std::size_t kept = table.size();
  // The bound leaves 64 bytes above the rows of version 1, so the draft as it stands fits and a
  // fourth row does not.
  store_->LimitDraftBytes(kept + 64);
  std::vector<ProposalItem> more = r.Latest.Items;
  more.push_back(more.front());
  // Without its identifier the copy counts as a new row. Left in place, it would repeat the first
  // row's and the save would be refused as invalid before its size mattered.
  more.back().DraftRowID.clear();
  auto saved = store_->Save(ctx_, key_, 1, more);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Is(ErrTooLarge()));
  EXPECT_EQ(saved.error().kind(), base::ErrorKind::kTooLarge);
  EXPECT_EQ(saved.error().message(), "el borrador excede el tamaño máximo permitido (256 MiB)");
  // This version could store one row and share the other three, yet it is refused: the bound
  // counts what reading the version back costs, not just the text it adds.
  auto added = store_->AddItems(ctx_, key_, 1, {more.front()}, "manual");
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().Is(ErrTooLarge()));

  // Now the bound is under the size of the three rows themselves, far below a proposal of more
  // than a thousand. The other period has no draft, so a refusal must leave it with none.
  store_->LimitDraftBytes(kept / 2);
  Key other = key_;
  other.Period = "202502";
  auto source = store_->RegisterSource(ctx_, other, SourceOf("rce_1001.zip", "T2"));
  ASSERT_FALSE(source);
  EXPECT_TRUE(source.error().Is(ErrTooLarge()));

  EXPECT_EQ(Versions(), 1);
  // Version 1 is larger than the present bound and still reads: the limit applies to what is
  // written, so lowering it does not lock an existing draft.
  auto latest = store_->Get(ctx_, key_);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Version, 1);
  EXPECT_EQ(latest->Items, r.Latest.Items);
  EXPECT_TRUE(store_->Get(ctx_, other).error().Is(ErrNotFound()));
}

TEST_F(DraftStoreTest, SavesAreVersionedAndChecked) {
  Registration r = Register("rce_small.zip", "T1", key_);
  std::vector<ProposalItem> items = r.Latest.Items;
  items[0].Excluded = true;
  // A row without an identifier is a new one. The store gives it an identifier of 32 characters in
  // the version it returns.
  items.push_back(sirerow::ItemFromFields("RCE", {"x"}));  // no identifier yet
  auto saved = store_->Save(ctx_, key_, 1, items);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->Version, 2);
  EXPECT_EQ(saved->Reason, "Cambios del borrador");
  EXPECT_EQ(saved->Items.back().DraftRowID.size(), 32u);
  EXPECT_TRUE(items.back().DraftRowID.empty());  // the caller's list is not changed

  struct Case {
    std::int64_t expected;
    std::vector<ProposalItem> items;
    std::string error;
  };
  ProposalItem dup;
  dup.DraftRowID = "a";
  ProposalItem longID;
  longID.DraftRowID = std::string(101, 'x');
  // The first two cases name a version that is not the latest, one older and one not yet written,
  // and both are conflicts. The other two name the right version, 2, so their refusal comes from
  // the rows: a repeated identifier, and one of 101 characters.
  const Case cases[] = {
      {1, items, "el borrador cambió; recárguelo antes de guardar"},
      {3, items, "el borrador cambió; recárguelo antes de guardar"},
      {2, {dup, dup}, "identificadores de filas inválidos o repetidos"},
      {2, {longID}, "identificadores de filas inválidos o repetidos"},
  };
  for (const auto& c : cases) {
    auto s = store_->Save(ctx_, key_, c.expected, c.items);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
  }
  // Still versions 1 and 2: none of the four refused saves wrote anything.
  EXPECT_EQ(Versions(), 2);

  Key fresh = key_;
  fresh.Book = "RVIE";
  // Save does not start a draft, even with expected version 0. That takes a registration or
  // UseSource.
  auto none = store_->Save(ctx_, fresh, 0, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNotFound()));
  EXPECT_EQ(none.error().message(), "no hay borrador guardado");
}

TEST_F(DraftStoreTest, RacingSavesLeaveOneWinner) {
  Register("rce_small.zip", "T1", key_);
  constexpr int kWriters = 8;
  // The latch holds each writer until all eight have arrived, so that their saves overlap as much
  // as possible. Its count must equal the number of threads, or they would wait forever.
  std::latch start(kWriters);
  std::atomic<int> won = 0, conflicts = 0;
  std::vector<std::jthread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&] {
      start.arrive_and_wait();
      // All start from version 1, so one can write version 2 and the others must find it taken. An
      // empty list is a valid draft and keeps the saves short.
      auto s = store_->Save(ctx_, key_, 1, {});
      if (s)
        ++won;
      else if (s.error().Is(ErrConflict()))
        ++conflicts;
    });
  }
  // Destroying the jthreads joins them, so both counters are final when they are checked. An error
  // other than a conflict adds to neither and fails the count of conflicts.
  writers.clear();
  EXPECT_EQ(won, 1);
  EXPECT_EQ(conflicts, kWriters - 1);
  EXPECT_EQ(Versions(), 2);
}

TEST_F(DraftStoreTest, RowOperations) {
  Registration r = Register("rce_small.zip", "T1", key_);
  std::vector<ProposalItem> rows = r.Latest.Items;
  rows[1].Excluded = true;
  rows[1].ExcludedReason = "duplicado";
  rows[1].ExcludedAt = "2025-02-01T00:00:00Z";
  ASSERT_TRUE(store_->Save(ctx_, key_, 1, rows));

  // Adding nothing writes no version: the latest is still 2, and the next call expects 2 again.
  auto same = store_->AddItems(ctx_, key_, 2, {}, "");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Version, 2);

  ProposalItem typed = sirerow::ItemFromFields("RCE", {"a"});
  ProposalItem fromXML = typed;
  fromXML.Origin = "xml";
  // Version 3. The blank origin becomes "manual" and "xml" is kept; the blank reason is replaced
  // by a default text.
  auto added = store_->AddItems(ctx_, key_, 2, {typed, fromXML}, "");
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->Reason, "Comprobantes agregados al borrador");
  ASSERT_EQ(added->Items.size(), 5u);
  EXPECT_EQ(added->Items[3].Origin, "manual");
  EXPECT_EQ(added->Items[4].Origin, "xml");

  ProposalItem edit = sirerow::ItemFromFields("RCE", {"b"});
  // Version 4. The spaces around the identifier are trimmed. The edit carries fields alone: the
  // identifier and the exclusion set in version 2 must come from the row it replaces, or editing a
  // voucher would bring it back into the register.
  auto edited = store_->UpdateItem(ctx_, key_, 3, " " + rows[1].DraftRowID + " ", edit);
  ASSERT_TRUE(edited) << edited.error().message();
  const ProposalItem& e = edited->Items[1];
  EXPECT_EQ(e.DraftRowID, rows[1].DraftRowID);
  EXPECT_EQ(e.Origin, "manual");
  EXPECT_TRUE(e.Excluded);
  EXPECT_EQ(e.ExcludedReason, "duplicado");
  EXPECT_EQ(e.ExcludedAt, "2025-02-01T00:00:00Z");
  EXPECT_EQ(e.Fields.ToVector(), std::vector<std::string>{"b"});

  // Row 0 and not row 1: the edit gave row 1 the origin "manual", which DeleteItem takes for a row
  // added locally, while row 0 is still as the proposal brought it.
  auto refused = store_->DeleteItem(ctx_, key_, 4, rows[0].DraftRowID);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message(),
      "Solo puedes quitar comprobantes agregados localmente; para comprobantes de la propuesta oficial usa Excluir");
  auto missing = store_->DeleteItem(ctx_, key_, 4, "no-existe");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound()));
  // A blank identifier is an invalid request, told apart from one that matches no row, which is
  // not found.
  auto blank = store_->UpdateItem(ctx_, key_, 4, "  ", edit);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "identificador de fila requerido");
  // The refused calls wrote nothing, so the expected version is still 4 and this writes 5. The
  // typed row at place 3 goes, and the one from XML moves from place 4 to 3.
  auto removed = store_->DeleteItem(ctx_, key_, 4, added->Items[3].DraftRowID);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(removed->Items.size(), 4u);
  EXPECT_EQ(removed->Reason, "Comprobante quitado del borrador");
  EXPECT_EQ(removed->Items[3].Origin, "xml");

  auto one = store_->AddItem(ctx_, key_, 5, typed);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Reason, "Comprobante agregado manualmente");
}

// A version that keeps most rows of a whole version stores its own rows
// and where the rest lie: every version still reads back whole, through
// saves by identifier, the row operations and a save that changes most rows
// (whole again, the base of the versions after it).
TEST_F(DraftStoreTest, VersionsShareTheRowsTheyKeep) {
  Registration r = Register("rce_1001.zip", "T1", key_);
  const std::vector<ProposalItem> v1 = r.Latest.Items;
  ASSERT_GT(v1.size(), 1000u);
  auto storedText = [&](std::int64_t version) { return StoredItems(version); };
  const std::size_t whole = static_cast<std::size_t>(Count(db(), "SELECT length(payload) FROM sire_draft_sources"));
  EXPECT_LT(storedText(1).size() * 100, whole) << "version 1 keeps the source's rows where they are";
  // Indexed by version number: versions start at 1, so slot 0 is left empty.
  std::vector<std::vector<ProposalItem>> expected = {{}, v1};

  // Version 2: row 5 edited, the rest sent by identifier, row 0 last.
  std::vector<ProposalItem> sent;
  std::vector<std::size_t> kept;
  // Counts from 1 to the number of rows and takes the remainder, so the last step gives row 0 and
  // the list is the old one turned by one place. Row i lands at place i - 1, which puts the edited
  // row 5 at place 4.
  for (std::size_t i = 1; i <= v1.size(); ++i) {
    ProposalItem row;
    if (i == 5) {
      row = v1[5];
      row.BIGravada = "1.00";
    } else {
      row.DraftRowID = v1[i % v1.size()].DraftRowID;
      // Taken before the row is pushed, so it is the place the row is about to have: row 1 gives
      // 0, and row 6 gives 5.
      kept.push_back(sent.size());
    }
    sent.push_back(std::move(row));
  }
  auto saved = store_->Save(ctx_, key_, 1, sent, kept);
  ASSERT_TRUE(saved) << saved.error().message();
  // The same result built directly from version 1, without the store, so the answer is compared
  // with something it did not produce.
  std::vector<ProposalItem> v2(v1.begin() + 1, v1.end());
  v2.push_back(v1[0]);
  v2[4].BIGravada = "1.00";
  EXPECT_EQ(saved->Items, v2);
  expected.push_back(v2);
  // Turning the list does not make the version whole: rows that moved still lie in version 1 and
  // can be pointed at from there.
  EXPECT_TRUE(storedText(2).starts_with("{\"base\":1,")) << storedText(2).substr(0, 80);
  EXPECT_LT(storedText(2).size() * 100, whole);

  // Versions 3 to 5: a row added, one edited, the added one removed.
  auto added = store_->AddItems(ctx_, key_, 2, {sirerow::ItemFromFields("RCE", {"a"})}, "");
  ASSERT_TRUE(added) << added.error().message();
  expected.push_back(added->Items);
  auto edited = store_->UpdateItem(ctx_, key_, 3, v2[10].DraftRowID, sirerow::ItemFromFields("RCE", {"b"}));
  ASSERT_TRUE(edited) << edited.error().message();
  expected.push_back(edited->Items);
  auto removed = store_->DeleteItem(ctx_, key_, 4, added->Items.back().DraftRowID);
  ASSERT_TRUE(removed) << removed.error().message();
  expected.push_back(removed->Items);
  // Each version names the one just before it as its base, not the whole text where the chain
  // starts, and takes less than a hundredth of the source's size.
  for (std::int64_t v = 3; v <= 5; ++v) {
    EXPECT_TRUE(storedText(v).starts_with("{\"base\":" + std::to_string(v - 1) + ",")) << v;
    EXPECT_LT(storedText(v).size() * 100, whole) << v;
  }

  // Version 6 changes every row: whole, and version 7 shares its rows.
  std::vector<ProposalItem> all = removed->Items;
  for (auto& row : all) row.BIGravada = "2.00";
  auto rewritten = store_->Save(ctx_, key_, 5, all);
  ASSERT_TRUE(rewritten) << rewritten.error().message();
  expected.push_back(all);
  // A whole version is a table of items and begins with its keys, where one that shares rows
  // begins with its base. The tests tell the two forms apart by these first characters.
  EXPECT_TRUE(storedText(6).starts_with("{\"keys\":"));
  std::vector<ProposalItem> byID(all.size());
  std::vector<std::size_t> keptAll;
  for (std::size_t i = 0; i < all.size(); ++i) {
    byID[i].DraftRowID = all[i].DraftRowID;
    keptAll.push_back(i);
  }
  byID[0] = all[0];
  byID[0].Moneda = "USD";
  // Row 0 is sent with all its values and a new currency, so its position must leave the kept
  // list, which is for items that hold an identifier alone.
  keptAll.erase(keptAll.begin());
  auto shared = store_->Save(ctx_, key_, 6, byID, keptAll);
  ASSERT_TRUE(shared) << shared.error().message();
  expected.push_back(shared->Items);
  EXPECT_TRUE(storedText(7).starts_with("{\"base\":6,"));

  // Reading the old versions after the new ones shows that later writes left the texts they are
  // built on as they were.
  for (std::int64_t v = 1; v < static_cast<std::int64_t>(expected.size()); ++v) {
    SCOPED_TRACE(v);
    auto got = store_->GetVersion(ctx_, key_, v);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Version, v);
    EXPECT_EQ(got->Items, expected[static_cast<std::size_t>(v)]);
  }
  EXPECT_TRUE(store_->GetVersion(ctx_, key_, 8).error().Is(ErrNotFound()));
  auto latest = store_->Get(ctx_, key_);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Items, expected.back());
  auto list = store_->ListLatestByCompany(ctx_, 1, "20100000001");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Items, expected.back());
}

// Each version stores its changes against the version before it, so a
// one-row edit after edits of many rows stores about that row; once the
// changes stored on a chain would outgrow the whole text it starts from, a
// version is stored whole and the next ones build on it. A version
// restarted from the source keeps the source's rows where they are. Every
// version reads back as saved.
TEST_F(DraftStoreTest, VersionsStoreTheirChangesAgainstThePreviousOne) {
  Registration r = Register("rce_1001.zip", "T1", key_);
  const std::size_t n = r.Latest.Items.size();
  ASSERT_GT(n, 1000u);
  const std::size_t source = static_cast<std::size_t>(Count(db(), "SELECT length(payload) FROM sire_draft_sources"));
  auto stored = [&](std::int64_t version) { return StoredItems(version); };
  // Slot 0 is empty, so the latest version is the size less one: with version 1 alone the size is
  // 2, and the first edit expects version 1.
  std::vector<std::vector<ProposalItem>> expected = {{}, r.Latest.Items};
  // Rows [from, from + count) given a new amount, the rest sent by identifier.
  auto edit = [&](std::size_t from, std::size_t count, const std::string& amount) {
    // Refers to an element of expected, so it must not be used after the push_back at the end,
    // which may move the vectors elsewhere.
    const auto& last = expected.back();
    std::vector<ProposalItem> sent(last.size());
    std::vector<std::size_t> kept;
    std::vector<ProposalItem> want = last;
    for (std::size_t i = 0; i < last.size(); ++i) {
      if (i >= from && i < from + count) {
        want[i].BIGravada = amount;
        sent[i] = want[i];
      } else {
        sent[i].DraftRowID = last[i].DraftRowID;
        kept.push_back(i);
      }
    }
    // Answering vouchers alone, as the page's saves do: a version stored
    // whole must still hold every value of the rows it keeps.
    auto saved = store_->Save(ctx_, key_, static_cast<std::int64_t>(expected.size()) - 1, sent, kept,
                              sirerow::RowValues::kVoucher);
    EXPECT_TRUE(saved) << saved.error().message();
    expected.push_back(want);
  };
  // With 1001 rows this is 400: enough to make a large version, yet few enough that most rows are
  // kept and the version can share them.
  const std::size_t many = n * 2 / 5;
  edit(0, many, "1.00");  // v2: 40% of the rows
  EXPECT_TRUE(stored(2).starts_with("{\"base\":1,"));
  // The row lies outside the ones version 2 changed. Stored against the source, version 3 would
  // have to carry those 400 rows again and could not stay under a two-hundredth of its size.
  edit(n - 1, 1, "2.00");  // v3: one row, not v2's rows again
  EXPECT_TRUE(stored(3).starts_with("{\"base\":2,"));
  EXPECT_LT(stored(3).size() * 200, source) << stored(3).size();
  // 40% more at a time, until the changes on the chain would pass the
  // source's size: that version is whole.
  std::size_t chain = stored(1).size() + stored(2).size() + stored(3).size();
  // 0 means that no whole version has been found yet, which no real version can be mistaken for.
  std::int64_t whole = 0;
  // Version 2 and the first round store 80% of the rows between them, and a second round would
  // bring that to 120%, so six rounds are ample. The bound on k ends the loop if a chain were to
  // grow without limit.
  for (int k = 0; k < 6 && whole == 0; ++k) {
    // The rounds alternate between the second 40% of the rows and the first, each with a new
    // amount (3.00, 4.00 and so on), so every row sent really differs from the version before.
    edit(k % 2 == 0 ? many : 0, many, std::to_string(k + 3) + ".00");
    const auto v = static_cast<std::int64_t>(expected.size()) - 1;
    const std::string text = stored(v);
    if (text.starts_with("{\"keys\":")) {
      whole = v;
    } else {
      EXPECT_TRUE(text.starts_with("{\"base\":" + std::to_string(v - 1) + ",")) << v;
      chain += text.size();
      // The sum counts the texts of versions 1 onwards, not the source they start from, and must
      // not pass the source's size while versions still share.
      EXPECT_LE(chain, source) << v;
    }
  }
  ASSERT_GT(whole, 0) << "a chain grows no further than its start";
  edit(7, 1, "9.00");  // builds on the whole version
  std::int64_t v = whole + 1;
  EXPECT_TRUE(stored(v).starts_with("{\"base\":" + std::to_string(whole) + ","));
  EXPECT_LT(stored(v).size() * 200, source);
  // The restart is an ordinary next version after v, so it names v as expected; the edits made
  // before it stay readable as history.
  auto restarted = store_->UseSource(ctx_, key_, v, r.Stored.ID);
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_EQ(restarted->Items, r.Latest.Items);
  expected.push_back(r.Latest.Items);
  // Base 0 is the source again, so the restart opens a new chain and does not add to the one
  // behind it.
  EXPECT_TRUE(stored(v + 1).starts_with("{\"base\":0,"));
  EXPECT_LT(stored(v + 1).size() * 200, source);
  edit(3, 1, "6.00");

  for (std::int64_t v = 1; v < static_cast<std::int64_t>(expected.size()); ++v) {
    SCOPED_TRACE(v);
    auto got = store_->GetVersion(ctx_, key_, v);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Items, expected[static_cast<std::size_t>(v)]);
  }
  std::size_t vouchers = 0;
  ASSERT_TRUE(store_->VisitLatest(ctx_, key_, sirerow::RowValues::kVoucher, [&](auto rows) {
    // Each row whose identifier is in its expected place adds one, so the total equals n when the
    // pointers come in the draft's order, even if the rows they point to were read in another.
    for (std::size_t i = 0; i < rows.size(); ++i) vouchers += rows[i]->DraftRowID == expected.back()[i].DraftRowID;
    return base::Ok();
  }));
  EXPECT_EQ(vouchers, n);
  // A version whose chain does not read is refused, not read short.
  Exec(db(),
       "INSERT INTO sire_draft_versions (company_id, ruc, book, period, version, source_id, saved_at, reason, "
       "items) VALUES (1, '20100000001', 'RCE', '202501', " +
           std::to_string(expected.size()) + ", '" + r.Stored.ID + "', 't', 'r', '{\"base\":" +
           std::to_string(expected.size() - 1) + ",\"runs\":[0," + std::to_string(n + 1) + "],\"items\":[]}')");
  // The inserted version claims a run of n + 1 rows from a base that has n. Answering the n that
  // exist would pass a damaged register off as complete, so the read must fail.
  EXPECT_FALSE(store_->Get(ctx_, key_));
}

// A save that answers vouchers reads the rows it keeps only as far as
// their vouchers, yet stores every version whole: from a whole version, from
// one that shares rows (keeping a row of its own), and a save that changes
// most rows (whole again).
TEST_F(DraftStoreTest, SavesThatAnswerVouchersStoreWholeRows) {
  Registration r = Register("rce_1001.zip", "T1", key_);
  std::vector<ProposalItem> latest = r.Latest.Items;
  // Vouchers are derived from the rows through a preview, which gives a fair comparison for rows
  // read with kVoucher: their other values may be missing.
  const auto vouchersOf = [&](const std::vector<ProposalItem>& rows) {
    sirepreview::Preview p;
    p.Book = key_.Book;
    p.Period = key_.Period;
    p.Items = rows;
    return p.Comprobantes();
  };
  // Each step: which rows are sent whole (edited), the rest by identifier,
  // the list turned by one row.
  const struct {
    const char* name;
    // Takes the place in the new list, not in the old one. The first step keeps rows of version 1.
    // The second keeps the row edited in the first: it stood at place 5, moves to 4, and 9 is
    // edited instead. The third changes two rows in three.
    std::function<bool(std::size_t)> edited;
  } steps[] = {
      {"from the whole version", [](std::size_t i) { return i == 5; }},
      {"keeping the last version's own row", [](std::size_t i) { return i == 9; }},
      {"most rows changed", [](std::size_t i) { return i % 3 != 0; }},
  };
  std::int64_t version = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<ProposalItem> want, sent;
    std::vector<std::size_t> kept;
    for (std::size_t k = 0; k < latest.size(); ++k) {
      // Place 0 takes row 1, and the last place takes row 0, so in every step the kept rows also
      // change place.
      const std::size_t i = (k + 1) % latest.size();
      ProposalItem row = latest[i];
      if (step.edited(k)) {
        row.BIGravada = std::to_string(k) + ".00";
        sent.push_back(row);
      } else {
        ProposalItem byID;
        byID.DraftRowID = row.DraftRowID;
        kept.push_back(sent.size());
        sent.push_back(std::move(byID));
      }
      want.push_back(std::move(row));
    }
    auto saved = store_->Save(ctx_, key_, version, sent, kept, sirerow::RowValues::kVoucher);
    ASSERT_TRUE(saved) << saved.error().message();
    ++version;
    ASSERT_EQ(saved->Items.size(), want.size());
    // Identifiers and vouchers are all that is compared in the answer, because the kept rows may
    // hold no more than that.
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(saved->Items[i].DraftRowID, want[i].DraftRowID) << i;
    EXPECT_EQ(vouchersOf(saved->Items), vouchersOf(want));
    auto got = store_->Get(ctx_, key_);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Version, version);
    // The stored version is compared value by value. This is what would fail if rows read only as
    // far as their vouchers were written back, above all in the last step, where a version stored
    // whole has to contain its kept rows.
    EXPECT_EQ(got->Items, want);
    latest = std::move(want);
  }
}

TEST_F(DraftStoreTest, InvalidKeysAndSources) {
  // In order: month 13, a RUC of 10 digits, a book in lower case, company 0, and a RUC of 11
  // characters with a letter in it. The rest of each key is valid, so each one tests a single
  // rule.
  const Key bad[] = {
      {1, "20100000001", "RCE", "202513"}, {1, "2010000000", "RCE", "202501"},  {1, "20100000001", "rvie", "202501"},
      {0, "20100000001", "RCE", "202501"}, {1, "2010000000A", "RCE", "202501"},
  };
  for (const Key& k : bad) {
    EXPECT_FALSE(k.Valid()) << k.RUC << " " << k.Book << " " << k.Period;
    auto g = store_->Get(ctx_, k);
    ASSERT_FALSE(g);
    // The same bad key is refused with a different message by each call: reading a draft names the
    // context, and registering names the source.
    EXPECT_EQ(g.error().message(), "contexto de borrador inválido");
    auto r = store_->RegisterSource(ctx_, k, SourceOf("rce_small.zip", "T"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "fuente de propuesta inválida");
  }
  Source noTicket = SourceOf("rce_small.zip", "");
  EXPECT_EQ(store_->RegisterSource(ctx_, key_, noTicket).error().message(), "fuente de propuesta inválida");
  // Here a bad key is answered as if no draft existed, not as an invalid request.
  EXPECT_EQ(store_->UseSource(ctx_, bad[0], 0, "x").error().message(), "no hay borrador guardado");
}

TEST_F(DraftStoreTest, HistoryIsImmutableOutsideAPurge) {
  // There must be rows in both tables: SQLite runs a trigger for each row touched, so the
  // statements below would succeed on empty ones.
  Register("rce_small.zip", "T1", key_);
  auto lease = db().Acquire();
  ASSERT_TRUE(lease);
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"UPDATE sire_draft_sources SET payload = '{}'", "fuente SIRE inmutable"},
      {"UPDATE sire_draft_versions SET reason = 'x'", "version SIRE inmutable"},
      {"DELETE FROM sire_draft_versions", "version SIRE inmutable"},
      {"DELETE FROM sire_draft_sources", "fuente SIRE inmutable"},
  };
  // The statements go straight to the database, past the store, so it is the triggers that refuse
  // them and not a check in the store's code.
  for (const auto& c : cases) {
    auto r = lease->ExecScript(c.sql);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
  // The authorization names company 1, the owner of the rows. With it in place the same deletes
  // that failed above go through.
  ASSERT_TRUE(
      lease->ExecScript("INSERT INTO company_purge_authorizations VALUES (1); "
                        "DELETE FROM sire_draft_versions; DELETE FROM sire_draft_sources;"));
  lease->Release();
  EXPECT_EQ(Versions(), 0);
}

// A database of earlier releases held the rows' text before the last two
// columns: opening it moves the text last, keeps every version readable and
// the history immutable.
TEST_F(DraftStoreTest, VersionsOfTheEarlierLayoutAreKept) {
  Register("rce_small.zip", "T1", key_);
  auto before = store_->Get(ctx_, key_);
  ASSERT_TRUE(before) << before.error().message();
  // Rebuilds the table with items in seventh place, before saved_at and reason. SQLite drops a
  // table's triggers with it and runs none for the rows it removes, so the DROP is not refused and
  // the renamed table starts with no protection.
  Exec(db(), R"sql(
CREATE TABLE earlier (
  company_id INTEGER NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  ruc TEXT NOT NULL, book TEXT NOT NULL, period TEXT NOT NULL, version INTEGER NOT NULL,
  source_id TEXT NOT NULL REFERENCES sire_draft_sources(id) ON DELETE CASCADE,
  items TEXT NOT NULL, saved_at TEXT NOT NULL, reason TEXT NOT NULL,
  PRIMARY KEY (company_id, ruc, book, period, version));
INSERT INTO earlier SELECT company_id, ruc, book, period, version, source_id, CAST(items AS TEXT), saved_at, reason
  FROM sire_draft_versions;
DROP TABLE sire_draft_versions;
ALTER TABLE earlier RENAME TO sire_draft_versions;)sql");
  auto reopened = Store::New(companies_->DB());
  ASSERT_TRUE(reopened) << reopened.error().message();
  // SQLite numbers columns from 0 and the table has nine, so 8 is the last place, where items must
  // be after the move.
  EXPECT_EQ(
      Count(db(), "SELECT COUNT(*) FROM pragma_table_info('sire_draft_versions') WHERE cid = 8 AND name = 'items'"), 1);
  auto after = (*reopened)->Get(ctx_, key_);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->Items, before->Items);
  EXPECT_EQ(after->SavedAt, before->SavedAt);
  EXPECT_EQ(after->Reason, before->Reason);
  auto lease = db().Acquire();
  ASSERT_TRUE(lease);
  // The rebuilt table had no triggers, so a refusal here shows that opening the store created them
  // again on the table it moved.
  auto changed = lease->ExecScript("UPDATE sire_draft_versions SET reason = 'x'");
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().message().find("version SIRE inmutable"), std::string::npos);
}

TEST_F(DraftStoreTest, LatestOfEveryPeriod) {
  Register("rce_small.zip", "T1", key_);
  Key feb = key_;
  feb.Period = "202502";
  // The same file under another period is another source, because the source id is computed from
  // the key as well as from the content.
  Register("rce_small.zip", "T2", feb);
  // February's latest version has no rows. It must still be listed, since a draft emptied by the
  // user is not the same as no draft.
  ASSERT_TRUE(store_->Save(ctx_, feb, 1, {}));
  // The RUC is given with spaces around it to show that they are trimmed before the search.
  auto list = store_->ListLatestByCompany(ctx_, 1, " 20100000001 ");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Period, "202502");
  EXPECT_TRUE((*list)[0].Items.empty());
  EXPECT_EQ((*list)[1].Items.size(), 3u);
  // A company id of 0 gives an empty list, not an error.
  EXPECT_TRUE(store_->ListLatestByCompany(ctx_, 0, "20100000001")->empty());
}

// A long list hashes as its whole text would, the row identifier and the
// two locally kept values left out: the hash is written in groups.
TEST(ItemsHashTest, ALongListHashesAsItsWholeText) {
  std::vector<ProposalItem> items;
  for (int i = 0; i < 20000; ++i) {
    ProposalItem it = sirerow::ItemFromFields("RCE", {"20100000001", "PROVEEDOR " + std::to_string(i), "202501"});
    it.Numero = std::to_string(i);
    items.push_back(std::move(it));
  }
  // Copied before the loop below fills in the values the hash leaves out, so this is the list as
  // the hash should see it.
  std::vector<ProposalItem> bare = items;
  // One row in seven is changed, so rows with the ignored values and rows without them are mixed
  // throughout the list.
  for (size_t i = 0; i < items.size(); i += 7) {
    items[i].DraftRowID = "s-" + std::to_string(i);
    items[i].BIIVAP = "1.00";
    items[i].ClasifBienesServicios = "2";
  }
  EXPECT_EQ(ItemsHash(items), base::Sha256Hex(sirerow::EncodeItems(bare)));
  // No rows hash as an empty JSON list, not as an empty text.
  EXPECT_EQ(ItemsHash({}), base::Sha256Hex("[]"));
}

}  // namespace
}  // namespace qv::siredraft
