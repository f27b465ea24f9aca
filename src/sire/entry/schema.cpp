/*
 * Lays out the fields of the manual voucher form for each book and writes fields and issues as
 * JSON. Schema appends the fields in form order, choosing the position by book, and copies the
 * shared option tables into the select fields. Build walks the same list to decide which values to
 * accept, read and check, so a change to a kind, group, condition or limit here changes the
 * validation as well as the form.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "records/records.h"
#include "sire/entry/sireentry.h"

namespace qv::sireentry {

namespace {

using Options = std::vector<Option>;

// The order matters beyond display: voucherTypesRVIE takes the first five entries by position, so
// inserting a type among them would change the sales form too.
const Options& voucherTypesRCE() {
  // Built on the first call and kept for the rest of the program, which makes the returned
  // reference lasting; C++ guarantees that concurrent first calls build it once.
  static const Options o = {{"01", "Factura"},
                            {"07", "Nota de crédito"},
                            {"08", "Nota de débito"},
                            {"12", "Ticket de máquina registradora"},
                            {"14", "Recibo de servicios públicos"},
                            {"03", "Boleta de venta"},
                            {"02", "Recibo por honorarios"},
                            {"04", "Liquidación de compra"},
                            {"50", "DAM · importación definitiva"},
                            {"52", "DSI · importación simplificada"}};
  return o;
}

const Options& voucherTypesRVIE() {
  static const Options o = [] {
    // Takes 01, 07, 08, 12 and 14. Type 03 is added next, making six, while 02, 04, 50 and 52 stay
    // out of the sales form.
    Options first(voucherTypesRCE().begin(), voucherTypesRCE().begin() + 5);
    first.push_back({"03", "Boleta de venta"});
    return first;
  }();
  return o;
}

// The value "0" has a rule of its own in Build: it lets the third party's number and name stay
// empty, and refuses them when filled.
const Options& identityTypes() {
  static const Options o = {{"6", "RUC"},
                            {"1", "DNI"},
                            {"4", "Carné de extranjería"},
                            {"7", "Pasaporte"},
                            {"0", "Sin documento"},
                            {"A", "Cédula diplomática"},
                            {"B", "Documento del país de residencia"}};
  return o;
}

// Build compares with "PEN" to decide whether the voucher is in foreign currency, so that value
// must stay as it is there.
const Options& currencies() {
  static const Options o = {{"PEN", "Soles"}, {"USD", "Dólares"}, {"EUR", "Euros"}};
  return o;
}

const Options& classifications() {
  static const Options o = {{"1", "Mercadería, materias primas y suministros"},
                            {"2", "Activo fijo"},
                            {"3", "Otros activos"},
                            {"4", "Educación, salud, representación, viajes y similares"},
                            {"5", "Otros gastos"}};
  return o;
}

Field field(int number, std::string label, std::string kind, std::string group, bool required, std::string when,
            int max, Options options = {}) {
  // Filled by position, so the arguments must follow the order of Field's members; two texts
  // swapped by mistake would still compile.
  return Field{number, std::move(label),  std::move(kind), std::move(group), required, std::move(when),
               max,    std::move(options)};
}

// Not required, because Build stores an empty amount as "0.00". The limit of 16 applies to the
// text as typed, separators included.
Field amount(int number, std::string label, std::string group = "extra_amount") {
  return field(number, std::move(label), "amount", std::move(group), false, "", 16);
}

}  // namespace

base::Json Field::ToJSON() const {
  // The keys come out in the order they are set, and the test compares the exact text.
  base::Json j = base::Json::object();
  j["number"] = Number;
  j["label"] = Label;
  j["kind"] = Kind;
  j["group"] = Group;
  // Left out when false, so a reader has to take a missing key as not required; the keys below
  // follow the same rule.
  if (Required) j["required"] = true;
  if (!When.empty()) j["when"] = When;
  if (Max != 0) j["max"] = Max;
  if (!Options.empty()) {
    base::Json list = base::Json::array();
    // A list of pairs that start with a string becomes a JSON object, here one per option.
    for (const auto& o : Options) list.push_back(base::Json{{"value", o.Value}, {"label", o.Label}});
    j["options"] = std::move(list);
  }
  return j;
}

base::Json Issue::ToJSON() const {
  base::Json j = base::Json::object();
  // Field is the member of Issue here, the field's number, and hides the type of the same name.
  j["field"] = Field;
  j["message"] = Message;
  return j;
}

std::vector<Field> Schema(std::string_view book) {
  const bool rce = book == records::kBookRCE;
  // Positions that differ between the books: RCE first, RVIE second.
  auto at = [rce](int inRCE, int inRVIE) { return rce ? inRCE : inRVIE; };
  const Options& types = rce ? voucherTypesRCE() : voucherTypesRVIE();

  std::vector<Field> f;
  // The order of these calls is the form's order and also the order in which Build reports the
  // problems of single fields; it does not follow the numbers.
  f.push_back(field(7, "Tipo de comprobante", "select", "document", true, "", 2, types));
  f.push_back(field(5, "Fecha de emisión", "date", "document", true, "", 10));
  f.push_back(field(8, "Serie", "text", "document", true, "", 20));
  // Required takes effect only when the condition holds, as Build skips a field whose When does
  // not apply: the year is asked for types 50 and 52 alone.
  if (rce) f.push_back(field(9, "Año de la DAM o DSI", "year", "document", true, "customs", 4));
  f.push_back(field(at(10, 9), "Número de comprobante", "text", "document", true, "", 20));
  // Optional here; Build asks for it on type 14 and, in purchases, on types 50 and 52.
  f.push_back(field(6, "Fecha de vencimiento o pago", "date", "document", false, "", 10));
  f.push_back(field(at(11, 10), "Número final del rango", "text", "range", false, "", 20));
  f.push_back(field(at(12, 11), "Tipo de documento", "select", "party", true, "", 1, identityTypes()));
  f.push_back(field(at(13, 12), "Número de documento", "text", "party", true, "", 15));
  f.push_back(field(at(14, 13), "Nombre o razón social", "text", "party", true, "", 1500));
  f.push_back(field(at(26, 27), "Moneda del comprobante", "select", "currency", true, "", 3, currencies()));
  f.push_back(field(at(27, 28), "Tipo de cambio", "rate", "currency", true, "foreign", 8));
  if (rce) {
    // The first base and its tax go in the group "amount"; the ones after them take the default
    // "extra_amount", and the total has its own.
    f.push_back(amount(15, "Base · compras destinadas a operaciones gravadas / exportación", "amount"));
    f.push_back(amount(16, "IGV / IPM de esas compras", "amount"));
    f.push_back(amount(17, "Base · compras de destino mixto (gravado y no gravado)"));
    f.push_back(amount(18, "IGV / IPM de compras de destino mixto"));
    f.push_back(amount(19, "Base · compras destinadas a operaciones no gravadas"));
    f.push_back(amount(20, "IGV / IPM de compras destinadas a operaciones no gravadas"));
    f.push_back(amount(21, "Adquisiciones no gravadas"));
    f.push_back(amount(22, "ISC"));
    f.push_back(amount(23, "ICBPER"));
    f.push_back(amount(24, "Otros conceptos, cargos y descuentos"));
    f.push_back(amount(25, "Total del comprobante", "total"));
    f.push_back(field(33, "Clasificación de bienes y servicios", "select", "special", false, "", 1, classifications()));
    f.push_back(field(34, "Identificador de contrato o proyecto", "text", "special", false, "", 50));
    f.push_back(field(35, "Porcentaje de participación", "rate", "special", false, "", 5));
    // The group also matters to Build, which applies no sign rule to "special" amounts.
    f.push_back(amount(36, "Impuesto beneficiado por Ley 31053", "special"));
  } else {
    // Fields 15 and 17 come ahead of 14 and 16 because the "amount" group is listed before the
    // extra ones.
    f.push_back(amount(15, "Base imponible gravada", "amount"));
    f.push_back(amount(17, "IGV / IPM", "amount"));
    f.push_back(amount(14, "Valor facturado de exportación"));
    f.push_back(amount(16, "Descuento de base imponible"));
    f.push_back(amount(18, "Descuento de IGV / IPM"));
    f.push_back(amount(19, "Operaciones exoneradas"));
    f.push_back(amount(20, "Operaciones inafectas"));
    f.push_back(amount(21, "ISC"));
    f.push_back(amount(22, "Base imponible con IVAP"));
    f.push_back(amount(23, "IVAP"));
    f.push_back(amount(24, "ICBPER"));
    f.push_back(amount(25, "Otros conceptos y cargos"));
    f.push_back(amount(26, "Total del comprobante", "total"));
    f.push_back(field(33, "Identificador de proyecto de operadores de atribución", "text", "special", false, "", 50));
  }
  // The fields from here to 32 depend on "note", so for other types Build neither requires them
  // nor stores what was sent.
  f.push_back(field(at(28, 29), "Fecha del documento original", "date", "reference", true, "note", 10));
  f.push_back(field(at(29, 30), "Tipo del documento original", "select", "reference", true, "note", 2, types));
  f.push_back(field(at(30, 31), "Serie del documento original", "text", "reference", true, "note", 20));
  if (rce) f.push_back(field(31, "Código de aduana del documento original", "text", "reference", false, "note", 3));
  f.push_back(field(32, "Número del documento original", "text", "reference", true, "note", 20));
  // The free fields run from 42 to 80 in RCE, 39 of them, and from 34 to 50 in RVIE, 17 of them.
  // The last number equals the size of the row in Build, so the two must change together.
  const int firstFree = at(42, 34), lastFree = at(80, 50);
  for (int n = firstFree; n <= lastFree; ++n) {
    // Labels count from 1 in both books: field 42 in RCE and field 34 in RVIE are both "Campo
    // libre 1".
    f.push_back(field(n, fmt::format("Campo libre {}", n - firstFree + 1), "text", "free", false, "", 200));
  }
  return f;
}

}  // namespace qv::sireentry
