#pragma once
// The state of a company's monthly declaration: what the store keeps for a
// month and what the company list shows for it.

#include <chrono>
#include <string_view>

namespace qv::company {

// The two stored statuses of a month's declaration.
inline constexpr std::string_view kPresentado = "PRESENTADO";
inline constexpr std::string_view kPendiente = "PENDIENTE";

// The stored status of a month's declaration.
constexpr std::string_view DeclarationStatus(bool presented) { return presented ? kPresentado : kPendiente; }

// The stored status marks the month as presented.
constexpr bool IsPresented(std::string_view status) { return status == kPresentado; }

// The state of a declaration's due date on the day today: by the whole
// calendar days left, "Vencido" once past, "Por vencer (Hoy)" on the day,
// "Por vencer" within a week, "A tiempo" before.
constexpr std::string_view DueState(std::chrono::year_month_day due, std::chrono::year_month_day today) {
  const auto days = (std::chrono::sys_days(due) - std::chrono::sys_days(today)).count();
  if (days < 0) return "Vencido";
  if (days == 0) return "Por vencer (Hoy)";
  if (days <= 7) return "Por vencer";
  return "A tiempo";
}

// The list's state of a month: a presented declaration shows "Presentado"
// whatever its due date says; otherwise the due date's own state.
constexpr std::string_view ListState(bool presented, std::string_view due_state) {
  return presented ? "Presentado" : due_state;
}

// A book's part of the verification's detail: "Presentado", else SUNAT's
// own description of the period, else "Pendiente".
constexpr std::string_view BookLabel(bool presented, std::string_view sunat_description) {
  if (presented) return "Presentado";
  return sunat_description.empty() ? "Pendiente" : sunat_description;
}

}  // namespace qv::company
