/*
 * Tests the field lists, the building of rows and the comparison of vouchers through the public
 * functions alone. The Build cases start from a valid sale or purchase of January 2024 and change
 * a few fields by way of with, so the expected issues follow from those changes. Issue lists are
 * compared whole, with texts and order, so rewording a message or moving a check shows up here.
 * Some expected messages come from the register file's checks, which Build appends after the
 * form's own.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sire/entry/sireentry.h"

namespace qv::sireentry {
// Has to live in the namespace of Issue, outside the unnamed one, for GoogleTest to find it by
// argument-dependent lookup; without it a failed comparison would print the raw bytes of an Issue.
void PrintTo(const Issue& i, std::ostream* os) { *os << "{" << i.Field << ", " << i.Message << "}"; }
}  // namespace qv::sireentry

namespace qv::sireentry {
namespace {

constexpr const char* kRUC = "20100047223";
constexpr const char* kName = "Comercial Andina SAC";

using Values = std::map<int, std::string>;

// The pointer leads into the vector passed in. With a temporary such as find(Schema("RCE"), 9) it
// is valid until the end of that statement, so it must not be kept. The callers dereference it
// unchecked, so a missing field would crash the test instead of failing it.
const Field* find(const std::vector<Field>& s, int number) {
  for (const auto& f : s) {
    if (f.Number == number) return &f;
  }
  return nullptr;
}

TEST(SireEntrySchema, TheTwoForms) {
  struct Case {
    const char* book;
    size_t count;
    int last, modifiedType, rate;
  };
  // RCE has 32 named fields and 39 free ones, 71 in all; RVIE has 29 and 17, which make 46. Adding
  // a field to Schema means changing the count here.
  for (auto c : {Case{"RCE", 71, 80, 29, 27}, Case{"RVIE", 46, 50, 30, 28}}) {
    SCOPED_TRACE(c.book);
    auto s = Schema(c.book);
    // An assertion that stops the test, because front() and back() below need a list that is not
    // empty.
    ASSERT_EQ(s.size(), c.count);
    EXPECT_EQ(s.front().Number, 7);
    EXPECT_EQ(s.back().Number, c.last);
    // The number in the last label is the count of free fields: 80 - 42 + 1 = 39 and 50 - 34 + 1 =
    // 17.
    EXPECT_EQ(s.back().Label, c.book == std::string("RCE") ? "Campo libre 39" : "Campo libre 17");
    // The original document's types are the voucher types, in order.
    auto values = [](const Field* f) {
      std::vector<std::string> v;
      for (const auto& o : f->Options) v.push_back(o.Value);
      return v;
    };
    EXPECT_EQ(values(find(s, c.modifiedType)), values(find(s, 7)));
    int foreign = 0, years = 0;
    for (const auto& f : s) {
      foreign += f.When == "foreign";
      years += f.Kind == "year";
    }
    // Together with the next check this shows that the exchange rate is the one field that depends
    // on a foreign currency.
    EXPECT_EQ(foreign, 1);
    EXPECT_EQ(find(s, c.rate)->When, "foreign");
    EXPECT_EQ(years, c.book == std::string("RCE") ? 1 : 0);
  }
  // The first five purchase types plus 03.
  EXPECT_EQ(find(Schema("RVIE"), 7)->Options.size(), 6u);
  EXPECT_EQ(find(Schema("RCE"), 9)->When, "customs");
  // The exact text pins the order of the keys and the absence of "when" and "options", which are
  // empty for this field.
  EXPECT_EQ(find(Schema("RCE"), 8)->ToJSON().dump(),
            R"({"number":8,"label":"Serie","kind":"text","group":"document","required":true,"max":20})");
  // Field 6 is optional, so "required" must be missing altogether, not written as false.
  EXPECT_EQ(find(Schema("RCE"), 6)->ToJSON().dump(),
            R"({"number":6,"label":"Fecha de vencimiento o pago","kind":"date","group":"document","max":10})");
}

// A valid sales voucher of January 2024 and a valid purchase.
Values sale() {
  // The amounts add up, 100.00 + 18.00 = 118.00, so the register file's check of the total stays
  // silent. The series is in lower case on purpose: the row must hold "F001".
  return {{7, "01"},           {5, "2024-01-15"}, {8, "f001"},    {9, "123"},    {11, "6"},     {12, "20600000001"},
          {13, "Cliente SAC"}, {27, "PEN"},       {15, "100.00"}, {17, "18.00"}, {26, "118.00"}};
}
Values purchase() {
  // The same amounts as the sale at the purchase positions, where 13 is the supplier's number and
  // 25 the total.
  return {{7, "01"},      {5, "2024-01-15"},   {8, "F001"},           {10, "77"},
          {12, "6"},      {13, "20600000001"}, {14, "Proveedor SAC"}, {26, "PEN"},
          {15, "100.00"}, {16, "18.00"},       {25, "118.00"}};
}

// Works on its own copy, so the base voucher is not altered. It can replace or add a field but not
// remove one, which is why cases send "" or " " for a missing value.
Values with(Values v, const Values& changes) {
  for (const auto& [k, x] : changes) v[k] = x;
  return v;
}

TEST(SireEntryBuild, ValidRowsAreBuilt) {
  auto s = Build("RVIE", kRUC, kName, "202401", sale());
  // The streamed message is evaluated only when the check fails, that is when the list has a first
  // issue to show.
  EXPECT_TRUE(s.Issues.empty()) << s.Issues.front().Message;
  EXPECT_EQ(s.Item.Origin, "manual");
  EXPECT_EQ(s.Item.Serie, "F001");
  EXPECT_EQ(s.Item.Fecha, "15/01/2024");
  // Stops here on a wrong size, before the positions below are indexed. Fields counts from 0, so
  // Fields[2] is position 3, the period.
  ASSERT_EQ(s.Item.Fields.size(), 50u);
  EXPECT_EQ(s.Item.Fields[0], kRUC);
  EXPECT_EQ(s.Item.Fields[2], "202401");
  EXPECT_EQ(s.Item.Fields[13], "0.00");  // an amount left empty
  auto p = Build("RCE", kRUC, kName, "202401", purchase());
  EXPECT_TRUE(p.Issues.empty()) << p.Issues.front().Message;
  EXPECT_EQ(p.Item.Fields.size(), 80u);
  // In purchases the item's RUC is the supplier's, taken from position 13, not the RUC that Build
  // was given.
  EXPECT_EQ(p.Item.RUC, "20600000001");
}

// Several cases break more than one rule to pin the order. In "invoice range below" the first
// number is 77, the final one 5, the type 01 and the credit 100.00, so checkRange reports all
// three of its rules in turn. In "no document with a name" the party number is emptied but the
// name stays, and there is no range, which gives the two issues on field 12.
TEST(SireEntryBuild, Issues) {
  struct Case {
    const char* name;
    const char* book;
    const char* period;
    // The complete set of values sent, not just the changes.
    Values values;
    std::vector<Issue> want;  // exactly
  };
  // The period is judged before the book, so the first case has one issue though both are bad. In
  // "thousands comma" field 15 becomes 1000.00, and with the tax of 18.00 the parts make 1018.00
  // against a total of 118.00. In "thousands or decimals" both amounts are refused and cleared, so
  // the sum is 0.00. "import year" also sends field 6, as type 50 would otherwise raise a second
  // issue for the missing date.
  const std::vector<Case> cases = {
      {"month 13, bad book too", "rce", "202413", sale(), {{0, "Periodo inválido"}}},
      {"lower-case book", "rce", "202401", sale(), {{0, "Libro inválido"}}},
      {"fixed positions",
       "RVIE",
       "202401",
       with(sale(), {{1, "x"}, {4, " "}, {3, "202402"}}),
       {{1, "Campo no editable en este libro"}, {3, "Campo no editable en este libro"}}},
      {"reference ignored on an invoice", "RVIE", "202401", with(sale(), {{29, "bad"}, {31, "x y"}}), {}},
      {"sale issued next month",
       "RVIE",
       "202401",
       with(sale(), {{5, "2024-02-01"}}),
       {{5, "La fecha excede el periodo permitido"}, {5, "La emisión de la venta debe pertenecer al periodo"}}},
      {"sale issued earlier",
       "RVIE",
       "202401",
       with(sale(), {{5, "2023-12-31"}}),
       {{5, "La emisión de la venta debe pertenecer al periodo"}}},
      {"date as day/month/year", "RVIE", "202401", with(sale(), {{5, "15/01/2024"}}), {{5, "Fecha inválida"}}},
      {"no such day",
       "RCE",
       "202401",
       with(purchase(), {{5, "2023-02-29"}}),
       {{5, "Fecha inválida"}, {5, "Fecha inválida; use dd/mm/aaaa."}}},
      {"PEN with a blank", "RVIE", "202401", with(sale(), {{27, " PEN"}}), {{28, "Completa este campo"}}},
      {"zero exchange rate",
       "RVIE",
       "202401",
       with(sale(), {{27, "USD"}, {28, "0.000"}}),
       {{28, "El tipo de cambio debe ser mayor que cero"}}},
      {"credit note positive",
       "RVIE",
       "202401",
       with(sale(), {{7, "07"}, {29, "2024-01-02"}, {30, "01"}, {31, "F001"}, {32, "5"}}),
       {{15, "La nota de crédito usa importes negativos"},
        {17, "La nota de crédito usa importes negativos"},
        {26, "La nota de crédito usa importes negativos"}}},
      {"credit note negative",
       "RVIE",
       "202401",
       with(sale(), {{7, "07"},
                     {29, "2024-01-02"},
                     {30, "01"},
                     {31, "f001"},
                     {32, "5"},
                     {15, "-100"},
                     {17, "-18"},
                     {26, "-118"}}),
       {}},
      {"note older than its original",
       "RVIE",
       "202401",
       with(sale(), {{7, "08"}, {29, "2024-01-20"}, {30, "01"}, {31, "F 1"}, {32, "5a"}}),
       {{32, "Número del documento original inválido"},
        {31, "Serie del documento original inválida"},
        {29, "El documento original no puede ser posterior a la nota"}}},
      {"negative sale discount",
       "RVIE",
       "202401",
       with(sale(), {{16, "-1.00"}, {26, "117.00"}}),  // a discount reduces the sale whatever its sign
       {{16, "Este documento requiere un importe positivo o cero"}}},
      {"negative purchase other charges", "RCE", "202401", with(purchase(), {{24, "-1.00"}, {25, "117.00"}}), {}},
      // Amounts read as every typed amount is, then stored as "1000.00".
      {"thousands comma",
       "RCE",
       "202401",
       with(purchase(), {{15, "1,000.00"}}),
       {{25, "No cuadra con la suma de componentes (1018.00)."}}},
      {"thousands point", "RCE", "202401", with(purchase(), {{15, "1.000,00"}, {25, "1.018,00"}}), {}},
      {"comma decimals", "RCE", "202401", with(purchase(), {{15, "100,5"}, {16, "18"}, {25, "118,50"}}), {}},
      {"thousands or decimals",
       "RCE",
       "202401",
       with(purchase(), {{15, "1,000"}, {16, "inf"}}),
       {{15,
         "Base · compras destinadas a operaciones gravadas / exportación: el importe \"1,000\" es ambiguo "
         "(¿miles o decimales?); escriba los decimales, como 1,234.00 o 1.234,00, o el número sin separador, "
         "como 1234"},
        {16, "IGV / IPM de esas compras: \"inf\" no es un importe válido"},
        {25, "No cuadra con la suma de componentes (0.00)."}}},
      {"series with a blank",
       "RCE",
       "202401",
       with(purchase(), {{8, "F 01"}}),
       {{8, "Usa letras y números para la serie"}}},
      {"empty number",
       "RCE",
       "202401",
       with(purchase(), {{10, " "}}),
       {{10, "Completa este campo"}, {10, "Usa un número de hasta 20 dígitos"}, {10, "No debe estar vacío."}}},
      {"ticket range with credit",
       "RCE",
       "202401",
       with(purchase(), {{7, "12"}, {11, "90"}}),
       {{11, "Un rango de compras no puede incluir crédito fiscal"}}},
      {"invoice range below",
       "RCE",
       "202401",
       with(purchase(), {{11, "5"}}),
       {{11, "El número final debe ser mayor o igual al inicial"},
        {11, "El rango está habilitado aquí para boletas y tickets"},
        {11, "Un rango de compras no puede incluir crédito fiscal"}}},
      {"utility due next month", "RCE", "202401", with(purchase(), {{7, "14"}, {6, "2024-02-10"}}), {}},
      {"utility due two months later",
       "RCE",
       "202401",
       with(purchase(), {{7, "14"}, {6, "2024-03-10"}}),
       {{6, "La fecha excede el periodo permitido"}}},
      {"utility without due date",
       "RCE",
       "202401",
       with(purchase(), {{7, "14"}}),
       {{6, "Indica la fecha de vencimiento o pago"}, {6, "Obligatoria para recibos de servicios públicos."}}},
      {"import year",
       "RCE",
       "202401",
       with(purchase(), {{7, "50"}, {9, "1981"}, {6, "2024-01-20"}}),
       {{9, "Año aduanero inválido"}}},
      {"no document with a name",
       "RCE",
       "202401",
       with(purchase(), {{7, "03"}, {12, "0"}, {13, ""}}),
       {{12, "Selecciona un tipo de documento para los datos del tercero"}, {12, "Indica la identidad del proveedor"}}},
      {"invoice to a DNI",
       "RVIE",
       "202401",
       with(sale(), {{11, "1"}, {12, "12345678"}}),
       {{11, "La factura requiere RUC del proveedor o cliente"}}},
      {"line break and length",
       "RVIE",
       "202401",
       with(sale(), {{13, std::string(1501, 'a') + "|"}}),
       {{13, "No uses saltos de línea ni el carácter |"}, {13, "Máximo 1500 caracteres"}}},
      {"unknown option", "RCE", "202401", with(purchase(), {{33, "9"}}), {{33, "Selecciona una opción válida"}}},
      {"participation above 100",
       "RCE",
       "202401",
       with(purchase(), {{35, "100.5"}}),
       {{35, "El porcentaje no puede superar 100"}}},
  };
  for (const auto& c : cases) {
    // Names the case in a failure, since the comparisons below share the same line.
    SCOPED_TRACE(c.name);
    auto got = Build(c.book, kRUC, kName, c.period, c.values);
    // The form's own checks first, then the register file's.
    EXPECT_EQ(got.Issues, c.want);
  }
}

// Looks at the row and not at the issues. Sending position 1 does raise an issue, yet the row is
// still built, and with the RUC given to Build instead of the typed one.
TEST(SireEntryBuild, StoredValues) {
  auto b = Build("RVIE", kRUC, kName, "202401", with(sale(), {{1, "99999999999"}, {29, "2024-01-01"}}));
  EXPECT_EQ(b.Item.Fields[0], kRUC);
  EXPECT_EQ(b.Item.Fields[28], "");  // field 29 applies to notes only
  EXPECT_EQ(b.Item.Fields[7], "F001");
}

// Changes one thing at a time from a voucher that matches: first the writing of series and number,
// then the supplier, then the number itself.
TEST(SireEntryDuplicate, BySupplierOnlyInPurchases) {
  sirerow::ProposalItem stored;
  stored.RUC = "20600000001";
  stored.Tipo = "01";
  stored.Serie = "F001";
  stored.Numero = "0077";
  auto mine = stored;
  // Spaces, case and leading zeros must not hide a duplicate: " f 001 " stands for "F001" and "77"
  // for "0077".
  mine.Serie = " f 001 ";
  mine.Numero = "77";
  EXPECT_TRUE(Duplicate("RCE", {stored}, mine));
  mine.RUC = "20600000002";
  EXPECT_FALSE(Duplicate("RCE", {stored}, mine));
  // The supplier still differs here, but a sale is identified without it, so the same pair that
  // was distinct in RCE is a duplicate in RVIE.
  EXPECT_TRUE(Duplicate("RVIE", {stored}, mine));
  mine.Numero = "78";
  // In RVIE the other supplier has just been shown not to matter, so the new number alone makes
  // this voucher different.
  EXPECT_FALSE(Duplicate("RVIE", {stored}, mine));
}

}  // namespace
}  // namespace qv::sireentry
