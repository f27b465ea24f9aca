#pragma once
// Reading a multipart/form-data request body (RFC 7578) that the server has
// already taken in whole under its route's body limit.

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::net {

struct FormFile {
  std::string filename;  // as the client sent it; never a path to trust
  std::string content_type;
  std::string data;
};

struct MultipartForm {
  // The first value of each plain field and the first file of each file
  // field, by field name.
  std::map<std::string, std::string, std::less<>> values;
  std::map<std::string, FormFile, std::less<>> files;
};

// Fails when the Content-Type is not multipart/form-data with a boundary,
// or the body is not a complete, well-formed form.
base::Result<MultipartForm> ParseMultipartForm(std::string_view content_type, std::string_view body);

}  // namespace qv::net
