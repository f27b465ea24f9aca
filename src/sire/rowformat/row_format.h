#pragma once
// The text forms of register rows: how the page and the server exchange
// them and how the drafts store them. Two forms: a JSON list of item
// objects (what earlier releases stored, and the sources a liquidation
// archives) and the table of items (keys once, then each row as the list of
// its values). One writer of each; one general decoder, over a JSON
// document, which reads every form and says why a text does not read; and
// one fast path for the tables this program writes, which reads a long
// register a byte at a time and hands what it does not expect to the
// decoder.
//
// Stateless and pure: safe from any number of threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "sire/row/proposal_item.h"

namespace qv::sirerow {

// ---- item objects ----

// Appends the compact JSON object of one item, the only writer of it: the
// leading keys (identifier, origin, exclusion, ...) only when they hold a
// value, "excluded" only when true, "fields" when there are any, then every
// named value; always in that order. Written straight into text, never as a
// document, since long lists are written often.
void AppendItemJSON(std::string& out, const ProposalItem& item);
// The same object as a document, read back from AppendItemJSON's text, for
// reports that are built as documents and carry a row inside.
base::Json ItemJSONValue(const ProposalItem& item);
// The compact JSON list of item objects ("[]" when empty): the form of the
// sources a liquidation archives and hashes, which must keep its bytes.
// Stored and sent rows are tables (below).
std::string EncodeItems(const std::vector<ProposalItem>& items);
// One item object. Absent keys and null leave a value empty; a value of
// another type fails. "fields" is a list of texts or, as the draft answers
// it, one text of them joined by '|'.
base::Result<ProposalItem> ItemFromJSON(const base::Json& j);
// A JSON list of items; an element that is not a valid item fails. A
// table of items (below) reads as well; its kept rows (given by their
// identifier alone) come back as items holding only that identifier, their
// positions in kept when it is given, else they fail.
base::Result<std::vector<ProposalItem>> ItemsFromJSON(const base::Json& j, std::vector<size_t>* kept = nullptr);

// ---- the table of items: how long lists of rows are stored and sent ----
//
// {"keys":[<the item's JSON keys, in their order>],"rows":[[<values>],...]}:
// the keys once, then each row as the list of its values in the keys'
// order (texts; "excluded" true or false; "fields" the field texts joined
// by '|' in one text, or their list when one holds a '|' or there are
// fewer than two; readers take either). A reader maps the keys it knows and ignores
// the others. In a list sent back to be saved, a row may instead be the
// text of its identifier: the row of that identifier as last saved,
// unchanged.

// The keys of every table this program writes.
const std::vector<std::string>& ItemTableKeys();
// Appends the table of items; drain, when given, after each row.
void AppendItemTable(std::string& out, const std::vector<ProposalItem>& items, const JSONDrain& drain = nullptr);
// A table of the rows' identifiers alone ({"keys":["draft_row_id"],...}).
void AppendRowIDTable(std::string& out, const std::vector<ProposalItem>& items);
// What a reader of stored rows keeps of each row: every value, or only
// what names the row and makes its voucher (identifier, origin, RUC, name,
// date, type, series, number, total, currency, exclusion and the first
// field), for callers that list, match or download a long register's
// vouchers and need not hold its rows whole.
enum class RowValues { kAll, kVoucher };
// A stored text of items, a table or a list of item objects. A table as
// this program writes it is read by the fast path, without a document: a
// long list costs its rows, not a tree of values; any other text by the
// decoder. With kVoucher a table's rows may hold their voucher's values
// alone (a text the fast path cannot take is read whole).
base::Result<std::vector<ProposalItem>> DecodeItems(std::string_view text, RowValues values = RowValues::kAll);
// The rows at the places wanted (ascending, each once) of a stored text of
// items (a table or a list of item objects), read whole; the other rows
// are passed over, not read. count, when given, is set to the number of
// rows the text holds (the text is then walked to its end). Invalid when a
// place is past the rows or the text does not read.
base::Result<std::vector<ProposalItem>> DecodeItemsAt(std::string_view text, std::span<const size_t> wanted,
                                                      size_t* count = nullptr);
// A row sent back as its identifier and the values it changes: where it
// lies and which keys of ItemTableKeys() it gives (bit i: key i).
struct SentChange {
  size_t at = 0;
  std::uint64_t Keys = 0;
};
// The rows of a sent table that are not whole.
struct SentRows {
  std::vector<size_t> Kept;         // the identifier alone: the row as saved
  std::vector<SentChange> Changed;  // the identifier and the values changed
};
// Payload of the error of a changed row that cannot be taken (a key no row
// has, a value of the wrong kind, no identifier): its message names the row
// (counted from 1) and the key, for the person who sent it.
struct RefusedChange {};
// A table (or list) of items sent to be saved, read as DecodeItems reads a
// stored one. In its rows, besides a row's list of values, a text is the
// identifier of a row kept as saved (the item holds only it, its position
// in sent.Kept), and an object holds "draft_row_id" and the values that
// changed ({"draft_row_id":"s-1","bi_gravada":"10.00"}): the item holds
// them, its position and keys in sent.Changed. A long register whose every
// row changed one value travels in a few megabytes this way.
base::Result<std::vector<ProposalItem>> DecodeSentItems(std::string_view text, SentRows& sent);
// Gives row the values of change that keys names (as SentChange::keys),
// keeping row's identifier: a changed row made whole from the row it
// changes.
void ApplyChange(ProposalItem& row, const ProposalItem& change, std::uint64_t keys);
// Where the value of the member name of the JSON object text lies (first
// byte, past its last), found at the object's own level without reading
// the other values; none when it is not there or the text does not read.
std::optional<std::pair<size_t, size_t>> MemberSpan(std::string_view text, std::string_view name);
// A stored JSON object holding, at any depth, the member "items" (its first
// one holding an object, when there is one): the document without that
// member (a table, read into items as DecodeItems reads it) or with it (a
// list of item objects, left to ItemsFromJSON).
struct WithItems {
  std::shared_ptr<const base::Json> Doc;
  std::vector<ProposalItem> Items;
  bool Table = false;  // Items read from a table
};
// With skipRows, a table's rows are passed over (items stays empty).
base::Result<WithItems> DecodeWithItems(std::string_view text, bool skipRows = false);

// The least a row of book takes in a table of items (AppendItemTable), for
// a reader that refuses what it cannot keep before building rows: Blank is the item of a
// row whose fields are all blank and left out (its amounts "0.00"); a
// row of n fields adds 11 + n and the bytes of its fields, and each amount
// field at a position of Money (bit p: position p) that is not blank may
// write 3 bytes less than "0.00".
struct ItemFloor {
  size_t Blank = 0;
  std::uint64_t Money = 0;
};
ItemFloor LeastItemJSON(std::string_view book);

}  // namespace qv::sirerow
