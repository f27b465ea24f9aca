#pragma once
// Fee-receipt lists brought from files or pasted text: SUNAT's TXT listing,
// CSV, XLSX/XLSM workbooks (the import template or any sheet with
// recognisable columns) and lines pasted into the screen. Each call is a
// pure function of its input; rows that give no receipt are counted and
// reported as a warning, never as an error.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "records/records.h"

namespace qv::rxh {

struct ParseResult {
  std::string Modo;
  std::string Periodo;
  std::string FormatoOrigen;  // "EXCEL", "CSV", "TXT_SUNAT" or "TEXTO"
  int64_t Total = 0;
  int64_t Descartados = 0;
  std::vector<std::string> Advertencias;
  std::vector<records::Comprobante> Items;
};

base::Result<ParseResult> ParseFile(std::string_view filename, std::string_view data, std::string_view modo,
                                    std::string_view activeRUC, std::string_view activeRazon,
                                    std::string_view defaultPeriodo);
base::Result<ParseResult> ParseText(std::string_view rawText, std::string_view modo, std::string_view activeRUC,
                                    std::string_view activeRazon, std::string_view defaultPeriodo);

// Bytes as text: a UTF-8 byte-order mark dropped, bytes that are not UTF-8
// read as Windows-1252.
std::string decodeTextBytes(std::string_view data);
// The six ASCII digits of a period text, else "".
std::string normalizePeriodo(std::string_view s);
// Header text as the column search compares it ("Nro. Doc. Emisor" ->
// "nro doc emisor").
std::string normalizeHeader(std::string_view s);
// "|", "\t", ";", "," or '\0' for none.
char detectDelimiter(const std::vector<std::string>& lines);

}  // namespace qv::rxh
