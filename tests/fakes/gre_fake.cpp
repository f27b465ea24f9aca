/*
 * Answers guide queries from memory: a guard checks the bearer token first, then one route filters
 * and pages the stored guides and the other returns one guide's XML by its code. Tests fill the
 * fake through setters while server threads read it, so both sides take mu_. The routes are
 * registered once, in the constructor, so a Reset of the underlying server drops them and leaves
 * only the token check.
 */
#include "fakes/gre_fake.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/encoding.h"

namespace qv::fakes {

namespace {

constexpr std::string_view kPath = "/v1/contribuyente/gre/comprobantes";

// Only differences between results matter: 2024-02-29 gives 739250 and 2024-03-01 gives 739251,
// one day apart across the leap day.
int dayNumber(const std::string& ymd) {
  int y = std::atoi(ymd.substr(0, 4).c_str()), m = std::atoi(ymd.substr(5, 2).c_str()),
      d = std::atoi(ymd.substr(8, 2).c_str());
  // Days from civil (proleptic Gregorian), enough to compare and subtract.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  // Years start in March here so that the leap day comes last: March 1 is day 0 and February 29 is
  // 337 + 28 = 365.
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe;
}

}  // namespace

FakeGRE::FakeGRE() {
  server_.Guard([this](const FakeRequest& r) -> std::optional<FakeResponse> {
    const std::string auth = r.Header("Authorization");
    bool any = false;
    {
      std::lock_guard lk(mu_);
      any = anyToken_;
    }
    // True means refuse. "Bearer " is 7 characters, so the any-token mode needs at least one more
    // after it.
    if (any ? auth.size() <= 7 || !auth.starts_with("Bearer ") : auth != "Bearer " + Token())
      return FakeResponse{.status = 401, .body = "{}"};
    return std::nullopt;
  });
  server_.Handle("GET", std::string(kPath), [this](const FakeRequest& r) { return list(r); });
  server_.Handle("GET", std::string(kPath) + "/*", [this](const FakeRequest& r) {
    std::string code = r.path.substr(kPath.size() + 1);
    // "ABC/xml" becomes "ABC"; with no slash, find gives npos and the whole rest is kept.
    code = code.substr(0, code.find('/'));
    std::lock_guard lk(mu_);
    auto it = xml_.find(code);
    // An unknown code is a 200 with empty text, so a client must look at the body, not the status.
    if (it == xml_.end()) return FakeResponse{.status = 200, .body = R"({"xml":""})"};
    if (it->second.second) return FakeResponse{.body = it->second.first, .content_type = "application/xml"};
    return FakeResponse{.body = nlohmann::json{{"XML", base::Base64Encode(it->second.first)}}.dump()};
  });
}

std::string FakeGRE::URL() const { return server_.URL() + std::string(kPath); }

void FakeGRE::Add(Guide g) {
  std::lock_guard lk(mu_);
  guides_.push_back(std::move(g));
}
void FakeGRE::AcceptAnyToken() {
  std::lock_guard lk(mu_);
  anyToken_ = true;
}
void FakeGRE::SetMaxDays(int days) {
  std::lock_guard lk(mu_);
  maxDays_ = days;
}
void FakeGRE::FailWindowsStarting(std::string day) {
  std::lock_guard lk(mu_);
  failing_.insert(std::move(day));
}
void FakeGRE::SetBareArrays(bool on) {
  std::lock_guard lk(mu_);
  bare_ = on;
}
void FakeGRE::SetXML(const std::string& code, const std::string& xml, bool raw) {
  std::lock_guard lk(mu_);
  xml_[code] = {xml, raw};
}

FakeResponse FakeGRE::list(const FakeRequest& r) {
  std::lock_guard lk(mu_);
  const std::string ini = r.Param("fecEmisionIni"), fin = r.Param("fecEmisionFin");
  // The length check also keeps the substr calls of dayNumber inside the string.
  if (ini.size() != 10 || fin.size() != 10) return FakeResponse{.status = 400, .body = R"({"msg":"fechas"})"};
  if (failing_.count(ini)) return FakeResponse{.status = 500, .body = R"({"msg":"error interno"})"};
  // Both end days count: 2024-02-01 to 2024-02-29 is 28 + 1 = 29 days, refused when the limit is
  // 28.
  if (maxDays_ > 0 && dayNumber(fin) - dayNumber(ini) + 1 > maxDays_)
    return FakeResponse{.status = 422, .body = R"({"msg":"El rango de fechas excede el máximo permitido"})"};
  const std::string emisor = r.Param("numRucEmisor"), receptor = r.Param("numRucReceptor");
  std::vector<nlohmann::json> hits;
  for (const auto& g : guides_) {
    // Zero-padded dates sort as text in date order, so no conversion is needed.
    if (g.fecha < ini || g.fecha > fin) continue;
    if (!emisor.empty() && g.emisor != emisor) continue;
    if (!receptor.empty() && g.receptor != receptor) continue;
    // numero must begin with digits because stoll throws otherwise; "00000012" is sent as 12.
    hits.push_back({{"numRucEmisor", g.emisor},
                    {"codCpe", g.cod},
                    {"numSerie", g.serie},
                    {"numCpe", std::stoll(g.numero)},
                    {"fecEmision", g.fecha},
                    {"numDocReceptor", g.receptor},
                    {"numPesoBruto", "12.5"}});
  }
  if (hits.empty()) return FakeResponse{.status = 404, .body = R"({"msg":"no existen comprobantes"})"};
  // A missing or zero per_page becomes 1, which also keeps the division below valid.
  const int perPage = std::max(1, std::atoi(r.Param("per_page").c_str()));
  const int page = std::max(1, std::atoi(r.Param("page").c_str()));
  const int total = static_cast<int>(hits.size());
  const int pages = (total + perPage - 1) / perPage;
  nlohmann::json regs = nlohmann::json::array();
  // With 5 hits and 2 per page there are (5 + 1) / 2 = 3 pages, and page 3 holds index 4 alone. A
  // page past the end gives an empty list, not a 404.
  for (int i = (page - 1) * perPage; i < std::min(total, page * perPage); ++i)
    regs.push_back(hits[static_cast<size_t>(i)]);
  if (bare_) return FakeResponse{.body = regs.dump()};
  return FakeResponse{
      .body = nlohmann::json{{"paginacion", {{"page", page}, {"totalPaginas", pages}}}, {"registros", regs}}.dump()};
}

}  // namespace qv::fakes
