#pragma once
// The text a spreadsheet shows for a number under a cell's number format:
// the built-in formats by id and custom format codes (digit placeholders,
// thousands separators, percentages, literals, dates and times). Dates use
// the 1900 serial calendar and Spanish month and day names, as a Peruvian
// desktop shows them.

#include <string>
#include <string_view>
#include <vector>

namespace qv::excel {

// The format code of a built-in format id; "" for General and unknown ids.
std::string_view BuiltinFormatCode(int id);

// One piece of a format section: a literal text, or a run of one format
// letter ("yyyy", "0", ...).
struct FormatToken {
  bool literal = true;
  std::string text;
};

// A format code read once, for the many cells that share it.
class NumberFormat {
 public:
  explicit NumberFormat(std::string_view code = {});
  std::string Format(double value) const;

 private:
  struct Section {
    bool present = false;  // written in the code (an empty section defers to the first)
    bool general = false;  // shown as the general display
    bool date = false;
    std::vector<FormatToken> tokens;
  };
  std::vector<Section> sections_;
};

}  // namespace qv::excel
