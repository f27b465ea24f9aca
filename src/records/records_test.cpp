/*
 * Pins the exact JSON text of the voucher, item result, token and credentials records, and the
 * results of the two normalisers. The record tests fill a value, encode it and compare the text
 * byte for byte, so key order, escaping and left-out keys are part of what is checked. The
 * voucher, item result and token are then read back through FromJSON and compared with the
 * defaulted equality, which catches a field that one direction handles and the other forgets. The
 * fixture holds the local time zone fixed, because the token's expiry is written with a local
 * offset.
 */
#include "records/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fixed_zone.h"

namespace qv::records {
namespace {

using namespace std::chrono_literals;

// Instants are written in local time: pin the zone so the bytes are fixed.
class RecordsTest : public ::testing::Test {
  // GoogleTest builds a new fixture for each test, so the zone is in place before the body runs
  // and goes away after it.
  testutil::FixedLocalZone zone_;
};

// A purchase voucher with both company fields left empty, so a test can add them and see the two
// keys appear. The "<&>" in the name is there to exercise the escaping.
Comprobante SampleVoucher() {
  Comprobante c;
  c.ID = "20100066603-01-F001-123";
  c.RUC = "20100066603";
  c.Tipo = "01";
  c.Serie = "F001";
  c.Numero = "123";
  c.Libro = "2";
  c.Periodo = "202601";
  c.RazonSocial = "ACME S.A.C. <&>";
  c.FechaEmision = "05/01/2026";
  c.Monto = "1,180.00";
  c.Moneda = "PEN";
  c.RowIndex = 7;
  c.SheetName = "Compras";
  return c;
}

TEST_F(RecordsTest, ComprobanteOmitsEmptyCompanyKeysOnly) {
  Comprobante c = SampleVoucher();
  EXPECT_EQ(
      base::EncodeJSON(c.ToJSON()),
      R"({"id":"20100066603-01-F001-123","ruc":"20100066603","tipo":"01","serie":"F001","numero":"123",)"
      R"("libro":"2","periodo":"202601","razon_social":"ACME S.A.C. \u003c\u0026\u003e","fecha_emision":"05/01/2026",)"
      R"("monto":"1,180.00","moneda":"PEN","row_index":7,"sheet_name":"Compras"})");

  // A default voucher still writes its thirteen other keys, with "" for texts and 0 for the row.
  Comprobante empty;
  EXPECT_EQ(base::EncodeJSON(empty.ToJSON()),
            R"({"id":"","ruc":"","tipo":"","serie":"","numero":"","libro":"","periodo":"","razon_social":"",)"
            R"("fecha_emision":"","monto":"","moneda":"","row_index":0,"sheet_name":""})");

  // Once filled, the two keys stand between razon_social and fecha_emision, not at the end. The
  // search text spans both neighbours to hold that position.
  c.EmpresaRUC = "20999999991";
  c.EmpresaRazon = "MI EMPRESA";
  std::string s = base::EncodeJSON(c.ToJSON());
  EXPECT_NE(
      s.find(
          R"("razon_social":"ACME S.A.C. \u003c\u0026\u003e","empresa_ruc":"20999999991","empresa_razon_social":"MI EMPRESA","fecha_emision")"),
      std::string::npos)
      << s;

  // FromJSON takes the JSON value itself, so this round trip does not pass through the text
  // escapes.
  auto back = Comprobante::FromJSON(c.ToJSON());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, c);
}

TEST_F(RecordsTest, ItemResultOptionalKeys) {
  ItemResult r;
  r.Comprobante.RUC = "20100066603";
  r.Tipo = "CDR";
  r.Exito = true;
  r.NomArchivo = "R-1.zip";
  r.RutaLocal = "/d/R-1.zip";
  r.TamanoBytes = 1024;
  r.Reintentos = 2;
  std::string s = base::EncodeJSON(r.ToJSON());
  // The searched text runs from the brace that closes the nested voucher to the final brace, so an
  // optional key written while empty would break the match.
  EXPECT_NE(
      s.find(
          R"(},"tipo":"CDR","exito":true,"nom_archivo":"R-1.zip","ruta_local":"/d/R-1.zip","tamano_bytes":1024,"reintentos":2})"),
      std::string::npos)
      << s;

  // The error key goes between tamano_bytes and reintentos, ahead of the other optional ones. Its
  // accented letter is expected as plain UTF-8, unlike the escaped characters of the voucher test.
  r.Error = "falló";
  r.Origen = "SUNAT";
  r.Categoria = "ok";
  r.EstadoCDR = "ACEPTADO";
  r.CodigoCDR = "0";
  r.MensajeCDR = "La Factura ha sido aceptada";
  r.DigestValue = "abc=";
  r.Descripcion = "a; b";
  r.Placa = "ABC-123";
  r.XMLNombre = "x.xml";
  r.XMLRuta = "/d/x.xml";
  s = base::EncodeJSON(r.ToJSON());
  EXPECT_NE(
      s.find(
          R"("tamano_bytes":1024,"error":"falló","reintentos":2,"origen":"SUNAT","categoria":"ok","estado_cdr":"ACEPTADO",)"
          R"("codigo_cdr":"0","mensaje_cdr":"La Factura ha sido aceptada","digest_value":"abc=","descripcion":"a; b",)"
          R"("placa":"ABC-123","xml_nombre":"x.xml","xml_ruta":"/d/x.xml"})"),
      std::string::npos)
      << s;
  auto back = ItemResult::FromJSON(r.ToJSON());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, r);
}

TEST_F(RecordsTest, TokenResponseJSON) {
  // 1767229200 is 2026-01-01 01:00:00 UTC, which at five hours behind is 20:00 on the last day of
  // 2025: the offset changes even the year that is printed.
  TokenResponse t{"a.b.c", "Bearer", 3600, base::SysTime(std::chrono::seconds(1767229200)), ""};
  EXPECT_EQ(
      base::EncodeJSON(t.ToJSON()),
      R"({"access_token":"a.b.c","token_type":"Bearer","expires_in":3600,"expires_at":"2025-12-31T20:00:00-05:00"})");
  t.RUC = "20100066603";
  EXPECT_EQ(
      base::EncodeJSON(t.ToJSON()),
      R"({"access_token":"a.b.c","token_type":"Bearer","expires_in":3600,"expires_at":"2025-12-31T20:00:00-05:00","ruc":"20100066603"})");
  // Equality covers ExpiresAt, so the expiry written with an offset must come back as the same
  // instant.
  auto back = TokenResponse::FromJSON(t.ToJSON());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
}

TEST_F(RecordsTest, CredentialsJSONAndEquality) {
  // The unknown member "otro" does not make the reading fail, and it is gone when the credentials
  // are written again.
  auto c = SunatCredentials::FromJSON(base::Json::parse(
      R"({"ruc":"20100066603","usuarioSol":"MODDATOS","claveSol":"moddatos","clientId":"id","clientSecret":"s1","otro":1})"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->RUC, "20100066603");
  EXPECT_EQ(c->UsuarioSOL, "MODDATOS");
  EXPECT_EQ(
      base::EncodeJSON(c->ToJSON()),
      R"({"ruc":"20100066603","usuarioSol":"MODDATOS","claveSol":"moddatos","clientId":"id","clientSecret":"s1"})");
  SunatCredentials other = *c;
  EXPECT_EQ(other, *c);
  other.ClientSecret = "s2";
  EXPECT_NE(other, *c);
  other = *c;
  other.RUC = "20100066603 ";
  EXPECT_NE(other, *c);  // byte for byte, nothing trimmed
}

TEST_F(RecordsTest, FromJSONRejectsWrongTypes) {
  struct Case {
    const char* json;
    const char* want;
  };
  // The wanted texts are fragments of the message, as the test searches for them. A number is not
  // turned into text, nor "7" into a row index.
  const Case cases[] = {
      {R"([])", "comprobante: se esperaba un objeto JSON"},
      {R"({"ruc":20100066603})", R"("ruc" debe ser texto)"},
      {R"({"row_index":"7"})", R"("row_index" debe ser un número entero)"},
      {R"({"row_index":1.5})", R"("row_index" debe ser un número entero)"},
  };
  for (const auto& tc : cases) {
    auto r = Comprobante::FromJSON(base::Json::parse(tc.json));
    ASSERT_FALSE(r.has_value()) << tc.json;
    EXPECT_NE(r.error().message().find(tc.want), std::string::npos) << r.error().message();
  }
  // 3.0 passes where 1.5 fails, because its value is whole, and a null text member is accepted.
  EXPECT_TRUE(Comprobante::FromJSON(base::Json::parse(R"({"row_index":3.0,"ruc":null})")).has_value());
}

// Uses plain TEST without the fixture, since no instant is written here.
TEST(VoucherFieldsTest, Normalisers) {
  // Blanks and letter case do not matter: "f7" gives "07". "30" and "RH" match no rule and stay as
  // they are.
  const std::pair<const char*, const char*> tipos[] = {{" 1 ", "01"}, {"f7", "07"}, {"B8", "08"},
                                                       {"30", "30"},  {"", ""},     {"RH", "RH"}};
  for (auto [in, want] : tipos) EXPECT_EQ(NormalizeTipo(in), want) << in;
  // The long values guard the limits of 64-bit integers: 9223372036854775808 is one past the
  // largest signed value and must come back unchanged, not wrapped or cut. "-05" keeps its sign
  // but "-0" becomes "0", and ".0" stays because no digits stand before the point.
  const std::pair<const char*, const char*> numeros[] = {{"000123", "123"},
                                                         {"1,234", "1234"},
                                                         {" 15.0 ", "15"},
                                                         {"+7", "7"},
                                                         {"12A.0", "12A.0"},
                                                         {"1 000", "1000"},
                                                         {"-05", "-5"},
                                                         {"99999999999999999999", "99999999999999999999"},
                                                         {".0", ".0"},
                                                         // One sign at most: a second one leaves the text as it was.
                                                         {"+-5", "+-5"},
                                                         {"-+5", "-+5"},
                                                         {"--5", "--5"},
                                                         {"-0", "0"},
                                                         {"-9223372036854775808", "-9223372036854775808"},
                                                         {"9223372036854775808", "9223372036854775808"}};
  for (auto [in, want] : numeros) EXPECT_EQ(NormalizeNumero(in), want) << in;
}

}  // namespace
}  // namespace qv::records
