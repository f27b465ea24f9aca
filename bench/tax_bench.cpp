// The liquidation's hot paths: the month computed from 100,000 register
// rows per book, and the text of a 16 MiB declaration next to inflating its
// streams alone.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "sire/row/proposal_item.h"
#include "taxes/calculator.h"
#include "taxes/pdt.h"

namespace {

using qv::sirerow::ProposalItem;

// Builds n register rows whose amounts are decimal text, as the calculator takes them. A given
// seed repeats the same rows from run to run, so timings stay comparable.
std::vector<ProposalItem> rows(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  // Amounts are drawn in cents, from 0.01 to 50,000.00.
  std::uniform_int_distribution<int> cents(1, 5'000'000);
  std::vector<ProposalItem> out(n);
  for (auto& r : out) {
    const int base = cents(rng);
    const bool reduced = rng() % 4 == 0;
    // Integer arithmetic drops fractions of a cent: a base of 12345 gives 2222 at 18 % and 1296 at
    // 10.5 %. The largest product, 5,000,000 * 105, still fits a 32-bit int.
    const int igv = reduced ? base * 105 / 1000 : base * 18 / 100;
    // Adding 100 and cutting the first digit keeps the leading zero of the cents: 1205 gives "12",
    // then "105" without its 1, so "12.05".
    auto money = [](int c) { return std::to_string(c / 100) + "." + std::to_string(100 + c % 100).substr(1); };
    r.CompPago = "01 F001-" + std::to_string(rng() % 100000);
    r.BIGravada = money(base);
    r.IGV = money(igv);
    r.ImporteTotal = money(base + igv);
    r.DescuentoBase = r.DescuentoIGV = r.BIGravada10 = r.IGV10 = r.BIGravYNoGrav = r.GravYNoGravIGV = "0.00";
    // The second draw happens for about one row in ten, so a change here shifts the random
    // sequence of the rows that follow.
    r.BINoGravada = rng() % 10 == 0 ? money(cents(rng)) : "0.00";
    r.AdqNoGravada = r.NoGravIGV = r.ValorAdquisiciones = "0.00";
  }
  return out;
}

void BM_LiquidationFromProposals(benchmark::State& state) {
  // Different seeds keep the two books from being copies of each other.
  const auto sales = rows(100'000, 1), purchases = rows(100'000, 2);
  qv::company::Company c;
  c.RUC = "20100000001";
  c.BusinessName = "ACME SAC";
  c.Regimen = "RER";
  for (auto _ : state) {
    auto p = *qv::taxes::CalculateFromProposals(sales, purchases, "202601", c);
    benchmark::DoNotOptimize(p.TotalAPagar);
  }
  // Two books of 100,000 rows are read in each iteration.
  state.SetItemsProcessed(state.iterations() * 200'000);
}
BENCHMARK(BM_LiquidationFromProposals)->Unit(benchmark::kMillisecond);

// A 16 MiB declaration: content streams of one token per literal, most of
// them deflated, inflating to well under the 32 MiB budget.
const std::string& declaration() {
  static const std::string pdf = [] {
    std::mt19937 rng(7);
    std::string out = "%PDF-1.4\n";
    int n = 0;
    // Stopping 256 KiB short leaves room for the last object, which is little more than 64 KiB, so
    // the final resize pads with spaces and does not cut a stream.
    while (out.size() < (std::size_t{16} << 20) - (256 << 10)) {
      std::string content;
      while (content.size() < (64 << 10)) {
        content += "1 0 0 1 40 " + std::to_string(rng() % 800) + " Tm (" + std::to_string(100 + rng() % 900) +
                   ") Tj (" + std::to_string(rng() % 100000) + "." + std::to_string(10 + rng() % 90) + ") Tj\n";
      }
      std::string body = content;
      // Odd-numbered objects are deflated and even ones stay plain text; the counter is also the
      // object number.
      if (++n % 2 != 0) {
        // compressBound gives the worst-case size, so compress2 cannot run out of room. It then
        // sets len to the real size, and the second resize drops the unused tail.
        uLongf len = compressBound(content.size());
        body.resize(len);
        compress2(reinterpret_cast<Bytef*>(body.data()), &len, reinterpret_cast<const Bytef*>(content.data()),
                  content.size(), 6);
        body.resize(len);
      }
      out += std::to_string(n) + " 0 obj\n<< /Length " + std::to_string(body.size()) + " >>\nstream\n" + body +
             "\nendstream\nendobj\n";
    }
    out.resize(std::size_t{16} << 20, ' ');
    return out;
  }();
  return pdf;
}

void BM_DeclarationText(benchmark::State& state) {
  const std::string& pdf = declaration();
  for (auto _ : state) {
    auto d = qv::taxes::ParsePdt0621(pdf);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pdf.size()));
}
BENCHMARK(BM_DeclarationText)->Unit(benchmark::kMillisecond);

// The floor: finding and inflating the same streams, nothing else.
void BM_DeclarationInflateOnly(benchmark::State& state) {
  const std::string& pdf = declaration();
  // One buffer serves all the streams and is overwritten by each inflate call; only the byte count
  // is kept.
  std::string buf(1 << 20, '\0');
  for (auto _ : state) {
    std::size_t pos = 0, total = 0;
    for (;;) {
      auto at = pdf.find("stream\n", pos);
      if (at == std::string::npos) break;
      const auto start = at + 7;
      const auto end = pdf.find("endstream", start);
      if (end == std::string::npos) break;
      // Skips the 9 characters of "endstream". Otherwise the next search would find the "stream\n"
      // inside it and take it for a new stream.
      pos = end + 9;
      // Zeroed fields make zlib use its own allocator, and must be set before inflateInit.
      z_stream zs{};
      inflateInit(&zs);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pdf.data() + start));
      zs.avail_in = static_cast<uInt>(end - start);
      int rc = Z_OK;
      // Runs while inflate reports progress. A finished stream ends it, and so does a plain-text
      // one, whose first bytes fail the zlib header check and add nothing to the total.
      while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf.data());
        zs.avail_out = static_cast<uInt>(buf.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        total += buf.size() - zs.avail_out;
      }
      inflateEnd(&zs);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pdf.size()));
}
BENCHMARK(BM_DeclarationInflateOnly)->Unit(benchmark::kMillisecond);

}  // namespace
