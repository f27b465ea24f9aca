/*
 * Signs in to SUNAT's SOL portal and reads the fee receipts issued or received in a date range
 * from its HTML listing. Login comes first, because the session lives in the cookie jar of the one
 * HTTP client that the later requests share. Search opens the menu page, splits the range into
 * calendar months, posts each month's criteria and then asks for its remaining pages. Those page
 * requests carry just a size and an index, so they must follow their own month's query. Parsed
 * rows go through appendUniqueRecords, whose set of seen receipts spans the whole search.
 */
#include "rxh/sol_client.h"

#include <fmt/format.h>
#include <gumbo.h>
#include <re2/re2.h>

#include <cstdlib>
#include <functional>

#include "base/strings.h"
#include "net/http_client.h"
#include "rxh/import.h"

namespace qv::rxh {

namespace {

using namespace std::chrono;

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/139.0.0.0 "
    "Safari/537.36";
constexpr std::string_view kAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
constexpr std::string_view kForm = "application/x-www-form-urlencoded";
// Both caps go with truncate_body, so a longer body is meant to be cut rather than refused. Login
// looks only at the final address and the status, so it needs far less than a listing.
constexpr size_t kLoginBodyCap = 512 * 1024;
constexpr size_t kPageBodyCap = 8 * 1024 * 1024;
// Used both to work out the number of pages and as the size sent by postPage. The first page is
// taken to have this size too, though its request names none.
constexpr int kPageSize = 20;

std::string dmy(sys_days d) {
  year_month_day ymd{d};
  return fmt::format("{:02d}/{:02d}/{:04d}", static_cast<unsigned>(ymd.day()), static_cast<unsigned>(ymd.month()),
                     static_cast<int>(ymd.year()));
}
// The form wants day first; the search result gives its dates in this year-first form.
std::string ymdText(sys_days d) {
  year_month_day ymd{d};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Pauses d unless the context ends first, which ends the search.
base::Status sleepWithContext(const base::Context& ctx, milliseconds d) {
  // A zero or negative delay returns before the context is looked at, so a zero pageDelay means no
  // pause.
  if (d.count() <= 0) return base::Ok();
  if (!ctx.SleepFor(d)) return base::Fail(ctx.Err());
  return base::Ok();
}

// C2 A0 is the no-break space in UTF-8, common in HTML cells; it becomes a plain space first so it
// can collapse with its neighbours.
std::string collapseSpaces(std::string_view s) {
  return base::CollapseSpace(base::ReplaceAll(std::string(s), "\xC2\xA0", " "));
}

// Walks the tree depth first, so text split by inner tags, as in "E001-<b>57</b>", comes out
// joined in reading order. Comments and other node types add nothing.
void appendText(const GumboNode* n, std::string& out) {
  if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
    out += n->v.text.text;
    return;
  }
  if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) return;
  const GumboVector& kids = n->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) appendText(static_cast<const GumboNode*>(kids.data[i]), out);
}

std::string nodeText(const GumboNode* n) {
  std::string raw;
  appendText(n, raw);
  return collapseSpaces(raw);
}

bool isElement(const GumboNode* n, GumboTag tag) { return n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == tag; }

// Matches whole words: class "odd beta" has the word "beta", while "betas" does not.
bool hasClassWord(const GumboNode* n, std::string_view word) {
  const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, "class");
  if (!a) return false;
  std::string_view v = a->value;
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && std::string_view(" \t\n\r\f").find(v[i]) != std::string_view::npos) ++i;
    // The word is the stretch from i to j. In " beta x" i stops at 1 and j at 5; the next round
    // starts from j. Trailing spaces leave an empty last word.
    size_t j = i;
    while (j < v.size() && std::string_view(" \t\n\r\f").find(v[j]) == std::string_view::npos) ++j;
    if (v.substr(i, j - i) == word) return true;
    i = j;
  }
  return false;
}

// The first tr in document order with the class word "beta".
const GumboNode* findBetaRow(const GumboNode* n) {
  if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_DOCUMENT && n->type != GUMBO_NODE_TEMPLATE) return nullptr;
  if (isElement(n, GUMBO_TAG_TR) && hasClassWord(n, "beta")) return n;
  // Gumbo keeps a document's children in another union member than an element's, so the node type
  // must choose which one is read.
  const GumboVector& kids = n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i)
    if (auto* f = findBetaRow(static_cast<const GumboNode*>(kids.data[i]))) return f;
  return nullptr;
}

// Takes direct td children only, so a table nested in a cell adds its text to that cell and does
// not shift the columns after it.
std::vector<std::string> extractRowCells(const GumboNode* tr) {
  std::vector<std::string> cells;
  const GumboVector& kids = tr->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) {
    auto* c = static_cast<const GumboNode*>(kids.data[i]);
    if (isElement(c, GUMBO_TAG_TD)) cells.push_back(nodeText(c));
  }
  return cells;
}

// Matches a counter such as "1 a 20 de 57", whose third number is the total. The pattern is
// compiled once, on first use.
const re2::RE2& rxTotalRegistros() {
  static const re2::RE2 rx(R"((?i)(\d+)\s*a\s*(\d+)\s*de\s*(\d+))");
  return rx;
}

// A refusal whose text is what the person reads, as it stands.
base::Error statusError(std::string text, int status) {
  return base::Error::New(net::KindOfStatus(status), std::move(text));
}

}  // namespace

std::string LoginForm(std::string_view ruc, std::string_view user, std::string_view password,
                      std::string_view originalURL, std::string_view state) {
  return net::EncodeForm({{"tipo", "2"},
                          {"dni", ""},
                          {"custom_ruc", std::string(ruc)},
                          {"j_username", std::string(user)},
                          {"j_password", std::string(password)},
                          {"captcha", ""},
                          {"originalUrl", std::string(originalURL)},
                          {"lang", "es-PE"},
                          {"state", std::string(state)}});
}

// The fields are a list of pairs and not a map because "tipocomprobante1" must go three times,
// once for each value.
std::string SearchChunkForm(std::string_view modo, const DateChunk& c) {
  std::vector<std::pair<std::string, std::string>> f = {
      {"tipocomprobante", "01;02;03;"}, {"num_serie", ""},          {"num_comprob", ""},
      {"fec_desde", dmy(c.Inicio)},     {"fec_hasta", dmy(c.Fin)},  {"tipoestado", "00"},
      {"tipocomprobante1", "01"},       {"tipocomprobante1", "02"}, {"tipocomprobante1", "03"},
  };
  // The action and the fields about the other party differ by mode; the dates and receipt types
  // above are common to both.
  if (NormalizeModo(modo) == kModoEmitidos) {
    f.insert(f.end(), {{"accion", "CapturaCriterioBusqueda1"},
                       {"proceso", "31196ALTA"},
                       {"indicadoralta", "PNAT"},
                       {"cod_docide", "-"},
                       {"num_docide", ""}});
  } else {
    f.insert(f.end(), {{"accion", "CapturaCriterioConsulatRec1"}, {"ruc_emisor", ""}});
  }
  return net::EncodeForm(f);
}

// Cuts the range at month ends, both ends included: 15 January to 10 March 2024 gives 15 to 31
// January, 1 to 29 February and 1 to 10 March. Equal dates give one chunk of a single day, and a
// reversed range gives none.
std::vector<DateChunk> SplitByMonth(sys_days from, sys_days to) {
  std::vector<DateChunk> out;
  if (from > to) return out;
  sys_days cur = from;
  while (cur <= to) {
    year_month_day ymd{cur};
    // The calendar works out the month's last day, leap years included.
    sys_days monthEnd = sys_days{ymd.year() / ymd.month() / last};
    sys_days end = std::min(monthEnd, to);
    out.push_back({cur, end});
    if (end >= to) break;
    cur = end + days{1};
  }
  return out;
}

// Has no error to return: blank text, or a page without the heading row, gives no rows. The total
// is read separately, so a page can have one without the other.
ParsedPage ParseSearchHTML(std::string_view html) {
  ParsedPage page;
  if (base::TrimSpace(html).empty()) return page;
  std::string a, b, c;
  // The counter is searched in the raw HTML, so its numbers have to stand together without tags
  // between them. The first two groups are captured but not used.
  if (re2::RE2::PartialMatch(html, rxTotalRegistros(), &a, &b, &c)) page.total = std::strtoll(c.c_str(), nullptr, 10);
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (!out) return page;
  // Receipts are the tr siblings after the "beta" heading row; rows before it, and the text nodes
  // between rows, are passed over.
  if (const GumboNode* header = findBetaRow(out->document)) {
    const GumboNode* parent = header->parent;
    const GumboVector& sib = parent->v.element.children;
    bool after = false;
    for (unsigned i = 0; i < sib.length; ++i) {
      auto* n = static_cast<const GumboNode*>(sib.data[i]);
      if (n == header) {
        after = true;
        continue;
      }
      if (!after || !isElement(n, GUMBO_TAG_TR)) continue;
      auto cells = extractRowCells(n);
      // The columns are read by position up to cells[17], so a shorter row, such as a message or a
      // footer, must be skipped before the indexing below.
      if (cells.size() < 18) continue;
      ReciboRecord r;
      r.FechaEmision = normalizeFechaDMY(cells[0]);
      r.TipoDocumento = mapTipoDocRxH(cells[1]);
      std::tie(r.Serie, r.Numero) = splitRxHNumero(cells[2]);
      r.Estado = cells[3];
      r.TipoIdentificacion = cells[4];
      r.NumeroIdentificacion = cells[5];
      r.Nombre = cells[6];
      r.TipoRenta = cells[7];
      r.Gratuito = cells[8];
      r.Moneda = normalizeMoneda(cells[9]);
      // An amount that does not read becomes NaN and the row is kept, so the receipt can be named
      // later instead of vanishing from the list.
      r.RentaBruta = parseDecimal(cells[10]);
      r.ImpuestoRenta = parseDecimal(cells[11]);
      r.AporteSNP = parseDecimal(cells[12]);
      r.AporteAFP = parseDecimal(cells[13]);
      r.ComisionAFP = parseDecimal(cells[14]);
      r.SeguroAFP = parseDecimal(cells[15]);
      r.RentaNeta = parseDecimal(cells[16]);
      r.MontoPendiente = parseDecimal(cells[17]);
      page.rows.push_back(std::move(r));
    }
  }
  // The records hold their own strings by now, so the tree can go. A return added between the
  // parse and this line would leak it.
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return page;
}

SOLClient::SOLClient(SOLSettings settings) : s_(std::move(settings)) {
  // Reads s_ and not the parameter, which has already been moved from. Each path brings its own
  // leading slash, and the base addresses are joined as given.
  loginURL_ = s_.securityURL + "/v1/clientessol/" + s_.clientID + "/oauth2/j_security_check";
  menuRecibidosURL_ = s_.menuURL + "/cl-ti-itmenu/MenuInternet.htm?action=execute&code=11.5.1.1.14&s=ww1";
  menuEmitidosURL_ = s_.menuURL + "/cl-ti-itmenu/MenuInternet.htm?action=execute&code=11.5.1.1.13&s=ww1";
  consultaURL_ = s_.reciboURL + "/ol-ti-itreciboelectronico/cpelec001Alias";
  listadoURL_ = s_.reciboURL + "/ol-ti-itreciboelectronico/listadobusquedarecep1.jsp";
  originURL_ = s_.reciboURL;
  originalURL_ = s_.menuURL + "/cl-ti-itmenu/AutenticaMenuInternet.htm";
  net::ClientOptions o;
  o.timeout = s_.requestTimeout;
  // Redirects have to be followed because Login judges the outcome by the address it ends on.
  o.follow_redirects = true;
  o.max_redirects = 10;
  // Carries the session from Login to the later requests; without it they would arrive
  // unauthenticated.
  o.cookie_jar = true;
  o.resolve = s_.resolve;
  http_ = std::make_unique<net::HttpClient>(std::move(o));
}

// Defined here, where net/http_client.h is included, so the unique_ptr destroys a complete type.
SOLClient::~SOLClient() = default;

base::Status SOLClient::Login(const base::Context& ctx, std::string_view ruc, std::string_view user,
                              std::string_view password) {
  // The RUC and the user are trimmed, but the password goes as typed, since a space may belong to
  // it.
  const std::string r = base::Trim(ruc), u = base::Trim(user);
  if (r.empty() || u.empty() || password.empty())
    return base::Fail(base::Told(base::ErrorKind::kInvalidInput,
                                 "faltan credenciales SOL (RUC, Usuario SOL o Clave SOL) para consultar RxH en SUNAT"));
  net::Request req;
  req.method = "POST";
  req.url = loginURL_;
  req.headers = {
      {"Content-Type", std::string(kForm)}, {"User-Agent", std::string(kUserAgent)}, {"Accept", std::string(kAccept)}};
  req.body = LoginForm(r, u, password, originalURL_, s_.state);
  req.max_body = kLoginBodyCap;
  req.truncate_body = true;
  auto resp = http_->Do(ctx, req);
  if (!resp) {
    // A request stopped by the context reports the context's own error, so a cancelled search does
    // not read as a connection failure.
    if (ctx.Done()) return base::Fail(ctx.Err());
    return base::Fail(base::Wrap(resp.error(), "conectando con SUNAT SOL"));
  }
  // Comes before the status check because the error page may itself answer 200; the final address
  // is what tells a refusal from a login.
  if (base::ToLowerASCII(resp->effective_url).find("/oauth2/error") != std::string::npos)
    return base::Fail(base::Told(base::ErrorKind::kUnauthorized,
                                 "SUNAT rechazó las credenciales SOL (verifique RUC, Usuario SOL y Clave SOL)"));
  if (resp->status < 200 || resp->status > 299)
    return base::Fail(
        statusError(fmt::format("SUNAT SOL respondió HTTP {} al iniciar sesión", resp->status), resp->status));
  return base::Ok();
}

// Transport errors go back without a prefix; Search adds which step failed.
base::Result<std::string> SOLClient::getText(const base::Context& ctx, const std::string& url) {
  net::Request req;
  req.url = url;
  req.headers = {{"User-Agent", std::string(kUserAgent)}, {"Accept", std::string(kAccept)}};
  req.max_body = kPageBodyCap;
  req.truncate_body = true;
  QV_ASSIGN_OR_RETURN(auto resp, http_->Do(ctx, req));
  if (resp.status < 200 || resp.status > 299)
    return base::Fail(statusError(fmt::format("SUNAT respondió HTTP {}", resp.status), resp.status));
  return decodeTextBytes(resp.body);
}

// Sends one month's criteria and returns the first page of its listing, counter included. The
// pages after it are asked for through postPage.
base::Result<std::string> SOLClient::postSearchChunk(const base::Context& ctx, const std::string& modo,
                                                     const DateChunk& c) {
  net::Request req;
  req.method = "POST";
  req.url = consultaURL_;
  req.headers = {{"Content-Type", std::string(kForm)}, {"User-Agent", std::string(kUserAgent)}, {"Origin", originURL_}};
  req.body = SearchChunkForm(modo, c);
  req.max_body = kPageBodyCap;
  req.truncate_body = true;
  auto resp = http_->Do(ctx, req);
  if (!resp) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    return base::Fail(base::Wrap(resp.error(), "consultando listado RxH"));
  }
  if (resp->status < 200 || resp->status > 299)
    return base::Fail(statusError(fmt::format("SUNAT consulta RxH respondió HTTP {}", resp->status), resp->status));
  return decodeTextBytes(resp->body);
}

// The index counts from zero: page 2 of the listing is index 1.
base::Result<std::string> SOLClient::postPage(const base::Context& ctx, int index, int size) {
  net::Request req;
  req.method = "POST";
  req.url = listadoURL_;
  req.headers = {{"Content-Type", std::string(kForm)},
                 {"User-Agent", std::string(kUserAgent)},
                 {"Referer", listadoURL_},
                 {"Origin", originURL_}};
  req.body = net::EncodeForm({{"tamanioPagina", std::to_string(size)}, {"pagina", std::to_string(index)}});
  req.max_body = kPageBodyCap;
  req.truncate_body = true;
  QV_ASSIGN_OR_RETURN(auto resp, http_->Do(ctx, req));
  if (resp.status < 200 || resp.status > 299)
    return base::Fail(statusError(fmt::format("SUNAT paginación RxH respondió HTTP {}", resp.status), resp.status));
  return decodeTextBytes(resp.body);
}

// All or nothing: a failure in any month or page returns the error and drops the receipts already
// gathered, so a partial list does not pass for a full one. The dates are checked before the first
// request.
base::Result<SearchResult> SOLClient::Search(const base::Context& ctx, const SearchParams& p) {
  const std::string modo = NormalizeModo(p.Modo);
  if (!p.HasDates)
    return base::Fail(base::Told(base::ErrorKind::kInvalidInput, "especifique fecha inicial y fecha final"));
  if (p.FechaInicio > p.FechaFin)
    return base::Fail(
        base::Told(base::ErrorKind::kInvalidInput, "la fecha inicial no puede ser mayor a la fecha final"));
  // The page's text is not used; the step matters because the menu must open without error before
  // the queries are sent.
  if (auto menu = getText(ctx, modo == kModoEmitidos ? menuEmitidosURL_ : menuRecibidosURL_); !menu) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    return base::Fail(base::Wrap(menu.error(), "abriendo consulta RxH en menú SUNAT"));
  }
  SearchResult res;
  res.Modo = modo;
  // The fallback month for an unreadable date comes from the start of the whole range, not from
  // the chunk where the receipt was found.
  const RecordContext rctx{p.FechaInicio, p.RUC, p.EmpresaRazon};
  std::set<std::string> seen;
  for (const DateChunk& chunk : SplitByMonth(p.FechaInicio, p.FechaFin)) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    QV_ASSIGN_OR_RETURN(std::string html, postSearchChunk(ctx, modo, chunk));
    // An expired session can bring the login page with a success status, which would parse as a
    // month without receipts. Both marks are required, so the word "login" alone in a listing does
    // not end the search.
    const std::string lower = base::ToLowerASCII(html);
    if (lower.find("login") != std::string::npos && lower.find("j_security_check") != std::string::npos)
      return base::Fail(base::Told(base::ErrorKind::kUnauthorized,
                                   "la sesión en SUNAT SOL expiró o no fue autorizada; verifique su Clave SOL"));
    ParsedPage first = ParseSearchHTML(html);
    appendUniqueRecords(res.Items, seen, std::move(first.rows), modo, rctx);
    // Rounds up: a total of 57 gives (57 + 19) / 20 = 3 pages, and 40 gives 59 / 20 = 2. A total
    // of 20 or less, or none found, leaves the page already read as the only one.
    const int64_t pages = first.total > kPageSize ? (first.total + kPageSize - 1) / kPageSize : 1;
    for (int64_t pg = 2; pg <= pages; ++pg) {
      // Pauses before each further page, and again after each month, so that the listing requests
      // are spaced out. If the context ends meanwhile, the search ends with it.
      QV_TRY(sleepWithContext(ctx, s_.pageDelay));
      auto text = postPage(ctx, static_cast<int>(pg - 1), kPageSize);
      if (!text) {
        if (ctx.Done()) return base::Fail(ctx.Err());
        year_month_day ymd{chunk.Inicio};
        return base::Fail(
            base::Wrap(text.error(), fmt::format("consultando página {}/{} de {:02d}/{:04d}", pg, pages,
                                                 static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()))));
      }
      appendUniqueRecords(res.Items, seen, ParseSearchHTML(*text).rows, modo, rctx);
    }
    QV_TRY(sleepWithContext(ctx, s_.pageDelay));
  }
  year_month_day a{p.FechaInicio}, b{p.FechaFin};
  // The year is compared too, so March 2024 to March 2025 is not taken for one month. A range over
  // several months leaves Periodo unset.
  if (a.year() == b.year() && a.month() == b.month())
    res.Periodo = fmt::format("{:04d}{:02d}", static_cast<int>(a.year()), static_cast<unsigned>(a.month()));
  res.FechaInicio = ymdText(p.FechaInicio);
  res.FechaFin = ymdText(p.FechaFin);
  // Counts the receipts kept after removing duplicates, not the portal's own counter. Annulled
  // ones are included here but left out of Totales.
  res.Total = static_cast<int64_t>(res.Items.size());
  res.Totales = CalculateTotals(res.Items);
  return res;
}

}  // namespace qv::rxh
