/*
 * Takes the server's folder paths out of answers, so that a client reads file names relative to
 * its workspace. The constructor turns the two folders into a list of literal prefixes, longest
 * first. Apply copies a text while cutting out each match that findPrefix reports, resuming from
 * the end of the last one. Wrap runs a handler against a private writer, then passes on its
 * headers, status and body, with textual bodies going through Apply whole and textual streams
 * write by write through MaskingSink.
 */
#include "workspace/path_mask.h"

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/strings.h"

namespace qv::workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAccountPrefix = "acct_";
constexpr size_t kAccountHexDigits = 24;

// A path as JSON writes it inside a string, and with the characters that
// answers escape further (<, >, &) escaped too.
std::vector<std::string> writtenForms(const fs::path& p) {
  std::vector<std::string> out;
  std::string plain = p.lexically_normal().string();
  while (plain.size() > 1 && plain.ends_with('/')) plain.pop_back();
  // A bare "/" gives no form, since it would match the start of any absolute path. An empty path,
  // which fs::absolute returns on error, gives none either, so findPrefix never searches for an
  // empty text.
  if (plain.empty() || plain == "/") return out;
  std::string json;
  base::AppendJSONString(json, plain);
  json = json.substr(1, json.size() - 2);
  std::string escaped;
  for (char c : json) {
    if (c == '<')
      escaped += "\\u003c";
    else if (c == '>')
      escaped += "\\u003e";
    else if (c == '&')
      escaped += "\\u0026";
    else
      escaped += c;
  }
  for (const std::string& s : {plain, json, escaped})
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  return out;
}

// Characters that, right after a matched folder, mean its name goes on: /srv/datos-old and
// /srv/datos.bak are not /srv/datos.
bool continuesName(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool textual(std::string_view contentType) {
  const std::string t = base::ToLowerASCII(contentType);
  return t.starts_with("application/json") || t.starts_with("text/") || t.starts_with("application/x-ndjson") ||
         t.starts_with("application/problem+json");
}

// Writes what the stream writes, masked.
class MaskingSink : public net::StreamSink {
 public:
  MaskingSink(net::StreamSink& out, const PathMask& mask) : out_(out), mask_(mask) {}
  bool Write(std::string_view data) override { return out_.Write(mask_.Apply(data)); }
  bool Stopping() const override { return out_.Stopping(); }
  void Abort() override { out_.Abort(); }

 private:
  net::StreamSink& out_;
  const PathMask& mask_;
};

}  // namespace

PathMask::PathMask(const fs::path& downloads, const fs::path& data) {
  std::set<std::pair<std::string, bool>> seen;
  auto add = [&](const fs::path& p, bool accounts) {
    if (p.empty()) return;
    std::error_code ec;
    std::vector<fs::path> forms{fs::absolute(p, ec)};
    // Resolving symbolic links can give a second spelling of the same folder, and both are masked.
    // When it fails, the absolute form is used alone.
    if (auto c = fs::weakly_canonical(p, ec); !ec) forms.push_back(c);
    for (const auto& f : forms)
      for (auto& t : writtenForms(f))
        if (seen.insert({t, accounts}).second) roots_.push_back({std::move(t), accounts});
  };
  // If both folders are the same, the list gets two entries of equal length, and the stable sort
  // keeps this one, which also strips account folders, ahead of the other.
  add(downloads, true);
  add(data, false);
  // The downloads folder is usually inside the data folder: the longer
  // prefix is taken first.
  std::stable_sort(roots_.begin(), roots_.end(),
                   [](const Root& a, const Root& b) { return a.text.size() > b.text.size(); });
}

std::pair<size_t, size_t> PathMask::findPrefix(std::string_view text, size_t from) const {
  size_t best = std::string_view::npos, len = 0;
  for (const Root& root : roots_) {
    // Only a position strictly before best can win, so when two roots match at the same place the
    // longer one, tried earlier, stands.
    for (size_t at = text.find(root.text, from); at != std::string_view::npos && at < best;
         at = text.find(root.text, at + 1)) {
      size_t end = at + root.text.size();
      // "/srv/datos2" is not under "/srv/datos".
      if (end < text.size() && text[end] != '/' && continuesName(text[end])) continue;
      if (end < text.size() && text[end] == '/') {
        ++end;
        std::string_view rest = text.substr(end);
        if (root.accounts && rest.starts_with(kAccountPrefix) &&
            rest.size() >= kAccountPrefix.size() + kAccountHexDigits &&
            std::all_of(rest.begin() + kAccountPrefix.size(),
                        rest.begin() + static_cast<ptrdiff_t>(kAccountPrefix.size() + kAccountHexDigits), isHex)) {
          // Skips 5 + 24 = 29 characters and then the slash after them, so only the part below the
          // account's folder is left.
          end += kAccountPrefix.size() + kAccountHexDigits;
          if (end < text.size() && text[end] == '/') ++end;
        }
      }
      best = at;
      len = end - at;
      break;
    }
  }
  return {best, len};
}

std::string PathMask::Apply(std::string_view text) const {
  auto [at, len] = findPrefix(text, 0);
  if (at == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  while (at != std::string_view::npos) {
    out.append(text.substr(from, at - from));
    // A folder itself, whole, reads as the workspace's own root.
    const size_t end = at + len;
    // Before a quote or the end, the match is a whole path: "/srv/datos" becomes ".", while
    // "/srv/datos/", whose slash is part of the match, becomes empty.
    if (end >= text.size() || text[end] == '"' || text[end] == '\'') {
      if (text[end - 1] != '/') out += '.';
    }
    from = end;
    std::tie(at, len) = findPrefix(text, from);
  }
  out.append(text.substr(from));
  return out;
}

net::Handler PathMask::Wrap(net::Handler next) const {
  // The mask is copied into the handler, which therefore does not need this PathMask to stay
  // alive.
  return [mask = *this, next = std::move(next)](net::ServerRequest& r, net::ResponseWriter& w) {
    // The handler answers into a writer of its own, which starts with what
    // the outer layers set; the answer is copied back masked.
    net::ResponseWriter inner;
    for (const auto& [k, v] : w.headers()) inner.AddHeader(k, v);
    next(r, inner);
    // The outer headers are replaced, not added to: inner began with a copy of them, so they would
    // appear twice, and one the handler removed would come back.
    std::set<std::string> names;
    for (const auto& [k, v] : w.headers()) names.insert(k);
    for (const auto& k : names) w.DelHeader(k);
    for (const auto& [k, v] : inner.headers()) w.AddHeader(k, v);
    if (!inner.written() && !inner.streaming()) return;
    const bool text = textual(inner.GetHeader("Content-Type"));
    if (inner.streaming()) {
      net::ResponseWriter::StreamProvider provider = inner.provider();
      if (text) {
        // Copied again, because the provider may run after this handler has returned.
        provider = [mask, provider = std::move(provider)](net::StreamSink& sink) {
          MaskingSink masked(sink, mask);
          return provider(masked);
        };
      }
      w.WriteHeader(inner.status());
      w.Stream("", std::move(provider));
      return;
    }
    w.WriteHeader(inner.status());
    std::string body = inner.TakeBody();
    if (body.empty()) return;
    w.WriteOwned(text ? mask.Apply(body) : std::move(body));
  };
}

}  // namespace qv::workspace
