/*
 * Finds the numbers missing from each series of a sales register and proposes an annulled row for
 * them. DetectarCorrelativos first sorts the readable rows into groups by type and series, then
 * counts each group's gaps arithmetically before deciding whether to list them. Only groups with
 * at most kMaxFaltantesPorSerie gaps reach listGaps, which walks neighbouring numbers and has
 * ConstruirItemAnulado build the rows. The groups point into the caller's rows, so those must stay
 * in place until the report is built.
 */
#include "validation/correlativos.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "records/records.h"
#include "sire/rowformat/row_format.h"

namespace qv::validation {

namespace {

// One readable row. item points into the vector given to DetectarCorrelativos and is valid only
// during that call.
struct ItemRef {
  int64_t numero = 0;
  const ProposalItem* item = nullptr;
};

// minNum and maxNum start at opposite ends of the range, so the first row sets both; maxPad is the
// widest number text.
struct SerieGrupo {
  std::string tipoDoc;
  std::string serie;
  std::vector<ItemRef> items;  // request order
  int64_t minNum = std::numeric_limits<int64_t>::max();
  int64_t maxNum = std::numeric_limits<int64_t>::min();
  int maxPad = 0;
};

// Only the blank test trims: a value that is not blank comes back with its own spaces.
std::string blankOr(std::string_view v, std::string_view fallback) {
  return base::TrimSpace(v).empty() ? std::string(fallback) : std::string(v);
}

base::Json listOrNull(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  base::Json a = base::Json::array();
  for (const auto& s : *v) a.push_back(s);
  return a;
}

// Lists the gaps of one group. The nearest present row of each missing
// number comes from the sorted distinct numbers (first row in request order
// per number), so a long series costs a sort, not a scan per gap.
void listGaps(const SerieGrupo& g, std::vector<CorrelativoFaltante>& out) {
  std::vector<ItemRef> byNumber = g.items;
  // Stability matters: among rows with the same number the first in request order stays in front,
  // and the unique below keeps that one.
  std::stable_sort(byNumber.begin(), byNumber.end(),
                   [](const ItemRef& a, const ItemRef& b) { return a.numero < b.numero; });
  byNumber.erase(std::unique(byNumber.begin(), byNumber.end(),
                             [](const ItemRef& a, const ItemRef& b) { return a.numero == b.numero; }),
                 byNumber.end());
  // At least eight digits, more if the series writes more: beside 0000000001 the proposal reads
  // 0000000002.
  const int width = std::max(g.maxPad, 8);
  for (size_t i = 0; i + 1 < byNumber.size(); ++i) {
    const ItemRef& lo = byNumber[i];
    const ItemRef& hi = byNumber[i + 1];
    // Strictly between the neighbours, so adjacent numbers yield nothing. Between 7 and 10 it
    // visits 8, which takes row 7, and 9, which takes row 10.
    for (int64_t n = lo.numero + 1; n < hi.numero; ++n) {
      // Equal distance goes to the lower number.
      const ItemRef& nearest = (n - lo.numero) <= (hi.numero - n) ? lo : hi;
      CorrelativoFaltante f;
      f.tipo = g.tipoDoc;
      f.serie = g.serie;
      f.numero_int = n;
      f.fecha_referencia = std::string(base::TrimSpace(nearest.item->Fecha));
      f.item_propuesto = ConstruirItemAnulado(g.tipoDoc, g.serie, n, width, *nearest.item);
      f.numero = f.item_propuesto.Numero;
      out.push_back(std::move(f));
    }
  }
}

}  // namespace

std::optional<NumeroLeido> parseNumero(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return std::nullopt;
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  NumeroLeido r;
  // Measured after minus signs are dropped but before a plus is, so "-7" has width 1 and "+7"
  // width 2.
  r.width = static_cast<int>(s.size());
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Refuses a text with nothing left, as "---", or with a second sign, as "++7".
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  std::string owned = negative ? "-" + std::string(digits) : std::string(digits);
  auto [end, ec] = std::from_chars(owned.data(), owned.data() + owned.size(), r.value);
  // The whole text must be consumed, which refuses "12a"; a value beyond 64 bits sets ec.
  if (ec != std::errc() || end != owned.data() + owned.size()) return std::nullopt;
  return r;
}

ProposalItem ConstruirItemAnulado(std::string_view tipo, std::string_view serie, int64_t n, int width,
                                  const ProposalItem& nearest) {
  ProposalItem it;
  std::string num = std::to_string(n);
  if (static_cast<int>(num.size()) < width) num.insert(0, static_cast<size_t>(width) - num.size(), '0');
  it.CompPago = fmt::format("{}-{}", serie, num);
  it.Tipo = std::string(tipo);
  it.Serie = std::string(serie);
  it.Numero = num;
  it.Fecha = blankOr(nearest.Fecha, "");
  it.Moneda = blankOr(nearest.Moneda, "PEN");
  // Blank, "0" and "0.00" become "1.000"; the match is on the exact text, and other rates are
  // copied as written.
  it.TipoCambio =
      (base::TrimSpace(nearest.TipoCambio).empty() || nearest.TipoCambio == "0" || nearest.TipoCambio == "0.00")
          ? "1.000"
          : nearest.TipoCambio;
  it.TipoDocIdent = "0";
  it.RUC = "0001";
  it.RazonSocial = "ANULADO";
  for (sirerow::ItemText* f : {&it.BIGravada, &it.BIGravada10, &it.BIGravYNoGrav, &it.BINoGravada, &it.AdqNoGravada,
                               &it.ICBPER, &it.IGV, &it.GravYNoGravIGV, &it.IGV10, &it.ImporteTotal, &it.ISC,
                               &it.NoGravIGV, &it.OtrosConceptos, &it.OtrosTributos, &it.ValorAdquisiciones}) {
    *f = "0.00";
  }
  return it;
}

CorrelativosReport DetectarCorrelativos(const std::vector<ProposalItem>& items) {
  CorrelativosReport rep;
  rep.book = records::kBookRVIE;
  rep.total_documentos = static_cast<int64_t>(items.size());
  std::map<std::string, SerieGrupo> groups;  // byte order of the key
  for (const auto& item : items) {
    std::string tipo(base::TrimSpace(item.Tipo));
    std::string serie = base::ToUpperASCII(base::TrimSpace(item.Serie));
    std::string numText(base::TrimSpace(item.Numero));
    // The voucher text is consulted only when the type is blank, and fills only blank parts:
    // "F001-15" splits at its first dash into series F001 and number 15.
    if (tipo.empty()) {
      if (auto dash = item.CompPago.find('-'); dash != std::string::npos) {
        if (serie.empty()) serie = base::ToUpperASCII(base::TrimSpace(std::string_view(item.CompPago).substr(0, dash)));
        if (numText.empty()) numText = std::string(base::TrimSpace(std::string_view(item.CompPago).substr(dash + 1)));
      }
    }
    auto num = parseNumero(numText);
    if (!num || serie.empty()) continue;
    // Defaulted only now, because a blank type is what opens the voucher text above.
    if (tipo.empty()) tipo = "01";
    // Types compare as written, so "01" and "1" form separate groups. The map's order also fixes
    // the order of the report's lists.
    auto [it, fresh] = groups.try_emplace(tipo + "||" + serie);
    SerieGrupo& g = it->second;
    if (fresh) {
      g.tipoDoc = tipo;
      g.serie = serie;
      g.maxPad = num->width;
    }
    g.maxPad = std::max(g.maxPad, num->width);
    g.minNum = std::min(g.minNum, num->value);
    g.maxNum = std::max(g.maxNum, num->value);
    g.items.push_back(ItemRef{num->value, &item});
  }

  rep.total_series = static_cast<int64_t>(groups.size());
  // Filled even when nothing is found, so that ToJSON writes [] instead of null.
  rep.series_revisadas.emplace();
  rep.advertencias.emplace();
  rep.faltantes.emplace();
  for (auto& [key, g] : groups) {
    rep.series_revisadas->push_back(fmt::format("{} - {}", g.tipoDoc, g.serie));
    std::vector<int64_t> nums;
    nums.reserve(g.items.size());
    for (const auto& r : g.items) nums.push_back(r.numero);
    std::sort(nums.begin(), nums.end());
    // Repeats must not count twice: 7, 7, 8 has two distinct numbers, so 8 - 7 + 1 - 2 gives 0
    // missing.
    const auto distinct = static_cast<__int128>(std::unique(nums.begin(), nums.end()) - nums.begin());
    // Wide arithmetic: a series may span the whole 64-bit range.
    const __int128 missing = static_cast<__int128>(g.maxNum) - g.minNum + 1 - distinct;
    if (missing <= 0) continue;
    // The count is known before any row is built, so a huge span is never walked. 1 and 5002 miss
    // exactly 5000 and are listed; 1 and 10000 miss 9998 and only warn.
    if (missing > kMaxFaltantesPorSerie) {
      rep.advertencias->push_back(fmt::format(
          "Tipo {} serie {}: {} faltantes entre el n° {} y {}. Se omitió la serie para evitar inconsistencias por "
          "reinicio o error de datos.",
          g.tipoDoc, g.serie, static_cast<int64_t>(std::min<__int128>(missing, std::numeric_limits<int64_t>::max())),
          g.minNum, g.maxNum));
      // The series stays in series_revisadas but adds nothing to faltantes or
      // series_con_faltantes.
      continue;
    }
    listGaps(g, *rep.faltantes);
    ++rep.series_con_faltantes;
  }
  rep.total_faltantes = static_cast<int64_t>(rep.faltantes->size());
  return rep;
}

base::Json CorrelativosReport::ToJSON() const {
  base::Json j = base::Json::object();
  j["book"] = book;
  j["total_documentos"] = total_documentos;
  j["total_series"] = total_series;
  j["total_faltantes"] = total_faltantes;
  j["series_con_faltantes"] = series_con_faltantes;
  j["series_revisadas"] = listOrNull(series_revisadas);
  j["advertencias"] = listOrNull(advertencias);
  if (!faltantes) {
    j["faltantes"] = nullptr;
  } else {
    base::Json a = base::Json::array();
    for (const auto& f : *faltantes) {
      base::Json e = base::Json::object();
      e["tipo"] = f.tipo;
      e["serie"] = f.serie;
      e["numero"] = f.numero;
      e["numero_int"] = f.numero_int;
      e["fecha_referencia"] = f.fecha_referencia;
      e["item_propuesto"] = sirerow::ItemJSONValue(f.item_propuesto);
      a.push_back(std::move(e));
    }
    j["faltantes"] = std::move(a);
  }
  return j;
}

}  // namespace qv::validation
