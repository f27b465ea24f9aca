#pragma once
// Month names as SUNAT writes them: "Setiembre", not "Septiembre".

#include <array>
#include <string_view>

namespace qv::base {

inline constexpr std::array<std::string_view, 12> kMonthNames = {"Enero",     "Febrero", "Marzo",     "Abril",
                                                                 "Mayo",      "Junio",   "Julio",     "Agosto",
                                                                 "Setiembre", "Octubre", "Noviembre", "Diciembre"};

// "Set": the first three letters of month m (1..12), as short labels write them.
constexpr std::string_view MonthShortName(int m) { return kMonthNames[static_cast<std::size_t>(m - 1)].substr(0, 3); }

}  // namespace qv::base
