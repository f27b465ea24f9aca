/*
 * Checks the masking at two levels: first Apply on literal texts, then a handler passed through
 * Wrap and called for three routes that answer with JSON, an event stream and XML. The second test
 * expects status, type and outer header to survive while only the textual bodies change.
 */
#include "workspace/path_mask.h"

#include <gtest/gtest.h>

namespace qv::workspace {
namespace {

// Five characters of prefix and exactly 24 lower-case hex digits, the shape that Apply removes as
// an account folder.
constexpr std::string_view kAcct = "acct_0123456789abcdef01234567";

TEST(PathMask, ServerFoldersBecomeWorkspacePaths) {
  // Downloads lies inside data, so an account path matches both folders at the same position and
  // the longer prefix has to win.
  const PathMask mask("/srv/qv/datos/descargas", "/srv/qv/datos");
  const std::string acct(kAcct);
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {R"({"ruta_local":"/srv/qv/datos/descargas/)" + acct + R"(/20100066603/2025/a.xml"})",
       R"({"ruta_local":"20100066603/2025/a.xml"})"},
      {R"({"base_dir":"/srv/qv/datos/descargas/)" + acct + R"("})", R"({"base_dir":"."})"},
      {R"({"base_dir":"/srv/qv/datos/descargas/)" + acct + R"(/"})", R"({"base_dir":""})"},
      // Data folder files read as their place below it.
      {R"({"path":"/srv/qv/datos/borradores/x.json","n":"/srv/qv/datos"})", R"({"path":"borradores/x.json","n":"."})"},
      // Not under the folders: kept.
      {R"({"a":"/srv/qv/datos2/x","b":"/srv/qv/dat"})", R"({"a":"/srv/qv/datos2/x","b":"/srv/qv/dat"})"},
      // Inside a sentence, and several in one text.
      {"no se pudo leer /srv/qv/datos/descargas/" + acct + "/r/x.zip ni /srv/qv/datos/app.db",
       "no se pudo leer r/x.zip ni app.db"},
      // Another account's folder name is not hidden as one's own, but the
      // server's folder is.
      {"/srv/qv/datos/descargas/acct_zz/x", "acct_zz/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask.Apply(c.in), c.out) << c.in;
}

TEST(PathMask, AnswersAndStreamsAreMaskedFilesAreNot) {
  const PathMask mask("/srv/dl", "/srv/data");
  const std::string path = "/srv/dl/" + std::string(kAcct) + "/f.xml";
  auto handler = mask.Wrap([&](net::ServerRequest& r, net::ResponseWriter& w) {
    if (r.path == "/json") {
      w.SetHeader("Content-Type", "application/json");
      w.SetHeader("X-Kept", "1");
      w.WriteHeader(201);
      w.Write("{\"p\":\"" + path + "\"}");
    } else if (r.path == "/events") {
      // Sets no status of its own, hence the expected 200. The provider returns true after the
      // first chunk and false after the second, which gives two events.
      w.Stream("text/event-stream", [&, n = 0](net::StreamSink& s) mutable {
        s.Write("data: " + path + "\n\n");
        return ++n < 2;
      });
    } else {
      w.SetHeader("Content-Type", "application/xml");
      w.Write(path);
    }
  });
  net::ServerRequest r;
  for (const auto& [target, type, status, body] : std::vector<std::tuple<std::string, std::string, int, std::string>>{
           {"/json", "application/json", 201, R"({"p":"f.xml"})"},
           {"/events", "text/event-stream", 200, "data: f.xml\n\ndata: f.xml\n\n"},
           {"/file", "application/xml", 200, path}}) {
    r.path = target;
    net::ResponseWriter w;
    // Set before the call, as an outer layer would, to check that it is still there once the
    // headers have been replaced.
    w.SetHeader("X-Outer", "1");
    handler(r, w);
    EXPECT_EQ(w.status(), status) << target;
    EXPECT_EQ(w.GetHeader("Content-Type"), type) << target;
    EXPECT_EQ(w.GetHeader("X-Outer"), "1") << target;
    EXPECT_EQ(w.streaming() ? w.DrainStream() : w.body(), body) << target;
  }
}

}  // namespace
}  // namespace qv::workspace
