#pragma once
// The concept of a fee receipt (what the fee was for), read from the
// receipt's UBL XML or from a ZIP that holds it: its invoice lines'
// descriptions, else their notes.

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::rxh {

struct Concept {
  std::string Descripcion;
  std::string Observacion;
};

base::Result<Concept> ExtractConceptFromFile(std::string_view path, std::string_view ruc, std::string_view numero);
base::Result<Concept> ExtractConceptFromXML(std::string_view data);
// The receipt's XML of a filed .xml, or of the ZIP that holds it.
base::Result<std::string> readRxHXMLBytes(std::string_view path, std::string_view ruc, std::string_view numero);
// Trimmed, white space collapsed; "-", "." and "--" read as nothing.
std::string cleanConceptText(std::string_view s);

}  // namespace qv::rxh
