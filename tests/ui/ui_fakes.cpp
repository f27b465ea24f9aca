// Starts the loopback fakes the browser tests need (SUNAT's token service
// and voucher API, SIRE, SUNAT's web pages with the 2025 due-date calendar
// the good-taxpayer register and the SSCO list, the central server, the SOL fee-receipt
// portal, the public data lookup service, a second SUNAT download site,
// four sites the status check probes and SUNAT's dispatch-guide API),
// prints their addresses as one JSON line and serves until its standard
// input closes. Lines on standard input script SIRE, each answered "ok":
//   proposal BOOK PERIOD TICKET ROWS [hostile|shared|normal|long]  the next proposal
//       export of the book and period: ROWS generated vouchers (hostile: one
//       carries markup in its business name; shared: its dollar rows carry
//       the rate 3.750, and three purchases follow: F200-123 of two
//       suppliers, kSharedNoCDR's without CDR at SUNAT, and kSharedFiled's
//       credit note FC01-84283; normal: purchases of 42 fields, every one
//       filled, as real registers have them; long: the same with names of
//       about 680 bytes, dollar rows and a few totals off, whose text and
//       audit rows each pass 64 MiB at 80,000 rows). The lookup service
//       answers SUNAT's exchange rates of any month.
//   periods BOOK PERIOD DESCRIPTION...         the roll of periods of the book
//   central STATUS                             the central server's workspace
//       push and pull are answered STATUS (0: as a real server again)
//   docdelay MS                                the voucher documents' answers
//       wait MS milliseconds from now on
//   docdown N                                  the next N voucher XML requests
//       are answered 503
//   served                                     answers "ok MS": when a proposal
//       ZIP's last byte was last served, in ms since the Unix epoch
//   grants CLIENT                              answers "ok N": the token
//       requests SUNAT's sign-in received for the API client CLIENT
//   schedule MS                                SUNAT's due-date schedule of any
//       year is served (the 2025 page with its years moved), each answer
//       after MS milliseconds

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "base/fileutil.h"
#include "fakes/central_fake.h"
#include "fakes/fake_server.h"
#include "fakes/gre_fake.h"
#include "fakes/lookup_fake.h"
#include "fakes/sire_fake.h"
#include "fakes/sol_fake.h"
#include "fakes/ssco_workbook.h"
#include "fakes/sunat_fake.h"
#include "fakes/zip_builder.h"

namespace {

std::string BookCode(const std::string& book) { return book == "RCE" ? "080000" : "140000"; }

// A RUC with its check digit: ten digits and the eleventh SUNAT computes.
std::string RUC(long long first10) {
  std::string d = std::to_string(first10);
  const int weights[10] = {5, 4, 3, 2, 7, 6, 5, 4, 3, 2};
  int sum = 0;
  for (int i = 0; i < 10; ++i) sum += (d[i] - '0') * weights[i];
  int check = 11 - sum % 11;
  if (check == 10) check = 0;
  if (check == 11) check = 1;
  return d + std::to_string(check);
}

// Purchases of 42 fields with suppliers' names of about 680 bytes (long:
// see the top): every 7th row in dollars at 3.700, a rate SUNAT's (3.750)
// differs from, and every 1000th row's total a cent over its parts.
std::string LongNameProposalText(int rows, const std::string& owner, const std::string& period) {
  std::string out = "RUC|Razon Social|Periodo|CAR SUNAT";
  for (int i = 5; i <= 42; ++i) out += "|Campo " + std::to_string(i);
  out += '\n';
  out.reserve(out.size() + static_cast<size_t>(rows) * 930);
  const std::string month = period.substr(4, 2) + "/" + period.substr(0, 4);
  const std::string supplier = RUC(2055555500);
  std::string filler;
  for (int k = 0; k < 12; ++k) filler += "DISTRIBUCIONES Y SERVICIOS GENERALES DEL PERÚ ÑANDÚ ";
  char line[512];
  for (int i = 1; i <= rows; ++i) {
    const bool usd = i % 7 == 0;
    const int base = 100 + (i % 13) * 75, igv = base * 18 / 100;
    const char* over = i % 1000 == 0 ? "1" : "0";
    std::snprintf(line, sizeof line,
                  "%s|COMERCIAL ANDINA SAC|%s|%s01F001%08d|15/%s|15/%s|01|F001|2025|%08d|%08d|6|%s|PROVEEDOR %d ",
                  owner.c_str(), period.c_str(), supplier.c_str(), i, month.c_str(), month.c_str(), i, i,
                  supplier.c_str(), i % 40);
    out += line;
    out += filler;
    std::snprintf(line, sizeof line,
                  " SAC|%d.00|%d.00|0.00|0.00|0.00|0.00|10.00|0.00|0.50|0.00|%d.5%s|%s|%s|10/%s|01|F001|000|%08d|1|P01|"
                  "100.00|0.00|C%07d|0|01|1|0|X\n",
                  base, igv, base + igv + 10, over, usd ? "USD" : "PEN", usd ? "3.700" : "1.000", month.c_str(),
                  i > 1 ? i - 1 : 1, i);
    out += line;
  }
  return out;
}

// SUNAT's exchange rates of the month asked, as the lookup service gives
// them: 3.700 to buy and 3.750 to sell, every day.
qv::fakes::FakeResponse MonthRates(const qv::fakes::FakeRequest& r) {
  const int year = std::atoi(r.Param("year").c_str()), month = std::atoi(r.Param("month").c_str());
  std::string body = "[";
  for (int day = 1; day <= 28 && year > 0 && month > 0; ++day) {
    char e[200];
    std::snprintf(e, sizeof e,
                  "%s{\"fecha\":\"%04d-%02d-%02d\",\"compra\":3.700,\"venta\":3.750,\"precioCompra\":3.700,"
                  "\"precioVenta\":3.750,\"moneda\":\"USD\",\"origen\":\"SUNAT\"}",
                  day > 1 ? "," : "", year, month, day);
    body += e;
  }
  return {200, {}, body + "]"};
}

// The two suppliers of the "shared" proposal's F200-123 (see the top).
const std::string kSharedNoCDR = "20294650467";
const std::string kSharedFiled = "20264626707";

// A proposal's text in SUNAT's export layout: one header line, then rows.
std::string ProposalText(const std::string& book, const std::string& period, int rows, bool hostile, bool shared) {
  const bool rce = book == "RCE";
  const std::string date = "15/" + period.substr(4, 2) + "/" + period.substr(0, 4);
  std::ostringstream out;
  out << (rce ? "RUC|Razon Social|Periodo|CAR SUNAT" : "Ruc|Apellidos y Nombres|Periodo|CAR");
  for (int i = 5; i <= (rce ? 41 : 36); ++i) out << "|Campo " << i;
  out << "\n";
  for (int i = 1; i <= rows; ++i) {
    const std::string party = RUC(2055555500LL + i % 7);
    std::string name = "PROVEEDOR " + std::to_string(i % 7) + " SAC";
    if (hostile && i == 1) name = "<img src=x onerror=\"window.__xss=1\">";
    const int base = 100 + (i % 13) * 75;
    const std::string igv = std::to_string(base * 18 / 100) + ".00";
    const std::string total = std::to_string(base + base * 18 / 100) + ".00";
    const std::string currency = i % 10 == 0 ? "USD" : "PEN";
    char number[16];
    std::snprintf(number, sizeof number, "%08d", i);
    out << "20100000001|EMPRESA DUEÑA SAC|" << period << "|CAR" << number << "|" << date << "||01|F001|";
    if (rce) {
      out << "|" << number << "||6|" << party << "|" << name << "|" << base << ".00|" << igv
          << "|0.00|0.00|0.00|0.00|0.00|0.00|0.00|0.00|" << total << "|" << currency << "|"
          << (shared && currency == "USD" ? "3.750" : "1.000") << "||||||1|||0.00|||||\n";
    } else {
      out << number << "||6|" << party << "|" << name << "|0.00|" << base << ".00|0.00|" << igv
          << "|0.00|0.00|0.00|0.00|0.00|0.00|0.00|0.00|" << total << "|" << currency << "|"
          << (currency == "USD" ? "3.750" : "") << "||||||||\n";
    }
  }
  if (shared && rce) {
    const struct {
      std::string tipo, serie, number, ruc, name, base, igv, total;
    } extra[] = {{"01", "F200", "123", kSharedNoCDR, "PAPELERA DEL PACIFICO SAC", "200.00", "36.00", "236.00"},
                 {"01", "F200", "123", kSharedFiled, "SUMINISTROS DE OFICINA SAC", "500.00", "90.00", "590.00"},
                 {"07", "FC01", "84283", kSharedFiled, "SUMINISTROS DE OFICINA SAC", "-50.00", "-9.00", "-59.00"}};
    for (const auto& e : extra) {
      out << "20100000001|EMPRESA DUEÑA SAC|" << period << "|CAR" << e.serie << e.number << "|" << date << "||"
          << e.tipo << "|" << e.serie << "||" << e.number << "||6|" << e.ruc << "|" << e.name << "|" << e.base << "|"
          << e.igv << "|0.00|0.00|0.00|0.00|0.00|0.00|0.00|0.00|" << e.total << "|PEN|1.000||||||1|||0.00|||||\n";
    }
  }
  return out.str();
}

// SUNAT's voucher documents for every voucher asked: the XML always; the
// PDF except for numbers divisible by 4 (the page then gets one rendered
// from the XML); the CDR except for numbers divisible by 6 and the
// vouchers of kSharedNoCDR (404); a description, of its own for each of
// the two suppliers of the "shared" proposal. Each answer waits for the delay set by the "docdelay" line;
// the XML requests a "docdown" line counts are answered 503.
struct DocumentScript {
  std::atomic<int> delay_ms{0};
  std::atomic<int> down{0};
  bool TakeDown() {
    int left = down.load();
    while (left > 0 && !down.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
  }
};

void ServeVoucherDocuments(qv::fakes::SunatFake& sunat, DocumentScript& script) {
  const std::string fixtures = std::string(QV_SOURCE_DIR) + "/../shared/fixtures/sunat-xml/";
  const std::string xml = qv::base::ReadFile(fixtures + "20505310072-01-F001-00019772.xml").value_or("");
  const std::string cdr = qv::base::ReadFile(fixtures + "R-20600995805-01-F001-1.xml").value_or("");
  const std::string pdf =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 100]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
  // The two suppliers of the "shared" proposal sell their own goods.
  auto xmlOf = [xml](const std::string& issuer) {
    const std::string goods = issuer == kSharedNoCDR   ? "Papel bond A4 75 g"
                              : issuer == kSharedFiled ? "Tóner HP 85A"
                                                       : "";
    if (goods.empty()) return xml;
    std::string out = xml;
    const std::string fixture = "AJUARES  ABEJITAS MOL BLANCO";
    for (size_t at = out.find(fixture); at != std::string::npos; at = out.find(fixture, at + goods.size()))
      out.replace(at, fixture.size(), goods);
    return out;
  };
  sunat.api().Handle(
      "GET", "/v1/contribuyente/consultacpe/comprobantes/*", [=, &script](const qv::fakes::FakeRequest& r) {
        // ".../<ruc>-<tipo>-<serie>-<numero>-<libro>[/<kind>]"
        std::string id = r.path.substr(r.path.rfind("comprobantes/") + 13);
        std::string kind;
        if (auto slash = id.find('/'); slash != std::string::npos) kind = id.substr(slash + 1), id.resize(slash);
        const size_t a = id.find('-', id.find('-', id.find('-') + 1) + 1);
        const long n = std::atol(id.c_str() + a + 1);
        const std::string issuer = id.substr(0, 11);
        qv::fakes::FakeResponse answer;
        if (kind == "02") {
          answer = script.TakeDown() ? qv::fakes::SunatFake::Status(503, "servicio no disponible")
                                     : qv::fakes::SunatFake::Bytes(xmlOf(issuer), "application/xml");
        } else if (kind == "01") {
          answer = n % 4 == 0 ? qv::fakes::SunatFake::Status(404, "no existe")
                              : qv::fakes::SunatFake::Bytes(pdf, "application/pdf");
        } else if (kind == "03") {
          answer = n % 6 == 0 || issuer == kSharedNoCDR ? qv::fakes::SunatFake::Status(404, "no existe")
                                                        : qv::fakes::SunatFake::Bytes(cdr, "application/xml");
        } else if (issuer == kSharedNoCDR) {
          answer.body = R"({"comprobantes":[{"desConcepto":"Papel bond A4 75 g"}]})";
        } else if (issuer == kSharedFiled) {
          answer.body = R"({"comprobantes":[{"desConcepto":"Tóner HP 85A"}]})";
        } else {
          answer.body = R"({"comprobantes":[{"desConcepto":"Servicio de transporte","placaVehicular":"ABC-123"}]})";
        }
        answer.delay = std::chrono::milliseconds(script.delay_ms.load());
        return answer;
      });
}

// SUNAT's schedule page of a year: the 2025 page, or after a "schedule" line
// the same page moved to any year, answered after that line's delay.
struct ScheduleScript {
  std::atomic<int> delay_ms{0};
  std::atomic<bool> any_year{false};
};

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

void ServeSchedule(qv::fakes::FakeServer& web, ScheduleScript& script) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/src/taxcalendar/testdata/cronograma_2025.html", std::ios::binary);
  std::stringstream read;
  read << in.rdbuf();
  const std::string page = read.str();
  web.Handle("GET", "/orientacion/cronogramas/*", [page, &script](const qv::fakes::FakeRequest& r) {
    // "/orientacion/cronogramas/<year>/cObligacionMensual<year>.html"
    const int year = std::atoi(r.path.c_str() + std::string("/orientacion/cronogramas/").size());
    if (year != 2025 && !(script.any_year && year >= 2020 && year <= 2100)) {
      return qv::fakes::FakeResponse{404, {}, "no existe", "text/html"};
    }
    const std::string next = std::to_string(year + 1);
    qv::fakes::FakeResponse answer{
        200, {}, ReplaceAll(ReplaceAll(page, "2026", "\x01"), "2025", std::to_string(year)), "text/html"};
    answer.body = ReplaceAll(answer.body, "\x01", next);
    answer.delay = std::chrono::milliseconds(script.delay_ms.load());
    return answer;
  });
}

}  // namespace

int main() {
  using namespace std::chrono;
  qv::fakes::SunatFake sunat;
  sunat.AutoIssueTokens();
  // A SOL password SUNAT refuses, answered as SUNAT answers a wrong one.
  sunat.security().Guard([](const qv::fakes::FakeRequest& r) -> std::optional<qv::fakes::FakeResponse> {
    if (r.method != "POST" || r.Param("password") != "clave-rechazada") return std::nullopt;
    return qv::fakes::SunatFake::Status(
        401, R"({"error":"invalid_grant","error_description":"Usuario o clave SOL incorrectos"})", "application/json");
  });
  DocumentScript documents;
  ServeVoucherDocuments(sunat, documents);
  qv::fakes::FakeSIRE sire;
  sire.EnableServices();
  sire.EnableTUS({});
  qv::fakes::CentralFake central;
  qv::fakes::FakeServer web;
  ScheduleScript schedule;
  ServeSchedule(web, schedule);
  {
    web.Script("GET", "/descarga/BueCont/BueCont_TXT.zip",
               {{200,
                 {},
                 qv::fakes::BuildZip({{"BueCont_TXT.TXT",
                                       "RUC|RAZON SOCIAL|FECHA INICIO|RESOLUCION\r\n"
                                       "20100047218|BUEN CONTRIBUYENTE SA|01/06/2024|R.S. 1\r\n"}}),
                 "application/zip"}});
  }
  // The SSCO list: one supplier without operating capacity.
  web.Script("GET", "/padronesnotificaciones/ssco/sujesincapacidadOperativa.xlsx",
             {{200,
               {},
               qv::fakes::SSCOWorkbook(
                   {{"20555555101", "IMPORTADORA SIN CAPACIDAD SAC", "R.I. 0123-2025", "10/01/2025", "02/02/2025"}}),
               "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}});
  qv::fakes::FakeSOL sol(qv::fakes::FakeSOL::Options{.password = "clave-secreta"});
  // The page asks for its own month, in Lima time: 23 receipts, one annulled.
  const year_month_day today{floor<days>(system_clock::now() - hours(5))};
  char month[8];
  std::snprintf(month, sizeof month, "%02u/%04d", static_cast<unsigned>(today.month()), static_cast<int>(today.year()));
  auto rows = qv::fakes::FakeSOL::Rows(23, month);
  rows[4].estado = "ANULADO";
  rows[7].moneda = "DÓLARES";  // as SUNAT writes it, accent included
  sol.SetMonth("RECIBIDOS", month, rows);
  // Reference data: one RUC and one DNI at the lookup service, a register
  // of two good taxpayers (Windows-1252), and sites answering 200, 404, 500
  // and one too slow for the probe's limit.
  qv::fakes::LookupFake lookup;
  lookup.server.Handle("GET", "/v1/tipo-cambio-sunat", MonthRates);
  lookup.Set("v1ruc", "20601234567",
             R"({"nombre":"Tecnología <b>Andina</b> S.A.C.","estado":"activo","condicion":"habido",)"
             R"("direccion":"AV. LARCO 123","departamento":"LIMA","provincia":"LIMA","distrito":"MIRAFLORES",)"
             R"("EsAgenteRetencion":true})");
  lookup.Set("v1dni", "45678912", R"({"nombres":"ANA MARIA","apellidoPaterno":"QUISPE","apellidoMaterno":"ROJAS"})");
  qv::fakes::FakeServer refsite;
  refsite.Script("GET", "/descarga/BueCont/BueCont_TXT.zip",
                 {{200,
                   {},
                   qv::fakes::BuildZip({{"BueCont.txt",
                                         "20600000001|PADR\xd3N SOLO <i>S.A.C.</i>|01/01/2024|R.S. 0007-2024\r\n"
                                         "20100047213|MINERA DEL SUR S.A.|15/03/2023|R.S. 0100-2023\r\n",
                                         true}}),
                   "application/zip"}});
  refsite.Script("HEAD", "/sol/cl-ti-itmenu/MenuInternet.htm", {{200, {}, "", "text/html"}});
  refsite.Script("HEAD", "/api/", {{404, {}, "", "text/html"}});
  refsite.Script("HEAD", "/cpe/ol-ti-itconsvalicpe/ConsValiCpe.htm", {{500, {}, "", "text/html"}});
  refsite.Script("HEAD", "/ruc/cl-ti-itmrconsruc/FrameCriterioBusquedaWeb.jsp",
                 {{200, {}, "", "text/html", seconds(8)}});
  // Dispatch guides of this month received by the SOL company, and one it
  // issued; the XML of the first one.
  qv::fakes::FakeGRE gre;
  gre.AcceptAnyToken();
  {
    char first[16], now[16];
    std::snprintf(first, sizeof first, "%04d-%02u-01", static_cast<int>(today.year()),
                  static_cast<unsigned>(today.month()));
    std::snprintf(now, sizeof now, "%04d-%02u-%02u", static_cast<int>(today.year()),
                  static_cast<unsigned>(today.month()), static_cast<unsigned>(today.day()));
    gre.Add({first, "20100000001", "20100066603", "09", "T001", "41"});
    gre.Add({now, "20100000002", "20100066603", "31", "V002", "7"});
    gre.Add({now, "20100066603", "20100000001", "09", "T010", "3"});
    // A search of the first days of 2020 fails in SUNAT.
    gre.FailWindowsStarting("2020-01-01");
    gre.SetXML(
        "20100000001-09-T001-41",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DespatchAdvice xmlns:cbc=\"urn:cbc\"><cbc:ID>T001-41</cbc:ID>"
        "<cbc:Note>Traslado de mercadería · almacén</cbc:Note><Shipment><cbc:GrossWeightMeasure unitCode=\"KGM\">12.5"
        "</cbc:GrossWeightMeasure></Shipment></DespatchAdvice>",
        false);
  }
  std::string resolve;
  for (const auto& e : sol.Resolve()) resolve += (resolve.empty() ? "" : ",") + e;
  std::printf(
      "{\"sunat_security\":\"%s\",\"sunat_api\":\"%s\",\"sire\":\"%s\",\"sunat_web\":\"%s\",\"central\":\"%s\",\"sol\":"
      "{\"login\":\"%s\","
      "\"menu\":\"%s\",\"rxh\":\"%s\",\"client_id\":\"00000000-0000-4000-8000-000000000000\",\"resolve\":\"%s\","
      "\"ruc\":\"20100066603\",\"user\":\"USUARIO1\",\"password\":\"clave-secreta\"},"
      "\"refdata\":{\"lookup\":\"%s\",\"site\":\"%s\"},\"gre\":\"%s\"}\n",
      sunat.SecurityURL().c_str(), sunat.APIURL().c_str(), sire.URL().c_str(), web.URL().c_str(), central.URL().c_str(),
      sol.BaseURL("api-seguridad.sunat.test").c_str(), sol.BaseURL("e-menu.sunat.test").c_str(),
      sol.BaseURL("ww1.sunat.test").c_str(), resolve.c_str(), lookup.URL().c_str(), refsite.URL().c_str(),
      gre.Server().URL().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb, book, period;
    in >> verb >> book >> period;
    if (verb == "proposal") {
      std::string ticket, flag;
      int count = 0;
      in >> ticket >> count >> flag;
      qv::fakes::FakeSIRE::Ticket t;
      t.number = ticket;
      t.period = period;
      t.bookCode = BookCode(book);
      t.files = {{ticket + ".zip", "", ""}};
      sire.ExpectProposalExport(book, period, t);
      sire.SetArchive(ticket + ".zip",
                      qv::fakes::BuildZip(
                          {{book + ".txt",
                            flag == "normal" ? qv::fakes::NormalProposalText(count, "20100000001", period)
                            : flag == "long" ? LongNameProposalText(count, "20100000001", period)
                                             : ProposalText(book, period, count, flag == "hostile", flag == "shared"),
                            true}}));
    } else if (verb == "docdelay") {
      documents.delay_ms = std::atoi(book.c_str());
    } else if (verb == "schedule") {
      schedule.delay_ms = std::atoi(book.c_str());
      schedule.any_year = true;
    } else if (verb == "docdown") {
      documents.down = std::atoi(book.c_str());
    } else if (verb == "served") {
      // When SIRE last handed out a proposal ZIP's last byte: "ok <ms since
      // the Unix epoch>" (0: never).
      const auto at = sire.ArchiveServedAt();
      std::printf(
          "ok %lld\n",
          static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count()));
      std::fflush(stdout);
      continue;
    } else if (verb == "grants") {
      std::size_t n = 0;
      for (const auto& r : sunat.TokenRequests()) n += r.Param("client_id") == book ? 1 : 0;
      std::printf("ok %zu\n", n);
      std::fflush(stdout);
      continue;
    } else if (verb == "pushes") {
      // The workspace pushes the central server took for an account
      // (book holds the account name): "ok <count>".
      std::size_t n = 0;
      for (const auto& r : central.Received(qv::fakes::CentralFake::kPush)) {
        if (r.body.find("\"account_username\":\"" + book + "\"") != std::string::npos) ++n;
      }
      std::printf("ok %zu\n", n);
      std::fflush(stdout);
      continue;
    } else if (verb == "central") {
      // The central server's workspace exchange answers this status (book:
      // "0" back to normal).
      const int status = std::atoi(book.c_str());
      central.SetStatus(qv::fakes::CentralFake::kPush, status);
      central.SetStatus(qv::fakes::CentralFake::kPull, status);
    } else if (verb == "periods") {
      std::string description;
      std::getline(in >> std::ws, description);
      sire.SetPeriodRows(BookCode(book), {{period, "1", description}});
    }
    std::printf("ok\n");
    std::fflush(stdout);
  }
  return 0;
}
