/*
 * Runs the guide search and the XML download against a fake SUNAT server and checks both the
 * results and the requests that led to them. A test loads guides into the fake, sets its limits or
 * failures, searches through Env, and then reads the received requests back as date windows. That
 * second look is what shows how a range was cut, which passes ran and how many pages were asked
 * for. The parsers for dates and list bodies are tested directly, without the fake.
 */
#include "gre/client.h"

#include <gtest/gtest.h>

#include <set>

#include "fakes/gre_fake.h"

namespace qv::gre {
namespace {

using namespace std::chrono;
using fakes::FakeGRE;

// A fixed "now", so the dates a search fills in by itself can be written out in the expectations.
// 15:00 UTC is 10:00 in Lima, so the day is 10 August in both zones.
const base::SysTime kNow = sys_days{2025y / 8 / 10} + hours(15);

// Member order matters: svc is built from fake.URL(), so fake has to be declared, and therefore
// constructed, first.
struct Env {
  FakeGRE fake;
  Service svc{fake.URL()};
  base::Result<SearchResult> search(SearchParams p) {
    return svc.SearchGuias(base::Context::Background(), fake.Token(), p, kNow);
  }
  // The windows asked for, in the order the fake received them. Only first-page requests count, so
  // a window with several pages is listed once per pass. The suffix is E when the request filters
  // by issuer and R when it does not.
  std::vector<std::string> windows() {
    std::vector<std::string> out;
    for (const auto& r : fake.Server().Received())
      if (r.Param("page") == "1")
        out.push_back(r.Param("fecEmisionIni") + ".." + r.Param("fecEmisionFin") +
                      (r.Param("numRucEmisor").empty() ? " R" : " E"));
    return out;
  }
};

TEST(GreClient, WindowsPassesAndMerge) {
  Env e;
  // The fields are date, issuer, receiver, type, series and number. A guide's code is built from
  // the last four without the receiver, here 20100000001-09-T001-1.
  e.fake.Add({"2025-01-05", "20100000001", "20999999999", "09", "T001", "1"});
  e.fake.Add({"2025-02-20", "20999999999", "20100000002", "31", "v001", "2"});
  // Issued by the company to itself: found by both passes, listed once.
  e.fake.Add({"2025-03-10", "20999999999", "20999999999", "09", "T009", "9"});
  // The RUC is written with dashes, and the two dates use different formats, one with a time of
  // day. The search must accept all of these.
  auto r = e.search(
      {.RUC = "20-999-999-999", .Modo = "ambos", .FechaInicioStr = "01/01/2025", .FechaFinStr = "2025-03-16T10:00:00"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // 1 January to 16 March is 75 days, cut into windows of 30, 30 and 15 days with both ends
  // included. The next window starts the day after the last one ends, and the whole issued pass
  // runs before the received pass.
  EXPECT_EQ(e.windows(), (std::vector<std::string>{"2025-01-01..2025-01-30 E", "2025-01-31..2025-03-01 E",
                                                   "2025-03-02..2025-03-16 E", "2025-01-01..2025-01-30 R",
                                                   "2025-01-31..2025-03-01 R", "2025-03-02..2025-03-16 R"}));
  ASSERT_EQ(r->Total, 3);
  // Results keep the order in which they were found, not date order: the two issued guides come
  // first, and the January guide, found only by the received pass, comes last. The series v001 is
  // listed in upper case.
  EXPECT_EQ(r->Guias[0].GRECodigo, "20999999999-31-V001-2");
  EXPECT_EQ(r->Guias[0].TipoGuiaDesc, "GRE Transportista");
  EXPECT_EQ(r->Guias[1].GRECodigo, "20999999999-09-T009-9");
  EXPECT_EQ(r->Guias[2].GRECodigo, "20100000001-09-T001-1");
  EXPECT_EQ(r->Guias[2].PesoBrutoTotal, 12.5);
  EXPECT_TRUE(r->Warnings.empty());
  for (const auto& req : e.fake.Server().Received()) {
    // No guide type and no page size were given, so the requests carry the default type list and
    // 50 per page.
    EXPECT_EQ(req.Param("codCpe"), "09,31,G9");
    EXPECT_EQ(req.Param("per_page"), "50");
    EXPECT_EQ(req.Param("tipBusqueda"), "2");
  }
}

TEST(GreClient, RangeErrorsHalveWindowsAndFailuresWarn) {
  Env e;
  // The fake now refuses ranges longer than 8 days, so the 30 days of April have to be halved
  // twice before they are answered.
  e.fake.SetMaxDays(8);
  for (int d = 1; d <= 30; ++d) {
    char day[11];
    std::snprintf(day, sizeof day, "2025-04-%02d", d);
    e.fake.Add({day, "20100000001", "20999999999", "09", "T001", std::to_string(d)});
  }
  // The 40-day search makes a second window, 1 to 10 May, and that one fails. The guide of 2 May
  // lies inside it, so the total stays at 30. The warning names the whole ten days: this failure
  // is not halved as a range error would be.
  e.fake.FailWindowsStarting("2025-05-01");
  e.fake.Add({"2025-05-02", "20100000001", "20999999999", "09", "T001", "99"});
  auto r = e.search({.RUC = "20999999999", .FechaInicioStr = "1/4/2025", .FechaFinStr = "10/05/2025"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Total, 30);  // 30 days cut into 15, 8 and 7 days
  ASSERT_EQ(r->Warnings.size(), 1u);
  EXPECT_EQ(r->Warnings[0],
            "2025-05-01..2025-05-10: SUNAT no está atendiendo la consulta de guías en este momento; intente nuevamente "
            "en unos minutos");
  // Refused windows are recorded too, so the 15-day half must appear next to its pieces. An odd
  // length gives the extra day to the first piece: 15 days become 8 and 7.
  std::set<std::string> lefts;
  for (const auto& w : e.windows()) lefts.insert(w);
  EXPECT_TRUE(lefts.count("2025-04-01..2025-04-15 R"));
  EXPECT_TRUE(lefts.count("2025-04-01..2025-04-08 R"));
  EXPECT_TRUE(lefts.count("2025-04-09..2025-04-15 R"));

  // A halved window whose one half fails keeps the other half and tells
  // the failing one.
  Env half;
  // 30 days exceed the limit of 20 but each 15-day half fits. The second half starts on 16 April
  // and fails, so only the guide of 3 April is found.
  half.fake.SetMaxDays(20);
  half.fake.Add({"2025-04-03", "20100000001", "20999999999", "09", "T001", "3"});
  half.fake.Add({"2025-04-20", "20100000001", "20999999999", "09", "T001", "20"});
  half.fake.FailWindowsStarting("2025-04-16");
  auto h = half.search({.RUC = "20999999999", .FechaInicioStr = "2025-04-01", .FechaFinStr = "2025-04-30"});
  ASSERT_TRUE(h.has_value()) << h.error().message();
  ASSERT_EQ(h->Total, 1);
  EXPECT_EQ(h->Guias[0].GRECodigo, "20100000001-09-T001-3");
  EXPECT_EQ(h->Warnings, std::vector<std::string>{"2025-04-16..2025-04-30: SUNAT no está atendiendo la consulta de "
                                                  "guías en este momento; intente nuevamente en unos minutos"});

  Env all;
  // With a single window that fails there is nothing to return, so the search itself fails instead
  // of giving an empty list with a warning. Both date texts mean 1 May.
  all.fake.FailWindowsStarting("2025-05-01");
  auto failed = all.search({.RUC = "20999999999", .FechaInicioStr = "2025/05/01", .FechaFinStr = "01-05-2025"});
  ASSERT_FALSE(failed.has_value());
  // SUNAT's status and body stay for the log; the person reads a sentence.
  EXPECT_EQ(failed.error().sentence(),
            "2025-05-01..2025-05-01: SUNAT no está atendiendo la consulta de guías en este momento; intente nuevamente "
            "en unos minutos");
}

TEST(GreClient, PagingAndParameters) {
  Env e;
  for (int i = 1; i <= 7; ++i)
    e.fake.Add({"2025-08-0" + std::to_string(i), "20100000001", "20999999999", "09", "T001", std::to_string(i)});
  // The dates are given as typed values here, not as text, and the mode in upper case.
  auto paged = e.search({.RUC = "20999999999",
                         .Modo = "RECIBIDAS",
                         .TipoGuia = "09",
                         .FechaInicio = sys_days{2025y / 8 / 1},
                         .FechaFin = sys_days{2025y / 8 / 9},
                         .PerPage = 3});
  ASSERT_TRUE(paged.has_value());
  EXPECT_EQ(paged->Total, 7);
  // Seven guides at three per page make pages of 3, 3 and 1. The nine days fit in one window and
  // the mode asks for one pass, so three requests are all there should be.
  EXPECT_EQ(e.fake.Server().Count("GET", "/v1/contribuyente/gre/comprobantes"), 3u);

  // A bare array, even a full page, is the only page; unreadable dates mean
  // this month up to today.
  Env bare;
  bare.fake.SetBareArrays(true);
  for (int i = 1; i <= 4; ++i)
    bare.fake.Add({"2025-08-0" + std::to_string(i), "1", "20999999999", "09", "T001", std::to_string(i)});
  // Four guides at four per page fill the page exactly, the case in which a next page might be
  // expected. A date with dots is not a format the parser reads.
  auto one = bare.search({.RUC = "20999999999", .FechaInicioStr = "01.08.2025", .PerPage = 4});
  ASSERT_TRUE(one.has_value()) << one.error().message();
  EXPECT_EQ(one->Total, 4);
  // The single R entry also shows that a search without a mode makes just the received pass.
  ASSERT_EQ(bare.windows(), std::vector<std::string>{"2025-08-01..2025-08-10 R"});

  // A page size out of range falls back to 50 and is not moved to the nearest bound: 101 gives 50,
  // not 100.
  struct PP {
    int64_t in;
    const char* want;
  } pps[] = {{0, "50"}, {-1, "50"}, {101, "50"}, {100, "100"}};
  for (const auto& pp : pps) {
    Env x;
    (void)x.search({.RUC = "1", .TipoGuia = "todas", .PerPage = pp.in});
    ASSERT_FALSE(x.fake.Server().Received().empty());
    EXPECT_EQ(x.fake.Server().Received()[0].Param("per_page"), pp.want);
  }
  // A token of spaces counts as missing, and it is reported even though the parameters are empty
  // as well.
  EXPECT_EQ(Service(e.fake.URL()).SearchGuias(base::Context::Background(), " ", {}, kNow).error().message(),
            ErrTokenMissing().message());
}

TEST(GreClient, DatesAndLists) {
  // Day comes before month unless the year leads, so 5/3/2025 is 5 March. A time after T or a
  // space is ignored, while other trailing text, dots and days that do not exist give no date.
  struct D {
    const char* in;
    std::optional<sys_days> want;
  } dates[] = {
      {"05/03/2025", 2025y / 3 / 5}, {"5/3/2025", 2025y / 3 / 5},
      {"2025-03-05", 2025y / 3 / 5}, {"2025-03-05T10:00:00Z", 2025y / 3 / 5},
      {"05-03-2025", 2025y / 3 / 5}, {"2025/03/05", 2025y / 3 / 5},
      {"05.03.2025", std::nullopt},  {"31/02/2025", std::nullopt},
      {"2025-03-05x", std::nullopt}, {"5/3/2025 10:00", 2025y / 3 / 5},
  };
  for (const auto& d : dates) EXPECT_EQ(parseDateText(d.in), d.want) << d.in;

  // The list element 5 is not an object and is skipped, and the numeric numCpe becomes text. Page
  // 1 of 2 means more pages follow. With no type code, the description is that of a sender's
  // guide.
  auto l = parseGREListJSON(R"({"data":[{"greCodigo":"X-1","numPesoBruto":1.25,"numCpe":12},5],
                                "paginacion":{"pagina":1,"total_pages":2}})");
  ASSERT_TRUE(l.has_value());
  ASSERT_EQ(l->guias.size(), 1u);
  EXPECT_TRUE(l->more);
  EXPECT_EQ(l->guias[0].GRECodigo, "X-1");
  EXPECT_EQ(l->guias[0].NumCPE, "12");
  EXPECT_EQ(l->guias[0].TipoGuiaDesc, "GRE Remitente");
  // Cut-off JSON is an error, but an empty object is a valid list with no guides.
  EXPECT_FALSE(parseGREListJSON("{\"registros\": [").has_value());
  EXPECT_TRUE(parseGREListJSON(" {} ")->guias.empty());
}

TEST(GreClient, DownloadXML) {
  FakeGRE fake;
  // The two documents are stored with different flags, and both must come back byte for byte,
  // including the accent and the final newline.
  fake.SetXML("20100000001-09-T001-1", "<DespatchAdvice>á</DespatchAdvice>", false);
  fake.SetXML("20100000001-09-T001-2", "<DespatchAdvice/>\n", true);
  Service svc(fake.URL());
  auto ctx = base::Context::Background();
  EXPECT_EQ(svc.DownloadXML(ctx, fake.Token(), "20100000001-09-T001-1").value(), "<DespatchAdvice>á</DespatchAdvice>");
  EXPECT_EQ(svc.DownloadXML(ctx, fake.Token(), " 20100000001-09-T001-2 ").value(), "<DespatchAdvice/>\n");
  EXPECT_EQ(svc.DownloadXML(ctx, fake.Token(), "20100000001-09-T001-3").error().message(),
            "SUNAT no devolvió el campo 'xml' para esta guía");
  EXPECT_EQ(svc.DownloadXML(ctx, fake.Token(), "").error().message(),
            "código GRE requerido (ej. 20100000001-09-T001-123)");
  // The fake rejects this token. message() keeps the HTTP status and body along with the guide's
  // code.
  EXPECT_EQ(svc.DownloadXML(ctx, "otro", "X").error().message(), "descargando XML GRE X: SUNAT GRE HTTP 401: {}");
}

}  // namespace
}  // namespace qv::gre
