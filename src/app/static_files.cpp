/*
 * Answers web requests from a tree of static files, held either in memory or on disk behind one
 * interface. Start-up picks the source once, and the handler then asks it what a path is before
 * reading or listing anything. That answer decides between a 404, a redirect to the path's proper
 * form, a folder's index page, a generated listing and the file itself. Both sources use paths
 * without a leading slash, which the handler strips.
 */
#include "app/static_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "app/embedded_static.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "base/strings.h"

namespace qv::app {

namespace fs = std::filesystem;

// The order of the tests decides: "/app.js?v=3" is still not stored, because the extension is
// judged before the query, while "/logo.PNG" and "/data.json?v=3" may be kept for a day.
// "/data.json" without a query falls through to the last answer.
std::string CacheControlFor(std::string_view path, bool has_query) {
  std::string p = base::ToLowerASCII(path);
  if (p == "/" || p.ends_with(".html") || p.ends_with(".js") || p.ends_with(".css"))
    return "no-cache, no-store, must-revalidate";
  if (has_query || p.ends_with(".png") || p.ends_with(".svg") || p.ends_with(".ico") || p.ends_with(".woff2"))
    return "private, max-age=86400";
  return "no-cache";
}

namespace {

// files_ holds views, not copies, so the embedded bytes must outlive this object. Both tables are
// filled in the constructor and not changed afterwards.
class Embedded : public StaticSource {
 public:
  Embedded() {
    for (const auto& f : EmbeddedStaticFiles()) {
      files_[std::string(f.name)] = f.data;
      // Every parent folder of a file exists.
      std::string name(f.name);
      // "js/lib/a.js" adds "js" and then "js/lib"; the file name itself has no slash after it and
      // is left out.
      for (auto pos = name.find('/'); pos != std::string::npos; pos = name.find('/', pos + 1))
        dirs_.insert(name.substr(0, pos));
    }
    // The root is added by hand, since the loop above finds no parent for a file without a slash.
    dirs_.insert("");
  }
  Kind Stat(std::string_view rel) override {
    std::string r = Trim(rel);
    if (files_.count(r)) return Kind::kFile;
    if (dirs_.count(r)) return Kind::kDir;
    return Kind::kMissing;
  }
  std::optional<File> Read(std::string_view rel) override {
    auto it = files_.find(Trim(rel));
    if (it == files_.end()) return std::nullopt;
    return File{std::string(it->second), std::nullopt};
  }
  std::vector<std::string> List(std::string_view rel) override {
    // The added slash keeps "js" from matching "json/x". With "js/a.js", "js/lib/b.js" and
    // "js/lib/c.js", listing "js" gives "a.js" and "lib/": the set folds the two files under lib
    // into one sorted name.
    std::string prefix = Trim(rel);
    if (!prefix.empty()) prefix += '/';
    std::set<std::string> names;
    for (const auto& [name, _] : files_) {
      if (!name.starts_with(prefix)) continue;
      std::string rest = name.substr(prefix.size());
      auto slash = rest.find('/');
      names.insert(slash == std::string::npos ? rest : rest.substr(0, slash + 1));
    }
    return {names.begin(), names.end()};
  }

 private:
  static std::string Trim(std::string_view rel) {
    std::string r(rel);
    while (!r.empty() && r.back() == '/') r.pop_back();
    return r;
  }
  std::map<std::string, std::string_view> files_;
  std::set<std::string> dirs_;
};

// Goes to the disk at each call, so an edited file shows at the next request. A path that
// ConfinePath turns down is reported just like one that does not exist.
class Live : public StaticSource {
 public:
  explicit Live(fs::path root) : root_(std::move(root)) {}
  Kind Stat(std::string_view rel) override {
    auto p = base::ConfinePath(root_, rel);
    if (!p) return Kind::kMissing;
    std::error_code ec;
    auto st = fs::status(*p, ec);
    if (ec) return Kind::kMissing;
    if (fs::is_directory(st)) return Kind::kDir;
    if (fs::is_regular_file(st)) return Kind::kFile;
    return Kind::kMissing;
  }
  std::optional<File> Read(std::string_view rel) override {
    auto p = base::ConfinePath(root_, rel);
    if (!p) return std::nullopt;
    auto data = base::ReadFile(*p);
    if (!data) return std::nullopt;
    File f{std::move(*data), std::nullopt};
    struct stat st {};
    // If this call fails the content is still returned, with no modification time.
    if (::stat(p->c_str(), &st) == 0)
      f.modtime = base::SysTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    return f;
  }
  std::vector<std::string> List(std::string_view rel) override {
    std::vector<std::string> out;
    auto p = base::ConfinePath(root_, rel);
    if (!p) return out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(*p, ec)) {
      std::string name = e.path().filename().string();
      // Only entries that resolve inside the folder are listed.
      auto inner = base::ConfinePath(root_, (fs::path(rel) / name).string());
      if (!inner) continue;
      if (e.is_directory(ec)) name += '/';
      out.push_back(name);
    }
    // Directory iteration has no defined order; sorting gives the listing a steady one, as the
    // embedded source has.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  fs::path root_;
};

// Quotes are escaped as well because the result goes into a double-quoted attribute as well as
// into text.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void NotFound(net::ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

void Redirect(net::ResponseWriter& w, const std::string& to) {
  w.SetHeader("Location", to);
  w.WriteHeader(301);
}

}  // namespace

std::unique_ptr<StaticSource> EmbeddedSource() { return std::make_unique<Embedded>(); }
std::unique_ptr<StaticSource> LiveFolderSource(fs::path root) { return std::make_unique<Live>(std::move(root)); }

std::unique_ptr<StaticSource> resolveStaticDir(const std::string& static_dir_flag) {
  std::string dir(base::TrimSpace(static_dir_flag));
  if (dir.empty()) {
    const char* env = std::getenv("QUORVANE_STATIC_DIR");
    if (env) dir = std::string(base::TrimSpace(env));
  }
  // A named folder that is missing leads straight to the built-in files: a wrong flag value does
  // not fall back to the environment variable. The path is made absolute so that a later change of
  // working directory does not move the root.
  if (!dir.empty()) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) {
      base::Log("Sirviendo archivos estáticos en vivo desde: " + dir);
      return LiveFolderSource(fs::absolute(dir, ec));
    }
    base::Log("Advertencia: -static-dir " + base::Quote(dir) + " no existe; usando assets embebidos");
  }
  return EmbeddedSource();
}

net::Handler staticHandler(std::shared_ptr<StaticSource> source) {
  return [source = std::move(source)](net::ServerRequest& r, net::ResponseWriter& w) {
    // Set before any branch, so redirects and 404 answers carry it too.
    w.SetHeader("Cache-Control", CacheControlFor(r.path, !r.raw_query.empty()));
    std::string path = r.path.empty() ? "/" : r.path;
    // "/docs/index.html" goes to "/docs/", without checking that the file exists, so a folder's
    // page has one address.
    if (path.ends_with("/index.html")) {
      Redirect(w, path.substr(0, path.size() - std::string_view("index.html").size()));
      return;
    }
    std::string rel = path.substr(1);
    switch (source->Stat(rel)) {
      case StaticSource::Kind::kMissing:
        NotFound(w);
        return;
      case StaticSource::Kind::kDir: {
        // Without the final slash a browser would resolve the page's relative links against the
        // parent folder.
        if (!path.ends_with("/")) {
          Redirect(w, path + "/");
          return;
        }
        std::string index = rel + "index.html";
        if (source->Stat(index) == StaticSource::Kind::kFile) {
          auto f = source->Read(index);
          // In a live folder the file can vanish between Stat and Read.
          if (!f) return NotFound(w);
          net::ServeContent(r, w, "index.html", f->data, f->modtime);
          return;
        }
        std::string body = "<pre>\n";
        for (const auto& name : source->List(rel))
          body += "<a href=\"" + HTMLEscape(name) + "\">" + HTMLEscape(name) + "</a>\n";
        body += "</pre>\n";
        w.SetHeader("Content-Type", "text/html; charset=utf-8");
        w.WriteHeader(200);
        if (r.method != "HEAD") w.Write(body);
        return;
      }
      case StaticSource::Kind::kFile: {
        if (path.ends_with("/")) {
          // For "/css/app.css/" this sends "../app.css", which a browser resolves to
          // "/css/app.css".
          Redirect(w, "../" + fs::path(rel.substr(0, rel.size() - 1)).filename().string());
          return;
        }
        auto f = source->Read(rel);
        if (!f) return NotFound(w);
        net::ServeContent(r, w, rel, f->data, f->modtime);
        return;
      }
    }
  };
}

}  // namespace qv::app
