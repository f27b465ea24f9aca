#pragma once
// The multi-user server's answers name files by their place in the
// account's own workspace: a web client never sees the server's folders.
// Every account's files live in a folder of its own under the downloads
// folder ("acct_" and 24 hex digits), so a path there reads as the rest of
// it; any other path under the data or downloads folder reads as its part
// below that folder. The masking is applied to answers as they leave, so
// every route (present or added later) is covered, streams included. The
// files routes take such relative paths back against the workspace's folder.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "net/server.h"

namespace qv::workspace {

class PathMask {
 public:
  // The server's folders: the downloads folder (the accounts' folders are
  // under it) and the data folder. Either may hold the other.
  PathMask(const std::filesystem::path& downloads, const std::filesystem::path& data);

  // text with every server folder path taken out, as written in JSON or
  // plain text.
  std::string Apply(std::string_view text) const;
  // next, whose textual answers (JSON, text, event streams) are masked.
  net::Handler Wrap(net::Handler next) const;

 private:
  struct Root {
    std::string text;  // as it appears in an answer
    bool accounts;     // account folders lie under it
  };
  // Position and length of the first server path prefix at or after from;
  // npos when none.
  std::pair<size_t, size_t> findPrefix(std::string_view text, size_t from) const;

  std::vector<Root> roots_;  // longest first
};

}  // namespace qv::workspace
