/*
 * Checks the records' JSON byte for byte, their round trips, the messages for wrongly typed input,
 * and the HTTP error's payload. Exact strings are compared because key order, omitted keys and
 * escaping are all part of what is expected. Tests that encode instants rely on the fixture, which
 * fixes the process time zone before each test and puts it back afterwards. The HTTP error test
 * handles no instants and so runs without the fixture.
 */
#include "sunat/records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace qv::sunat {
namespace {

using namespace std::chrono_literals;

// Instants are written in local time: pin the zone so the bytes are fixed.
class RecordsTest : public ::testing::Test {
 protected:
  // The old value is copied into a string because the pointer from getenv may stop being valid
  // once setenv changes the variable. had_tz_ is kept apart so that a TZ that was set but empty is
  // not mistaken for one that was unset.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) old_tz_ = tz;
    had_tz_ = tz != nullptr;
    // POSIX counts the offset westward, so the 5 after the name means five hours behind UTC.
    setenv("TZ", "<-05>5", 1);  // fixed -05:00, no zone database needed
    tzset();
  }
  void TearDown() override {
    if (had_tz_) setenv("TZ", old_tz_.c_str(), 1);
    else unsetenv("TZ");
    // The C library reads TZ again here; without this call the pinned zone could linger into later
    // tests in the same process.
    tzset();
  }
  std::string old_tz_;
  bool had_tz_ = false;
};

// Leaves both company fields empty, and its name holds <, & and > so that escaping gets exercised.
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
  EXPECT_EQ(base::EncodeJSON(c.ToJSON()),
            R"({"id":"20100066603-01-F001-123","ruc":"20100066603","tipo":"01","serie":"F001","numero":"123",)"
            R"("libro":"2","periodo":"202601","razon_social":"ACME S.A.C. \u003c\u0026\u003e","fecha_emision":"05/01/2026",)"
            R"("monto":"1,180.00","moneda":"PEN","row_index":7,"sheet_name":"Compras"})");

  // Even a default record keeps its other keys, with empty strings and a zero row_index.
  Comprobante empty;
  EXPECT_EQ(base::EncodeJSON(empty.ToJSON()),
            R"({"id":"","ruc":"","tipo":"","serie":"","numero":"","libro":"","periodo":"","razon_social":"",)"
            R"("fecha_emision":"","monto":"","moneda":"","row_index":0,"sheet_name":""})");

  c.EmpresaRUC = "20999999991";
  c.EmpresaRazon = "MI EMPRESA";
  std::string s = base::EncodeJSON(c.ToJSON());
  // Matches from razon_social through fecha_emision, to pin the place of the company keys as well
  // as their presence.
  EXPECT_NE(s.find(R"("razon_social":"ACME S.A.C. \u003c\u0026\u003e","empresa_ruc":"20999999991","empresa_razon_social":"MI EMPRESA","fecha_emision")"),
            std::string::npos)
      << s;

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
  // The leading brace closes the nested comprobante and the last one closes the result, so the
  // match also proves that no optional key was written.
  EXPECT_NE(s.find(R"(},"tipo":"CDR","exito":true,"nom_archivo":"R-1.zip","ruta_local":"/d/R-1.zip","tamano_bytes":1024,"reintentos":2})"),
            std::string::npos)
      << s;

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
  // The accented letter is expected as it stands, not as an escape, and error sits before
  // reintentos.
  EXPECT_NE(s.find(R"("tamano_bytes":1024,"error":"falló","reintentos":2,"origen":"SUNAT","categoria":"ok","estado_cdr":"ACEPTADO",)"
                   R"("codigo_cdr":"0","mensaje_cdr":"La Factura ha sido aceptada","digest_value":"abc=","descripcion":"a; b",)"
                   R"("placa":"ABC-123","xml_nombre":"x.xml","xml_ruta":"/d/x.xml"})"),
            std::string::npos)
      << s;
  auto back = ItemResult::FromJSON(r.ToJSON());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, r);
}

TEST_F(RecordsTest, BatchStatusMinimalAndFull) {
  BatchStatus b;
  b.BatchID = "b1";
  b.Estado = "procesando";
  b.TotalItems = 4;
  b.Porcentaje = 50;
  b.VelocidadItemsSeg = 1.25;
  // Five hours behind UTC this falls on the previous day, 2025-12-31 at 19:00. The 120 ms are
  // expected as .12, without a trailing zero.
  b.IniciadoEn = base::SysTime(std::chrono::seconds(1767225600)) + 120ms;  // 2026-01-01T00:00:00.12Z
  // Porcentaje is a double, yet 50 must be written without a decimal part. No finalizado_en,
  // resultados, paths or category summary may appear while they are empty.
  EXPECT_EQ(base::EncodeJSON(b.ToJSON()),
            R"({"batch_id":"b1","estado":"procesando","total_items":4,"procesados":0,"exitosos":0,"errores":0,)"
            R"("pendientes_reintento":0,"fallidos_definitivos":0,"porcentaje":50,"mensaje":"",)"
            R"("iniciado_en":"2025-12-31T19:00:00.12-05:00","velocidad_items_seg":1.25,"tiempo_restante":"","hilos_activos":0})");

  // Sixty seconds after the start, which gives 19:01:00 with no fraction.
  b.FinalizadoEn = base::SysTime(std::chrono::seconds(1767225660));
  b.Resultados.push_back(ItemResult{});
  b.ManifestPath = "/m.json";
  b.TrafficLogPath = "/t.log";
  // Given out of order on purpose: the map sorts its keys, so ok comes before sin_cdr in the
  // output.
  b.ResumenCategorias = {{"sin_cdr", 1}, {"ok", 3}};
  std::string s = base::EncodeJSON(b.ToJSON());
  EXPECT_NE(s.find(R"("iniciado_en":"2025-12-31T19:00:00.12-05:00","finalizado_en":"2025-12-31T19:01:00-05:00","resultados":[{)"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find(R"("hilos_activos":0,"manifest_path":"/m.json","traffic_log_path":"/t.log","resumen_categorias":{"ok":3,"sin_cdr":1}})"),
            std::string::npos)
      << s;
  auto back = BatchStatus::FromJSON(b.ToJSON());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Equality covers the fraction of a second too, so the instants must survive being written in
  // local time and parsed again.
  EXPECT_EQ(*back, b);
}

TEST_F(RecordsTest, TokenResponseJSON) {
  // The expiry is 01:00 UTC on 2026-01-01, hence 20:00 of the day before at -05:00. The empty last
  // field is the RUC, whose key must be missing from the first output.
  TokenResponse t{"a.b.c", "Bearer", 3600, base::SysTime(std::chrono::seconds(1767229200)), ""};
  EXPECT_EQ(base::EncodeJSON(t.ToJSON()),
            R"({"access_token":"a.b.c","token_type":"Bearer","expires_in":3600,"expires_at":"2025-12-31T20:00:00-05:00"})");
  t.RUC = "20100066603";
  EXPECT_EQ(base::EncodeJSON(t.ToJSON()),
            R"({"access_token":"a.b.c","token_type":"Bearer","expires_in":3600,"expires_at":"2025-12-31T20:00:00-05:00","ruc":"20100066603"})");
  auto back = TokenResponse::FromJSON(t.ToJSON());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
}

TEST_F(RecordsTest, CredentialsJSONAndEquality) {
  // The extra key otro is ignored on reading and is gone when the record is written again.
  auto c = SunatCredentials::FromJSON(base::Json::parse(
      R"({"ruc":"20100066603","usuarioSol":"MODDATOS","claveSol":"moddatos","clientId":"id","clientSecret":"s1","otro":1})"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->RUC, "20100066603");
  EXPECT_EQ(c->UsuarioSOL, "MODDATOS");
  EXPECT_EQ(base::EncodeJSON(c->ToJSON()),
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
  // One case for a root that is not an object, then a number where text is due, text where an
  // integer is due, and a fraction.
  const Case cases[] = {
      {R"([])", "comprobante: se esperaba un objeto JSON"},
      {R"({"ruc":20100066603})", R"(el campo "ruc" debe ser texto)"},
      {R"({"row_index":"7"})", R"(el campo "row_index" debe ser entero)"},
      {R"({"row_index":1.5})", R"(el campo "row_index" debe ser entero)"},
  };
  for (const auto& tc : cases) {
    auto r = Comprobante::FromJSON(base::Json::parse(tc.json));
    // Must be an ASSERT, because the next line calls error(), which is only valid on a failed
    // result.
    ASSERT_FALSE(r.has_value()) << tc.json;
    EXPECT_NE(r.error().message().find(tc.want), std::string::npos) << r.error().message();
  }
  // A whole float counts as an integer and null counts as missing, so this record is accepted.
  EXPECT_TRUE(Comprobante::FromJSON(base::Json::parse(R"({"row_index":3.0,"ruc":null})")).has_value());
  EXPECT_FALSE(BatchStatus::FromJSON(base::Json::parse(R"({"iniciado_en":"ayer"})")).has_value());
  // The wrong type lies inside a list element, so the error has to travel from the result up to
  // the batch.
  EXPECT_FALSE(BatchStatus::FromJSON(base::Json::parse(R"({"resultados":[{"exito":"si"}]})")).has_value());
}

TEST(HTTPStatusErrorTest, TrimmedBodyAndReachableAlongChain) {
  base::Error e = NewHTTPStatusError(503, "  \r\n Servicio no disponible \n\t", 2s);
  EXPECT_EQ(e.message(), "SUNAT respondio HTTP 503: Servicio no disponible");
  base::Error wrapped = base::Wrap(base::Wrap(e, "descargando PDF"), "lote");
  // Each Wrap puts its text in front, the outermost first, and the payload must still be found
  // under both layers.
  EXPECT_EQ(wrapped.message(), "lote: descargando PDF: SUNAT respondio HTTP 503: Servicio no disponible");
  const HTTPStatusError* h = AsHTTPStatusError(wrapped);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->StatusCode, 503);
  EXPECT_EQ(h->Body, "Servicio no disponible");
  EXPECT_EQ(h->RetryAfter, 2s);
  // Same wording but no payload, so the lookup has to fail.
  EXPECT_EQ(AsHTTPStatusError(base::Error::New("SUNAT respondio HTTP 503: x")), nullptr);  // never by text
  EXPECT_EQ(AsHTTPStatusError(base::Error()), nullptr);
}

}  // namespace
}  // namespace qv::sunat
