/*
 * Splits a multipart/form-data body held whole in memory into plain values and files.
 * ParseMultipartForm takes the boundary from the Content-Type, finds the first delimiter and then
 * handles one part per turn of its loop, until the closing delimiter returns the form. headerParam
 * serves both the request's Content-Type and each part's Content-Disposition. A part that fails a
 * check fails the whole call, so the caller gets a complete form or an error.
 */
#include "net/multipart.h"

#include "base/strings.h"

namespace qv::net {

namespace {

// The value of a parameter of a header value ("name" in
// form-data; name="x"); quotes removed, backslash escapes honoured.
std::string headerParam(std::string_view value, std::string_view param) {
  // Each turn first jumps past a ';', which skips the leading value (form-data). A ';' inside
  // quotes does not split, because the quoted branch consumes up to the closing quote:
  // filename="a;b" gives a;b.
  size_t pos = 0;
  while (pos < value.size()) {
    size_t semi = value.find(';', pos);
    if (semi == std::string_view::npos) return {};
    pos = semi + 1;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    size_t eq = value.find('=', pos);
    if (eq == std::string_view::npos) return {};
    std::string_view key = base::TrimSpace(value.substr(pos, eq - pos));
    pos = eq + 1;
    std::string v;
    if (pos < value.size() && value[pos] == '"') {
      ++pos;
      while (pos < value.size() && value[pos] != '"') {
        if (value[pos] == '\\' && pos + 1 < value.size()) ++pos;
        v.push_back(value[pos++]);
      }
      // Steps over the closing quote. When it is missing, pos ends at size + 1 and the loop test
      // stops the search.
      ++pos;
    } else {
      size_t end = value.find(';', pos);
      v = base::Trim(value.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
      pos = end == std::string_view::npos ? value.size() : end;
    }
    if (base::EqualFoldASCII(key, param)) return v;
  }
  return {};
}

}  // namespace

base::Result<MultipartForm> ParseMultipartForm(std::string_view content_type, std::string_view body) {
  const std::string_view type = base::TrimSpace(content_type.substr(0, content_type.find(';')));
  if (!base::EqualFoldASCII(type, "multipart/form-data"))
    return base::Fail(base::ErrorKind::kInvalidInput, "el cuerpo no es multipart/form-data");
  const std::string boundary = headerParam(content_type, "boundary");
  if (boundary.empty() || boundary.size() > 70)
    return base::Fail(base::ErrorKind::kInvalidInput, "límite multipart ausente o inválido");
  const std::string delim = "--" + boundary;

  MultipartForm form;
  // Text before the first delimiter is a preamble and is ignored.
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos)
    return base::Fail(base::ErrorKind::kInvalidInput, "formulario multipart sin partes");
  pos += delim.size();
  // At the top of each turn pos stands just past a delimiter, so the next two bytes tell whether
  // the form ends or another part begins.
  while (true) {
    if (body.substr(pos, 2) == "--") return form;  // the closing delimiter
    if (body.substr(pos, 2) != "\r\n")
      return base::Fail(base::ErrorKind::kInvalidInput, "formulario multipart mal formado");
    pos += 2;
    const size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos)
      return base::Fail(base::ErrorKind::kInvalidInput, "cabecera de parte multipart incompleta");
    std::string disposition, ctype;
    for (const std::string& line : base::Split(body.substr(pos, headEnd - pos), "\r\n")) {
      const size_t colon = line.find(':');
      // Lines without a colon are skipped; of a repeated header the last one counts.
      if (colon == std::string::npos) continue;
      const std::string_view name = base::TrimSpace(std::string_view(line).substr(0, colon));
      const std::string value = base::Trim(std::string_view(line).substr(colon + 1));
      if (base::EqualFoldASCII(name, "Content-Disposition")) disposition = value;
      if (base::EqualFoldASCII(name, "Content-Type")) ctype = value;
    }
    const size_t dataStart = headEnd + 4;
    // A delimiter is the boundary line itself: followed by CR LF, or by
    // "--" at the end, not by more text.
    const std::string marker = "\r\n" + delim;
    // The CR LF before the boundary belongs to the delimiter, not to the data: "CPE\r\n--xYz"
    // gives the three bytes "CPE".
    size_t next = body.find(marker, dataStart);
    while (next != std::string_view::npos) {
      const std::string_view after = body.substr(next + marker.size(), 2);
      if (after == "\r\n" || after == "--") break;
      next = body.find(marker, next + 1);
    }
    if (next == std::string_view::npos)
      return base::Fail(base::ErrorKind::kInvalidInput, "formulario multipart incompleto");
    const std::string_view data = body.substr(dataStart, next - dataStart);
    if (!base::EqualFoldASCII(base::TrimSpace(std::string_view(disposition).substr(0, disposition.find(';'))),
                              "form-data"))
      return base::Fail(base::ErrorKind::kInvalidInput, "parte multipart sin form-data");
    const std::string field = headerParam(disposition, "name");
    const bool isFile = disposition.find("filename") != std::string::npos;
    if (isFile) {
      form.files.try_emplace(field, FormFile{headerParam(disposition, "filename"), ctype, std::string(data)});
    } else {
      form.values.try_emplace(field, std::string(data));
    }
    // The 2 is the CR LF that opens the marker.
    pos = next + 2 + delim.size();
  }
}

}  // namespace qv::net
