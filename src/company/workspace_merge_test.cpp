/*
 * Tests the merge rules at two levels. A table test calls the two pure judging functions directly
 * with hand-written times and devices; the remaining tests build separate workspace databases and
 * carry bundles between them, then compare the import report with the rows left behind. Those
 * tests share one rhythm: create a company, carry it across so both sides hold it, advance the
 * clocks by different or equal steps, make conflicting changes, and carry again. The clock steps
 * decide who wins and the carry order decides who is told, so neither can be changed without
 * working out the expected reports again.
 */
#include "company/workspace_merge.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/workspace_test_fixture.h"

namespace qv::company {
namespace {

using namespace std::chrono_literals;
using namespace workspace_test;

// The spelling matters: kHere sorts before kThere, so on equal times a change by kThere beats one
// by kHere. The table passes kHere as this device.
constexpr const char* kHere = "aaaa";
constexpr const char* kThere = "bbbb";

// Every rule of the merge in one table: which side a record keeps, when the
// replaced one is reported, and whether a deletion removes its company.
TEST(WorkspaceMergeRules, RecordsAndDeletions) {
  // A RecordChange is written as change time, newest change its writer had received, and device.
  // Example of the middle value: this device's edit is from 10:00 and the incoming one from 10:05.
  // Received up to 09:00 means the edit was replaced unseen and is reported; received up to 10:00
  // counts as seen, so equality is enough. In the zone case 06:00-05:00 is 11:00Z, later than
  // 10:59:59.5Z, although as text it would sort first.
  struct RecordCase {
    const char* name;
    // Empty stands for a record found only in the bundle. It reaches JudgeRecord as a null
    // pointer, which differs from a local record whose time is empty: the first is filled even by
    // an incoming record without a time, the second is not.
    std::optional<RecordChange> local;
    RecordChange incoming;
    // True suppresses the report: an own edit replaced unseen by an equal value loses nothing, so
    // plain kTakeIncoming is expected.
    bool same;
    RecordVerdict want;
  } records[] = {
      {"only in the bundle", std::nullopt, {"2026-03-05T10:00:00Z", "", kThere}, false, RecordVerdict::kTakeIncoming},
      {"only in the bundle, no time", std::nullopt, {"", "", ""}, false, RecordVerdict::kTakeIncoming},
      {"local later",
       RecordChange{"2026-03-05T11:00:00Z", "", kHere},
       {"2026-03-05T10:00:00Z", "", kThere},
       false,
       RecordVerdict::kKeepLocal},
      {"incoming without a time never replaces",
       RecordChange{"", "", ""},
       {"", "", kThere},
       false,
       RecordVerdict::kKeepLocal},
      {"local without a time is older",
       RecordChange{"", "", ""},
       {"2026-03-05T10:00:00Z", "", kThere},
       false,
       RecordVerdict::kTakeIncoming},
      {"same time, larger device wins",
       RecordChange{"2026-03-05T10:00:00Z", "", "aaa0"},
       {"2026-03-05T10:00:00Z", "", kThere},
       false,
       RecordVerdict::kTakeIncoming},
      {"same time, smaller device loses",
       RecordChange{"2026-03-05T10:00:00Z", "", kThere},
       {"2026-03-05T10:00:00Z", "", kHere},
       false,
       RecordVerdict::kKeepLocal},
      {"zones compared as times",
       RecordChange{"2026-03-05T06:00:00-05:00", "", kHere},
       {"2026-03-05T10:59:59.5Z", "", kThere},
       false,
       RecordVerdict::kKeepLocal},
      {"own edit replaced unseen",
       RecordChange{"2026-03-05T10:00:00Z", "", kHere},
       {"2026-03-05T10:05:00Z", "2026-03-05T09:00:00Z", kThere},
       false,
       RecordVerdict::kTakeIncomingReplacingOwn},
      {"own edit replaced, never seen anything",
       RecordChange{"2026-03-05T10:00:00Z", "", kHere},
       {"2026-03-05T10:05:00Z", "", kThere},
       false,
       RecordVerdict::kTakeIncomingReplacingOwn},
      {"own edit seen by the later writer",
       RecordChange{"2026-03-05T10:00:00Z", "", kHere},
       {"2026-03-05T10:05:00Z", "2026-03-05T10:00:00Z", kThere},
       false,
       RecordVerdict::kTakeIncoming},
      {"own edit replaced by the same value",
       RecordChange{"2026-03-05T10:00:00Z", "", kHere},
       {"2026-03-05T10:05:00Z", "", kThere},
       true,
       RecordVerdict::kTakeIncoming},
      {"another device's value replaced",
       RecordChange{"2026-03-05T10:00:00Z", "", kThere},
       {"2026-03-05T10:05:00Z", "", "cccc"},
       false,
       RecordVerdict::kTakeIncoming},
  };
  for (const auto& c : records) {
    EXPECT_EQ(JudgeRecord(c.local ? &*c.local : nullptr, c.incoming, kHere, c.same), c.want) << c.name;
  }

  // Keeping needs a change strictly after the deletion: 05:00-05:00 is 10:00Z, the same instant as
  // its deletion, and the company goes. The .4 and .6 cases around .5 need fractions of a second;
  // cut to whole seconds, the .6 change would tie and the company would be lost.
  struct DeletionCase {
    const char* name;
    const char* deletedAt;
    const char* newest;
    // Waiting matters only for a deletion that would otherwise apply. With a later change the
    // verdict is kKeep even when this is true.
    bool wait;
    DeletionVerdict want;
  } deletions[] = {
      {"nothing since", "2026-03-05T10:00:00.5Z", "2026-03-05T10:00:00.4Z", false, DeletionVerdict::kRemove},
      {"a change at the same instant", "2026-03-05T10:00:00Z", "2026-03-05T05:00:00-05:00", false,
       DeletionVerdict::kRemove},
      {"a record changed after", "2026-03-05T10:00:00.5Z", "2026-03-05T10:00:00.6Z", false, DeletionVerdict::kKeep},
      {"a record changed after, while waiting", "2026-03-05T10:00:00Z", "2026-03-06T00:00:00Z", true,
       DeletionVerdict::kKeep},
      {"must wait", "2026-03-05T10:00:00Z", "2026-03-04T00:00:00Z", true, DeletionVerdict::kWait},
      {"no known change", "2026-03-05T10:00:00Z", "", false, DeletionVerdict::kRemove},
  };
  for (const auto& c : deletions) EXPECT_EQ(JudgeDeletion(c.deletedAt, c.newest, c.wait), c.want) << c.name;
}

constexpr const char* kRUC = "20100047218";
// A snapshot saved under this code is reported as "nota", while one under KARDEX is reported as
// "resultado".
constexpr const char* kNotes = "CORLIX_COMPANY_NOTES";

// Keeps the list's order, so comparing the result checks order and count as well as content.
std::vector<std::string> namesOf(const std::vector<CompanyOutcome>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.RUC + " " + c.BusinessName);
  return out;
}

// A deletion made on one device meets work done later on the other: any
// record of the company changed after the deletion keeps the company, with
// every record, on both devices, and each says why; without such work the
// deletion removes it and says so.
TEST(WorkspaceMerge, ADeletionYieldsToLaterWorkOnAnyRecord) {
  struct Case {
    const char* name;
    // Returns void because ASSERT_TRUE can be used only in functions that do. The id is the
    // company's in the worker's own database; the snapshot cases ignore it and address the company
    // by RUC.
    std::function<void(Workspace&, std::int64_t)> work;  // on the other device, after the deletion
    const char* named;                                   // how the reason names the work; null: removed
  } cases[] = {
      {"a declaration mark",
       [](Workspace& w, std::int64_t id) {
         ASSERT_TRUE(w.store->SetPeriodDeclaration(bg, id, "202611", "PRESENTADO", "MANUAL", ""));
       },
       "declaración 202611"},
      {"an accounting year", [](Workspace& w, std::int64_t id) { ASSERT_TRUE(w.store->AddExercise(bg, id, 2024, "")); },
       "ejercicio 2024"},
      {"a note",
       [](Workspace& w, std::int64_t) {
         ASSERT_TRUE(w.ws->SaveModuleSnapshot(bg, kAcct, kRUC, "202611", kNotes, "", Json{{"notes", "llamar"}}));
       },
       "nota 202611"},
      {"a module result",
       [](Workspace& w, std::int64_t) {
         ASSERT_TRUE(w.ws->SaveModuleSnapshot(bg, kAcct, kRUC, "202611", "KARDEX", "", Json{{"k", 1}}));
       },
       "resultado KARDEX 202611"},
      {"a field",
       [](Workspace& w, std::int64_t) {
         Company c = edited(w, kRUC);
         c.Whatsapp = "999";
         ASSERT_TRUE(w.store->Save(w.ctx(), c));
       },
       "datos de la empresa"},
      {"nothing", [](Workspace&, std::int64_t) {}, nullptr},
  };
  // Both orders are needed because they reach the conflict differently: either the marker arrives
  // where the later work is, or the later work arrives where the marker is.
  for (bool deleterFirst : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (deleterFirst ? ", the deleter syncs first" : ", the worker syncs first"));
      // Declared before the workspaces so that it is destroyed after them, and created anew for
      // each case so that no rows carry over.
      TempDir dir;
      Workspace del(dir, "del.db", 0x11), worker(dir, "work.db", 0x22);
      del.addCompany(kRUC, "ALFA SAC");
      // The company must be on both sides before the deletion, or the worker would have nothing to
      // work on.
      carry(del, worker);
      // One minute here against two on the worker dates the work after the deletion, although the
      // deletion is made first in the code.
      del.clock->Advance(1min);
      worker.clock->Advance(2min);
      ASSERT_TRUE(del.store->Delete(del.ctx(), edited(del, kRUC).ID));
      c.work(worker, edited(worker, kRUC).ID);

      ImportReport atWorker, atDeleter;
      if (deleterFirst) {
        atWorker = carry(del, worker);
        atDeleter = carry(worker, del);
      } else {
        atDeleter = carry(worker, del);
        atWorker = carry(del, worker);
      }
      // With the worker syncing first, the deleter receives a company it has deleted, but with no
      // change after the deletion. That copy must not bring it back, so both orders end with zero
      // companies.
      if (c.named == nullptr) {
        EXPECT_EQ(namesOf(atWorker.removed), std::vector<std::string>{std::string(kRUC) + " ALFA SAC"});
        EXPECT_TRUE(atWorker.restored.empty());
        for (Workspace* w : {&del, &worker}) EXPECT_EQ(w->scalar("SELECT COUNT(*) FROM companies"), "0");
        // The checks below assume a kept company, and building a string from the null name would
        // be undefined.
        continue;
      }
      EXPECT_TRUE(atWorker.removed.empty());
      // The deleter is told that work elsewhere undid its deletion; the
      // worker, when the deletion reached it, that its own work kept it.
      ASSERT_EQ(namesOf(atDeleter.restored), std::vector<std::string>{std::string(kRUC) + " ALFA SAC"});
      EXPECT_NE(atDeleter.restored[0].Reason.find("Se eliminó en este equipo, pero en otro equipo"), std::string::npos)
          << atDeleter.restored[0].Reason;
      EXPECT_NE(atDeleter.restored[0].Reason.find(c.named), std::string::npos) << atDeleter.restored[0].Reason;
      if (deleterFirst) {
        ASSERT_EQ(namesOf(atWorker.restored), std::vector<std::string>{std::string(kRUC) + " ALFA SAC"});
        EXPECT_NE(atWorker.restored[0].Reason.find("en este equipo se registró trabajo posterior"), std::string::npos)
            << atWorker.restored[0].Reason;
        EXPECT_NE(atWorker.restored[0].Reason.find(c.named), std::string::npos) << atWorker.restored[0].Reason;
      } else {
        // The deleter had already dropped its marker on receiving the work, so no deletion reached
        // the worker and it has nothing to report.
        EXPECT_TRUE(atWorker.restored.empty());
      }
      // Kept whole on both, the work included, and no marker travels on.
      for (Workspace* w : {&del, &worker}) {
        // Equality also rules out a duplicate, since group_concat would then give the RUC twice
        // with a comma between.
        EXPECT_EQ(w->scalar("SELECT group_concat(ruc) FROM companies"), kRUC);
        EXPECT_EQ(w->scalar("SELECT COUNT(*) FROM company_deletions"), "0");
      }
      // The prefix picks which record to look for on the deleter: the work was done on the other
      // device, so finding it here shows it travelled with the company.
      const std::string& named = c.named;
      if (named.starts_with("declaración")) {
        EXPECT_EQ(del.scalar("SELECT status FROM company_period_declarations WHERE period = '202611'"), "PRESENTADO");
      } else if (named.starts_with("ejercicio")) {
        EXPECT_EQ(del.scalar("SELECT COUNT(*) FROM company_exercises WHERE ejercicio = 2024"), "1");
      } else if (named.starts_with("nota")) {
        EXPECT_EQ(del.ws->GetModuleSnapshot(bg, kAcct, kRUC, "202611", kNotes)->Payload, R"({"notes":"llamar"})");
      }
      // A marker still exported here could delete the company again on the next device to import
      // it.
      EXPECT_TRUE(del.ws->ExportAccountWorkspace(bg, kAcct, nullptr)->DeletedCompanies.empty());
    }
  }
}

// A deletion the caller holds back is kept as a marker and applied later.
TEST(WorkspaceMerge, ADeletionThatMustWaitIsAppliedLater) {
  TempDir dir;
  Workspace a(dir, "a.db", 0x11), b(dir, "b.db", 0x22);
  a.addCompany(kRUC, "ALFA SAC");
  a.addCompany("20555555551", "BETA SAC");
  carry(a, b);
  a.clock->Advance(1min);
  b.clock->Advance(1min);
  ASSERT_TRUE(a.store->Delete(a.ctx(), edited(a, kRUC).ID));
  ASSERT_TRUE(a.store->Delete(a.ctx(), edited(a, "20555555551").ID));

  // True holds the deletion back. Only ALFA matches, so BETA shows in the same import that other
  // deletions go ahead.
  auto isActive = [](std::string_view ruc) { return ruc == kRUC; };
  auto rep = carry(a, b, nullptr, isActive);
  EXPECT_EQ(namesOf(rep.deletionsDeferred), std::vector<std::string>{std::string(kRUC) + " ALFA SAC"});
  EXPECT_EQ(namesOf(rep.removed), std::vector<std::string>{"20555555551 BETA SAC"});
  EXPECT_EQ(b.scalar("SELECT group_concat(ruc) FROM companies"), kRUC);
  // Its marker stays, and travels with the company it will remove.
  auto bundle = b.ws->ExportAccountWorkspace(bg, kAcct, nullptr).value();
  // One marker is the waiting ALFA, the other is BETA, whose marker outlives its applied deletion.
  EXPECT_EQ(bundle.DeletedCompanies.size(), 2u);

  // Still active: still waiting. Then the batch ends.
  rep = b.ws->ApplyWaitingDeletions(bg, kAcct, isActive).value();
  EXPECT_EQ(namesOf(rep.deletionsDeferred), std::vector<std::string>{std::string(kRUC) + " ALFA SAC"});
  // An empty predicate holds nothing back, so the waiting deletion is applied without another
  // bundle.
  rep = b.ws->ApplyWaitingDeletions(bg, kAcct, {}).value();
  EXPECT_EQ(namesOf(rep.removed), std::vector<std::string>{std::string(kRUC) + " ALFA SAC"});
  EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM companies"), "0");
  // A repeated call finds nothing left to remove and does not report ALFA again.
  EXPECT_TRUE(b.ws->ApplyWaitingDeletions(bg, kAcct, {}).value().removed.empty());
}

// Notes and declaration marks edited on two devices: the later wins on both,
// and the device whose own edit was replaced unseen names it with its old
// value, once.
TEST(WorkspaceMerge, NotesAndMarksReplacedApartAreNamedWithTheirOldValues) {
  TempDir dir;
  Workspace a(dir, "a.db", 0x11), b(dir, "b.db", 0x22);
  a.addCompany(kRUC, "ALFA SAC");
  carry(a, b);
  // Dates a's edits one minute on and b's two, so b wins both records.
  a.clock->Advance(1min);
  b.clock->Advance(2min);
  auto edit = [](Workspace& w, const char* status, const char* note) {
    ASSERT_TRUE(w.store->SetPeriodDeclaration(bg, edited(w, kRUC).ID, "202611", status, "MANUAL", ""));
    ASSERT_TRUE(w.ws->SaveModuleSnapshot(bg, kAcct, kRUC, "202611", kNotes, "", Json{{"notes", note}}));
  };
  edit(a, "PRESENTADO", "nota de a");
  edit(b, "PENDIENTE", "nota de b");

  EXPECT_TRUE(carry(a, b).recordsReplaced.empty());  // b's are the later ones
  // Although b has received a's edits by now, it wrote its own before that. What counts is what
  // the writer had received when writing, so a's values are reported as replaced unseen.
  auto rep = carry(b, a);
  std::vector<std::string> got;
  for (const auto& r : rep.recordsReplaced) {
    got.push_back(r.BusinessName + "|" + r.Record + "|" + r.Period + "|" + r.ReplacedValue + "|" + r.Value);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"ALFA SAC|declaracion|202611|PRESENTADO|PENDIENTE",
                                           "ALFA SAC|nota|202611|nota de a|nota de b"}));
  for (Workspace* w : {&a, &b}) {
    EXPECT_EQ(w->scalar("SELECT status FROM company_period_declarations"), "PENDIENTE");
    EXPECT_EQ(w->ws->GetModuleSnapshot(bg, kAcct, kRUC, "202611", kNotes)->Payload, R"({"notes":"nota de b"})");
  }
  // Taking empties the list: two entries the first time, none the second. Field replacements are
  // kept apart and taken by their own call.
  EXPECT_EQ(a.ws->TakeNewRecordReplacements(bg, kAcct).value().size(), 2u);
  EXPECT_TRUE(a.ws->TakeNewRecordReplacements(bg, kAcct).value().empty());
  EXPECT_TRUE(a.ws->TakeNewReplacements(bg, kAcct).value().empty());  // no field was replaced

  // An edit made after receiving the other's replaces nothing unseen.
  a.clock->Advance(5min);
  // Now a writes at six minutes, having received b's edits from two. They replace b's own values,
  // but knowingly, so b reports nothing.
  edit(a, "PRESENTADO", "nota final");
  EXPECT_TRUE(carry(a, b).recordsReplaced.empty());
  EXPECT_EQ(b.ws->GetModuleSnapshot(bg, kAcct, kRUC, "202611", kNotes)->Payload, R"({"notes":"nota final"})");
}

}  // namespace
}  // namespace qv::company
