#pragma once
// The head of an incoming request as the connection layer reads it before
// the transport library does: where it ends, and whether its body is
// framed as HTTP/1.1 allows (one length, or chunked and nothing else).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::net {

enum class BodyFraming {
  kNone,     // neither Content-Length nor Transfer-Encoding: no body
  kLength,   // Content-Length
  kChunked,  // Transfer-Encoding: chunked
};

struct RequestHead {
  std::string method;
  std::string path;  // the target without its query, as sent
  BodyFraming framing = BodyFraming::kNone;
  uint64_t content_length = 0;
};

// The index just past the blank line that ends the head at the start of
// buf (lines end in CRLF or a bare LF), or npos while it is incomplete.
size_t FindHeadEnd(std::string_view buf);

// Checks a complete head (up to its blank line): the request line, header
// syntax and body framing. Its error message is what the 400 answer says.
base::Result<RequestHead> InspectRequestHead(std::string_view head);

}  // namespace qv::net
