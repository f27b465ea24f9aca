// The manual voucher form of a book's local draft: the form and the draft
// version it writes to, a row's values read back into the form, and the
// validation, addition, replacement and removal of one typed row, each
// write a new draft version under optimistic versioning.

#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "base/calendar_date.h"
#include "base/member_reader.h"
#include "base/strings.h"
#include "sire/checks/identity.h"
#include "sire/draft/store.h"
#include "sire/entry/sireentry.h"
#include "sire/http/draft_answer.h"
#include "sire/http/entry_routes.h"
#include "sire/rowformat/row_format.h"

namespace qv::sire {

using namespace api::kit;
using api::parseInt64;
using api::respondEncodedJSON;

namespace {

constexpr std::size_t kEntryBodyLimit = 64 * 1024;
// A longer body is refused as undecodable (400), as one over the limit
// above; only far beyond it does the transport refuse it.
constexpr std::size_t kEntryTransportLimit = std::size_t{1} << 20;
// Answered before the store is asked to write, when expected_version differs from the draft
// version just read.
constexpr std::string_view kStaleDraft = "El borrador cambió; vuelve a abrir el formulario para usar su versión actual";
constexpr std::string_view kRowGone = "El comprobante ya no existe en el borrador";

// A GET fills only book, period and rowID; the versions stay 0 and fields stays empty, so checks
// on them make sense for a POST alone. The keys of fields are the form's field numbers, the same
// numbering as sireentry::Schema.
struct EntryRequest {
  std::string book, period, action, rowID;
  std::uint64_t contextVersion = 0;
  std::int64_t expectedVersion = 0;
  std::map<int, std::string> fields;
};

// The answer to a body that does not decode.
constexpr char kBadEntry[] = "Datos del comprobante inválidos";

// Reads the plain members first, then "fields", whose JSON keys are texts and become numbers:
// {"12": "x"} ends as fields[12] = "x". One unusable key refuses the whole body, so a typed value
// is not silently dropped.
base::Result<EntryRequest> decodeEntryBody(std::string_view body) {
  auto j = decodeJSONPrefix(body, kEntryBodyLimit);
  if (!j || !j->is_object()) return base::Fail(base::InputError(kBadEntry));
  EntryRequest req;
  base::MemberReader in(*j);
  in.Text("book", req.book).Text("period", req.period).Text("action", req.action).Text("draft_row_id", req.rowID);
  if (!in.Uint64("context_version", req.contextVersion).Int64("expected_version", req.expectedVersion).ok())
    return base::Fail(base::Wrap(in.status().error(), kBadEntry));
  std::map<std::string, std::string> fields;
  if (!in.TextMap("fields", fields).ok()) return base::Fail(base::InputError(kBadEntry));
  for (auto& [key, value] : fields) {
    std::int64_t number = 0;
    // The range is checked before the cast: 2147483648 parses as a 64-bit number but does not fit
    // a 32-bit int, and casting it would file the value under another field.
    if (!parseInt64(key, number) || number < std::numeric_limits<int>::min() ||
        number > std::numeric_limits<int>::max()) {
      return base::Fail(base::InputError(kBadEntry));
    }
    req.fields[static_cast<int>(number)] = std::move(value);
  }
  return req;
}

// "DD/MM/YYYY" -> "YYYY-MM-DD"; anything else unchanged.
std::string formDate(const std::string& v) {
  if (!base::ParseCivilDate(v, base::kDateDMYSlash | base::kDateAsWritten)) return v;
  // Cuts by fixed position, so "05/03/2024" gives "2024", "03" and "05", joined as "2024-03-05".
  // The parse above must come first: substr(6, 4) throws on a text shorter than six characters.
  return v.substr(6, 4) + "-" + v.substr(3, 2) + "-" + v.substr(0, 2);
}

std::string issuesJSON(const std::vector<sireentry::Issue>& issues) {
  // Made an array from the start, so an empty issue list is written as [] and not as null.
  base::Json list = base::Json::array();
  for (const auto& is : issues) list.push_back(is.ToJSON());
  return list.dump();
}

// The result is already encoded JSON, so callers add it with Raw; as Text it would reach the page
// as a quoted string.
std::string itemJSON(const sirerow::ProposalItem& item) {
  std::string out;
  sirerow::AppendItemJSON(out, item);
  return out;
}

}  // namespace

// Goes by the book's form schema and not by the row's columns, so a column the form does not have
// is left out. Blank values are left out too: a missing number means an empty field.
std::map<int, std::string> extractEditableVoucherValues(std::string_view book, const sirerow::ProposalItem& row) {
  std::map<int, std::string> out;
  for (const auto& f : sireentry::Schema(book)) {
    // Field numbers start at 1 and row.Fields at 0: with 20 columns, number 20 reads index 19 and
    // number 21 is skipped. A row shorter than the schema is therefore accepted.
    if (f.Number > static_cast<int>(row.Fields.size())) continue;
    std::string v = base::Trim(row.Fields[static_cast<size_t>(f.Number - 1)]);
    if (v.empty()) continue;
    // The value is trimmed by now, which formDate's fixed positions need. A date it does not
    // recognise reaches the form as stored.
    out[f.Number] = f.Kind == "date" ? formDate(v) : std::move(v);
  }
  return out;
}

namespace {

// The request as sent: the body of a POST, the query of a GET.
base::Result<EntryRequest> readEntryRequest(const net::ServerRequest& r, bool post) {
  if (post) return decodeEntryBody(r.body);
  EntryRequest req;
  req.book = r.Query("book");
  QV_ASSIGN_OR_RETURN(req.period, net::QueryPeriod(r, "period"));
  // The query names the row "row_id", while a POST body names it "draft_row_id"; both end in rowID
  // and are trimmed later by whoever uses them.
  req.rowID = r.Query("row_id");
  return req;
}

// The form of the book and, for a row of the draft, its values.
void respondEntryForm(net::ResponseWriter& w, const std::string& book, const EntryRequest& req,
                      const api::companySession& snap, const siredraft::Draft& draft) {
  base::Json answer = base::Json::object();
  answer["success"] = true;
  base::Json fields = base::Json::array();
  for (const auto& f : sireentry::Schema(book)) fields.push_back(f.ToJSON());
  answer["fields"] = std::move(fields);
  answer["book"] = book;
  answer["period"] = req.period;
  // The page sends these two numbers back with its POST, as "context_version" and
  // "expected_version"; HandleSIREEntry refuses the write if either has moved on.
  answer["context_version"] = snap.Version;
  answer["version"] = draft.Version;
  const std::string rowID = base::Trim(req.rowID);
  if (!rowID.empty()) {
    const sirerow::ProposalItem* row = nullptr;
    for (const auto& it : draft.Items) {
      if (it.DraftRowID == rowID) row = &it;
    }
    // Nothing has been sent yet, so the half-built answer can still be dropped for an error.
    if (!row)
      return respondError(w, base::ErrorKind::kNotFound, "No se encontró ese comprobante en el borrador actual");
    // Keys in the order a map of numbers is written: as texts, sorted.
    std::map<std::string, std::string> byText;
    // As texts, "10" sorts before "2".
    for (auto& [n, v] : extractEditableVoucherValues(book, *row)) byText[std::to_string(n)] = std::move(v);
    base::Json values = base::Json::object();
    for (auto& [n, v] : byText) values[n] = std::move(v);
    answer["draft_row_id"] = rowID;
    answer["values"] = std::move(values);
  }
  return respondJSON(w, 200, answer);
}

// One write to the draft of the active company's book and period.
struct entryWrite {
  net::ResponseWriter& w;
  siredraft::Store& drafts;
  const base::Context& ctx;
  const siredraft::Key& key;
  const api::companySession& snap;
  const std::string& book;
  const EntryRequest& req;
  const std::string& rowID;  // trimmed
};

// The draft version written, with the row it wrote when there is one.
void respondWritten(const entryWrite& e, const siredraft::Draft& d, const sirerow::ProposalItem* item) {
  sirerow::AnswerText out;
  out.Text("book", e.book);
  out.Int("company_id", e.snap.CompanyID);
  out.Raw("context_version", std::to_string(e.snap.Version));
  out.Raw("draft", draftJSON(d));
  // Without a row the "item" member is absent, not null; a deletion answers that way.
  if (item) out.Raw("item", itemJSON(*item));
  out.Text("period", e.req.period);
  out.Text("ruc", e.snap.RUC);
  out.Bool("success", true);
  respondEncodedJSON(e.w, 200, out.Encode());
}

// Runs before any row is built, so fields sent along with a delete are neither checked nor used.
void deleteEntryRow(const entryWrite& e) {
  net::ResponseWriter& w = e.w;
  if (e.rowID.empty()) return respondError(w, base::ErrorKind::kInvalidInput, "Identificador de comprobante requerido");
  auto d = e.drafts.DeleteItem(e.ctx, e.key, e.req.expectedVersion, e.rowID);
  if (!d) {
    // The handler has just read the draft itself, so not found is told to the user as the row
    // being gone.
    if (d.error().Is(siredraft::ErrNotFound())) return respondError(w, base::ErrorKind::kNotFound, kRowGone);
    return respondError(w, d.error());
  }
  return respondWritten(e, *d, nullptr);
}

// The typed row, with an issue when the draft's other rows already hold it.
// Whether it does.
bool buildEntryRow(const entryWrite& e, const siredraft::Draft& draft, sireentry::BuildResult& built) {
  built = sireentry::Build(e.book, e.snap.RUC, e.snap.BusinessName, e.req.period, e.req.fields);
  std::vector<sirerow::ProposalItem> others;
  others.reserve(draft.Items.size());
  for (const auto& it : draft.Items) {
    // The row being edited is left out of the comparison; otherwise saving a voucher without
    // changing its identity would report it as a duplicate of itself. With no rowID, every row of
    // the draft is compared.
    if (e.rowID.empty() || it.DraftRowID != e.rowID) others.push_back(it);
  }
  const bool duplicate = sireentry::Duplicate(e.book, others, built.Item);
  // Being an issue like the others, a duplicate makes writeEntry stop before validate, add or
  // update; the returned flag only lets the answer say so separately.
  if (duplicate) built.Issues.push_back({7, "Este comprobante ya está en el borrador. Revísalo antes de guardarlo."});
  return duplicate;
}

void respondEntryIssues(net::ResponseWriter& w, const std::vector<sireentry::Issue>& issues, bool duplicate) {
  sirerow::AnswerText out;
  out.Bool("duplicate", duplicate);
  out.Text("error", "Revisa los campos indicados");
  out.Raw("issues", issuesJSON(issues));
  out.Bool("success", false);
  return respondEncodedJSON(w, 422, out.Encode());
}

// Carries the built row but no draft, since validating stores nothing and the version stays as it
// was.
void respondValidEntry(net::ResponseWriter& w, const sirerow::ProposalItem& item) {
  sirerow::AnswerText out;
  out.Raw("item", itemJSON(item));
  out.Bool("success", true);
  return respondEncodedJSON(w, 200, out.Encode());
}

void updateEntryRow(const entryWrite& e, const sirerow::ProposalItem& item) {
  net::ResponseWriter& w = e.w;
  if (e.rowID.empty())
    return respondError(w, base::ErrorKind::kInvalidInput, "Identificador de comprobante requerido para editar");
  auto d = e.drafts.UpdateItem(e.ctx, e.key, e.req.expectedVersion, e.rowID, item);
  if (!d) {
    // Conflict and too large keep the store's own error, which the user can act on; what is not
    // recognised here becomes a general message saying the typed data is still in the form.
    if (d.error().Is(siredraft::ErrConflict())) return respondError(w, d.error());
    if (d.error().Is(siredraft::ErrNotFound())) return respondError(w, base::ErrorKind::kNotFound, kRowGone);
    if (d.error().Is(siredraft::ErrTooLarge())) return respondError(w, d.error());
    return respondError(w, base::ErrorKind::kInternal,
                        "No se pudo actualizar el comprobante; tus datos siguen en el formulario");
  }
  // Answers the row as built from the form, not one read back from the stored draft.
  return respondWritten(e, *d, &item);
}

void addEntryRow(const entryWrite& e, const sirerow::ProposalItem& item) {
  net::ResponseWriter& w = e.w;
  auto d = e.drafts.AddItems(e.ctx, e.key, e.req.expectedVersion, {item}, "Comprobante agregado manualmente");
  if (!d) {
    if (d.error().Is(siredraft::ErrConflict())) return respondError(w, d.error());
    if (d.error().Is(siredraft::ErrTooLarge())) return respondError(w, d.error());
    return respondError(w, base::ErrorKind::kInternal,
                        "No se pudo guardar el comprobante; tus datos siguen en el formulario");
  }
  // Takes the row from the draft the store returned, relying on the added one being last; an empty
  // list answers without "item".
  return respondWritten(e, *d, d->Items.empty() ? nullptr : &d->Items.back());
}

// validate, add, update or delete, on the draft version the form was given.
void writeEntry(const entryWrite& e, const siredraft::Draft& draft) {
  const std::string& action = e.req.action;
  // Delete goes first because it needs no typed row and must work even when the fields would not
  // validate.
  if (action == "delete") return deleteEntryRow(e);
  sireentry::BuildResult built;
  const bool duplicate = buildEntryRow(e, draft, built);
  if (!built.Issues.empty()) return respondEntryIssues(e.w, built.Issues, duplicate);
  if (action == "validate") return respondValidEntry(e.w, built.Item);
  if (action == "update") return updateEntryRow(e, built.Item);
  // Whatever is left counts as an add. That holds because HandleSIREEntry lets only four actions
  // through, so a new action must be added both there and above this line.
  return addEntryRow(e, built.Item);
}

}  // namespace

// Checks that need no lock come first: method, active company, body, book and period. Then it
// takes the identity lock, confirms the company, reads the draft, and either answers the form or
// goes on to writeEntry.
void HandleSIREEntry(Server& s, net::ServerRequest& r, net::ResponseWriter& w, const SIREEntryServices& o) {
  if (!RequireMethod(r, w, {"GET", "POST"})) return;
  companySession snap;
  if (!RequireActiveCompany(s, w, snap, "Selecciona una empresa")) return;
  const auto& drafts = o.drafts;

  const bool post = r.method == "POST";
  auto decoded = readEntryRequest(r, post);
  if (!decoded) return respondError(w, decoded.error());
  const EntryRequest req = std::move(*decoded);
  const std::string book = base::ToUpperASCII(base::TrimSpace(req.book));
  // The period as sent: the form never trims it.
  if (!validPeriodStateRequest(book, req.period))
    return respondError(w, base::ErrorKind::kInvalidInput, "Libro o periodo inválido");

  // One deadline covers both the wait for the lock and the store calls after it, since they share
  // ctx: a long wait leaves less time for the write.
  auto [ctx, cancel] = r.ctx.WithTimeout(o.lockLimit);
  base::CancelOnExit done(cancel);
  auto identity = s.Workspace().LockIdentityWithin(ctx);
  if (!identity) return respondError(w, base::ErrorKind::kDeadline, "No se pudo acceder al borrador a tiempo");
  // snap was taken before waiting for the lock, and the company may have changed meanwhile, so it
  // is compared again here. A GET sends no context version, hence the test on post.
  if (!sameSIRECompany(s, snap) || (post && req.contextVersion != snap.Version)) {
    return respondError(w, base::ErrorKind::kConflict, "La empresa cambió; vuelve a abrir el formulario");
  }

  const siredraft::Key key{.CompanyID = snap.CompanyID, .RUC = snap.RUC, .Book = book, .Period = req.period};
  // Needed by both methods: it gives the form its version and values, and a write the rows to
  // compare for duplicates.
  auto draft = drafts->Get(ctx, key);
  if (!draft) {
    if (draft.error().Is(siredraft::ErrNotFound())) {
      return respondError(w, base::ErrorKind::kNotFound,
                          "Obtén la propuesta de este periodo antes de agregar comprobantes");
    }
    return respondError(w, base::ErrorKind::kInternal, "No se pudo recuperar el borrador");
  }
  w.SetHeader("Cache-Control", "no-store");

  if (!post) return respondEntryForm(w, book, req, snap, *draft);

  const std::string& action = req.action;
  // Refused here because writeEntry would treat an unknown action as an add.
  if (action != "validate" && action != "add" && action != "update" && action != "delete") {
    return respondError(w, base::ErrorKind::kInvalidInput, "Acción inválida");
  }
  // Applies to validate as well. A form opened on version 4 is turned away once the draft is at 5;
  // the store still receives expectedVersion and can report a conflict of its own.
  if (req.expectedVersion != draft->Version) return respondError(w, base::ErrorKind::kConflict, kStaleDraft);
  const std::string rowID = base::Trim(req.rowID);
  // The braces fill entryWrite by position, so they must follow the order of its members.
  return writeEntry({w, *drafts, ctx, key, snap, book, req, rowID}, *draft);
}

// The options are copied and the draft store is filled in from the shared services when the routes
// are built, so a missing store fails there and not on a request. The handler keeps its own copy
// of d but only a reference to s, which must outlive the route.
RouteGroup SIREEntryRoutes(SIREEntryServices o) {
  return {"sire-comprobantes-manuales",
          [o](Server& s, const api::ServerServices& svc) -> base::Result<std::vector<Route>> {
            SIREEntryServices d = o;
            d.drafts = svc.Shared.sireDrafts;
            QV_TRY(api::Require({{"sireDrafts", d.drafts}}));
            return std::vector<Route>{
                {"/api/sire/draft/voucher",
                 [&s, d](net::ServerRequest& r, net::ResponseWriter& w) { HandleSIREEntry(s, r, w, d); },
                 Guard::kSession, kEntryTransportLimit},
            };
          }};
}

}  // namespace qv::sire
