#pragma once
// The figures the page's checks of register rows compare against, written
// here once and handed to the page (it writes none of them): the detraction
// (SPOT) threshold and the rate of its estimate, the bank-payment
// thresholds in soles and dollars, and the reduced IGV rate a row's IGV may
// have been charged at. The UIT lives in the embedded rate table and the
// IGV rate in base/money.h.

#include <cstdint>

namespace qv::taxcalc {

// A purchase of this total or more is subject to detraction.
inline constexpr std::int64_t kSpotMinimoCents = 700'00;
// The detraction estimated on such a purchase, in percent of its total.
inline constexpr int kSpotPorcentajeEstimado = 10;
// A payment of this total or more must go through a bank (Ley N° 28194).
inline constexpr std::int64_t kBancarizacionSolesCents = 2'000'00;
inline constexpr std::int64_t kBancarizacionDolaresCents = 500'00;
// The reduced IGV rate, in percent.
inline constexpr int kIGVReducidoPercent = 10;

}  // namespace qv::taxcalc
