#pragma once
// Request bodies read the way a streaming decoder behind a byte limit reads
// them: only the first JSON value counts, it must end within the limit, and
// whatever follows it is ignored.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace qv::api {

// The first JSON value of body. Fails when the body holds no complete
// value, when the value runs past the first `limit` bytes, or when it is
// not valid JSON.
base::Result<base::Json> decodeJSONPrefix(std::string_view body, std::size_t limit);

// A base-10 signed 64-bit integer written as digits with an optional minus
// sign, nothing else (no blanks, fractions or exponents).
bool parseInt64(std::string_view text, std::int64_t& out);

}  // namespace qv::api
