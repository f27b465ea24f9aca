/*
 * Checks the small request helpers, mostly with tables of inputs and expected answers: account
 * names, the local desktop test, download file names, archive patterns and the wording of an
 * unreadable document. The account test carries state through one server and one account manager,
 * so its steps depend on their order. The pattern test reuses its capture strings, so a comparison
 * has to follow the match that filled them.
 */
#include "api/helpers.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>

#include "accountstate/account_manager.h"
#include "api/respond.h"
#include "api/server.h"
#include "workspace/service_ops.h"

namespace qv::api {
namespace {

TEST(HelpersTest, CurrentAccountUsername) {
  // No account state: the guest name when set, else "admin".
  {
    Server s(workspace::WithOps(ServerServices{}), BuildInfo{});
    EXPECT_EQ(s.currentAccountUsername(), "admin");
    // The override is trimmed and lower-cased by the time the name is answered.
    s.SetGuestAccountOverride("  Guest:Dev1 ");
    EXPECT_EQ(s.currentAccountUsername(), "guest:dev1");
  }
  auto am = accountstate::NewAccountManager("", "");
  Server s(workspace::WithOps(ServerServices{.accountMgr = am}), BuildInfo{});
  // Without a session the account is a guest with a blank name: the answer is "guest" here and the
  // override below. A name of its own would win over both.
  EXPECT_EQ(s.currentAccountUsername(), "guest");
  s.SetGuestAccountOverride("guest:ABC");
  EXPECT_EQ(s.currentAccountUsername(), "guest:abc");
  am->StartSession({.Username = "  Ana@Estudio.PE "});
  EXPECT_EQ(s.currentAccountUsername(), "ana@estudio.pe");
  // The server still holds the override, so ending the session brings back "guest:abc" rather than
  // "guest".
  am->EndSession();
  EXPECT_EQ(s.currentAccountUsername(), "guest:abc");
}

TEST(HelpersTest, IsGuestAccountName) {
  // Only the exact word or the prefix with its colon counts: "Guest:" passes with nothing after
  // the colon, while "guests" fails.
  for (auto [name, want] : std::initializer_list<std::pair<const char*, bool>>{{"guest", true},
                                                                               {"  GUEST ", true},
                                                                               {"guest:abc123", true},
                                                                               {"Guest:", true},
                                                                               {"guests", false},
                                                                               {"guest-1", false},
                                                                               {"admin", false},
                                                                               {"", false},
                                                                               {"x guest", false}}) {
    EXPECT_EQ(isGuestAccountName(name), want) << name;
  }
}

TEST(HelpersTest, IsLocalDesktopRequest) {
  EXPECT_TRUE(isLocalDesktopRequest(nullptr));
  // A peer address may come with or without a port, and the IPv4-mapped form counts as loopback,
  // but the name "localhost" is not taken for an address. A blank X-Forwarded-For is the same as
  // none.
  struct Case {
    const char* remote;
    const char* query;
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  } cases[] = {
      {"127.0.0.1:5050", "", {}, true},
      {"[::1]:5050", "", {}, true},
      {"::1", "", {}, true},
      {"127.8.9.1:1", "", {}, true},
      {"[::ffff:127.0.0.1]:80", "", {}, true},
      {"127.0.0.1:5050", "", {{"X-Forwarded-For", "10.0.0.2"}}, false},
      {"127.0.0.1:5050", "", {{"X-Forwarded-For", "   "}}, true},
      {"127.0.0.1:5050", "", {{"X-Quorvane-Client", "WEB"}}, false},
      {"127.0.0.1:5050", "client=Web&x=1", {}, false},
      {"127.0.0.1:5050", "client=desktop&client=web", {}, true},  // the first value counts
      {"192.168.1.4:5050", "", {}, false},
      {"localhost:5050", "", {}, false},
      {"[fe80::1%eth0]:80", "", {}, false},
      {"", "", {}, false},
  };
  for (const auto& c : cases) {
    net::ServerRequest r;
    r.remote_addr = c.remote;
    r.raw_query = c.query;
    r.headers = c.headers;
    EXPECT_EQ(isLocalDesktopRequest(&r), c.want) << c.remote << " ?" << c.query;
  }
}

TEST(HelpersTest, SanitizeHeaderFilename) {
  // Folders go first, then the last element is cleaned: "/tmp/a/b.zip/" loses its trailing
  // separator and gives "b.zip". A path of separators alone becomes one backslash, which turns
  // into "_". In "dir/ .." the last element is ".." once trimmed, so it gets the fallback name.
  for (auto [in, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"..", "archivo-sire.bin"},
           {"", "archivo-sire.bin"},
           {"   ", "archivo-sire.bin"},
           {".", "archivo-sire.bin"},
           {"C:\\Users\\ana\\Reportes\\rce;202401.txt", "rce_202401.txt"},
           {"/tmp/a/b.zip/", "b.zip"},
           {"///", "_"},
           {"C:", "archivo-sire.bin"},
           {"in\"for\r\nme.pdf", "informe.pdf"},
           {"tab\there\x7f.xml", "tabhere.xml"},
           {"  LE2010.txt  ", "LE2010.txt"},
           {"dir/ ..", "archivo-sire.bin"},
       }) {
    EXPECT_EQ(sanitizeHeaderFilename(in), want) << in;
  }
}

TEST(HelpersTest, ArchivePatterns) {
  std::string ruc, type, series, number, ext;
  EXPECT_TRUE(RE2::FullMatch("R-20123456789-01-F001-123.ZIP", rxCdrDoc(), &ruc, &type, &series, &number, &ext));
  EXPECT_EQ(ruc + "|" + type + "|" + series + "|" + number + "|" + ext, "20123456789|01|F001|123|ZIP");
  // The standard pattern must begin with the eleven digits, so the "R-" keeps receipts and
  // documents apart.
  EXPECT_FALSE(RE2::FullMatch("R-20123456789-01-F001-123.ZIP", rxStandardDoc()));
  EXPECT_FALSE(RE2::FullMatch("R-20123456789-01-F001-123.pdf", rxCdrDoc()));
  EXPECT_TRUE(RE2::FullMatch("20123456789-07-fc01-9.Pdf", rxStandardDoc(), &ruc, &type, &series, &number, &ext));
  EXPECT_EQ(series + "|" + number, "fc01|9");
  EXPECT_FALSE(RE2::FullMatch("2012345678-01-F001-1.xml", rxStandardDoc()));

  std::string word;
  // Number and RUC run together here: the last eleven digits of "12320123456789" are the RUC,
  // which leaves "123".
  ASSERT_TRUE(RE2::FullMatch("FACTURAF001-12320123456789.xml", rxAltDoc(), &word, &series, &number, &ruc, &ext));
  EXPECT_EQ(word + "|" + series + "|" + number + "|" + ruc, "FACTURA|F001|123|20123456789");
  ASSERT_TRUE(RE2::FullMatch("nota_creditoFC01-120123456789.PDF", rxAltDoc(), &word, &series, &number, &ruc, &ext));
  EXPECT_EQ(number + "|" + ruc, "1|20123456789");
  EXPECT_FALSE(RE2::FullMatch("FACTURAF001-20123456789.xml", rxAltDoc())) << "the number needs a digit";

  EXPECT_TRUE(RE2::FullMatch("202413", rxRxhPeriodo()));
  // \d in RE2 means ASCII digits, so the full-width ones fail as the wrong lengths do.
  for (const char* bad : {"20241", "2024011", "2024-1", "２０２４０１"})
    EXPECT_FALSE(RE2::FullMatch(bad, rxRxhPeriodo())) << bad;
}

// A file that cannot be shown is told by what failed and why, never by the
// steps between (which name our own files and functions).
TEST(HelpersTest, UnreadableTextKeepsTheEndsOfTheChain) {
  const base::Error root = base::Error::New(base::ErrorKind::kInvalidInput, "XML mal formado en la línea 3");
  // Two wraps put steps between the cause and the outer text the cases add; neither step may
  // appear in the answer.
  const base::Error inner = base::Wrap(base::Wrap(root, "leyendo librodiario/http/workspace_handlers.cpp"), "paso");
  // The expected text joins the outermost message and the root cause. A lone link is not repeated,
  // a payload changes nothing, and a sentence given through Explain stands alone.
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"one link", root, "XML mal formado en la línea 3"},
      {"two links", base::Wrap(root, "el comprobante no contiene XML UBL válido"),
       "el comprobante no contiene XML UBL válido: XML mal formado en la línea 3"},
      {"links between", base::Wrap(inner, "el comprobante no contiene XML UBL válido"),
       "el comprobante no contiene XML UBL válido: XML mal formado en la línea 3"},
      {"a payload on the outer link",
       base::Error::WithPayload(base::Wrap(inner, "el comprobante no contiene XML UBL válido"), 7),
       "el comprobante no contiene XML UBL válido: XML mal formado en la línea 3"},
      {"a sentence", base::Explain(base::Wrap(inner, "x"), "El archivo está dañado."), "El archivo está dañado."},
  };
  for (const auto& c : cases) EXPECT_EQ(UnreadableText(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace qv::api
