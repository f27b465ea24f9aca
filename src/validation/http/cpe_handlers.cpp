#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/active_company.h"
#include "api/audit_answer.h"
#include "api/server.h"
#include "base/strings.h"
#include "company/store.h"
#include "cpe/client.h"
#include "validation/http/internal.h"
#include "validation/http/routes.h"
#include "validation/validez.h"

namespace qv::validation {

using api::Server;
using api::invalidAuditBody;
using api::readAuditBody;
using api::requireAuditPost;
using api::writeAuditJSON;

namespace {

constexpr auto kStreamWait = std::chrono::milliseconds(500);

void refuse(net::ResponseWriter& w, std::string_view message) {
  writeAuditJSON(w, 400, base::Json{{"success", false}, {"error", std::string(message)}});
}

// A line of the stream: keys in byte order, HTML-sensitive characters
// escaped, one line feed.
std::string streamLine(const base::Json& v) {
  auto text = base::TryEncodeJSON(base::SortedKeys(v));
  return text ? *text + "\n" : std::string();
}

// The batch of a streamed answer runs on its own thread; its lines wait
// here until the server's thread writes them. A client that goes away
// cancels the batch, so the rows not yet taken end as cancelled.
struct ValidityStream {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool done = false;
  base::Context::CancelFunc cancel;
  std::jthread batch;

  void push(std::string line) {
    if (line.empty()) return;
    {
      std::lock_guard lk(mu);
      lines.push_back(std::move(line));
    }
    cv.notify_one();
  }
  ~ValidityStream() {
    if (cancel) cancel();
  }
};

}  // namespace

void HandleValidateCPE(Server& s, const std::shared_ptr<cpe::Client>& client, net::ServerRequest& r,
                       net::ResponseWriter& w) {
  if (!requireAuditPost(r, w)) return;
  auto body = readAuditBody(r);
  if (!body) return refuse(w, body.error().message());
  bool stream = false;
  AuditRowsRequest req;
  if (auto rows = auditRowsOf(*body); !rows) {
    return refuse(w, rows.error().message());
  } else {
    req = std::move(*rows);
  }
  if (!base::ReadOptionalBool(*body, "stream", stream)) return refuse(w, invalidAuditBody("stream debe ser booleano"));
  const std::string book = base::TrimSpace(req.book).empty() ? "RCE" : req.book;
  if (req.items.empty()) {
    validation::CPEReport empty;
    empty.book = book;
    writeAuditJSON(w, 200, auditAnswer(empty.ToJSON(), "No hay comprobantes para auditar"));
    return;
  }

  const auto& store = s.services().companyStore;
  auto company = store ? store->GetSelected(r.ctx) : base::Result<company::Company>(base::Fail("sin almacén"));
  if (!company)
    return refuse(w, api::NoCompanyMessage(" seleccionada en el sistema. Seleccione o cree una empresa primero."));
  std::string id(base::TrimSpace(company->CpeClientID)), secret(base::TrimSpace(company->CpeClientSecret));
  if (id.empty() || secret.empty()) {
    id = std::string(base::TrimSpace(company->ClientID));
    secret = std::string(base::TrimSpace(company->ClientSecret));
  }
  if (id.empty() || secret.empty())
    return refuse(w, fmt::format("La empresa {} ({}) no tiene credenciales de API SUNAT configuradas.\n\nRegístrelas en "
                                 "CONTROL ▸ Empresas (Client ID y Client Secret con permiso de Consulta Integrada).",
                                 company->BusinessName, company->RUC));
  if (!client) return refuse(w, "Error de autenticación con SUNAT: servicio de validación no disponible");
  auto token = client->GetToken(r.ctx, id, secret);
  if (!token) return refuse(w, "Error de autenticación con SUNAT: " + token.error().message());

  const std::string ruc = company->RUC;
  validation::VoucherValidator validate = [client, tok = *token](const base::Context& ctx, std::string_view consulting,
                                                                  const cpe::VoucherQuery& q) {
    return client->ValidateVoucher(ctx, consulting, q, tok);
  };

  if (!stream) {
    auto report = validation::ValidateBatch(r.ctx, validate, ruc, book, req.items);
    base::Json j = base::Json::object();
    j["success"] = true;
    j["report"] = report.ToJSON();
    writeAuditJSON(w, 200, j);
    return;
  }

  auto st = std::make_shared<ValidityStream>();
  auto [ctx, cancel] = r.ctx.WithCancel();
  st->cancel = cancel;
  // The stream state owns the batch thread and joins it before it goes, so
  // the thread may use the state freely.
  st->batch = std::jthread([st = st.get(), ctx = ctx, validate, ruc, book, items = std::move(req.items)] {
    auto report = validation::ValidateBatch(ctx, validate, ruc, book, items,
                                            [st](int64_t current, int64_t total, const validation::CPEValidatedItem& e) {
                                              st->push(streamLine(base::Json{{"current", current},
                                                                             {"item", e.ToJSON()},
                                                                             {"total", total},
                                                                             {"type", "item"}}));
                                            });
    st->push(streamLine(base::Json{{"report", report.ToJSON()}, {"type", "report"}}));
    {
      std::lock_guard lk(st->mu);
      st->done = true;
    }
    st->cv.notify_one();
  });
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  w.SetHeader("X-Accel-Buffering", "no");
  w.Stream("application/x-ndjson; charset=utf-8", [st](net::StreamSink& sink) {
    std::deque<std::string> ready;
    bool finished = false;
    {
      std::unique_lock lk(st->mu);
      st->cv.wait_for(lk, kStreamWait, [&] { return st->done || !st->lines.empty(); });
      ready.swap(st->lines);
      finished = st->done;
    }
    for (const auto& line : ready) {
      if (!sink.Write(line)) {
        st->cancel();
        return false;
      }
    }
    if (ready.empty() && !finished && sink.Stopping()) {
      st->cancel();
      return false;
    }
    return !finished;
  });
}

}  // namespace qv::validation
