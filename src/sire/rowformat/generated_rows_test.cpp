// Every reader of the row format gives the same rows over many generated
// ones: the writer's table read by the fast path and by the decoder, the
// same document written by another writer (every character escaped,
// indented), the list of item objects, a voucher's read, a table sent back
// with kept and changed rows, and texts broken at random, which the fast
// path either refuses or reads as the decoder does.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/task_group.h"
#include "sire/rowformat/format_parts.h"
#include "sire/rowformat/row_format.h"

namespace qv::sirerow {
namespace {

// A small seeded generator of its own, so the rows are the same on every
// library.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : s_(seed | 1) {}
  std::uint64_t Next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  bool OneIn(size_t n) { return Below(n) == 0; }

  // A value as people and SUNAT write them, and the characters that test a
  // reader: separators, quotes, escapes, controls, the writer's escaped
  // '<', '>', '&', U+2028, Ñ, emoji, untrimmed ends, empty.
  std::string Text() {
    static const char* const kPieces[] = {
        "F001",  "20100047223", "15/01/2024", "1180.00", "0.00", "PEN",  "USD",    "3.712",  "Peña",
        "ÑANDÚ", "😀",          "|",          "\"",      "\\",   "/",    "<",      ">",      "&",
        "\t",    "\n",          "\r",         "\x01",    "\x1f", " ",    "\u2028", "S.A.C.", "Sociedad Anónima Cerrada",
        "a|b",   "\\u00f1",     "{",          "]",       ",",    "null", "true",
    };
    if (!OneIn(4)) return "";
    std::string out;
    const size_t n = OneIn(100) ? 40 + Below(40) : 1 + Below(2);  // now and then a long name
    for (size_t i = 0; i < n; ++i) out += kPieces[Below(std::size(kPieces))];
    if (OneIn(200)) out.push_back('\0');
    return out;
  }

 private:
  std::uint64_t s_;
};

ProposalItem randomRow(Gen& g, size_t n) {
  ProposalItem row;
  if (g.OneIn(10)) {
    // A row as the builder makes it from SUNAT's fields, some of them
    // dollar rows.
    std::vector<std::string> fields(g.OneIn(4) ? g.Below(kRowPositions) : kRowPositions);
    for (auto& f : fields) f = g.Text();
    if (fields.size() > 27 && g.OneIn(2)) {
      fields[25] = "USD";
      fields[26] = "3.712";
      fields[14] = std::to_string(g.Below(100000)) + "." + std::to_string(10 + g.Below(90));
    }
    row = ItemFromFields(g.OneIn(2) ? "RCE" : "RVIE", fields);
  } else {
    const std::span<const TextKey> lists[] = {kLeadingKeys, kExclusionKeys, kNamedKeys};
    for (const auto& list : lists)
      for (const auto& k : list) row.*k.Member = g.Text();
    if (g.OneIn(5)) {
      row.Moneda = "USD";
      row.TipoCambio = "3.712";
    }
    // No fields, one (a list), or several (joined, or a list when one
    // holds '|').
    std::vector<std::string> fields(g.OneIn(4) ? g.Below(2) : 2 + g.Below(10));
    for (auto& f : fields) f = g.Text();
    row.Fields = FieldList(fields);
  }
  row.DraftRowID = "s-" + std::to_string(n);
  row.Excluded = g.OneIn(7);
  return row;
}

// What a voucher's read keeps of a row.
ProposalItem voucherOf(const ProposalItem& row) {
  ProposalItem v;
  for (auto m : {&ProposalItem::DraftRowID, &ProposalItem::Origin, &ProposalItem::RUC, &ProposalItem::RazonSocial,
                 &ProposalItem::Fecha, &ProposalItem::Tipo, &ProposalItem::Serie, &ProposalItem::Numero,
                 &ProposalItem::ImporteTotal, &ProposalItem::Moneda})
    v.*m = row.*m;
  v.Excluded = row.Excluded;
  if (!row.Fields.empty()) v.Fields = FieldList({row.Fields[0]});
  return v;
}

// The decoder's reading of a table text (its document).
std::vector<ProposalItem> decoded(const std::string& text, std::vector<size_t>* kept = nullptr,
                                  std::vector<SentChange>* changed = nullptr) {
  auto doc = base::ParseJSON(text);
  if (!doc) {
    ADD_FAILURE() << doc.error().message();
    return {};
  }
  auto rows = format::TableFromJSON(*doc, kept, changed);
  if (!rows) {
    ADD_FAILURE() << rows.error().message();
    return {};
  }
  return *rows;
}

// The first row that differs, named by its identifier.
void expectSame(const std::vector<ProposalItem>& got, const std::vector<ProposalItem>& want, const char* reader) {
  ASSERT_EQ(got.size(), want.size()) << reader;
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << reader << ", row " << want[i].DraftRowID;
}

// A table sent back: some rows kept by their identifier, some changed in a
// few values, the rest whole; the fast path and the decoder take the same
// rows, and a changed row made whole on its saved row is that row again.
void checkSent(Gen& g, const std::string& table, const std::vector<ProposalItem>& rows) {
  auto doc = *base::ParseJSON(table);
  auto& sentRows = doc["rows"];
  const auto& keys = ItemTableKeys();
  for (size_t i = 0; i < sentRows.size(); ++i) {
    if (g.OneIn(3)) {
      sentRows[i] = rows[i].DraftRowID.str();
    } else if (g.OneIn(2)) {
      base::Json change = base::Json::object();
      change["draft_row_id"] = rows[i].DraftRowID.str();
      for (size_t k = 1; k < keys.size(); ++k)
        if (g.OneIn(8)) change[keys[k]] = sentRows[i][k];
      sentRows[i] = std::move(change);
    }
  }
  const std::string text = base::EncodeJSON(doc);
  SentRows sent;
  auto read = format::ScanTable(text, RowValues::kAll, &sent);
  ASSERT_TRUE(read);
  std::vector<size_t> kept;
  std::vector<SentChange> changed;
  expectSame(*read, decoded(text, &kept, &changed), "sent rows");
  EXPECT_EQ(sent.Kept, kept);
  ASSERT_EQ(sent.Changed.size(), changed.size());
  for (size_t i = 0; i < changed.size(); ++i) {
    EXPECT_EQ(sent.Changed[i].at, changed[i].at);
    EXPECT_EQ(sent.Changed[i].Keys, changed[i].Keys);
    ProposalItem whole = rows[changed[i].at];
    ApplyChange(whole, (*read)[changed[i].at], changed[i].Keys);
    EXPECT_EQ(whole, rows[changed[i].at]);
  }
}

// One batch of generated rows: the writer's table through the fast path and
// the decoder, and one other form (by the batch's place) beside it.
void checkBatch(size_t b, size_t rowsPerBatch) {
  SCOPED_TRACE("batch " + std::to_string(b));
  Gen g(0x5eed2026 + b * 0x9e3779b97f4a7c15ULL);
  std::vector<ProposalItem> rows;
  rows.reserve(rowsPerBatch);
  for (size_t i = 0; i < rowsPerBatch; ++i) rows.push_back(randomRow(g, b * rowsPerBatch + i));

  std::string table;
  AppendItemTable(table, rows);
  // The writer's table is the fast path's: it never hands it on.
  auto fast = format::ScanTable(table, RowValues::kAll);
  ASSERT_TRUE(fast) << "the fast path refused the writer's table";
  expectSame(*fast, rows, "fast path");
  expectSame(decoded(table), rows, "decoder");

  if (b % 4 != 0) return;
  switch (b / 4 % 5) {
    case 0: {  // another writer: every character past ASCII escaped
      auto read = format::ScanTable(base::ParseJSON(table)->dump(-1, ' ', true), RowValues::kAll);
      ASSERT_TRUE(read);
      expectSame(*read, rows, "fast path, escaped");
      break;
    }
    case 1: {  // indented, as a person's tool writes it
      auto read = format::ScanTable(base::ParseJSON(table)->dump(2), RowValues::kAll);
      ASSERT_TRUE(read);
      expectSame(*read, rows, "fast path, indented");
      break;
    }
    case 2: {  // the list of item objects
      auto read = DecodeItems(EncodeItems(rows));
      ASSERT_TRUE(read) << read.error().message();
      expectSame(*read, rows, "item objects");
      break;
    }
    case 3: {  // a voucher's read
      auto read = format::ScanTable(table, RowValues::kVoucher);
      ASSERT_TRUE(read);
      std::vector<ProposalItem> want;
      for (const auto& r : rows) want.push_back(voucherOf(r));
      expectSame(*read, want, "voucher");
      break;
    }
    default:
      checkSent(g, table, rows);
  }
}

TEST(SireRowFormat, EveryReaderGivesTheSameRows) {
  // 100,000 rows, their batches spread over a few threads: the decoder
  // reads each through a whole document, slow in a debug build.
  constexpr size_t kBatches = 100, kRowsPerBatch = 1000, kWorkers = 4;
  base::TaskGroup::RunEach(kWorkers, [&](size_t w) {
    for (size_t b = w; b < kBatches; b += kWorkers) checkBatch(b, kRowsPerBatch);
  });
}

// Broken at random, a table is refused by the fast path or read by it as
// the decoder reads it: the fast path never takes what the decoder would
// not, nor reads it otherwise.
TEST(SireRowFormat, BrokenTextsReadAsTheDecoderReadsThem) {
  Gen g(0xb40c3e2);
  static const char kBytes[] = "\"\\,[]{}:u0 |tnf\x01\xc3";
  size_t taken = 0;
  for (size_t round = 0; round < 1000; ++round) {
    std::vector<ProposalItem> rows;
    for (size_t i = 0; i < 3; ++i) rows.push_back(randomRow(g, i));
    std::string text;
    AppendItemTable(text, rows);
    if (g.OneIn(2)) {
      // A row sent back changed: its object, where a value may be null.
      const size_t at = text.find(",[", text.find("\"rows\""));
      text.insert(at + 1,
                  g.OneIn(2) ? R"({"draft_row_id":"s-9","igv":"1.00"},)" : R"({"draft_row_id":"s-9","igv":null},)");
    }
    for (size_t k = 1 + g.Below(3); k > 0; --k) {
      const size_t at = g.Below(text.size());
      switch (g.Below(3)) {
        case 0:
          text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, kBytes[g.Below(sizeof kBytes - 1)]);
          break;
        default:
          text[at] = kBytes[g.Below(sizeof kBytes - 1)];
      }
    }
    SCOPED_TRACE(text);
    SentRows sent;
    auto fast = format::ScanTable(text, RowValues::kAll, &sent);
    if (!fast) continue;
    ++taken;
    auto doc = base::ParseJSON(text);
    ASSERT_TRUE(doc) << "the fast path took a text that is not JSON";
    std::vector<size_t> kept;
    std::vector<SentChange> changed;
    auto slow = format::TableFromJSON(*doc, &kept, &changed);
    ASSERT_TRUE(slow) << slow.error().message();
    expectSame(*fast, *slow, "broken text");
    EXPECT_EQ(sent.Kept, kept);
  }
  EXPECT_GT(taken, 0u);  // some breaks leave a table that reads
}

}  // namespace
}  // namespace qv::sirerow
