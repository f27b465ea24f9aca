#pragma once
// Request bodies read the way a streaming decoder behind a byte limit reads
// them: only the first JSON value counts, it must end within the limit, and
// whatever follows it is ignored.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace qv::api {

// A route with no limit of its own: the server's cap on request bodies
// applies.
inline constexpr std::size_t kNoBodyLimit = std::numeric_limits<std::size_t>::max();

// The one reader of request bodies: the first JSON value of body. Fails
// when the body holds no complete value ("cuerpo vacío", "JSON
// incompleto"), when the value runs past the first `limit` bytes, or when
// it is not valid JSON. With a context the failure is the caller's input
// error worded "<context>: <cause>", the sentence the route answers with.
base::Result<base::Json> decodeJSONPrefix(std::string_view body, std::size_t limit, std::string_view context = {});

// The same value as an object, for routes whose fields are all optional:
// null reads as an empty object, another kind of value fails ("se esperaba
// un objeto JSON").
base::Result<base::Json> DecodeObjectBody(std::string_view body, std::size_t limit, std::string_view context = {});

// A base-10 signed 64-bit integer written as digits with an optional minus
// sign, nothing else (no blanks, fractions or exponents).
bool parseInt64(std::string_view text, std::int64_t& out);

}  // namespace qv::api
