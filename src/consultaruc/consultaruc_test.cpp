// RUC and DNI lookups against the loopback lookup service: which paths are
// asked in which order with which headers, what the answers become, the
// activity guess and the cache.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include <nlohmann/json.hpp>

#include "consultaruc/consultaruc.h"
#include "fakes/lookup_fake.h"

namespace qv::consultaruc {
namespace {

// Each test gets its own service, cache and token, so nothing leaks in through the process-wide
// cache.
struct Lookup : ::testing::Test {
  // Makes a new Service each time, which reads token at that moment; a test must set token before
  // calling this.
  Service client() { return Service(ServiceOptions{.base_url = fake.URL(), .cache = &cache, .token = tokenReader()}); }
  // The token as start-up hands it: asked whenever a client is made.
  std::function<std::string()> tokenReader() {
    // Captures the fixture, not the value, so the reader returns whatever token holds when it is
    // called.
    return [this]() -> std::string { return token; };
  }
  std::vector<fakes::FakeRequest> asked() { return fake.server.Received(); }

  fakes::LookupFake fake;
  DocCache cache;
  std::string token;  // REFDATA_API_TOKEN; empty: unset
};

// Covers the trimming and upper-casing of the name, the order of the rules and both generic texts.
// The last two rows share a name, so only the RUC prefix can explain their different results.
TEST(ActivityGuess, RulesInTableOrder) {
  struct Case {
    const char* ruc;
    const char* name;
    const char* activity;
    bool generic;
  } cases[] = {
      // "MARKET" (rule 1) lies inside "MARKETING" (rule 13), and rule 1 comes first.
      {"20123456789", "Agencia Marketing Total SAC", "4711 - VENTA AL POR MENOR EN COMERCIOS NO ESPECIALIZADOS", false},
      {"20123456789", "  botica san juan ", "4772 - VENTA AL POR MENOR DE PRODUCTOS FARMACÉUTICOS Y MÉDICOS", false},
      {"20123456789", "CONSTRUCTORA ANDES", "4100 - CONSTRUCCIÓN DE EDIFICIOS Y OBRAS DE INGENIERÍA CIVIL", false},
      {"20123456789", "TRADING DEL SUR", "4690 - VENTA AL POR MAYOR NO ESPECIALIZADA", false},
      {"10456789012", "PEREZ QUISPE JUAN", "6920 - ACTIVIDADES PROFESIONALES, TÉCNICAS Y COMERCIALES (PERSONA NATURAL)",
       true},
      {"20456789012", "PEREZ QUISPE JUAN", "4690 - COMERCIO Y SERVICIOS EMPRESARIALES GENERALES", true},
  };
  for (const auto& c : cases) {
    auto [activity, generic] = inferirActividadCIIU(c.ruc, c.name);
    EXPECT_EQ(activity, c.activity) << c.name;
    EXPECT_EQ(generic, c.generic) << c.name;
  }
}

TEST_F(Lookup, RucWithTokenAsksTheNewerInterfaceFirst) {
  // The blanks and the line break must be gone from the Authorization header checked below.
  token = "  tok-prueba \n";
  fake.Set("v2ruc", "20100047213",
           R"({"razonSocial":" EMPRESA NUEVA SAC ","estado":"ACTIVO","condicion":"HABIDO","direccion":"AV. LIMA 1",
               "ubigeo":"150101","departamento":"LIMA","provincia":"LIMA","distrito":"LIMA",
               "actividadEconomica":"6201 - SOFTWARE","EsAgenteRetencion":true,"EsBuenContribuyente":"true"})");
  // The blanks around the number are trimmed first, so it still measures 11 characters.
  auto r = client().ConsultarDocumento(" 20100047213 ");
  ASSERT_TRUE(r) << r.error().message();
  // Comparing the whole text pins the key order and shows that no ciiu key appears when the
  // service names the activity. "EsBuenContribuyente" was sent as the string "true", which does
  // not count as a boolean, so it comes out false.
  EXPECT_EQ(
      ToJSON(*r).dump(),
      R"({"success":true,"tipo_documento":"RUC","documento":"20100047213","razon_social":"EMPRESA NUEVA SAC",)"
      R"("estado":"ACTIVO","condicion":"HABIDO","direccion":"AV. LIMA 1","ubigeo":"150101","departamento":"LIMA",)"
      R"("provincia":"LIMA","distrito":"LIMA","actividad_economica":"6201 - SOFTWARE","es_agente_retencion":true,)"
      R"("es_buen_contribuyente":false,"fuente":"SUNAT Padrón Oficial"})");
  auto got = asked();
  // One request only: a named answer from the newer path ends the lookup.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/v2/sunat/ruc/full");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer tok-prueba");
  EXPECT_EQ(got[0].Header("User-Agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
}

TEST_F(Lookup, RucFallsBackToTheOlderInterface) {
  // With a token whose answer has no name, and without a token at all.
  fake.Set("v2ruc", "20100047213", R"({"razonSocial":"","nombre":null})");
  // "nombre" is empty, so the name has to come from "razonSocial", the second choice on this path.
  fake.Set("v1ruc", "20100047213", R"({"nombre":"","razonSocial":"Bodega Doña Ñusta","estado":"ACTIVO"})");
  for (bool withToken : {true, false}) {
    // The fake keeps requests from earlier passes, so each pass counts from here.
    const size_t before = asked().size();
    // With a shared cache the second pass would be answered from the first one and send nothing.
    DocCache fresh;
    if (withToken)
      token = "tok-prueba";
    else
      token.clear();
    Service svc(ServiceOptions{.base_url = fake.URL(), .cache = &fresh, .token = tokenReader()});
    auto r = svc.ConsultarRUC("20100047213");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->RazonSocial, "Bodega Doña Ñusta");
    // No activity in the answer: guessed from the name.
    EXPECT_EQ(r->ActividadEconomica, "4711 - VENTA AL POR MENOR EN COMERCIOS NO ESPECIALIZADOS");
    // "BODEGA" was found in the upper-cased name, so the activity is a guess but not the generic
    // one.
    EXPECT_TRUE(r->CIIUInferido);
    EXPECT_FALSE(r->CIIUGenerico);
    auto got = asked();
    // With a token both paths are asked, 2 requests; without one only the older path, 1 request.
    ASSERT_EQ(got.size() - before, withToken ? 2u : 1u);
    if (withToken) {
      EXPECT_EQ(got[before].path, "/v2/sunat/ruc/full");
    }
    const auto& v1 = got.back();
    EXPECT_EQ(v1.path, "/v1/ruc");
    // Holds in the pass with a token too: the older RUC path never gets it.
    EXPECT_EQ(v1.Header("Authorization"), "");
    EXPECT_EQ(v1.Header("Accept"), "application/json");
    EXPECT_EQ(v1.Header("User-Agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");
  }
}

TEST_F(Lookup, DniTriesBothPathsInOrder) {
  // Known to the newer path only, so the lookup must get past a failure on the older one.
  fake.Set("v2dni", "45678912", R"({"nombres":"ANA MARIA","apellidoPaterno":"QUISPE","apellidoMaterno":""})");
  fake.Set("v1dni", "12345678", R"({"nombre":"ROSA LUZ PAREDES"})");
  auto a = client().ConsultarDocumento("45678912");
  ASSERT_TRUE(a) << a.error().message();
  // An empty middle part leaves two blanks together.
  EXPECT_EQ(a->RazonSocial, "QUISPE  ANA MARIA");
  EXPECT_EQ(a->Fuente, "RENIEC / Padrón Oficial");
  EXPECT_EQ(ToJSON(*a).value("nombres", ""), "ANA MARIA");
  // The surname was an empty string, and ToJSON leaves empty name parts out.
  EXPECT_FALSE(ToJSON(*a).contains("apellido_materno"));
  auto got = asked();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/v1/dni");
  EXPECT_EQ(got[1].path, "/v2/reniec/dni");
  // The DNI paths accept a token, but none is set here, so the header is absent.
  EXPECT_EQ(got[1].Header("Authorization"), "");

  auto b = client().ConsultarDNI("12345678");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->RazonSocial, "ROSA LUZ PAREDES");
  // The answer had only "nombre", which fills RazonSocial whole and is not split into parts.
  EXPECT_TRUE(b->Nombres.empty() && b->ApellidoPaterno.empty());

  // Set on neither path, so both fail and the error names the number.
  auto none = client().ConsultarDNI("87654321");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no se pudo consultar el DNI 87654321 en el padrón oficial en este momento; ingrese el nombre manualmente");
}

TEST_F(Lookup, FailuresAndBadInput) {
  // Nine characters fit neither length, so the call is refused before any request, as the empty
  // list below shows.
  auto bad = client().ConsultarDocumento("123456789");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "el documento debe tener 11 dígitos para RUC o 8 para DNI");
  EXPECT_TRUE(asked().empty());

  // An 11-character text that is not all digits still goes to the service;
  // an answer past 1 MiB does not decode and counts as a failure.
  fake.Set("v1ruc", "2010004721X", R"({"nombre":")" + std::string(1100000, 'A') + R"("})");
  // The body holds over 1,100,000 bytes and the limit is 1,048,576, so it is cut inside the string
  // and the JSON has no end.
  auto big = client().ConsultarDocumento("2010004721X");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            "no se pudo consultar el RUC 2010004721X en el padrón oficial en este momento; ingrese la razón social "
            "manualmente");
  EXPECT_EQ(fake.server.Count("GET", "/v1/ruc"), 1u);
  // A failed lookup must leave nothing behind in the cache.
  EXPECT_EQ(cache.Size(), 0u);
}

TEST_F(Lookup, CacheServesRepeatsAndKeepsTheRecentlyUsed) {
  fake.Set("v1ruc", "20100047213", R"({"nombre":"UNO SAC"})");
  ASSERT_TRUE(client().ConsultarRUC("20100047213"));
  // With the service gone, a second success can come only from the cache.
  fake.Down();
  // A token would send a real lookup to the newer path; the request count staying at 1 shows that
  // the cache is read first.
  token = "otro";
  auto again = client().ConsultarRUC("20100047213");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->RazonSocial, "UNO SAC");
  EXPECT_EQ(fake.server.Received().size(), 1u);

  DocCache small(3);
  // The puts stamp a, b and c with 1, 2 and 3. Get("a") then raises a to 4, so b holds the lowest
  // stamp when "d" needs room.
  for (const char* n : {"a", "b", "c"}) small.Put(n, DocumentoResult{.RazonSocial = n});
  ASSERT_TRUE(small.Get("a"));  // "b" is now the least recently used
  small.Put("d", DocumentoResult{.RazonSocial = "d"});
  // Still 3: one entry went out for the one that came in.
  EXPECT_EQ(small.Size(), 3u);
  EXPECT_FALSE(small.Get("b"));
  for (const char* n : {"a", "c", "d"}) EXPECT_TRUE(small.Get(n)) << n;
}

}  // namespace
}  // namespace qv::consultaruc
