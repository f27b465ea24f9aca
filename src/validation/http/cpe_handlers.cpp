/*
 * Checks the vouchers of a request for the selected company, answering with one JSON report or
 * with a stream of lines. Rows, company and audit start are settled in that order, and a failure
 * in any of them is a plain 400. Both forms then use the same validator, RUC and book; the
 * streamed one hands them to a CPEAuditRun that the stream callback polls until it finishes.
 */
#include <nlohmann/json.hpp>

#include "api/active_company.h"
#include "api/audit_answer.h"
#include "api/server.h"
#include "base/member_reader.h"
#include "base/strings.h"
#include "company/store.h"
#include "records/records.h"
#include "validation/cpe_audit.h"
#include "validation/http/internal.h"
#include "validation/http/routes.h"
#include "validation/validez.h"

namespace qv::validation {

using api::invalidAuditBody;
using api::requireAuditPost;
using api::Server;
using api::writeAuditJSON;

namespace {

// Given to Take on each pass, so a pass that brings no events can still look at sink.Stopping().
constexpr auto kStreamWait = std::chrono::milliseconds(500);

// Unlike auditAnswer, this body has no report member.
void refuse(net::ResponseWriter& w, std::string_view message) {
  writeAuditJSON(w, 400, base::Json{{"success", false}, {"error", std::string(message)}});
}

// A line of the stream: keys in byte order, HTML-sensitive characters
// escaped, one line feed.
std::string streamLine(const base::Json& v) {
  // A value that cannot be encoded gives an empty string, which the stream skips.
  auto text = base::TryEncodeJSON(base::SortedKeys(v));
  return text ? *text + "\n" : std::string();
}

// The line of a background batch's event.
std::string eventLine(const validation::CPEAuditEvent& e) {
  // The report is tested first because item is dereferenced without a check: an event must hold
  // one or the other.
  if (e.report) return streamLine(base::Json{{"report", e.report->ToJSON()}, {"type", "report"}});
  return streamLine(
      base::Json{{"current", e.current}, {"item", e.item->ToJSON()}, {"total", e.total}, {"type", "item"}});
}

}  // namespace

void HandleValidateCPE(const std::shared_ptr<cpe::Client>& client, const std::shared_ptr<company::Store>& companies,
                       net::ServerRequest& r, net::ResponseWriter& w) {
  if (!requireAuditPost(r, w)) return;
  bool stream = false;
  AuditRowsRequest req;
  if (auto rows = readAuditRowsRequest(r); !rows) {
    return refuse(w, rows.error().message());
  } else {
    req = std::move(*rows);
  }
  if (auto st = base::ReadMember(req.body, "stream", stream); !st)
    return refuse(w, invalidAuditBody(st.error().message()));
  const std::string book = base::TrimSpace(req.book).empty() ? std::string(records::kBookRCE) : req.book;
  // Decided before the company is looked up, so an empty list gets a 200 even with no company
  // selected.
  if (req.items.empty()) {
    validation::CPEReport empty;
    empty.book = book;
    writeAuditJSON(w, 200, auditAnswer(empty.ToJSON(), "No hay comprobantes para auditar"));
    return;
  }

  auto company = companies->GetSelected(r.ctx);
  if (!company)
    return refuse(w, api::NoCompanyMessage(" seleccionada en el sistema. Seleccione o cree una empresa primero."));
  // Must come before w.Stream, while a refusal can still be sent as a 400.
  auto audit = validation::StartCPEAudit(r.ctx, client, *company);
  if (!audit) return refuse(w, audit.error().message());
  const std::string ruc = audit->ruc;
  const validation::VoucherValidator validate = std::move(audit->validate);

  if (!stream) {
    auto report = validation::ValidateBatch(r.ctx, validate, ruc, book, req.items);
    base::Json j = base::Json::object();
    j["success"] = true;
    j["report"] = report.ToJSON();
    writeAuditJSON(w, 200, j);
    return;
  }

  // A client that goes away cancels the batch, so the rows not yet taken
  // end as cancelled.
  auto run = std::make_shared<validation::CPEAuditRun>(r.ctx, validate, ruc, book, std::move(req.items));
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  w.SetHeader("X-Accel-Buffering", "no");
  // The callback runs after this handler returns, so it holds its own share of run and captures no
  // local by reference.
  w.Stream("application/x-ndjson; charset=utf-8", [run](net::StreamSink& sink) {
    auto ready = run->Take(kStreamWait);
    bool wrote = false;
    for (const auto& e : ready.events) {
      const std::string line = eventLine(e);
      if (line.empty()) continue;
      wrote = true;
      if (!sink.Write(line)) {
        run->Cancel();
        return false;
      }
    }
    // With nothing to write, a failed Write cannot reveal that the stream is ending, so an idle
    // pass asks the sink.
    if (!wrote && !ready.finished && sink.Stopping()) {
      run->Cancel();
      return false;
    }
    // True asks for another pass. The last events and finished may come together, which is why the
    // lines are written first.
    return !ready.finished;
  });
}

}  // namespace qv::validation
