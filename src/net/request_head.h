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
  // Headers this layer answers itself rather than the transport library:
  // Range (applied by file answers alone, never to JSON) and Expect:
  // 100-continue (answered when a handler first reads the body).
  std::string range;
  bool expect_continue = false;
};

// The transport library's bound on one line of a head, its line end
// included.
inline constexpr size_t kMaxHeadLine = 8192;

// The most header lines a head may carry.
inline constexpr size_t kMaxHeadFields = 100;

// The status of a refused head (the payload of InspectRequestHead's error):
// 400 malformed, 414 request line too long, 431 header line too long.
struct HeadRefusal {
  int status = 400;
};

// The index just past the blank line that ends the head at the start of
// buf (lines end in CRLF or a bare LF), or npos while it is incomplete.
size_t FindHeadEnd(std::string_view buf);

// Checks a complete head (up to its blank line): the request line, header
// syntax (one Host, required in HTTP/1.1; no control byte in a value),
// line lengths, the number of header lines and body framing. Its error message is what the
// answer says (Spanish), with a HeadRefusal payload naming the status.
base::Result<RequestHead> InspectRequestHead(std::string_view head);

// The head as the transport library is to read it: without its Range and
// Expect lines, and with "Content-Length: 0" added when zero_length (a
// request with no framing whose method reads a body).
std::string HeadForTransport(std::string_view head, bool zero_length);

}  // namespace qv::net
