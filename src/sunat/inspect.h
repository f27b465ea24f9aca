#pragma once
// Looking at the bytes SUNAT returned: XML brought to UTF-8, XML and ZIP
// recognised, the state read out of a CDR, the digest value of a voucher's
// signature, error pages told from documents, and one entry taken out of a
// ZIP within a size limit. Stateless; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::sunat {

// Largest ZIP entry accepted (entries of exactly this size pass).
inline constexpr size_t kMaxZipEntrySize = size_t{64} << 20;

struct CDRSummary {
  std::string ResponseCode;  // first non-empty ResponseCode, "" when none
  std::string Description;   // first non-empty Description, "" when none
  std::string Estado;        // ACEPTADO, RECHAZADO, OBSERVADO, PROCESADO or DESCONOCIDO
};

struct ZipEntry {
  std::string Name;     // reduced to a safe base name (base::SafeBaseName)
  std::string Content;  // bytes
};

// UTF-8 without a byte order mark; UTF-16 (by its mark) decoded and its
// declaration rewritten to UTF-8. Other input comes back unchanged.
base::Result<std::string> NormalizeXMLUTF8(std::string_view data);

// True when the bytes begin, after white space, with an XML tag (UTF-8,
// with or without a mark, or UTF-16 with its mark).
bool IsXMLContent(std::string_view data);

// True when the bytes are more than three long and begin with "PK".
bool IsZipContent(std::string_view data);

// Reads the response code, description and state of a CDR. Never fails:
// malformed input yields what could be read before the first error.
CDRSummary InspectCDR(std::string_view xml);

// The first DigestValue of the document, "" when none is found.
std::string ExtractDigestValue(std::string_view xml);

// Checks that content downloaded as `expected` ("XML", "PDF", "CDR",
// "DESC") is of that kind and not an error page.
base::Status ValidateContentIntegrity(std::string_view data, std::string_view expected);

// The first entry (central directory order) whose name ends, ignoring case,
// with `extension` ("" matches any), else the first entry. Never inflates
// an entry beyond kMaxZipEntrySize; refuses entries whose real size differs
// from the declared one.
base::Result<ZipEntry> ExtractFileFromZip(std::string_view zip, std::string_view extension);
// The same with an explicit limit (tests and callers with tighter needs).
base::Result<ZipEntry> ExtractFileFromZip(std::string_view zip, std::string_view extension, size_t limit);

// The document as UTF-8 for an XML reader: after NormalizeXMLUTF8 (its
// failure ignored), a document declaring another character set is
// transcoded by the label of its declaration (WHATWG labels of UTF-8,
// windows-1252 / ISO-8859-1 / ASCII and ISO-8859-15). Unknown labels fail.
base::Result<std::string> XMLBytesForReading(std::string_view data);

}  // namespace qv::sunat
