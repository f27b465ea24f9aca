#pragma once
// One row of the SIRE client's operation table. Private to the client's
// source files.

#include <optional>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "sunat/sire_client.h"
#include "sunat/sire_internal.h"

namespace qv::sunat {

struct ProposalClient::Operation {
  std::string method;
  std::string path;  // after the base address
  Query query;       // sent when not empty
  std::optional<std::string> body;
  std::vector<int> success;  // statuses that count as success
  std::string phrase;        // prefix of every message
  // A read-only GET goes through getWithRetries with this many attempts.
  int retries = 0;
  // When set, a 405 answer is asked once more with this method.
  std::string on405;
  // Answers up to 64 MiB (file downloads).
  bool large = false;
  // Headers other than the JSON pair.
  net::Headers headers;
};

}  // namespace qv::sunat
