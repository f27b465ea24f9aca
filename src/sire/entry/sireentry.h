#pragma once
// The manual voucher form of a register book (RCE purchases, RVIE sales):
// the ordered list of editable fields, each numbered by its position in the
// book's SIRE register line, so a form value goes straight into the row
// position of the same number; and Build, which turns the typed values into
// one register row of origin "manual" with every problem tied to its field.
//
// Pure: no storage, no clock, no network; safe from any number of threads.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "sire/row/proposal_item.h"

namespace qv::sireentry {

struct Option {
  std::string Value;
  std::string Label;
};

struct Field {
  int Number = 0;
  std::string Label;
  std::string Kind;   // "select", "date", "text", "year", "rate", "amount"
  std::string Group;  // "document", "range", "party", "currency", "amount", "extra_amount", "total", "special",
                      // "reference", "free"
  bool Required = false;
  std::string When;  // "", "note", "customs", "foreign"
  int Max = 0;
  std::vector<Option> Options;

  // number, label, kind, group, required (when true), when, max, options
  // (each left out when empty or zero).
  base::Json ToJSON() const;
};

// The form of "RCE"; any other book gets the sales form.
std::vector<Field> Schema(std::string_view book);

struct Issue {
  int Field = 0;  // 0: the voucher as a whole
  std::string Message;

  base::Json ToJSON() const;  // field, message
  bool operator==(const Issue&) const = default;
};

struct BuildResult {
  sirerow::ProposalItem Item;
  std::vector<Issue> Issues;  // in the order found; none: the row is acceptable
};

// One row of the book from the form values (field number -> text; a number
// absent counts as empty). Only a bad period or book stops early, with one
// issue of field 0; otherwise every problem found is listed.
BuildResult Build(std::string_view book, std::string_view ruc, std::string_view business_name, std::string_view period,
                  const std::map<int, std::string>& values);

// True when one of items is the same voucher as item: type, series and
// number (leading zeros aside), and in the RCE the supplier too.
bool Duplicate(std::string_view book, const std::vector<sirerow::ProposalItem>& items,
               const sirerow::ProposalItem& item);

}  // namespace qv::sireentry
