// The book generators against what any writer of the same lines must do:
// the journal and the inventory card against sorting the same rows and
// printing the same lines with snprintf, the non-domiciled package against
// zlib deflate plus Base64 of its text.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "kardex/kardex.h"
#include "librodiario/journal.h"
#include "nodomiciliados/nodom.h"

namespace {

using namespace qv;

// Odd positions become sales and even ones purchases, half of each. The amounts follow from the
// position: the first document has a base of 100, tax of 18 and a total of 118.
std::vector<librodiario::DocumentoContable> journalDocs(int n) {
  std::vector<librodiario::DocumentoContable> v(n);
  for (int i = 0; i < n; ++i) {
    auto& d = v[i];
    d.Libro = i % 2 ? "VENTAS" : "COMPRAS";
    d.FechaEmision = "2024-03-" + std::to_string(1 + i % 28);
    d.TipoCPE = "01";
    d.Serie = "F001";
    d.Numero = std::to_string(i + 1);
    d.RUCTercero = "20999999991";
    d.NombreTercero = "PROVEEDOR NUMERO " + std::to_string(i % 97);
    d.BaseImponible = 100 + i % 1000;
    d.IGV = d.BaseImponible * 0.18;
    d.Total = d.BaseImponible + d.IGV;
  }
  return v;
}

void BM_Journal(benchmark::State& st) {
  const auto docs = journalDocs(100000);
  librodiario::Service svc;
  for (auto _ : st) benchmark::DoNotOptimize(svc.GenerateDiario("20100066603", "202403", "5.2", "", docs));
}
BENCHMARK(BM_Journal)->Unit(benchmark::kMillisecond);

// The line count and the sort match a journal, but several fields are constants: this measures the
// cost of ordering and printing, and its text is not a valid book.
void BM_JournalBaseline(benchmark::State& st) {
  const auto docs = journalDocs(100000);
  for (auto _ : st) {
    // The sort works in place, so each iteration needs a fresh copy; without it, later iterations
    // would sort rows already in order.
    auto rows = docs;
    // Stable, so documents with the same date keep their input order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.FechaEmision < b.FechaEmision; });
    std::string out;
    char buf[512];
    int n = 0;
    for (const auto& d : rows) {
      ++n;
      // Three lines for a sale and five for a purchase: 50,000 of each make 400,000 lines.
      for (int l = 0; l < (d.Libro == "VENTAS" ? 3 : 5); ++l) {
        int k = std::snprintf(
            buf, sizeof buf, "%s00|M%06d|M%03d|%s|||PEN|6|%s|%s|%s|%s|%s||%s|%s %s %s-%s||%.2f|%.2f||1|\r\n", "202403",
            n, l + 1, "60111", d.RUCTercero.c_str(), d.TipoCPE.c_str(), d.Serie.c_str(), d.Numero.c_str(), "15/03/2024",
            "15/03/2024", "PROV. COMPRA", d.TipoCPE.c_str(), d.Serie.c_str(), d.Numero.c_str(), d.BaseImponible, 0.0);
        // snprintf returns the length without the final zero, and that many bytes are appended.
        // This holds only while a line fits in buf, so longer fields would need a larger buffer.
        out.append(buf, k);
      }
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_JournalBaseline)->Unit(benchmark::kMillisecond);

std::vector<kardex::MovimientoInput> movements(int n) {
  std::vector<kardex::MovimientoInput> v(n);
  for (int i = 0; i < n; ++i) {
    auto& m = v[i];
    // Days 1 to 9 get a leading zero (remainder 8 gives 09, remainder 9 gives 10), so comparing
    // the dates as text puts them in calendar order.
    m.Fecha = "2024-03-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(1 + i % 28);
    m.TipoOperacion = i % 3 ? "COMPRA" : "VENTA";
    // 100,000 movements over 1,000 codes give each product 100, so the method has a real history
    // to work through per product.
    m.CodigoProducto = "PROD-" + std::to_string(i % 1000);
    m.Descripcion = "Producto " + std::to_string(i % 1000);
    m.Serie = "F001";
    m.Numero = std::to_string(i);
    m.Cantidad = 1 + i % 7;
    m.CostoUnitario = 2 + (i % 13) * 0.5;
  }
  return v;
}

void BM_KardexPEPS(benchmark::State& st) {
  const auto movs = movements(100000);
  kardex::Service svc;
  for (auto _ : st) benchmark::DoNotOptimize(svc.CalculateKardexWithMethod("202403", "PEPS", movs));
}
BENCHMARK(BM_KardexPEPS)->Unit(benchmark::kMillisecond);

void BM_KardexBaseline(benchmark::State& st) {
  const auto movs = movements(100000);
  for (auto _ : st) {
    auto rows = movs;
    // Groups the movements by product and orders each group by date, with equal dates left in
    // input order.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      return a.CodigoProducto != b.CodigoProducto ? a.CodigoProducto < b.CodigoProducto : a.Fecha < b.Fecha;
    });
    std::string b121, b131;
    char buf[768];
    int n = 0;
    for (const auto& m : rows) {
      ++n;
      int k = std::snprintf(buf, sizeof buf, "%s00|M%06d|M%06d|0001|9|01|%s|||%s|%s|%s|%s|%s|%s|%.2f|%.2f|1|\r\n",
                            "202403", n, n, m.CodigoProducto.c_str(), m.Fecha.c_str(), "01", m.Serie.c_str(),
                            m.Numero.c_str(), "02", "NIU", m.Cantidad, -0.0);
      // Must come before the next snprintf, which reuses the same buffer for the second text.
      b121.append(buf, k);
      k = std::snprintf(
          buf, sizeof buf,
          "%s00|M%06d|M%06d|0001|9|01|%s|||%s|%s|%s|%s|%s|%s|%s|%s|%.2f|%.2f|%.2f|%.2f|%.2f|%.2f|%.2f|%.2f|%.2f|1|\r\n",
          "202403", n, n, m.CodigoProducto.c_str(), m.Fecha.c_str(), "01", m.Serie.c_str(), m.Numero.c_str(), "02",
          m.Descripcion.c_str(), "NIU", "2", m.Cantidad, m.CostoUnitario, m.Cantidad * m.CostoUnitario, 0.0, 0.0, 0.0,
          m.Cantidad, m.CostoUnitario, m.Cantidad * m.CostoUnitario);
      b131.append(buf, k);
    }
    benchmark::DoNotOptimize(b121);
    benchmark::DoNotOptimize(b131);
  }
}
BENCHMARK(BM_KardexBaseline)->Unit(benchmark::kMillisecond);

// The supplier name repeats every 50 records while the document number is unique, so the text has
// both repeated and changing parts for the compressor.
std::vector<nodomiciliados::RegistroNoDom> nodomRecords(int n) {
  std::vector<nodomiciliados::RegistroNoDom> v(n);
  for (int i = 0; i < n; ++i) {
    auto& r = v[i];
    r.FechaEmision = "2024-03-05";
    r.NumeroCPE = "INV-" + std::to_string(i);
    r.ValorAdquisicion = 10 + i % 500;
    r.TipoCambio = 3.75;
    r.Moneda = "USD";
    r.RazonSocialNoDom = "CLOUD SERVICES INC " + std::to_string(i % 50);
  }
  return v;
}

void BM_NoDomPackage(benchmark::State& st) {
  const auto recs = nodomRecords(50000);
  nodomiciliados::Service svc;
  for (auto _ : st) benchmark::DoNotOptimize(svc.GenerateSIREPackage("20100066603", "202403", recs, 0));
}
BENCHMARK(BM_NoDomPackage)->Unit(benchmark::kMillisecond);

void BM_NoDomBaseline(benchmark::State& st) {
  const auto recs = nodomRecords(50000);
  nodomiciliados::Service svc;
  // The text comes from the service itself, outside the timed loop, so both benchmarks compress
  // the same bytes and the baseline leaves out the cost of producing them.
  const std::string text = svc.GenerateSIREPackage("20100066603", "202403", recs, 0).ContenidoTXT;
  for (auto _ : st) {
    // Zeroed because zlib reads the allocator fields during initialisation; null there selects its
    // default ones.
    z_stream z{};
    // The negative window size asks for raw deflate, without the zlib header and checksum, which
    // is the form ZIP entries hold.
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest possible output for this input, so the single Z_FINISH call
    // below can complete without a loop.
    std::string out(deflateBound(&z, text.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // Cuts the buffer from that upper bound to the bytes really written; otherwise the unused tail
    // would be encoded too.
    out.resize(z.total_out);
    deflateEnd(&z);
    benchmark::DoNotOptimize(base::Base64Encode(out));
  }
}
BENCHMARK(BM_NoDomBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
