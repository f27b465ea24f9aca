// The page's direct road to SIRE services of SUNAT for the active company:
// preliminaries, tickets and summaries; the editing operations of the
// proposal and preliminary and the management of post-adjustments; reports
// and the catalogue of what is offered. Each request calls one operation of
// the SIRE client under the identity lock: reading ones wait for the lock by
// polling within their limit, those that change SUNAT data wait as long as
// needed and, where they touch a period's register, pass the
// unpresented-period guard first.

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/helpers.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/member_reader.h"
#include "base/memory.h"
#include "base/quote_given.h"
#include "base/strings.h"
#include "records/records.h"
#include "sire/checks/identity.h"
#include "sire/http/passthrough_routes.h"
#include "sire/row/answer_text.h"
#include "sunat/sire_client.h"
#include "sunat/sire_records.h"

namespace qv::sire {

using namespace api::kit;
using api::parseInt64;
using api::respondEncodedJSON;
using api::respondRecord;
using api::sanitizeHeaderFilename;

namespace {

// 1048576 bytes for bodies of a few short members. Those that carry lists of vouchers or exchange
// rates get four times as much, 4194304.
constexpr std::size_t kSmallBodyLimit = std::size_t{1} << 20;
constexpr std::size_t kStage2BodyLimit = std::size_t{4} << 20;
// In bytes of the file, and inclusive: a file of exactly 65536 still gets a preview.
constexpr std::size_t kPreviewLimit = 65536;
constexpr std::string_view kChanged = "La empresa activa cambió; vuelva a intentar";

// data must already be JSON text: it goes into the answer as a value and not as a quoted string.
void respondData(net::ResponseWriter& w, const std::string& data) {
  base::Json answer = base::Json::object();
  answer["success"] = true;
  answer["data"] = base::RawJSON(data);
  respondJSON(w, 200, answer);
}

// For client calls whose result is JSON text. A failure is answered as SUNAT's, not as the
// caller's mistake.
template <class T>
void answerData(net::ResponseWriter& w, const base::Result<T>& got) {
  if (!got) return respondPeerFailure(w, got.error());
  respondData(w, *got);
}

// Text that is no number, or one that does not fit 32 bits, becomes 0 and is not refused:
// "page=3000000000" is above 2147483647 and so reads as 0.
int queryInt(const net::ServerRequest& r, std::string_view name) {
  std::int64_t v = 0;
  if (!parseInt64(r.Query(name), v) || v < INT32_MIN || v > INT32_MAX) return 0;
  return static_cast<int>(v);
}

std::string queryTrim(const net::ServerRequest& r, std::string_view name) { return base::Trim(r.Query(name)); }

// The query's periods and RUC, when given, read as such: refused naming
// the parameter before SUNAT is asked.
bool checkQuery(const net::ServerRequest& r, net::ResponseWriter& w) {
  // Stops at the first bad parameter and answers the request itself, so a caller must simply
  // return on false. The values read here are dropped; handlers read the query again for their own
  // use.
  for (std::string_view name : {"period", "per_ini", "per_fin"}) {
    if (auto v = net::QueryPeriod(r, name); !v) {
      respondError(w, v.error());
      return false;
    }
  }
  if (auto v = net::QueryRUC(r, "ruc"); !v) {
    respondError(w, v.error());
    return false;
  }
  return true;
}

// A body's refusal: the route's words, then the member at fault if any.
void refuseBody(net::ResponseWriter& w, const base::Status& st, std::string_view words) {
  // A status without an error means that no single member was at fault, which leaves only the
  // route's words to give.
  if (st) return respondError(w, base::ErrorKind::kInvalidInput, words);
  respondError(w, base::Wrap(st.error(), words));
}

// The MIME types a SUNAT file keeps when sent as an attachment.
std::string attachmentType(std::string_view mime) {
  // Parameters and case are ignored for the comparison but kept in the result: "Text/CSV;
  // charset=utf-8" matches "text/csv" and is returned as it came. A type outside the list, such as
  // text/html, becomes plain bytes that a browser downloads and does not show.
  const std::string media = base::ToLowerASCII(base::TrimSpace(mime.substr(0, mime.find(';'))));
  for (std::string_view allowed : {"application/zip", "application/pdf", "text/plain", "text/csv",
                                   "application/vnd.ms-excel", "application/json"}) {
    if (media == allowed) return std::string(mime);
  }
  return "application/octet-stream";
}

// The shared end of the download calls: a failed one never reaches the file headers, and a good
// one leaves as JSON or as an attachment.
void serveFile(net::ServerRequest& r, net::ResponseWriter& w, const base::Result<sunat::SIREDirectFile>& got) {
  if (!got) return respondPeerFailure(w, got.error());
  serveOrEncodeSIREFile(w, r, *got);
}

// A reading call to SIRE within its own limit (its context ends with the
// handler), made under the identity lock, which it waits for by polling
// within that limit, and only while the active company is still the one the
// request began with.
class ReadingCall {
 public:
  // The clock starts here, so the wait for the lock and the call to SUNAT share one limit.
  // Handlers create this only after the checks that need no lock.
  ReadingCall(const net::ServerRequest& r, base::Context::Clock::duration limit) {
    auto [ctx, cancel] = r.ctx.WithTimeout(limit);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  // The destructor's body runs before the members are destroyed, so without the reset the context
  // would be cancelled with the lock still held. Nothing may use ctx() once the object is gone.
  ~ReadingCall() {
    lock_.reset();
    cancel_();
  }
  // The object owns one lock and one cancel function; a copy would end the context under the
  // other's call.
  ReadingCall(const ReadingCall&) = delete;
  ReadingCall& operator=(const ReadingCall&) = delete;

  // False once it has answered: 504 with the route's text when the lock did
  // not come in time, 409 when the active company changed meanwhile.
  bool Lock(Server& s, const companySession& snap, net::ResponseWriter& w, std::string_view timeoutText) {
    // Call it once, before ctx() is given to the client. On false the response has been written
    // and the handler must return.
    auto lock = s.Workspace().LockIdentityWithin(ctx_);
    if (!lock) {
      respondError(w, base::ErrorKind::kDeadline, timeoutText);
      return false;
    }
    lock_.emplace(std::move(*lock));
    // Compared only once the lock is held: the company may have changed while this request was
    // waiting for it. The lock stays with the object even on a refusal and goes with its
    // destructor.
    if (!sameSIRECompany(s, snap)) {
      respondError(w, base::ErrorKind::kConflict, kChanged);
      return false;
    }
    return true;
  }

  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  base::Context::CancelFunc cancel_;
  // Empty until Lock succeeds, as the object and its clock exist before the lock does.
  std::optional<workspace::State::OperationLock> lock_;
};

}  // namespace

void serveOrEncodeSIREFile(net::ResponseWriter& w, const net::ServerRequest& r, const sunat::SIREDirectFile& file) {
  // Cleaned before either answer, since the attachment puts it between quotes in a header.
  const std::string name = sanitizeHeaderFilename(file.FileName);
  if (r.Query("format") == "json") {
    const std::string lowered = base::ToLowerASCII(file.MimeType);
    // Larger files, PDF and ZIP get an empty text_preview, not a missing one. Their content is
    // still whole in content_base64.
    const bool preview =
        file.Content.size() <= kPreviewLimit && lowered != "application/pdf" && lowered != "application/zip";
    sirerow::AnswerText answer;
    // The Base64 of a file of tens of megabytes is most of the answer:
    // written once, into the answer's buffer.
    answer
        .Later("content_base64",
               [&file](std::string& t, const sirerow::JSONDrain&) {
                 // The quotes are written by hand and the content needs no escaping, because the
                 // Base64 alphabet has no character that JSON escapes. The file is held by
                 // reference, which is fine as Append runs before this function returns.
                 t += '"';
                 base::AppendBase64(t, file.Content);
                 t += '"';
               })
        .Text("file_name", name)
        .Text("mime_type", file.MimeType)
        .Int("size_bytes", static_cast<long long>(file.Content.size()))
        .Bool("success", true)
        .Text("text_preview", preview ? std::string_view(file.Content) : std::string_view());
    std::string out;
    base::ReserveLarge(out, (file.Content.size() + 2) / 3 * 4 + (preview ? 6 * file.Content.size() : 0) +
                                6 * (name.size() + file.MimeType.size()) + 128);
    answer.Append(out);
    return respondEncodedJSON(w, 200, std::move(out));
  }
  w.SetHeader("Content-Type", attachmentType(file.MimeType));
  w.SetHeader("Content-Disposition", "attachment; filename=\"" + name + "\"");
  // Keeps the browser to the stated type, so that it does not guess another one from the content.
  w.SetHeader("X-Content-Type-Options", "nosniff");
  // The headers must all be set before this line, and the body follows it.
  w.WriteHeader(200);
  w.Write(file.Content);
}

void HandleSIREManagePreliminaries(Server& s, const SIREPassThroughServices& o, net::ServerRequest& r,
                                   net::ResponseWriter& w) {
  companySession snap;
  // The company is read before the lock is taken and compared again under it. Here it is also
  // asked for before the method, so a PUT without an active company is told to select one first.
  if (!RequireActiveCompany(s, w, snap)) return;
  if (!RequireMethod(r, w, {"GET", "POST"})) return;
  const auto& client = o.proposals;
  if (r.method == "GET") {
    if (!checkQuery(r, w)) return;
    ReadingCall call(r, o.preliminariesReadLimit);
    if (!call.Lock(s, snap, w, "La consulta SIRE excedió el tiempo de espera")) return;
    const base::Context& ctx = call.ctx();
    // "period" stands in for a missing per_ini. The end of the range has no such substitute here
    // and goes to the client empty.
    std::string perIni = queryTrim(r, "per_ini");
    if (perIni.empty()) perIni = queryTrim(r, "period");
    return answerData(w, client->ListRegisteredPreliminaries(ctx, perIni, queryTrim(r, "per_fin"), queryInt(r, "page"),
                                                             queryInt(r, "per_page")));
  }
  std::string action, book, period, ind, id, codTipo;
  auto j = decodeJSONPrefix(r.body, kSmallBodyLimit);
  if (!j || !j->is_object()) return respondError(w, base::ErrorKind::kInvalidInput, "Solicitud inválida");
  base::MemberReader in(*j);
  in.Text("action", action).Text("book", book).Text("period", period).Text("ind_eliminar", ind).Text("id", id);
  // Asked once after the last member, so one refusal covers the whole body.
  if (!in.Text("cod_tipo_registro", codTipo).ok()) return refuseBody(w, in.status(), "Solicitud inválida");
  // Book and action are accepted in either case and with blanks around them. From here on the code
  // compares and sends only these cleaned forms.
  book = base::ToUpperASCII(base::TrimSpace(book));
  period = base::Trim(period);
  const std::string act = base::ToLowerASCII(base::TrimSpace(action));
  // Each deletion has an English and a Spanish name. Once the next check has refused everything
  // else, this flag alone tells the two apart, so "not elaboration" means the registered one.
  const bool elaboration = act == "delete_elaboration" || act == "eliminar_elaboracion";
  if (!elaboration && act != "delete_registered" && act != "eliminar_registrado") {
    return respondError(w, base::ErrorKind::kInvalidInput,
                        "Acción inválida; use delete_elaboration o delete_registered");
  }
  // The caller's own mistakes are answered before SUNAT is asked anything,
  // the period's state included.
  if (auto input = elaboration ? sunat::CheckPreliminaryInElaborationDeletion(book, period, ind)
                               : sunat::CheckRegisteredPreliminaryDeletion(book, period, id);
      !input) {
    return respondError(w, input.error());
  }
  // The limit is already running while the lock is waited for, so a long wait leaves less time for
  // the guard and the deletion. The wait itself is not cut short by it.
  auto [ctx, cancel] = r.ctx.WithTimeout(o.writeLimit);
  base::CancelOnExit release(cancel);
  auto identity = s.Workspace().LockIdentity();
  // Done under the same lock as the deletion, so that no other holder of the lock comes between
  // the check and the change. When it refuses, no deletion is requested.
  if (auto guard = requireSIREUnpresented(s, o.proposals.get(), o.files.get(), ctx, snap, book, period); !guard) {
    return respondError(w, guard.error());
  }
  if (elaboration) return answerData(w, client->DeletePreliminaryInElaboration(ctx, book, period, ind));
  answerData(w, client->DeleteRegisteredPreliminary(ctx, book, period, id, codTipo));
}

void HandleSIRETickets(Server& s, const SIREPassThroughServices& o, net::ServerRequest& r, net::ResponseWriter& w) {
  companySession snap;
  if (!RequireActiveCompany(s, w, snap)) return;
  if (!RequireMethod(r, w, {"GET", "POST"})) return;
  const auto& client = o.proposals;
  if (r.method == "GET") {
    if (!checkQuery(r, w)) return;
    ReadingCall call(r, o.readLimit);
    if (!call.Lock(s, snap, w, "La consulta de tickets excedió el tiempo de espera")) return;
    const base::Context& ctx = call.ctx();
    // Missing ends are filled in from what is given: "period=202401" alone asks for 202401 to
    // 202401, and per_ini alone is its own end.
    std::string perIni = queryTrim(r, "per_ini");
    if (perIni.empty()) perIni = queryTrim(r, "period");
    std::string perFin = queryTrim(r, "per_fin");
    if (perFin.empty()) perFin = perIni;
    const std::string book = base::ToUpperASCII(queryTrim(r, "book"));
    const std::string ticket = queryTrim(r, "num_ticket");
    // Only the exact value "1" downloads. A download without a book takes RVIE, whereas the
    // listing below passes the book on empty.
    if (r.Query("download") == "1") {
      return serveFile(
          r, w,
          client->DownloadTicketFile(ctx, book.empty() ? std::string(sunat::kBookRVIE) : book, perIni, ticket,
                                     r.Query("nom_archivo"), r.Query("cod_tipo_archivo"), r.Query("cod_proceso")));
    }
    return answerData(w, client->QueryTickets(ctx, perIni, perFin, ticket, book, r.Query("cod_origen_envio"),
                                              queryInt(r, "page"), queryInt(r, "per_page")));
  }
  std::string book, period, kind;
  sunat::TextTable params;
  auto j = decodeJSONPrefix(r.body, kSmallBodyLimit);
  if (!j || !j->is_object()) return respondError(w, base::ErrorKind::kInvalidInput, "Solicitud inválida");
  base::MemberReader in(*j);
  in.Text("book", book).Text("period", period).Text("report_kind", kind).TextMap("params", params);
  if (!in.ok()) return refuseBody(w, in.status(), "Solicitud inválida");
  book = base::ToUpperASCII(base::TrimSpace(book));
  period = base::Trim(period);
  // The URL's parameters are checked on a POST too, although the period used comes from the body:
  // a malformed one in the URL still refuses the request.
  if (!checkQuery(r, w)) return;
  // Asking for an export changes no register, so it waits for the lock like a read and needs no
  // unpresented-period guard.
  ReadingCall call(r, o.readLimit);
  if (!call.Lock(s, snap, w, "La solicitud de ticket excedió el tiempo de espera")) return;
  const base::Context& ctx = call.ctx();
  // A missing key reads as empty text. Looking it up with find also keeps it from being added to
  // the table, as operator[] would do.
  auto param = [&params](const char* k) {
    auto it = params.find(k);
    return it == params.end() ? std::string() : it->second;
  };
  // Only this one kind is recognised here, in either case. It takes two of the params and no book.
  // Other kinds go to the client as typed, with the whole table.
  auto ticket =
      base::ToLowerASCII(kind) == "rvie_ajuste"
          ? client->RequestRVIEAdjustmentDownloadTicket(ctx, period, param("codProceso"), param("codTipoArchivo"))
          : client->RequestExportTicket(ctx, book, period, kind, params);
  if (!ticket) return respondPeerFailure(w, ticket.error());
  // Book and period are told back in their cleaned form, the kind as the caller wrote it.
  base::Json answer = base::Json::object();
  answer["success"] = true;
  answer["num_ticket"] = *ticket;
  answer["book"] = book;
  answer["period"] = period;
  answer["report_kind"] = kind;
  respondJSON(w, 200, answer);
}

void HandleSIRESummaryDownload(Server& s, const SIREPassThroughServices& o, net::ServerRequest& r,
                               net::ResponseWriter& w) {
  // The method comes first here, so a POST is refused as such even when no company is active.
  if (!RequireMethod(r, w, "GET")) return;
  companySession snap;
  if (!RequireActiveCompany(s, w, snap)) return;
  if (!checkQuery(r, w)) return;
  ReadingCall call(r, o.readLimit);
  if (!call.Lock(s, snap, w, "La descarga de resumen excedió el tiempo de espera")) return;
  const base::Context& ctx = call.ctx();
  // No default for the book: a missing one reaches the client as empty text.
  serveFile(r, w,
            o.proposals->DownloadSummary(ctx, base::ToUpperASCII(queryTrim(r, "book")), queryTrim(r, "period"),
                                         queryTrim(r, "tipo_resumen"), queryTrim(r, "tipo_archivo")));
}

namespace {

// Checks what each action needs, by the cleaned action name and without a client or a context. It
// is given the values of all actions and reads only those of the one asked for.
base::Status checkStage2Input(std::string_view act, std::string_view book, std::string_view period,
                              std::string_view codCar, std::string_view fvField, double fvValue,
                              const std::vector<sunat::SIREVoucherRef>& vouchers,
                              const std::vector<sunat::SIREExchangeRateMassItem>& mass,
                              const sunat::SIREExchangeRateSingleItem& single) {
  using sunat::VoucherDeletion;
  if (act == "bulk_tc_rvie") return sunat::CheckBulkExchangeRate(period, mass);
  if (act == "single_tc_rvie") return sunat::CheckSingleExchangeRate(period, single);
  if (act == "update_fv0621_rce") return sunat::CheckFV0621Update(period, fvField, fvValue);
  if (act == "exclude_rvie_voucher") return sunat::CheckVoucherExclusion(period, codCar);
  if (act == "delete_nodom_vouchers")
    return sunat::CheckVoucherDeletion(VoucherDeletion::kNoDomPreliminary, sunat::kBookRCE, period, vouchers);
  if (act == "delete_proposal_vouchers")
    return sunat::CheckVoucherDeletion(VoucherDeletion::kProposal, book, period, vouchers);
  if (act == "delete_preliminary_vouchers")
    return sunat::CheckVoucherDeletion(VoucherDeletion::kPreliminary, book, period, vouchers);
  // Reached by the two queries, which have no input beyond the period. The handler has refused
  // unknown actions by then, so success here does not let one through.
  return {};
}

}  // namespace

void HandleSIREStage2Operations(Server& s, const SIREPassThroughServices& o, net::ServerRequest& r,
                                net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  companySession snap;
  if (!RequireActiveCompany(s, w, snap)) return;
  std::string action, book, period, codCar, codSituacion, fvField;
  std::vector<sunat::SIREVoucherRef> vouchers;
  std::vector<sunat::SIREExchangeRateMassItem> mass;
  // Stays 0 when the body has no value, which matters only to update_fv0621_rce, the one action
  // that reads it.
  double fvValue = 0;
  using VR = sunat::SIREVoucherRef;
  using MI = sunat::SIREExchangeRateMassItem;
  auto j = decodeJSONPrefix(r.body, kStage2BodyLimit);
  if (!j || !j->is_object()) return respondError(w, base::ErrorKind::kInvalidInput, "Solicitud inválida");
  base::MemberReader in(*j);
  in.Text("action", action).Text("book", book).Text("period", period).Text("cod_car", codCar);
  in.Text("cod_situacion", codSituacion).Text("fv0621_field", fvField);
  // One entry for each element of the array, in its order. The reference is good only within the
  // call, since the next emplace_back may move the vector's storage.
  in.Each("vouchers", [&](base::MemberReader& e) {
    VR& v = vouchers.emplace_back();
    e.Text("codCar", v.CodCar).Text("codTipoCDP", v.CodTipoCDP).Text("numSerieCDP", v.NumSerieCDP);
    e.Text("numCDP", v.NumCDP);
  });
  in.Each("mass_tc", [&](base::MemberReader& e) {
    MI& m = mass.emplace_back();
    e.Text("fecEmision", m.FecEmision).Text("codMoneda", m.CodMoneda).Text("mtoTipoCambio", m.MtoTipoCambio);
    e.Text("mtoCambioMonedaExt", m.MtoCambioMonedaExt);
  });
  sunat::SIREExchangeRateSingleItem single;
  const base::Json* one = nullptr;
  // The object is optional: when it is absent the pointer stays null and single keeps its empty
  // texts. An error of the object itself is not answered here but by the check of the outer reader
  // further down.
  if (in.Object("single_tc", one).ok() && one) {
    // A reader of its own, named after the object so that a refusal can say where the member is.
    // Its status is separate and must be checked here, as the outer reader knows nothing of it.
    base::MemberReader e(*one, "single_tc");
    e.Text("codCar", single.CodCar).Text("codMoneda", single.CodMoneda).Text("mtoTipoCambio", single.MtoTipoCambio);
    if (!e.Text("mtoCambioMonedaExt", single.MtoCambioMonedaExt).ok())
      return refuseBody(w, e.status(), "Solicitud inválida");
  }
  if (!in.Number("fv0621_value", fvValue).ok()) return refuseBody(w, in.status(), "Solicitud inválida");
  book = base::ToUpperASCII(base::TrimSpace(book));
  period = base::Trim(period);
  const std::string act = base::ToLowerASCII(base::TrimSpace(action));
  // An action outside the table is the caller's mistake: refused before the
  // period's state is asked of SUNAT.
  constexpr std::string_view kActions[] = {
      "bulk_tc_rvie",          "single_tc_rvie",           "query_fv0621_rce",
      "update_fv0621_rce",     "exclude_rvie_voucher",     "query_tc_summary_rce",
      "delete_nodom_vouchers", "delete_proposal_vouchers", "delete_preliminary_vouchers"};
  // The cleaned name is looked up, but the refusal quotes the action as the caller typed it. An
  // empty one gets its own words, as there is nothing to quote.
  if (std::find(std::begin(kActions), std::end(kActions), act) == std::end(kActions)) {
    if (act.empty()) return respondError(w, base::InputError("Indique la acción de Etapa 2"));
    return respondError(w, base::InputError("Acción de Etapa 2 desconocida: " + base::QuoteGiven(action)));
  }
  // Reading actions still take the identity lock below; what they are spared is the guard, as a
  // presented period can be read.
  const bool readsOnly = act == "query_fv0621_rce" || act == "query_tc_summary_rce";
  // The register the action really touches, whatever book the body names: bulk_tc_rvie sent with
  // "RCE" is guarded as RVIE. Only the deletions of proposal and preliminary vouchers keep the
  // caller's book.
  std::string guarded = book;
  if (act == "bulk_tc_rvie" || act == "single_tc_rvie" || act == "exclude_rvie_voucher") guarded = records::kBookRVIE;
  if (act == "update_fv0621_rce" || act == "delete_nodom_vouchers") guarded = records::kBookRCE;
  // The caller's own mistakes are answered before SUNAT is asked anything
  // or evidence is written, the period's state included.
  // The two reading actions are of the purchases register.
  if (!validPeriodStateRequest(readsOnly ? std::string(sunat::kBookRCE) : guarded, period))
    return respondError(w, base::InputError("Libro o periodo inválido"));
  // Still before the lock, so a bad request neither waits for other work nor holds it up.
  if (auto input = checkStage2Input(act, book, period, codCar, fvField, fvValue, vouchers, mass, single); !input)
    return respondError(w, input.error());

  auto [ctx, cancel] = r.ctx.WithTimeout(o.readLimit);
  base::CancelOnExit release(cancel);
  auto identity = s.Workspace().LockIdentity();
  // The lock may have been long in coming, and the snapshot is from before it. Without this
  // comparison the operation could run for a company the user did not have open.
  if (!sameSIRECompany(s, snap)) return respondError(w, base::ErrorKind::kConflict, kChanged);
  if (!readsOnly) {
    if (auto guard = requireSIREUnpresented(s, o.proposals.get(), o.files.get(), ctx, snap, guarded, period); !guard) {
      return respondError(w, guard.error());
    }
  }
  const auto& client = o.proposals;
  base::Result<std::string> got;
  // The last branch has no condition and takes whatever is left, which kActions narrows to
  // delete_preliminary_vouchers. An action added to that list without a branch here would
  // therefore delete preliminary vouchers. A new one also needs its register above and its input
  // check.
  if (act == "bulk_tc_rvie") {
    got = client->BulkExchangeRateRVIE(ctx, period, mass);
  } else if (act == "single_tc_rvie") {
    got = client->SingleExchangeRateRVIE(ctx, period, single);
  } else if (act == "query_fv0621_rce") {
    got = client->QueryFV0621RCE(ctx, period);
  } else if (act == "update_fv0621_rce") {
    got = client->UpdateFV0621RCE(ctx, period, fvField, fvValue);
  } else if (act == "exclude_rvie_voucher") {
    got = client->ExcludeRVIEVoucher(ctx, period, codCar, codSituacion);
  } else if (act == "query_tc_summary_rce") {
    got = client->QueryExchangeRateSummaryRCE(ctx, period);
  } else if (act == "delete_nodom_vouchers") {
    got = client->DeleteNoDomPreliminaryVouchersRCE(ctx, period, vouchers);
  } else if (act == "delete_proposal_vouchers") {
    got = client->DeleteProposalVouchers(ctx, book, period, vouchers);
  } else {
    got = client->DeletePreliminaryVouchers(ctx, book, period, vouchers);
  }
  if (!got) return respondPeerFailure(w, got.error());
  // The action is told back as typed, not in its cleaned form.
  base::Json answer = base::Json::object();
  answer["success"] = true;
  answer["action"] = action;
  answer["data"] = base::RawJSON(*got);
  respondJSON(w, 200, answer);
}

void HandleSIREAdjustmentsManage(Server& s, const SIREPassThroughServices& o, net::ServerRequest& r,
                                 net::ResponseWriter& w) {
  companySession snap;
  if (!RequireActiveCompany(s, w, snap)) return;
  if (!RequireMethod(r, w, {"GET", "POST"})) return;
  const auto& client = o.proposals;
  if (r.method == "GET") {
    if (!checkQuery(r, w)) return;
    ReadingCall call(r, o.readLimit);
    if (!call.Lock(s, snap, w, "La consulta de ajustes posteriores excedió el tiempo de espera")) return;
    const base::Context& ctx = call.ctx();
    const std::string period = queryTrim(r, "period");
    // The same path lists and downloads; only "1" asks for the file, and page and per_page then
    // have no effect.
    if (r.Query("download") == "1") {
      return serveFile(r, w,
                       client->DownloadRCEAdjustment(ctx, period, r.Query("sub_type"), r.Query("tipo_archivo"),
                                                     r.Query("ple_regime")));
    }
    return answerData(w, client->ListRCEAdjustments(ctx, period, queryInt(r, "page"), queryInt(r, "per_page")));
  }
  std::string action, period, subType, numAjuste, numTicket, origen, fase, indOrNum, codAjuste, codProceso,
      codTipoArchivo;
  std::vector<sunat::SIREAdjustmentVoucherRef> items;
  using AR = sunat::SIREAdjustmentVoucherRef;
  auto j = decodeJSONPrefix(r.body, kStage2BodyLimit);
  if (!j || !j->is_object())
    return respondError(w, base::ErrorKind::kInvalidInput, "Solicitud de gestión de ajustes inválida");
  base::MemberReader in(*j);
  in.Text("action", action).Text("period", period).Text("sub_type", subType).Text("num_ajuste_posterior", numAjuste);
  in.Text("num_ticket", numTicket).Text("cod_origen_envio", origen).Text("cod_fase", fase);
  in.Text("ind_or_num_ajuste", indOrNum).Text("cod_ajuste_posterior", codAjuste).Text("cod_proceso", codProceso);
  in.Text("cod_tipo_archivo", codTipoArchivo);
  // Each item may name its voucher in several ways. Members are stored as they come, with no check
  // here of which of them are filled.
  in.Each("items", [&](base::MemberReader& e) {
    AR& a = items.emplace_back();
    e.Text("codTipoCDP", a.CodTipoCDP).Text("numSerieCDP", a.NumSerieCDP).Text("numCDP", a.NumCDP);
    e.Text("codCar", a.CodCar).Text("id", a.ID).Text("numTicket", a.NumTicket);
  });
  if (!in.ok()) return refuseBody(w, in.status(), "Solicitud de gestión de ajustes inválida");
  period = base::Trim(period);
  // Taken before the action is looked at, so an unknown action waits for the lock as well before
  // it is refused.
  auto [ctx, cancel] = r.ctx.WithTimeout(o.readLimit);
  base::CancelOnExit release(cancel);
  auto identity = s.Workspace().LockIdentity();
  if (!sameSIRECompany(s, snap)) return respondError(w, base::ErrorKind::kConflict, kChanged);
  const std::string act = base::ToLowerASCII(base::TrimSpace(action));
  // None of the actions from here on passes the unpresented-period guard, unlike the edits of a
  // proposal or preliminary.
  if (act == "register_rce") {
    return answerData(w, client->RegisterRCEAdjustment(ctx, period, subType, numAjuste, numTicket, origen, fase));
  }
  if (act == "delete_rce_vouchers") {
    return answerData(w, client->DeleteRCEAdjustmentVouchers(ctx, period, subType, indOrNum, codAjuste, items));
  }
  if (act == "request_rvie_ticket") {
    // The client gives back a bare ticket number, so the answer is built here: it has num_ticket
    // where the other two actions have data.
    auto ticket = client->RequestRVIEAdjustmentDownloadTicket(ctx, period, codProceso, codTipoArchivo);
    if (!ticket) return respondPeerFailure(w, ticket.error());
    base::Json answer = base::Json::object();
    answer["success"] = true;
    answer["num_ticket"] = *ticket;
    return respondJSON(w, 200, answer);
  }
  // Nothing has been sent to SUNAT when this is reached.
  respondError(w, base::ErrorKind::kInvalidInput, "Acción de ajustes posteriores inválida");
}

void HandleSIREReports(Server& s, const SIREPassThroughServices& o, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "GET")) return;
  companySession snap;
  if (!RequireActiveCompany(s, w, snap)) return;
  // The type is compared in lower case, so "Casillas" finds the same report as "casillas".
  const std::string type = base::ToLowerASCII(queryTrim(r, "type"));
  std::string book = base::ToUpperASCII(queryTrim(r, "book"));
  const std::string period = queryTrim(r, "period");
  if (!checkQuery(r, w)) return;
  ReadingCall call(r, o.readLimit);
  if (!call.Lock(s, snap, w, "La consulta de reporte SIRE excedió el tiempo de espera")) return;
  const base::Context& ctx = call.ctx();
  // Applies to the reports that take a book. Several of those below, such as "casillas", do not
  // pass it on at all.
  if (book.empty()) book = std::string(sunat::kBookRVIE);
  const auto& client = o.proposals;

  if (type == "casillas") {
    return serveFile(r, w,
                     client->DownloadCasillasReport(ctx, period, r.Query("tipo_reporte"), r.Query("tipo_descarga")));
  }
  if (type == "estadistico") {
    // Without a RUC the report is for the company active now, which the lock has already shown to
    // be the one of the snapshot. A given RUC must be that same one or the answer is a refusal,
    // although checkQuery found it well formed.
    std::string ruc = queryTrim(r, "ruc");
    if (ruc.empty()) {
      auto [current, active] = s.Workspace().activeCompanySession();
      ruc = active ? current.RUC : std::string();
    }
    // Only the active company's own reports.
    if (ruc != snap.RUC)
      return respondError(w, base::ErrorKind::kForbidden, "Solo puede consultar reportes de la empresa activa");
    // The filters are sent even when the query lacks them, then as empty texts; leaving those out
    // is up to the client.
    sunat::TextTable extra = {{"fecEmisionIni", r.Query("fec_ini")},
                              {"fecEmisionFin", r.Query("fec_fin")},
                              {"codTipoCDP", r.Query("cod_tipo_cdp")},
                              {"numDocAdquiriente", r.Query("num_doc")}};
    return serveFile(r, w,
                     client->DownloadStatisticalReport(ctx, book, ruc, period, r.Query("tipo_reporte"),
                                                       r.Query("tipo_archivo"), extra));
  }
  if (type == "exportadores") {
    return serveFile(r, w, client->DownloadExportersReport(ctx, period, r.Query("cod_registro_libro")));
  }
  if (type == "constancia_pdf") {
    return serveFile(r, w, client->DownloadConstanciaRecepcion(ctx, book, r.Query("nom_archivo")));
  }
  if (type == "cumplimiento_pdf") return serveFile(r, w, client->DownloadComplianceReport(ctx, book, period));
  // The one type answered as JSON data. The others are files, which "format=json" can still wrap.
  if (type == "inconsistency_summary") {
    return answerData(w, client->QueryInconsistencySummary(ctx, book, period, r.Query("tipo_resumen")));
  }
  if (type == "casilla_inconsistencies") {
    return serveFile(r, w,
                     client->DownloadCasillaInconsistencies(ctx, period, r.Query("num_cas"), r.Query("tipo_descarga"),
                                                            queryInt(r, "cnt_limite")));
  }
  // Found by its file name alone: neither book nor period is passed.
  if (type == "rce_inconsistencias_periodo_file") {
    return serveFile(
        r, w, client->DownloadRCEPeriodInconsistencyFile(ctx, r.Query("nom_archivo"), r.Query("cod_tipo_archivo")));
  }
  if (type.empty()) return respondError(w, base::ErrorKind::kInvalidInput, "Indique el tipo de reporte SIRE");
  // Quotes the type trimmed and in lower case, not as typed. Like the empty type above, it is
  // refused only after the wait for the lock.
  respondError(w, base::ErrorKind::kInvalidInput, "Tipo de reporte SIRE inválido: " + base::QuoteGiven(type));
}

// A fixed text that needs no active company, no lock and no call to SUNAT. It is not drawn from
// the route table, so a change of routes must be written here by hand as well.
void HandleSIRECapabilities(Server&, net::ServerRequest&, net::ResponseWriter& w) {
  // Makes one entry of the catalogue. The arguments are taken by value and moved, as each entry is
  // written out in place below.
  auto stage = [](int n, std::string title, std::vector<std::string> endpoints) {
    base::Json j = base::Json::object();
    j["stage"] = n;
    j["title"] = std::move(title);
    j["endpoints"] = std::move(endpoints);
    return j;
  };
  base::Json answer = base::Json::object();
  answer["success"] = true;
  answer["rvie_manual"] = "Manual de Servicios Web API - SIRE Ventas v25 (37 servicios)";
  answer["rce_manual"] = "Manual de Servicios Web API - SIRE Compras v26.0 (60 servicios)";
  answer["stages_status"] = "100% IMPLEMENTADO (Etapas 1, 2, 3 y 4)";
  answer["stages"] = base::Json::array({
      stage(1, "Cierre Operativo, Propuesta, Preliminar y Resumen Oficial",
            {"POST /api/sire/proposal/accept (RVIE 5.8 / RCE 5.2)",
             "POST /api/sire/preliminary/register (RVIE 5.9 / RCE 5.4)",
             "GET|POST /api/sire/preliminaries (RVIE 5.15, 5.36, 5.37 / RCE 5.17, 5.60, 5.61)",
             "GET /api/sire/summary (RVIE 5.20 / RCE 5.35)",
             "GET|POST /api/sire/tickets (RVIE 5.16, 5.17, 5.22 / RCE 5.31, 5.32, 5.39, 5.40)"}),
      stage(2, "Edición en Propuesta, Preliminar, Tipo de Cambio, FV0621 y No Domiciliados",
            {"POST /api/sire/stage2/operations (RVIE 5.10, 5.11, 5.12, 5.13, 5.14 / RCE 5.10, 5.11, 5.12, 5.13, "
             "5.14, 5.15, 5.16, 5.38)",
             "POST /api/sire/tus/upload (RVIE 5.4, 5.5 / RCE 5.5, 5.6, 5.7, 5.8, 5.9, 5.10)",
             "POST /api/sire/nodom/export (con enviar_sunat=true -> RCE 5.5 TUS)"}),
      stage(3, "Ciclo Completo de Ajustes Posteriores (SIRE y Periodos Anteriores PLE)",
            {"POST /api/sire/tus/upload (RVIE 5.6, 5.7 / RCE 5.18, 5.21, 5.24, 5.27)",
             "GET|POST /api/sire/adjustments/manage (RCE 5.59, 5.19, 5.20, 5.22, 5.23, 5.25, 5.26, 5.28, 5.29, "
             "5.45-5.48 / RVIE 5.29, 5.30)"}),
      stage(4, "Auditoría, Inconsistencias, Casillas, Constancias PDF, Cumplimiento y Estadísticas",
            {"GET /api/sire/reports (RVIE 5.21, 5.23, 5.24, 5.26, 5.33, 5.34, 5.35 / RCE 5.36, 5.41, 5.42, 5.49, "
             "5.52, 5.54-5.58)",
             "POST /api/sire/tickets (RVIE 5.25, 5.27, 5.28, 5.31, 5.32 / RCE 5.43, 5.44, 5.50, 5.51, 5.53)"}),
  });
  respondRecord(w, 200, answer);
}

RouteGroup SIREPassThroughRoutes(SIREPassThroughServices o) {
  return {"sire-servicios", [o](Server& s, const api::ServerServices& svc) -> base::Result<std::vector<Route>> {
            // The captured o is const inside the lambda, so the server's client and files go into
            // a copy. The limits the caller chose come along with it.
            SIREPassThroughServices d = o;
            d.proposals = svc.proposalClient;
            d.files = svc.fileManager;
            // A missing service ends the composition with an error, before any route exists. The
            // handlers can thus use both pointers without checking them.
            QV_TRY(api::Require({{"proposalClient", d.proposals}, {"fileManager", d.files}}));
            using Fn = void (*)(Server&, const SIREPassThroughServices&, net::ServerRequest&, net::ResponseWriter&);
            // Gives the handlers their common form: services bound, an open session required, and
            // a limit for the body. The server is held by reference and must outlive the routes.
            auto route = [&s, d](std::string path, Fn fn, std::size_t limit) {
              return Route{std::move(path), Bind(s, d, fn), Guard::kSession, limit};
            };
            // Transport limits above the bodies' own, so a body just over
            // its limit is refused as undecodable.
            constexpr std::size_t small = 2 * kSmallBodyLimit, large = 2 * kStage2BodyLimit;
            // The two routes whose bodies carry lists get the large limit. The catalogue is bound
            // without the services, as its handler takes none.
            return std::vector<Route>{
                route("/api/sire/preliminaries", HandleSIREManagePreliminaries, small),
                route("/api/sire/tickets", HandleSIRETickets, small),
                route("/api/sire/summary", HandleSIRESummaryDownload, small),
                route("/api/sire/stage2/operations", HandleSIREStage2Operations, large),
                route("/api/sire/adjustments/manage", HandleSIREAdjustmentsManage, large),
                route("/api/sire/reports", HandleSIREReports, small),
                Route{"/api/sire/capabilities", Bind(s, HandleSIRECapabilities), Guard::kSession, small},
            };
          }};
}

}  // namespace qv::sire
