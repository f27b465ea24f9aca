#include "engine/http/routes.h"

#include <fmt/format.h>
#include <malloc.h>

#include <chrono>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/handler_kit.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "api/server.h"
#include "auth/token_service.h"
#include "base/member_reader.h"
#include "base/strings.h"
#include "engine/download_engine.h"
#include "session/manager.h"
#include "sire/draft/store.h"
#include "sire/draft/vouchers.h"
#include "sire/row/proposal_item.h"
#include "sire/rowformat/row_format.h"

namespace qv::engine {

using namespace api::kit;
using api::respondTooManyRequests;

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kJSONBodyLimit = std::size_t{16} << 20;
constexpr auto kAvailabilityLimit = 20s;
constexpr auto kItemLimit = 120s;
// A comment line this often lets a stream notice a client that went away
// while no batch publishes anything.
constexpr auto kKeepAlive = 15s;
// The most often a stream sends an event: a batch publishes a status per
// document, and the page draws at most one per frame anyway.
constexpr auto kCoalesce = 100ms;
// The page follows a batch with one stream; a few more leave room for
// other tabs of the same session.
constexpr size_t kStreamsPerSession = 4;
constexpr std::string_view kTooManySessionStreams =
    "Hay demasiados seguimientos de descarga abiertos en esta sesión; cierre otras pestañas e intente nuevamente";
constexpr std::string_view kTooManyStreams =
    "El servidor tiene demasiados seguimientos de descarga abiertos; intente nuevamente en unos minutos";
constexpr std::string_view kBadBody = "Cuerpo JSON inválido";
// A body past the limit is refused unread, with what to do instead: the
// page names a saved draft's rows by identifier, so only a list of whole
// vouchers from elsewhere can be this long.
constexpr std::string_view kTooManyVouchers =
    "La lista de comprobantes excede el tamaño máximo permitido (16 MiB); filtre la tabla y descargue los "
    "comprobantes por partes";
constexpr std::string_view kTooLargeVoucher =
    "El comprobante enviado excede el tamaño máximo permitido (16 MiB); envíe solo sus datos de identificación";
constexpr std::string_view kDraftChanged = "El borrador cambió; vuelva a cargarlo antes de descargar";

std::string identityRUC(const DownloadServices& d) { return base::Trim(d.tokens->GetCredentials().RUC); }

// Stamps a voucher with the active identity and company: a sales voucher
// (book "1") or one without an issuer is the identity's own.
void stamp(records::Comprobante& c, const std::string& ruc, const std::pair<companySession, bool>& active) {
  if (c.EmpresaRazon.empty() && active.second) c.EmpresaRazon = active.first.BusinessName;
  if ((c.RUC.empty() || c.Libro == "1") && !ruc.empty()) {
    c.RUC = ruc;
    c.ID = fmt::format("{}-{}-{}-{}", c.RUC, c.Tipo, c.Serie, c.Numero);
  }
}

bool proposalMatches(Server& s, const engine::DownloadRequest& req, const std::string& ruc) {
  const std::string book = base::ToUpperASCII(base::TrimSpace(req.ProposalBook));
  auto rec = s.Workspace().Proposal(book);
  if (!rec) return false;
  return base::Trim(req.ProposalTicket) == rec->Ticket && base::Trim(req.ProposalPeriod) == rec->Period &&
         ruc == rec->RUC && base::Trim(req.OwnerRUC) == rec->RUC;
}

// A start's body, and the saved draft's rows it names by identifier
// ("draft_rows"): none when absent; nothing when the body does not read or
// that member is not a list of texts. A register's list of identifiers, most
// of the body, is read without a document of it when it is plain.
struct StartBody {
  base::Json Doc;
  std::vector<std::string> DraftRows;
};
std::optional<StartBody> decodeStartBody(std::string_view text) {
  StartBody out;
  std::string rest;
  bool cut = false;
  if (const auto span = sirerow::MemberSpan(text, "draft_rows"); span && text[span->first] == '[') {
    if (auto ids = base::PlainTextList(text.substr(span->first, span->second - span->first))) {
      out.DraftRows = std::move(*ids);
      rest.reserve(text.size() - (span->second - span->first) + 2);
      rest.append(text.substr(0, span->first)).append("[]").append(text.substr(span->second));
      cut = true;
    }
  }
  auto body = decodeJSONPrefix(cut ? std::string_view(rest) : text, kJSONBodyLimit);
  if (!body) return std::nullopt;
  out.Doc = std::move(*body);
  if (cut) {
    // The member cut out must be the one the object holds.
    const auto it = out.Doc.is_object() ? out.Doc.find("draft_rows") : out.Doc.end();
    if (it == out.Doc.end() || !it->is_array() || !it->empty()) return std::nullopt;
    return out;
  }
  // Only an object has members to read; the request reader judges the rest.
  if (out.Doc.is_object() && !base::MemberReader(out.Doc).Texts("draft_rows", out.DraftRows).ok()) return std::nullopt;
  return out;
}

}  // namespace

RouteGroup DownloadRoutes() {
  return {"descargas", [](Server& s, const api::ServerServices& svc) -> base::Result<std::vector<Route>> {
            const DownloadServices d{svc.downloadEngine, svc.tokenService, svc.Shared.sireDrafts};
            QV_TRY(api::Require({{"downloadEngine", d.engine}, {"tokenService", d.tokens}, {"sireDrafts", d.drafts}}));
            return std::vector<Route>{
                {"/api/download/start", Bind(s, d, HandleStartDownload), Guard::kSession, kJSONBodyLimit,
                 api::BodyRefusal(413, kTooManyVouchers)},
                {"/api/download/item", Bind(s, d, HandleDownloadItem), Guard::kSession, kJSONBodyLimit,
                 api::BodyRefusal(413, kTooLargeVoucher)},
                {"/api/download/status", Bind(s, d, HandleDownloadStatus), Guard::kSession, 0},
                {"/api/download/events", Bind(s, d, HandleDownloadEvents), Guard::kSession, 0},
                {"/api/download/cancel", Bind(s, d, HandleCancelDownload), Guard::kSession, kJSONBodyLimit},
            };
          }};
}

void HandleStartDownload(Server& s, const DownloadServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto identity = s.Workspace().LockIdentity();
  auto body = decodeStartBody(r.body);
  if (!body) return respondError(w, base::ErrorKind::kInvalidInput, kBadBody);
  auto req = engine::DownloadRequest::FromJSON(body->Doc);
  if (!req) return respondError(w, base::Wrap(req.error(), base::ErrorKind::kInvalidInput, kBadBody));
  auto* draftRows = &body->DraftRows;
  const std::string book = base::ToUpperASCII(base::TrimSpace(req->ProposalBook));
  if (!draftRows->empty() && book.empty())
    return respondError(w, base::ErrorKind::kInvalidInput, "Indique la propuesta de las filas del borrador");

  const std::string ruc = identityRUC(d);
  const auto active = s.Workspace().activeCompanySession();
  if (!book.empty() && !proposalMatches(s, *req, ruc))
    return respondError(w, base::ErrorKind::kConflict,
                        "la propuesta ya no coincide con la empresa o período activos; vuelva a obtenerla antes de "
                        "continuar");
  // Documents are filed under the identity's company: without one there
  // is nowhere they belong.
  if (ruc.empty()) return respondError(w, base::ErrorKind::kConflict, kNoCompany);
  auto& eng = *d.engine;
  if (eng.IsRunning())
    return respondError(w, base::ErrorKind::kInvalidInput, "ya existe un proceso de descarga en ejecución");
  if (!draftRows->empty()) {
    // Rows named by identifier are the saved draft's of the proposal's
    // book and period (the page saves the draft first).
    if (!active.second) return respondError(w, base::ErrorKind::kConflict, kNoCompany);
    const siredraft::Key key{.CompanyID = active.first.CompanyID,
                             .RUC = active.first.RUC,
                             .Book = book,
                             .Period = base::Trim(req->ProposalPeriod)};
    auto vouchers = siredraft::DraftVouchers(*d.drafts, r.ctx, key, *draftRows);
    if (!vouchers) {
      const base::Error& err = vouchers.error();
      if (!err.Is(siredraft::ErrNotFound()) && err.kind() != base::ErrorKind::kInvalidInput)
        return respondError(w, err, "No se pudo leer el borrador local");
      return respondError(w, base::ErrorKind::kConflict, kDraftChanged);
    }
    std::vector<std::string>().swap(*draftRows);
    if (req->Comprobantes.empty()) {
      req->Comprobantes = std::move(*vouchers);
    } else {
      req->Comprobantes.insert(req->Comprobantes.end(), std::make_move_iterator(vouchers->begin()),
                               std::make_move_iterator(vouchers->end()));
    }
  }
  for (auto& c : req->Comprobantes) {
    c.EmpresaRUC = ruc;
    stamp(c, ruc, active);
  }
  if (!req->ContinueOnOutage && !req->Comprobantes.empty()) {
    auto [ctx, cancel] = r.ctx.WithTimeout(kAvailabilityLimit);
    base::CancelOnExit done(cancel);
    auto avail = eng.CheckSunatAvailability(ctx, req->Comprobantes.front());
    if (!avail.Available) {
      base::Json out = base::Json::object();
      out["success"] = false;
      out["code"] = "SUNAT_UNAVAILABLE";
      out["error"] = "SUNAT no está respondiendo en este momento";
      out["detail"] = avail.Detail;
      return respondJSON(w, 503, out);
    }
  }
  const size_t included = req->Comprobantes.size();
  auto id = eng.StartBatch(std::move(*req));
  if (!id) return respondError(w, id.error());
  base::Json out = base::Json::object();
  out["success"] = true;
  out["batch_id"] = *id;
  out["message"] = "Descarga masiva iniciada con éxito";
  out["included_count"] = included;
  respondJSON(w, 200, out);
  // The draft's rows read for a long list leave many small blocks free but
  // mapped.
  ::malloc_trim(0);
}

void HandleDownloadItem(Server& s, const DownloadServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto body = decodeJSONPrefix(r.body, kJSONBodyLimit);
  if (!body || !body->is_object()) return respondError(w, base::ErrorKind::kInvalidInput, kBadBody);
  records::Comprobante c;
  if (auto it = body->find("comprobante"); it != body->end() && !it->is_null()) {
    auto parsed = records::Comprobante::FromJSON(*it);
    if (!parsed) return respondError(w, base::Wrap(parsed.error(), base::ErrorKind::kInvalidInput, kBadBody));
    c = std::move(*parsed);
  }
  std::string kind;
  if (auto st = base::ReadMember(*body, "tipo", kind); !st) return respondError(w, base::Wrap(st.error(), kBadBody));

  const std::string ruc = identityRUC(d);
  if (ruc.empty()) return respondError(w, base::ErrorKind::kConflict, kNoCompany);
  // Filed under the active identity's company, whatever the page sent.
  c.EmpresaRUC = ruc;
  const std::string id = c.ID;
  stamp(c, ruc, s.Workspace().activeCompanySession());
  c.ID = id;

  auto [ctx, cancel] = r.ctx.WithTimeout(kItemLimit);
  base::CancelOnExit done(cancel);
  auto [item, err] = d.engine->DownloadItem(ctx, std::move(c), kind);
  if (!err.ok()) return respondPeerFailure(w, base::Explain(err, engine::ResultErrorText(kind, err)));
  base::Json out = base::Json::object();
  out["success"] = true;
  out["result"] = item.ToJSON();
  respondJSON(w, 200, out);
}

void HandleDownloadStatus(Server&, const DownloadServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "GET")) return;
  api::respondEncodedJSON(w, 200, d.engine->GetCurrentStatus().EncodeJSON());
}

namespace {

// One open event stream: its queue leaves the engine when the stream ends,
// however it ends. The first event is the whole status; the next ones carry
// what changed since the event before (EventCursor), at most one per
// kCoalesce: the statuses published meanwhile are folded into the newest.
// Statuses the queue dropped while the stream was writing (a reader slower
// than the batch) lose nothing: each event carries every result changed
// since the last one sent, by their change numbers. A whole status there
// would make a slow page slower still (megabytes to read for a large batch).
struct EventStream {
  std::shared_ptr<void> place;  // the server's place for this stream
  std::shared_ptr<engine::DownloadEngine> eng;
  std::shared_ptr<engine::StatusQueue> queue;
  base::Context ctx;
  bool first = true;
  engine::EventCursor cursor;
  std::chrono::steady_clock::time_point lastWrite = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastEvent{};
  std::string event;
  ~EventStream() { eng->Unsubscribe(queue); }

  bool send(net::StreamSink& sink) {
    lastWrite = lastEvent = std::chrono::steady_clock::now();
    event += "\n\n";
    return sink.Write(event);
  }

  bool Next(net::StreamSink& sink) {
    if (first) {
      first = false;
      event.assign("data: ");
      eng->AppendStatusEvent(event, eng->GetCurrentStatus().snapshot, cursor, true);
      return send(sink);
    }
    if (ctx.Done() || sink.Stopping()) return false;
    const auto since = std::chrono::steady_clock::now() - lastEvent;
    if (since < kCoalesce && !ctx.SleepFor(kCoalesce - since)) return false;
    auto got = queue->Pop(ctx, std::chrono::milliseconds(1000), true);
    if (got) {
      event.assign("data: ");
      if (!eng->AppendStatusEvent(event, *got, cursor, false)) return true;
      return send(sink);
    }
    if (queue->closed()) return false;
    if (std::chrono::steady_clock::now() - lastWrite >= kKeepAlive) {
      lastWrite = std::chrono::steady_clock::now();
      return sink.Write(": keep-alive\n\n");
    }
    return true;
  }
};

}  // namespace

void HandleDownloadEvents(Server&, const DownloadServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  auto place = r.AcquireStream(r.Cookie(session::kCookieName), kStreamsPerSession);
  if (!place.hold) return respondTooManyRequests(w, place.key_full ? kTooManySessionStreams : kTooManyStreams);
  auto stream = std::make_shared<EventStream>();
  stream->place = std::move(place.hold);
  stream->eng = d.engine;
  // Subscribed before the current state is read, so no change in between
  // is lost.
  stream->queue = stream->eng->Subscribe();
  stream->ctx = r.ctx;
  w.SetHeader("Connection", "keep-alive");
  net::StartSSE(w, [stream](net::StreamSink& sink) { return stream->Next(sink); });
}

void HandleCancelDownload(Server&, const DownloadServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  if (auto st = d.engine->CancelCurrentBatch(); !st) return respondError(w, st.error());
  base::Json out = base::Json::object();
  out["success"] = true;
  out["message"] = "Descarga cancelada";
  respondJSON(w, 200, out);
}

}  // namespace qv::engine
