// Hot paths of the SUNAT clients: taking a voucher out of its ZIP, bringing
// a UTF-16 voucher to UTF-8, and the cached token read every download
// worker makes before each request.

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "auth/token_service.h"
#include "fakes/sunat_fake.h"
#include "fakes/zip_builder.h"
#include "sunat/inspect.h"

namespace {

using namespace qv;

// A ~5 MB invoice: many lines, as large vouchers have.
const std::string& Voucher5MB() {
  // Built once, on the first call, and returned by reference, so the benchmarks below share one
  // copy and pay for it outside their timed loops.
  static const std::string doc = [] {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Invoice xmlns:cac=\"urn:cac\" xmlns:cbc=\"urn:cbc\">\n";
    // The size is tested before each line is added, so the text ends slightly past 5 MiB
    // (5,242,880 bytes).
    for (int i = 0; s.size() < (5u << 20); ++i) {
      s += "<cac:InvoiceLine><cbc:ID>" + std::to_string(i) +
           "</cbc:ID><cbc:InvoicedQuantity unitCode=\"NIU\">1</cbc:InvoicedQuantity>"
           "<cac:Item><cbc:Description>Producto de prueba con descripción larga " +
           std::to_string(i * 7919) + "</cbc:Description></cac:Item></cac:InvoiceLine>\n";
    }
    return s + "</Invoice>\n";
  }();
  return doc;
}

void BM_ExtractFileFromZip(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count. The text entry comes first, so the wanted ".xml" is not the first one in the
  // archive.
  static const std::string zip =
      fakes::BuildZip({{"leeme.txt", "x"}, {"20100066603-01-F001-1.xml", Voucher5MB(), true}});
  for (auto _ : state) {
    auto r = sunat::ExtractFileFromZip(zip, ".xml");
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  // The rate counts the voucher's inflated bytes, not the size of the ZIP.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Voucher5MB().size()));
}
BENCHMARK(BM_ExtractFileFromZip)->Unit(benchmark::kMillisecond);

void BM_NormalizeXMLUTF8_UTF16(benchmark::State& state) {
  static const std::string utf16 = [] {
    std::string out = "\xFF\xFE";
    for (unsigned char c : Voucher5MB()) {  // ASCII and two-byte UTF-8 only
      // The low byte goes first, to agree with the FF FE mark: '<' becomes 3C 00.
      out += static_cast<char>(c);
      // This must be a char: appending the string literal "\0" would add nothing.
      out += '\0';
    }
    return out;
  }();
  for (auto _ : state) {
    auto r = sunat::NormalizeXMLUTF8(utf16);
    benchmark::DoNotOptimize(r);
  }
  // Input bytes are counted, about twice the voucher's size, so this rate does not compare
  // directly with the BOM benchmark's.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(utf16.size()));
}
BENCHMARK(BM_NormalizeXMLUTF8_UTF16)->Unit(benchmark::kMillisecond);

void BM_NormalizeXMLUTF8_BOM(benchmark::State& state) {
  static const std::string bom = "\xEF\xBB\xBF" + Voucher5MB();
  for (auto _ : state) {
    auto r = sunat::NormalizeXMLUTF8(bom);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bom.size()));
}
BENCHMARK(BM_NormalizeXMLUTF8_BOM)->Unit(benchmark::kMillisecond);

struct TokenFixture {
  fakes::SunatFake fake;
  std::unique_ptr<auth::TokenService> svc;
  TokenFixture() {
    fake.AutoIssueTokens(3600);
    svc = std::make_unique<auth::TokenService>(
        auth::TokenServiceOptions{std::chrono::seconds(10), fake.SecurityURL(), {}, {}, nullptr});
    // Credentials go in before the request below, which fills the cache so that the timed calls
    // find a token.
    svc->SetCredentials({"20100066603", "MODDATOS", "moddatos", "cid", "secret"});
    (void)svc->GetValidToken(base::Context::Background());
  }
};

void BM_GetValidTokenCached(benchmark::State& state) {
  // Initialisation of a static local is thread-safe: with eight threads one builds the fixture and
  // the others wait for it.
  static TokenFixture* fx = new TokenFixture();  // kept for the whole run
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto t = fx->svc->GetValidToken(ctx);
    if (!t) state.SkipWithError(t.error().message().c_str());
    benchmark::DoNotOptimize(t);
  }
}
// Wall-clock time is used because the threads run at once; one against eight shows what sharing
// the service costs.
BENCHMARK(BM_GetValidTokenCached)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
