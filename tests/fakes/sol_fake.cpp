/*
 * Plays the sign-in, the menu and the fee-receipt listing on one server, in the order a client
 * goes through them. Sign-in checks the credentials and hands out a session cookie, which the menu
 * and both listing handlers require through signedIn; without it they answer the login page with
 * the default status. The search POST remembers its month and mode, and the paging POST reads them
 * back, so a search has to come before its further pages. Both build their HTML in page().
 */
#include "fakes/sol_fake.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "base/text.h"

namespace qv::fakes {

namespace {

constexpr int kPageSize = 20;

// Takes the month from a "DD/MM/YYYY" date: "01/03/2025" gives "03/2025". Anything shorter gives
// an empty month, which matches no "MM/YYYY" key.
std::string monthOf(const std::string& ddmmyyyy) { return ddmmyyyy.size() >= 10 ? ddmmyyyy.substr(3, 7) : ""; }

const char* kLoginPage =
    "<html><head><title>SUNAT - Login</title></head><body>"
    "<form method=\"post\" action=\"/oauth2/j_security_check\"><input name=\"j_username\"></form></body></html>";

}  // namespace

FakeSOL::FakeSOL() : FakeSOL(Options{}) {}

FakeSOL::FakeSOL(Options o) : o_(std::move(o)) {
  const auto delay = o_.latency;
  server_.Handle("POST", "/v1/clientessol/*", [this, delay](const FakeRequest& r) {
    FakeResponse a{.status = 302, .content_type = "text/html", .delay = delay};
    const bool ok = r.path == "/v1/clientessol/" + o_.clientID + "/oauth2/j_security_check" &&
                    r.Param("custom_ruc") == o_.ruc && r.Param("j_username") == o_.user &&
                    r.Param("j_password") == o_.password;
    if (!ok) {
      // A refusal is also a 302, so the client can tell it from success only by where it leads;
      // the GET handler below answers that page with 200.
      a.headers = {{"Location", BaseURL(o_.securityHost) + "/v1/clientessol/" + o_.clientID + "/OAuth2/Error?e=1"}};
      return a;
    }
    std::lock_guard lk(mu_);
    a.headers = {
        {"Location", r.Param("originalUrl")},
        {"Set-Cookie", fmt::format("SOLSESSION=s{}; Domain={}; Path=/; HttpOnly", ++sessionCounter_, o_.domain)}};
    return a;
  });
  server_.Handle("GET", "/v1/clientessol/*", [delay](const FakeRequest&) {
    return FakeResponse{.status = 200, .body = "<html>error</html>", .content_type = "text/html", .delay = delay};
  });
  server_.Handle("GET", "/cl-ti-itmenu/*", [this, delay](const FakeRequest& r) {
    FakeResponse a{.body = "<html>menu</html>", .content_type = "text/html", .delay = delay};
    if (!signedIn(r)) {
      a.body = kLoginPage;
      return a;
    }
    a.headers = {{"Set-Cookie", fmt::format("ITMENU=m1; Domain=.{}; Path=/", o_.domain)}};
    return a;
  });
  server_.Handle("POST", "/ol-ti-itreciboelectronico/cpelec001Alias", [this, delay](const FakeRequest& r) {
    if (!signedIn(r)) return FakeResponse{.body = kLoginPage, .content_type = "text/html", .delay = delay};
    // Any other accion, even an absent one, counts as RECIBIDOS.
    const std::string modo = r.Param("accion") == "CapturaCriterioBusqueda1" ? "EMITIDOS" : "RECIBIDOS";
    const std::string month = monthOf(r.Param("fec_desde"));
    {
      // The lock ends with this block because page() takes mu_ itself. There is one remembered
      // search for the whole server, so two interleaved searches would share it.
      std::lock_guard lk(mu_);
      lastMonth_ = month;
      lastModo_ = modo;
    }
    auto a = page(month, modo, 0);
    a.delay = delay;
    return a;
  });
  server_.Handle("POST", "/ol-ti-itreciboelectronico/listadobusquedarecep1.jsp", [this, delay](const FakeRequest& r) {
    if (!signedIn(r)) return FakeResponse{.body = kLoginPage, .content_type = "text/html", .delay = delay};
    std::string month, modo;
    {
      std::lock_guard lk(mu_);
      month = lastMonth_;
      modo = lastModo_;
    }
    // pagina counts from 0, so "1" asks for rows 21 to 40. Text that is not a number becomes 0,
    // the first page.
    auto a = page(month, modo, std::atoi(r.Param("pagina").c_str()));
    a.delay = delay;
    return a;
  });
}

// Any cookie with this prefix passes, whatever its session number. Signing in again does not lift
// an expiry; only ExpireSession(false) does.
bool FakeSOL::signedIn(const FakeRequest& r) const {
  std::lock_guard lk(mu_);
  return !expired_ && r.Header("Cookie").find("SOLSESSION=s") != std::string::npos;
}

void FakeSOL::SetMonth(const std::string& modo, const std::string& monthYear, std::vector<Row> rows) {
  std::lock_guard lk(mu_);
  // page() builds the same "MODO MM/YYYY" key, so both must change together. Encoding and cell
  // count are keyed by month alone and apply to both modes.
  months_[modo + " " + monthYear] = std::move(rows);
}
void FakeSOL::SetWindows1252(const std::string& monthYear) {
  std::lock_guard lk(mu_);
  latin_[monthYear] = true;
}
void FakeSOL::SetCellsPerRow(const std::string& monthYear, int cells) {
  std::lock_guard lk(mu_);
  cells_[monthYear] = cells;
}
void FakeSOL::ExpireSession(bool on) {
  std::lock_guard lk(mu_);
  expired_ = on;
}

std::vector<FakeSOL::Row> FakeSOL::Rows(int n, const std::string& monthYear, const std::string& issuer) {
  std::vector<Row> out;
  for (int i = 1; i <= n; ++i) {
    Row r;
    // Days stay within 1 to 28, valid in every month: row 1 falls on day 02, row 27 on 28 and row
    // 28 on 01 again.
    r.fecha = fmt::format("{:02d}/{}", 1 + (i % 28), monthYear);
    r.numero = fmt::format("E001-{:07d}", i);
    r.numDoc = issuer;
    r.nombre = "PROFESIONAL " + std::to_string(i);
    r.bruta = fmt::format("{},{:03d}.00", 1, i);
    r.impuesto = "80.00";
    r.neta = "920.00";
    r.pendiente = "0.00";
    out.push_back(std::move(r));
  }
  return out;
}

std::string FakeSOL::BaseURL(const std::string& host) const {
  return "http://" + host + ":" + std::to_string(server_.Port());
}

std::vector<std::string> FakeSOL::Resolve() const {
  const std::string port = std::to_string(server_.Port());
  return {o_.securityHost + ":" + port + ":127.0.0.1", o_.menuHost + ":" + port + ":127.0.0.1",
          o_.reciboHost + ":" + port + ":127.0.0.1"};
}

FakeResponse FakeSOL::page(const std::string& monthYear, const std::string& modo, int index) {
  std::vector<Row> rows;
  int cells = 18;
  bool latin = false;
  {
    // Everything needed is copied under the lock, and the HTML is then built without it.
    std::lock_guard lk(mu_);
    if (auto it = months_.find(modo + " " + monthYear); it != months_.end()) rows = it->second;
    if (auto it = cells_.find(monthYear); it != cells_.end()) cells = it->second;
    latin = latin_.count(monthYear) > 0;
  }
  const int total = static_cast<int>(rows.size());
  // With 45 rows, index 2 runs from 40 to 45 and the counter reads "Registros 41 a 45 de 45".
  const int from = index * kPageSize;
  const int to = std::min(total, from + kPageSize);
  std::string html = "<!DOCTYPE html><html><head><meta charset=\"" + std::string(latin ? "windows-1252" : "utf-8") +
                     "\"><title>Consulta de Recibos por Honorarios</title></head><body><table id=\"t\">"
                     "<tr class=\"bg beta\"><th>Fecha de Emisión</th><th>Tipo</th><th>Nro.</th><th>Estado</th></tr>\n";
  for (int i = from; i < to; ++i) {
    const Row& r = rows[static_cast<size_t>(i)];
    const std::string all[18] = {r.fecha,  r.tipo,      r.numero,   r.estado, r.tipoDoc, r.numDoc,
                                 r.nombre, r.tipoRenta, r.gratuito, r.moneda, r.bruta,   r.impuesto,
                                 r.snp,    r.afp,       r.comision, r.seguro, r.neta,    r.pendiente};
    html += "<tr>";
    for (int c = 0; c < cells; ++c)
      html += "<td> " + (c < 18 ? all[c] : std::string("extra")) + (c == 6 ? "&nbsp; " : "") + " </td>";
    html += "</tr>\n";
  }
  html += "</table>";
  if (total > 0) html += fmt::format("<p>Registros {} a {} de {}</p>", from + 1, to, total);
  html += "</body></html>";
  // Converted only once the page is complete, so its bytes agree with the charset in the meta tag.
  // The accent in the heading makes the two encodings differ even when the rows are plain ASCII.
  FakeResponse a{.body = latin ? base::UTF8ToWindows1252(html, '?') : html, .content_type = "text/html"};
  return a;
}

}  // namespace qv::fakes
