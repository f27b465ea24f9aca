/*
 * Answers a test client's SIRE calls from state the test sets up beforehand. Tickets enter the
 * list through AddTicket, through a proposal export being requested or through an upload
 * completing, and listTickets reports them as running or final by how often each was looked up. An
 * upload is a creation POST followed by PATCHes; its state is held once, so a new creation
 * discards the previous upload. Handlers and the test's own calls share that state under mu_,
 * which is not recursive: code that holds it must not call a method that takes it.
 */
#include "fakes/sire_fake.h"

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"

namespace qv::fakes {

namespace {

using Json = qv::base::Json;

constexpr const char* kTicketList =
    "/v1/contribuyente/migeigv/libros/rvierce/gestionprocesosmasivos/web/masivo/consultaestadotickets";
constexpr const char* kArchive =
    "/v1/contribuyente/migeigv/libros/rvierce/gestionprocesosmasivos/web/masivo/archivoreporte";
// All three receivers feed the same createUpload, so an upload started on one replaces the state
// left by an upload on another.
constexpr const char* kReceivers[] = {
    "/v1/contribuyente/migeigv/libros/rvierce/receptorpropuesta/web/propuesta/upload",
    "/v1/contribuyente/migeigv/libros/rvierce/receptorpreliminar/web/preliminar/upload",
    "/v1/contribuyente/migeigv/libros/rvierce/receptorajustesposteriores/web/ajustesposteriores/upload",
};

// The register operations: the path before and after the period.
struct RegistrationRoute {
  FakeSIRE::Registration kind;
  const char* before;
  const char* after;
};
// Each before ends with a slash and each after begins with one, so the period goes between them
// with nothing added. The spellings differ per book (aceptapropuesta, aceptarpropuesta), so one
// row cannot be derived from another.
constexpr RegistrationRoute kRegistrations[] = {
    {FakeSIRE::Registration::kAcceptRVIE, "/v1/contribuyente/migeigv/libros/rvie/propuesta/web/propuesta/",
     "/aceptapropuesta"},
    {FakeSIRE::Registration::kAcceptRCE, "/v1/contribuyente/migeigv/libros/rce/propuesta/web/registroslibros/",
     "/aceptarpropuesta"},
    {FakeSIRE::Registration::kPreliminaryRVIE,
     "/v1/contribuyente/migeigv/libros/rvierce/gestionlibro/web/registroslibros/", "/registrapreliminar"},
    {FakeSIRE::Registration::kPreliminaryRCE, "/v1/contribuyente/migeigv/libros/rce/preliminar/web/registroslibros/",
     "/registrapreliminares"},
};

// A kind that has no row falls back to the first one, so a new Registration value needs its own
// row in kRegistrations or it would act as kAcceptRVIE.
const RegistrationRoute& registrationRoute(FakeSIRE::Registration kind) {
  for (const auto& r : kRegistrations) {
    if (r.kind == kind) return r;
  }
  return kRegistrations[0];
}

FakeResponse jsonAnswer(int status, const Json& j) {
  FakeResponse r;
  r.status = status;
  r.body = j.dump();
  return r;
}

}  // namespace

FakeSIRE::FakeSIRE() {
  server_.Handle("GET", kTicketList, [this](const FakeRequest& r) { return listTickets(r); });
  server_.Handle("GET", kArchive, [this](const FakeRequest& r) {
    std::lock_guard lk(mu_);
    auto it = archives_.find(r.Param("nomArchivoReporte"));
    if (it == archives_.end()) return jsonAnswer(404, {{"msg", "archivo no encontrado"}});
    FakeResponse resp;
    resp.content_type = "application/octet-stream";
    resp.body = it->second;
    // This callback takes mu_ itself, so it has to run after the handler has returned and released
    // its own lock; run inside the handler it would deadlock.
    resp.sent = [this] {
      std::lock_guard lk(mu_);
      archiveServed_ = std::chrono::system_clock::now();
    };
    return resp;
  });
  for (const char* receiver : kReceivers) {
    server_.Handle("POST", receiver, [this](const FakeRequest& r) { return createUpload(r); });
  }
  server_.Handle("PATCH", "/tus/files/*", [this](const FakeRequest& r) { return patchUpload(r); });
  for (const auto& route : kRegistrations) {
    const auto kind = route.kind;
    // The wildcard stands for the period and whatever follows it; registration() then checks the
    // ending. kind is captured by value because the loop variable is gone when a request arrives.
    server_.Handle("POST", std::string(route.before) + "*",
                   [this, kind](const FakeRequest& r) { return registration(kind, r); });
  }
}

void FakeSIRE::EnableServices() {
  constexpr const char* kServices = "/v1/contribuyente/migeigv/libros/*";
  server_.Handle("GET", kServices, [](const FakeRequest& r) {
    if (r.path.find("/cumplimiento/") != std::string::npos) {
      FakeResponse pdf;
      pdf.content_type = "application/pdf";
      pdf.body = "%PDF-1.4 reporte de prueba";
      return pdf;
    }
    return jsonAnswer(200, {{"registros", Json::array()}, {"numTicket", "SVC-1"}});
  });
  for (const char* method : {"POST", "PUT"}) {
    server_.Handle(method, kServices, [](const FakeRequest&) {
      return jsonAnswer(200, {{"cod", "1"}, {"numTicket", "SVC-1"}});
    });
  }
}

std::string FakeSIRE::RegistrationPath(Registration kind, const std::string& period) {
  const auto& route = registrationRoute(kind);
  return route.before + period + route.after;
}

void FakeSIRE::SetRegistrationAnswer(Registration kind, FakeResponse answer) {
  std::lock_guard lk(mu_);
  registrationAnswers_[kind] = std::move(answer);
}

std::vector<FakeRequest> FakeSIRE::Registrations(Registration kind) const {
  const auto& route = registrationRoute(kind);
  std::vector<FakeRequest> out;
  // Requests returns a fresh vector, so its elements can be moved out. The prefix leaves the rest
  // of the path open, and the suffix test narrows the result to this operation.
  for (auto& r : Requests("POST", route.before)) {
    if (r.path.ends_with(route.after)) out.push_back(std::move(r));
  }
  return out;
}

FakeResponse FakeSIRE::registration(Registration kind, const FakeRequest& r) {
  const auto& route = registrationRoute(kind);
  if (!r.path.ends_with(route.after)) return jsonAnswer(404, {{"msg", "operación no encontrada"}});
  std::lock_guard lk(mu_);
  // A scripted answer is returned as a copy and stays stored, so it serves later calls too,
  // whatever their period. The path check above still comes first: a wrong ending gets 404 even
  // when an answer is scripted.
  if (auto it = registrationAnswers_.find(kind); it != registrationAnswers_.end()) return it->second;
  // What is left between the two fixed parts is the period:
  // ".../web/propuesta/202501/aceptapropuesta" gives "202501", and the ticket becomes
  // "REG-202501".
  const std::string period =
      r.path.substr(std::string_view(route.before).size(),
                    r.path.size() - std::string_view(route.before).size() - std::string_view(route.after).size());
  return jsonAnswer(200, {{"cod", "1"}, {"data", {{"numTicket", "REG-" + period}}}});
}

void FakeSIRE::AddTicket(Ticket t) {
  std::lock_guard lk(mu_);
  tickets_.push_back({std::move(t), 0});
}

void FakeSIRE::ExpectProposalExport(const std::string& book, const std::string& period, Ticket t) {
  std::string path =
      book == "RCE" ? "/v1/contribuyente/migeigv/libros/rce/propuesta/web/propuesta/" + period +
                          "/exportacioncomprobantepropuesta"
                    : "/v1/contribuyente/migeigv/libros/rvie/propuesta/web/propuesta/" + period + "/exportapropuesta";
  // The ticket does not exist until the export is requested, and every request adds another copy
  // with the same number. The handler must not hold mu_ here, because AddTicket locks it.
  server_.Handle("GET", path, [this, t](const FakeRequest&) {
    AddTicket(t);
    return jsonAnswer(200, {{"numTicket", t.number}});
  });
}

std::chrono::system_clock::time_point FakeSIRE::ArchiveServedAt() const {
  std::lock_guard lk(mu_);
  return archiveServed_;
}

void FakeSIRE::SetArchive(const std::string& fileName, std::string bytes) {
  std::lock_guard lk(mu_);
  archives_[fileName] = std::move(bytes);
}

void FakeSIRE::scriptPeriods(const std::string& bookCode, FakeResponse r) {
  server_.Script("GET", "/v1/contribuyente/migeigv/libros/rvierce/padron/web/omisos/" + bookCode + "/periodos", {r});
}

void FakeSIRE::SetPeriods(const std::string& bookCode, std::string body, int status) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  scriptPeriods(bookCode, std::move(r));
}

std::string FakeSIRE::PeriodsBody(const std::vector<PeriodRow>& rows) {
  // Starting from an explicit array makes an empty roll come out as [] instead of null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& row : rows) {
    list.push_back({{"perTributario", row.period}, {"codEstado", row.code}, {"desEstado", row.description}});
  }
  return nlohmann::json{{"lisPeriodos", list}}.dump();
}

void FakeSIRE::SetPeriodRows(const std::string& bookCode, const std::vector<PeriodRow>& rows,
                             std::chrono::milliseconds delay) {
  FakeResponse r;
  r.body = PeriodsBody(rows);
  r.delay = delay;
  scriptPeriods(bookCode, std::move(r));
}

void FakeSIRE::SetPeriodsNotJSON(const std::string& bookCode) {
  FakeResponse r;
  r.body = "<html><body>Servicio en mantenimiento</body></html>";
  r.content_type = "text/html";
  scriptPeriods(bookCode, std::move(r));
}

// Only replaces the options; the upload routes exist from construction and work with the defaults
// until then. The count of PATCHes is reset by the next creation, not here.
void FakeSIRE::EnableTUS(TUSOptions opts) {
  std::lock_guard lk(mu_);
  tus_ = std::move(opts);
}

std::string FakeSIRE::Uploaded() const {
  std::lock_guard lk(mu_);
  return uploaded_;
}

std::map<std::string, std::string> FakeSIRE::UploadMetadata() const {
  std::lock_guard lk(mu_);
  return meta_;
}

void FakeSIRE::RequireBearer(std::function<std::string()> current) {
  // current is called again for each request checked, so a token renewed during a test is demanded
  // from the next request on. An empty optional lets the request through to its handler.
  server_.Guard([current = std::move(current)](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.Header("Authorization") == "Bearer " + current()) return std::nullopt;
    return jsonAnswer(401, Json{{"msg", "token inválido"}});
  });
}

std::vector<std::string> FakeSIRE::UploadMetadataKeys() const {
  std::lock_guard lk(mu_);
  return metaKeys_;
}

// Counts only list queries that named the number. An unknown number gives 0, and when several
// tickets share a number the first one added is reported.
int FakeSIRE::Lookups(const std::string& number) const {
  std::lock_guard lk(mu_);
  for (const auto& s : tickets_) {
    if (s.t.number == number) return s.lookups;
  }
  return 0;
}

std::vector<FakeRequest> FakeSIRE::Requests(const std::string& method, const std::string& pathPrefix) const {
  std::vector<FakeRequest> out;
  for (auto& r : server_.Received()) {
    if (r.method == method && r.path.starts_with(pathPrefix)) out.push_back(r);
  }
  return out;
}

// The period must always match, while an empty number or book code means no filter on it. All
// matches go out in one answer, in the order the tickets were added.
FakeResponse FakeSIRE::listTickets(const FakeRequest& r) {
  std::string period = r.Param("perIni"), number = r.Param("numTicket"), book = r.Param("codLibro");
  Json regs = Json::array();
  std::lock_guard lk(mu_);
  for (auto& s : tickets_) {
    const Ticket& t = s.t;
    if (t.period != period) continue;
    if (!number.empty() && t.number != number) continue;
    if (!book.empty() && t.bookCode != book) continue;
    // Decided before the count goes up, so lookupsUntilDone is the number of running answers: with
    // 2, the first and second lookups say running and the third is final; with 0 the first is
    // already final. Queries without a number show the state but do not advance it.
    bool done = s.lookups >= t.lookupsUntilDone;
    if (!number.empty()) ++s.lookups;
    Json j = Json::object();
    j["numTicket"] = t.number;
    j["perTributario"] = t.period;
    j["codProceso"] = t.processCode;
    j["codEstadoProceso"] = done ? t.finalCode : t.runningCode;
    j["desEstadoProceso"] = done ? t.finalStatus : t.runningStatus;
    j["fecInicioProceso"] = t.startedAt;
    Json files = Json::array();
    if (done) {
      for (const auto& f : t.files) {
        Json fj = Json::object();
        fj["nomArchivoReporte"] = f.name;
        // The two keys differ by one letter and are sent independently, each only when set, so a
        // test can give a file either spelling, both or neither.
        if (!f.type.empty()) fj["codTipoArchivoReporte"] = f.type;
        if (!f.typo.empty()) fj["codTipoAchivoReporte"] = f.typo;
        files.push_back(fj);
      }
    }
    j["archivoReporte"] = files;
    Json detail = Json::object();
    detail["fecCargaImportacion"] = t.loadDate;
    detail["horaCargaImportacion"] = t.loadTime;
    // Counts without a value are left out rather than sent as 0, so a client can meet a missing
    // count as well as a zero one. The error count appears only in the final state.
    std::optional<int64_t> informed = done ? t.informed : t.runningInformed;
    if (informed) detail["cntCPInformados"] = *informed;
    if (done && t.errors) detail["cntCPError"] = *t.errors;
    j["detalleTicket"] = detail;
    regs.push_back(j);
  }
  Json body = Json::object();
  body["paginacion"] = {{"page", 1}, {"perPage", 50}, {"totalRegistros", regs.size()}};
  body["registros"] = regs;
  return jsonAnswer(200, body);
}

FakeResponse FakeSIRE::createUpload(const FakeRequest& r) {
  if (r.Header("Tus-Resumable") != "1.0.0") return jsonAnswer(412, Json{{"msg", "Tus-Resumable requerido"}});
  std::lock_guard lk(mu_);
  // Metadata and received bytes are cleared here and not when an upload completes, so a test can
  // still read them afterwards, until the next creation.
  meta_.clear();
  metaKeys_.clear();
  for (const auto& pair : base::Split(r.Header("Upload-Metadata"), ",")) {
    auto sp = pair.find(' ');
    std::string key = pair.substr(0, sp);
    metaKeys_.push_back(key);
    // A pair is "key base64value". One without a space is a key with an empty value, and a value
    // that does not decode is kept as "?" so that the mistake shows in UploadMetadata. A repeated
    // key appears twice in metaKeys_, but the map keeps its last value.
    meta_[key] = sp == std::string::npos ? "" : base::Base64Decode(pair.substr(sp + 1)).value_or("?");
  }
  // The leading "0" turns an empty header into 0, where std::stoull would throw; "1234" becomes
  // "01234", still 1234 because the base is 10.
  uploadLength_ = std::stoull("0" + r.Header("Upload-Length"));
  uploaded_.clear();
  patches_ = 0;
  FakeResponse resp;
  resp.status = 201;
  // The id is just the length, and patchUpload never looks at it: any PATCH below /tus/files/ goes
  // to the current upload.
  std::string id = "/tus/files/" + std::to_string(uploadLength_);
  int port = server_.Port();
  switch (tus_.location) {
    case LocationMode::kPath:
      resp.headers.emplace_back("Location", id);
      break;
    case LocationMode::kAbsolute:
      resp.headers.emplace_back("Location", server_.URL() + id);
      break;
    case LocationMode::kForeignHost:
      resp.headers.emplace_back("Location", "http://localhost:" + std::to_string(port) + id);
      break;
    case LocationMode::kOtherPort:
      resp.headers.emplace_back("Location", "http://127.0.0.1:" + std::to_string(port + 1) + id);
      break;
    case LocationMode::kNone:
      break;
  }
  return resp;
}

FakeResponse FakeSIRE::patchUpload(const FakeRequest& r) {
  if (r.Header("Tus-Resumable") != "1.0.0") return jsonAnswer(412, Json{{"msg", "Tus-Resumable requerido"}});
  if (r.Header("Content-Type") != "application/offset+octet-stream") {
    return jsonAnswer(415, Json{{"msg", "tipo de contenido no admitido"}});
  }
  std::lock_guard lk(mu_);
  FakeResponse resp;
  // The offset must equal the bytes held so far, compared as text. A mismatch returns before
  // patches_ goes up, so a refused PATCH uses up no entry of accept.
  if (r.Header("Upload-Offset") != std::to_string(uploaded_.size())) {
    resp.status = 409;
    resp.body = R"({"msg":"offset no coincide"})";
    return resp;
  }
  size_t take = r.body.size();
  // With accept {4, 0} and a 20-byte upload sent whole, the first PATCH keeps 4 bytes and answers
  // offset 4; the second must start at 4 and its 16 bytes are all taken.
  if (size_t(patches_) < tus_.accept.size() && tus_.accept[patches_] > 0) take = std::min(take, tus_.accept[patches_]);
  ++patches_;
  uploaded_.append(r.body, 0, take);
  if (uploaded_.size() == uploadLength_) {
    // Each ticket is copied, so the blanks filled in from this upload's metadata do not stick to
    // the options and the next upload fills them anew.
    for (Ticket t : tus_.ticketsOnComplete) {
      if (t.period.empty()) t.period = meta_["perTributario"];
      if (t.bookCode.empty()) t.bookCode = meta_["codLibro"];
      if (t.processCode.empty()) t.processCode = meta_["codProceso"];
      // Appended directly because mu_ is already held; AddTicket would lock it a second time.
      tickets_.push_back({std::move(t), 0});
    }
  }
  if (tus_.omitOffset) {
    resp.status = 200;
  } else {
    resp.status = 204;
    resp.headers.emplace_back("Upload-Offset", std::to_string(uploaded_.size()));
  }
  return resp;
}

// The result depends only on the arguments, so equal calls give equal text. period must be
// "YYYYMM": "202501" yields the month "01/2025" used in the dates.
std::string NormalProposalText(int rows, const std::string& owner, const std::string& period) {
  std::string out = "RUC|Razon Social|Periodo|CAR SUNAT";
  for (int i = 5; i <= 42; ++i) out += "|Campo " + std::to_string(i);
  out += '\n';
  out.reserve(out.size() + static_cast<size_t>(rows) * 270);
  const std::string month = period.substr(4, 2) + "/" + period.substr(0, 4);
  // Suppliers with their check digits (modulo 11 over the first ten).
  std::vector<std::string> suppliers;
  for (long long first = 2055555500; suppliers.size() < 7; ++first) {
    const std::string d = std::to_string(first);
    const int w[10] = {5, 4, 3, 2, 7, 6, 5, 4, 3, 2};
    int sum = 0;
    for (int k = 0; k < 10; ++k) sum += (d[k] - '0') * w[k];
    // The outer modulo folds 10 to 0 and 11 to 1, keeping the check to one digit. For 2055555500
    // the sum is 145, the remainder 2 and the check 9, giving 20555555009.
    const int check = (11 - sum % 11) % 10;
    suppliers.push_back(d + std::to_string(check));
  }
  char line[512];
  for (int i = 1; i <= rows; ++i) {
    // Integer arithmetic drops the cents of the tax: row 1 has base 175 and igv 31 (from 31.5).
    // The total adds the fixed 10.00 and 0.50 columns, so it reads 216.50.
    const int base = 100 + (i % 13) * 75;
    const int igv = base * 18 / 100;
    // The arguments follow the 42 columns of the header, so a column changed in one must be
    // changed in the other. A row has to fit in line with its newline, which bounds the length of
    // owner.
    std::snprintf(line, sizeof line,
                  "%s|COMERCIAL ANDINA SAC|%s|%s01F001%08d|15/%s|15/%s|01|F001|2025|%08d|%08d|6|%s|"
                  "PROVEEDOR %d SAC|%d.00|%d.00|0.00|0.00|0.00|0.00|10.00|0.00|0.50|0.00|%d.50|"
                  "PEN|1.000|10/%s|01|F001|000|%08d|1|P01|100.00|0.00|C%07d|0|01|1|0|X\n",
                  owner.c_str(), period.c_str(), suppliers[static_cast<size_t>(i % 7)].c_str(), i, month.c_str(),
                  month.c_str(), i, i, suppliers[static_cast<size_t>(i % 7)].c_str(), i % 7, base, igv, base + igv + 10,
                  month.c_str(), i > 1 ? i - 1 : 1, i);
    out += line;
  }
  return out;
}

}  // namespace qv::fakes
