// Reference data hot paths:
// - reading a 200,000-line register ZIP, against inflating the same archive
//   and counting its lines alone (the floor any reader pays);
// - lookups served from the cache, from 8 threads at once;
// - the status check against four sites that answer after 100, 200, 300 and
//   400 ms (all at once: about the slowest one).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "archive/zip.h"
#include "buencontribuyente/register.h"
#include "consultaruc/consultaruc.h"
#include "fakes/fake_server.h"
#include "sunatshortcuts/shortcuts.h"

namespace {

using namespace qv;
using namespace std::chrono_literals;

// Builds the 200,000-line archive once and shares it. Callers fetch it before their loops, so
// building it is never timed. If zipping fails the result is an empty string.
const std::string& registerZip() {
  static const std::string zip = [] {
    std::string text;
    text.reserve(200000 * 80);
    char buf[160];
    for (int i = 0; i < 200000; ++i) {
      // The longest line is about 100 bytes, so it fits in buf and n is the true length to append.
      // Days stop at 28 so that each date exists in its month: i = 30 gives 03/07/2010. The \xBA
      // and \xDA escapes are single Latin-1 bytes, not UTF-8.
      int n = std::snprintf(
          buf, sizeof(buf),
          "20%09d|EMPRESA COMERCIALIZADORA N\xBA %d DEL PER\xDA S.A.C.|%02d/%02d/20%02d|R.S. N\xBA %04d-2024/SUNAT\r\n",
          100000000 + i, i, 1 + i % 28, 1 + i % 12, 10 + i % 15, i % 10000);
      text.append(buf, static_cast<size_t>(n));
    }
    auto z = archive::ZipEntries({{"BueCont_TXT.txt", text}});
    return z ? *z : std::string();
  }();
  return zip;
}

void BM_RegisterInflateAndCountLines(benchmark::State& state) {
  const std::string& zip = registerZip();
  for (auto _ : state) {
    auto r = archive::Reader::Open(zip);
    auto text = r->Read(0);
    benchmark::DoNotOptimize(std::count(text->begin(), text->end(), '\n'));
  }
  state.SetItemsProcessed(state.iterations() * 200000);
}
BENCHMARK(BM_RegisterInflateAndCountLines)->Unit(benchmark::kMillisecond);

void BM_RegisterParse(benchmark::State& state) {
  const std::string& zip = registerZip();
  for (auto _ : state) {
    auto reg = buencontribuyente::ParseRegister(zip);
    // The row count is checked so that a parse that drops lines shows up as an error and not as a
    // faster time.
    if (!reg || reg->size() != 200000) state.SkipWithError("registro incompleto");
    benchmark::DoNotOptimize(reg);
  }
  state.SetItemsProcessed(state.iterations() * 200000);
}
BENCHMARK(BM_RegisterParse)->Unit(benchmark::kMillisecond);

consultaruc::DocCache& benchCache() {
  static consultaruc::DocCache cache;
  return cache;
}

void BM_CachedLookups(benchmark::State& state) {
  // All 8 threads run this function, and initialising a local static makes the others wait while
  // one fills the cache. No thread reaches its loop before the 1,000 entries are in.
  static bool filled = [] {
    for (int i = 0; i < 1000; ++i) {
      consultaruc::DocumentoResult r;
      r.Success = true;
      r.TipoDocumento = "RUC";
      r.Documento = "20" + std::to_string(100000000 + i);
      r.RazonSocial = "EMPRESA DE PRUEBA " + std::to_string(i) + " SOCIEDAD ANONIMA CERRADA";
      r.Estado = "ACTIVO";
      r.Condicion = "HABIDO";
      r.Direccion = "AV. JAVIER PRADO ESTE NRO. 1234 INT. 501 URB. CORPAC";
      r.ActividadEconomica = "6201 - ACTIVIDADES DE PROGRAMACIÓN INFORMÁTICA Y CONSULTORÍA TI";
      r.Fuente = "SUNAT Padrón Oficial";
      benchCache().Put(r.Documento, r);
    }
    return true;
  }();
  benchmark::DoNotOptimize(filled);
  // The lookup service is unreachable: every answer comes from the cache.
  consultaruc::Service svc({.base_url = "http://127.0.0.1:9", .cache = &benchCache()});
  // Threads start 37 keys apart (thread 3 at 111) so they don't ask for the same key in step. The
  // modulo below keeps each request within the keys stored above, 20100000000 to 20100000999.
  int i = static_cast<int>(state.thread_index()) * 37;
  for (auto _ : state) {
    auto r = svc.ConsultarDocumento("20" + std::to_string(100000000 + (i++ % 1000)));
    if (!r) state.SkipWithError("fuera de la caché");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedLookups)->Threads(8)->UseRealTime();

void BM_StatusCheckDelayed(benchmark::State& state) {
  fakes::FakeServer site;
  sunatshortcuts::Hosts h{site.URL() + "/a", "", site.URL() + "/d", site.URL() + "/c", "", site.URL() + "/b"};
  auto targets = sunatshortcuts::ProbeTargets(h);
  int delay = 100;
  for (const auto& t : targets) {
    // Cutting the server's base URL off the target leaves the path that the fake is scripted by.
    // Delays follow the order of the targets, so asking one after another would take 100 + 200 +
    // 300 + 400 = 1,000 ms.
    site.Script("HEAD", t.URL.substr(site.URL().size()),
                {{200, {}, "", "text/html", std::chrono::milliseconds(delay)}});
    delay += 100;
  }
  for (auto _ : state) {
    auto st = sunatshortcuts::CheckStatus(base::Context::Background(), targets);
    for (const auto& s : st) {
      if (!s.Online) state.SkipWithError("sitio sin respuesta");
    }
  }
}
// Wall time is measured because the check spends its time waiting, which CPU time would hardly
// show.
BENCHMARK(BM_StatusCheckDelayed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
