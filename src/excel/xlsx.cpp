#include "excel/xlsx.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <map>
#include <pugixml.hpp>

namespace qv::excel {
namespace {

constexpr size_t kMaxColumns = 16384;
constexpr size_t kMaxRows = 1048576;
constexpr unsigned kXmlOptions = pugi::parse_default | pugi::parse_ws_pcdata;

std::string_view localName(const char* name) {
  std::string_view n = name;
  auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node child(pugi::xml_node n, std::string_view name) {
  for (auto c : n.children())
    if (localName(c.name()) == name) return c;
  return {};
}

base::Result<pugi::xml_document> loadXml(const PartLoader& loader, std::string_view part, bool required,
                                         bool* found = nullptr) {
  auto bytes = loader(part);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), fmt::format("leyendo {}", part)));
  pugi::xml_document doc;
  if (found) *found = bytes->has_value();
  if (!bytes->has_value()) {
    if (required) return base::Fail(fmt::format("el libro no contiene {}", part));
    return doc;
  }
  auto res = doc.load_buffer((*bytes)->data(), (*bytes)->size(), kXmlOptions, pugi::encoding_auto);
  if (!res) return base::Fail(fmt::format("XML inválido en {}: {}", part, res.description()));
  return doc;
}

// The text of a shared or inline string: its own <t>, or its runs' <t>s;
// phonetic hints are not part of what the cell shows.
std::string stringItemText(pugi::xml_node si) {
  std::string out;
  for (auto c : si.children()) {
    auto ln = localName(c.name());
    if (ln == "t") {
      out += c.child_value();
    } else if (ln == "r") {
      if (auto t = child(c, "t")) out += t.child_value();
    }
  }
  return out;
}

// Resolves a relationship target against the folder of the part that
// names it; absolute targets start from the package root.
std::string resolveTarget(std::string_view base_dir, std::string_view target) {
  std::string path = target.starts_with('/') ? std::string(target.substr(1)) : std::string(base_dir) + std::string(target);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string seg = path.substr(start, slash - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = slash + 1;
  }
  std::string out;
  for (auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

bool builtinDateFormat(int id) { return (id >= 14 && id <= 22) || (id >= 45 && id <= 47); }

// A custom format shows a date when it names day, month or year outside
// quoted text, escapes and colour/condition brackets.
bool customDateFormat(std::string_view code) {
  bool quoted = false;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '\\' || c == '_' || c == '*') ++i;
    else if (c == '[') {
      auto close = code.find(']', i);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (c == 'd' || c == 'D' || c == 'y' || c == 'Y') return true;
  }
  return false;
}

// Excel's 1900 serial (with its phantom 29 February) as day/month/year.
std::string serialDate(double serial) {
  long days = static_cast<long>(std::floor(serial));
  if (days < 1) return fmt::format("{}", serial);
  if (days < 60) days += 1;  // before the phantom day the 1900 calendar is one day ahead
  // days since 1899-12-30 to civil date (Howard Hinnant's algorithm).
  long z = days - 25569 + 719468;  // 25569: 1970-01-01
  long era = (z >= 0 ? z : z - 146096) / 146097;
  long doe = z - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long y = yoe + era * 400;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  long d = doy - (153 * mp + 2) / 5 + 1;
  long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:02}/{:02}/{}", d, m, y);
}

// "General" display: integers without decimals, others in their shortest
// round-trip form.
std::string generalNumber(std::string_view raw) {
  double v = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || p != raw.data() + raw.size() || !std::isfinite(v)) return std::string(raw);
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<long long>(v));
  return fmt::format("{}", v);
}

}  // namespace

std::optional<std::pair<size_t, size_t>> ParseCellRef(std::string_view ref) {
  size_t i = 0, col = 0, row = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    col = col * 26 + static_cast<size_t>((ref[i] | 0x20) - 'a' + 1);
    if (col > kMaxColumns) return std::nullopt;
    ++i;
  }
  if (i == 0 || i == ref.size()) return std::nullopt;
  for (; i < ref.size(); ++i) {
    if (ref[i] < '0' || ref[i] > '9') return std::nullopt;
    row = row * 10 + static_cast<size_t>(ref[i] - '0');
    if (row > kMaxRows) return std::nullopt;
  }
  if (row == 0) return std::nullopt;
  return std::pair{col, row};
}

struct Workbook::Impl {
  PartLoader loader;
  WorkbookLimits limits;
  std::vector<std::string> names;
  std::vector<std::string> paths;
  std::vector<std::string> shared;
  std::vector<bool> dateStyle;  // by cell style index

  struct Cell {
    size_t col = 0, row = 0;
    std::string raw, shown;
  };

  base::Result<size_t> sheetIndex(std::string_view sheet) const {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == sheet) return i;
    return base::Fail(fmt::format("la hoja {} no existe", sheet));
  }

  // Walks every cell of a sheet in document order.
  base::Status eachCell(std::string_view sheet, const std::function<void(Cell&)>& fn) const {
    auto idx = sheetIndex(sheet);
    if (!idx) return base::Fail(idx.error());
    auto doc = loadXml(loader, paths[*idx], true);
    if (!doc) return base::Fail(doc.error());
    auto data = child(child(*doc, "worksheet"), "sheetData");
    size_t count = 0, nextRow = 1;
    for (auto r : data.children()) {
      if (localName(r.name()) != "row") continue;
      size_t rowNum = r.attribute("r").as_ullong(nextRow);
      if (rowNum == 0 || rowNum > kMaxRows) return base::Fail(fmt::format("fila inválida en la hoja {}", sheet));
      nextRow = rowNum + 1;
      size_t nextCol = 1;
      for (auto c : r.children()) {
        if (localName(c.name()) != "c") continue;
        if (++count > limits.maxCells)
          return base::Fail(fmt::format("la hoja {} excede el máximo de {} celdas", sheet, limits.maxCells));
        Cell cell;
        cell.row = rowNum;
        cell.col = nextCol;
        if (auto ra = c.attribute("r")) {
          auto ref = ParseCellRef(ra.value());
          if (!ref) return base::Fail(fmt::format("referencia de celda inválida {} en la hoja {}", ra.value(), sheet));
          cell.col = ref->first;
        }
        nextCol = cell.col + 1;
        std::string_view type = c.attribute("t").value();
        auto v = child(c, "v");
        if (type == "s") {
          size_t k = v.text().as_ullong(shared.size());
          cell.raw = k < shared.size() ? shared[k] : std::string();
          cell.shown = cell.raw;
        } else if (type == "inlineStr") {
          cell.raw = stringItemText(child(c, "is"));
          cell.shown = cell.raw;
        } else if (type == "b") {
          cell.raw = v.child_value();
          cell.shown = cell.raw == "1" ? "TRUE" : "FALSE";
        } else if (type == "n" || type.empty()) {
          cell.raw = v.child_value();
          size_t style = c.attribute("s").as_ullong(0);
          if (!cell.raw.empty() && style < dateStyle.size() && dateStyle[style]) {
            double serial = 0;
            auto [p, ec] = std::from_chars(cell.raw.data(), cell.raw.data() + cell.raw.size(), serial);
            cell.shown = ec == std::errc() ? serialDate(serial) : cell.raw;
          } else {
            cell.shown = cell.raw.empty() ? std::string() : generalNumber(cell.raw);
          }
        } else {  // "str" (formula text), "e" (error), "d" (ISO date)
          cell.raw = v.child_value();
          cell.shown = cell.raw;
        }
        fn(cell);
      }
    }
    return base::Ok();
  }
};

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Workbook::~Workbook() = default;
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;

base::Result<Workbook> Workbook::Open(PartLoader loader, WorkbookLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->loader = std::move(loader);
  impl->limits = limits;

  // The workbook part is named by the package's root relationships;
  // "xl/workbook.xml" is where every writer puts it.
  std::string wbPath = "xl/workbook.xml";
  {
    auto rels = loadXml(impl->loader, "_rels/.rels", false);
    if (!rels) return base::Fail(rels.error());
    for (auto r : child(*rels, "Relationships").children()) {
      std::string_view type = r.attribute("Type").value();
      if (type.ends_with("/officeDocument")) {
        wbPath = resolveTarget("", r.attribute("Target").value());
        break;
      }
    }
  }
  auto wb = loadXml(impl->loader, wbPath, true);
  if (!wb) return base::Fail(wb.error());
  auto slash = wbPath.rfind('/');
  std::string dir = slash == std::string::npos ? "" : wbPath.substr(0, slash + 1);
  std::string relsPath = dir + "_rels/" + wbPath.substr(slash == std::string::npos ? 0 : slash + 1) + ".rels";

  std::map<std::string, std::string, std::less<>> targets;
  std::string sharedPath, stylesPath;
  {
    auto rels = loadXml(impl->loader, relsPath, true);
    if (!rels) return base::Fail(rels.error());
    for (auto r : child(*rels, "Relationships").children()) {
      std::string_view type = r.attribute("Type").value();
      std::string target = resolveTarget(dir, r.attribute("Target").value());
      if (type.ends_with("/sharedStrings")) sharedPath = target;
      else if (type.ends_with("/styles")) stylesPath = target;
      targets.emplace(r.attribute("Id").value(), std::move(target));
    }
  }

  for (auto s : child(child(*wb, "workbook"), "sheets").children()) {
    if (localName(s.name()) != "sheet") continue;
    if (impl->names.size() >= limits.maxSheets)
      return base::Fail(fmt::format("el libro excede el máximo de {} hojas", limits.maxSheets));
    std::string rid;
    for (auto a : s.attributes())
      if (localName(a.name()) == "id") rid = a.value();
    auto it = targets.find(rid);
    if (it == targets.end()) return base::Fail(fmt::format("la hoja {} no tiene contenido", s.attribute("name").value()));
    impl->names.emplace_back(s.attribute("name").value());
    impl->paths.push_back(it->second);
  }

  if (!sharedPath.empty()) {
    auto ss = loadXml(impl->loader, sharedPath, false);
    if (!ss) return base::Fail(ss.error());
    for (auto si : child(*ss, "sst").children()) {
      if (localName(si.name()) != "si") continue;
      if (impl->shared.size() >= limits.maxSharedStrings)
        return base::Fail(fmt::format("el libro excede el máximo de {} textos", limits.maxSharedStrings));
      impl->shared.push_back(stringItemText(si));
    }
  }

  if (!stylesPath.empty()) {
    auto st = loadXml(impl->loader, stylesPath, false);
    if (!st) return base::Fail(st.error());
    auto root = child(*st, "styleSheet");
    std::map<int, bool> custom;
    for (auto f : child(root, "numFmts").children())
      custom[f.attribute("numFmtId").as_int()] = customDateFormat(f.attribute("formatCode").value());
    for (auto xf : child(root, "cellXfs").children()) {
      if (localName(xf.name()) != "xf") continue;
      if (impl->dateStyle.size() >= limits.maxCells) break;
      int id = xf.attribute("numFmtId").as_int();
      auto c = custom.find(id);
      impl->dateStyle.push_back(c != custom.end() ? c->second : builtinDateFormat(id));
    }
  }
  return Workbook(std::move(impl));
}

const std::vector<std::string>& Workbook::SheetNames() const { return impl_->names; }

base::Result<std::string> Workbook::CellDisplay(std::string_view sheet, std::string_view ref) {
  auto want = ParseCellRef(ref);
  if (!want) return base::Fail(fmt::format("referencia de celda inválida {}", ref));
  std::string out;
  auto st = impl_->eachCell(sheet, [&](Impl::Cell& c) {
    if (c.col == want->first && c.row == want->second) out = std::move(c.shown);
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::vector<std::vector<std::string>>> Workbook::Rows(std::string_view sheet) {
  std::vector<std::vector<std::string>> rows;
  size_t slots = 0;
  bool tooMany = false;
  auto st = impl_->eachCell(sheet, [&](Impl::Cell& c) {
    if (tooMany) return;
    if (rows.size() < c.row) {
      slots += c.row - rows.size();
      rows.resize(c.row);
    }
    auto& row = rows[c.row - 1];
    if (row.size() < c.col) {
      slots += c.col - row.size();
      row.resize(c.col);
    }
    // Empty rows and the gaps before a cell count too, so a lone cell at the
    // sheet's far corner cannot make us allocate the whole grid.
    if (slots > impl_->limits.maxCells) tooMany = true;
    row[c.col - 1] = std::move(c.raw);
  });
  if (!st) return base::Fail(st.error());
  if (tooMany) return base::Fail(fmt::format("la hoja {} excede el máximo de {} celdas", sheet, impl_->limits.maxCells));
  for (auto& row : rows)
    while (!row.empty() && row.back().empty()) row.pop_back();
  return rows;
}

}  // namespace qv::excel
