// The register row: its compact values, amounts as the registers write
// them, and the builder over a row of field texts.

#include "sire/row/proposal_item.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace qv::sirerow {
namespace {

TEST(Items, TextValues) {
  const std::string fifteen(15, 'a'), sixteen(16, 'b'), name = "DISTRIBUIDORA DEL NORTE SOCIEDAD ANONIMA CERRADA";
  for (const std::string& s : {std::string(), std::string("0.00"), fifteen, sixteen, name}) {
    ItemText t = s;
    EXPECT_EQ(t, s);
    EXPECT_EQ(t.size(), s.size());
    EXPECT_EQ(std::string_view(t.c_str()), s);  // terminated
    ItemText copy = t;
    ItemText moved = std::move(copy);
    EXPECT_EQ(moved, s);
    EXPECT_TRUE(copy.empty());                             // NOLINT: a moved-from text is empty
    moved = std::string_view(moved).substr(s.size() / 2);  // from its own bytes
    EXPECT_EQ(moved, s.substr(s.size() / 2));
    t = name;
    EXPECT_EQ(t, name);
    EXPECT_EQ(fmt::format("[{}]", ItemText(s)), "[" + s + "]");
  }
}

TEST(Money, Format) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "0.00"},
      {"  ", "0.00"},
      {"1,234.5", "1234.50"},
      {"-3", "-3.00"},
      {"+5", "5.00"},
      {" 12.345 ", "12.35"},
      {"0123.40", "123.40"},
      {"1e3", "1000.00"},
      {".5", "0.50"},
      {"S/ 12", "S/ 12"},
      {"1,2x", "1,2x"},
      {"1e999", "1e999"},
      {"inf", "inf"},
      {"12.", "12.00"},
      {"-0.00", "-0.00"},
      {"99.99", "99.99"},
      // Typed into a cell: never read with its commas dropped.
      {"12,50", "12.50"},
      {"1.234,56", "1234.56"},
      {"1.234.567", "1234567.00"},
      {"1,234", "1,234"},
      {"-", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatMoney(c.in), c.out) << c.in;
}

TEST(Money, UnreadableAmountNamesItsField) {
  ProposalItem row;
  row.BIGravada = "1.234,56";
  row.IGV = "12,50";
  row.TipoCambio = "x";  // a rate, not an amount
  EXPECT_FALSE(UnreadableAmount(row).has_value());
  row.ImporteTotal = "1,234";
  auto err = UnreadableAmount(row);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->message().starts_with("Importe Total: el importe \"1,234\" es ambiguo")) << err->message();
}

TEST(Items, ShortRowAndBookFallback) {
  ProposalItem rce = ItemFromFields("RCE", {"20100000001", "", "", "", "01/01/2025", "", "1", "f001"});
  EXPECT_EQ(rce.Tipo, "01");
  EXPECT_EQ(rce.Serie, "F001");
  EXPECT_EQ(rce.Numero, "");
  EXPECT_EQ(rce.CompPago, "01 F001-");
  EXPECT_EQ(rce.RUC, "");
  EXPECT_EQ(rce.ImporteTotal, "0.00");
  EXPECT_EQ(rce.Fields.size(), 8u);
  std::vector<std::string> row(36);
  row[21] = "7";
  row[7] = "B1";
  row[8] = "9";
  ProposalItem other = ItemFromFields("otro", row);  // read as RVIE
  EXPECT_EQ(other.BIIVAP, "7.00");
  EXPECT_EQ(other.CompPago, "B1-9");
}

TEST(Items, ValuesComeFromTheFirstPositions) {
  // A proposal's reader cuts only the positions below kRowPositions: no
  // value may be read from a later one.
  for (const char* book : {"RCE", "RVIE"}) {
    std::vector<std::string> late(80, "9");
    std::fill(late.begin(), late.begin() + kRowPositions, "");
    ProposalItem read = ItemFromFields(book, late);
    ProposalItem none = ItemFromFields(book, std::vector<std::string>(kRowPositions));
    read.Fields.clear();
    none.Fields.clear();
    EXPECT_EQ(read, none) << book;
  }
}

}  // namespace
}  // namespace qv::sirerow
