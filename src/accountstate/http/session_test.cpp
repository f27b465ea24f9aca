// The desktop's session endpoints through the route table and its session
// guard: the window's guest session, registration, sign-out and sign-in
// with the guest's companies coming along; the runtime-mode report and the
// external-link endpoint.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "accountstate/http/account_routes.h"
#include "accountstate/http/external_links.h"
#include "fakes/central_fake.h"
#include "support/api_test_rig.h"
#include "support/browser_test_util.h"

namespace qv::accountstate {
namespace {

using api::testutil::Browser;
using api::testutil::Reply;
// Marks a request as coming from a web page. Without this header the test browser counts as the
// desktop window.
const net::Headers kWeb = {{"X-Quorvane-Client", "web"}};

// Drives the real route table through one handler, with test browsers that keep their own cookies.
// The account state belongs to the rig and not to a browser, so a sign-in from one browser changes
// what the others are told.
class DesktopSession : public ::testing::Test {
 protected:
  // A development build reports the release version.
  DesktopSession() : rig(api::testrig::RigOptions{.calendar = false, .version = " DEV "}) {
    // With a server chosen, the runtime mode reports sync_configured as true and gives the fake's
    // address.
    EXPECT_TRUE(rig.accounts->ConfigureServer(central.URL()));
    handler = [this](net::ServerRequest& r, net::ResponseWriter& w) { rig.mux.Serve(r, w); };
  }

  // Asks for a remembered session and returns the reply unchecked, so tests can use it for
  // refusals as well. extra carries the web header when a web page registers.
  Reply Register(Browser& b, const std::string& email, const std::string& password, const net::Headers& extra = {}) {
    return b.Post(handler, "/api/session/register", {{"email", email}, {"password", password}, {"remember", true}},
                  extra);
  }
  // Sends no remember member, unlike Register.
  Reply Login(Browser& b, const std::string& user, const std::string& password, const net::Headers& extra = {}) {
    return b.Post(handler, "/api/session/login", {{"username", user}, {"password", password}}, extra);
  }
  // The companies the browser's own session can see, read through the API. Sorting makes the
  // result independent of the order in which the route lists them.
  std::vector<std::string> RUCs(Browser& b) {
    Reply r = b.Get(handler, "/api/companies");
    EXPECT_EQ(r.status, 200) << r.raw;
    std::vector<std::string> out;
    for (const auto& c : r.body.value("empresas", base::Json::array())) out.push_back(c.value("ruc", ""));
    std::sort(out.begin(), out.end());
    return out;
  }
  // Counts an account's companies straight from the store, whatever session is open, so a test can
  // look at the guest's or admin's rows while another account is signed in.
  std::size_t CompaniesOf(const std::string& account) {
    auto list = rig.store->List(company::WithAccount(base::Context::Background(), account));
    return list ? list->size() : 0;
  }

  // Declared before the rig, so the fake server is already there when the constructor asks for its
  // address and is destroyed after the rig.
  fakes::CentralFake central;
  api::testrig::Rig rig;
  net::Handler handler;
  // Sends no web header by default, so it plays the desktop window.
  Browser window;
};

// The first status finds no session and creates a guest one; the second finds that guest session
// and sets no cookie.
TEST_F(DesktopSession, GuestStatusIssuesOneRememberedGuestSession) {
  Reply first = window.Get(handler, "/api/session");
  ASSERT_EQ(first.status, 200) << first.raw;
  // The whole body is compared, so an extra or missing field fails as well.
  EXPECT_EQ(first.body, base::SortedKeys(base::Json{{"active", true},
                                                    {"authenticated", false},
                                                    {"guest_mode", true},
                                                    {"machine_id", rig.accounts->GetMachineID()},
                                                    {"message", "Espacio local activo"}}));
  std::string cookie = first.SetCookie("quorvane_session");
  ASSERT_FALSE(cookie.empty());
  // 2,592,000 seconds are 30 days of 86,400 seconds, the life of a remembered session.
  EXPECT_NE(cookie.find("Max-Age=2592000"), std::string::npos) << cookie;

  Reply second = window.Get(handler, "/api/session");
  EXPECT_EQ(second.body, first.body);
  EXPECT_TRUE(second.setCookies.empty());
  EXPECT_EQ(RUCs(window), std::vector<std::string>{});  // the session opens the guest's workspace

  // A web page gets the same status and no session.
  Browser web;
  // A guest status from a web page skips the session step but ends in the same answer, hence the
  // equal body without a cookie.
  Reply w = web.Get(handler, "/api/session", kWeb);
  EXPECT_EQ(w.body, first.body);
  EXPECT_TRUE(w.setCookies.empty());

  EXPECT_EQ(window.Post(handler, "/api/session", base::Json::object()).status, 405);
}

// The status hands admin's companies to the guest once, when the workspace's boot seed is claimed.
// The first company is there in time and moves; the second is added after the claim and stays with
// admin, which therefore keeps exactly one.
TEST_F(DesktopSession, LegacyCompaniesGoToTheGuestAtTheFirstStatusOnly) {
  rig.AddCompany("20100047213", "ANTIGUA SAC", true, "admin");
  window.Get(handler, "/api/session");
  EXPECT_EQ(RUCs(window), std::vector<std::string>{"20100047213"});
  rig.AddCompany("20999999991", "TARDIA SAC", true, "admin");
  window.Get(handler, "/api/session");
  EXPECT_EQ(RUCs(window), std::vector<std::string>{"20100047213"});
  EXPECT_EQ(CompaniesOf("admin"), 1u);
}

// Follows one company through a full cycle: saved by the guest, moved to the new account at
// registration, hidden at sign-out and visible again after sign-in. The steps build on each other,
// so their order matters.
TEST_F(DesktopSession, RegisterSignOutAndSignInAgainCarryTheGuestCompany) {
  window.Get(handler, "/api/session");
  Reply saved = window.Post(handler, "/api/companies", {{"ruc", "20100047213"}, {"razon_social", "ALFA SAC"}});
  ASSERT_EQ(saved.status, 200) << saved.raw;

  // The blanks and capitals check that the address is normalised. No full name is sent, so one is
  // derived from the address: Ana.Perez becomes \"ana perez\".
  Reply reg = Register(window, "  Ana.Perez@Example.COM ", "secreto1");
  ASSERT_EQ(reg.status, 201) << reg.raw;
  // Registering exchanges nothing with the central server yet: the message
  // never claims a sync.
  const std::string message = reg.body.value("message", "");
  EXPECT_TRUE(message.starts_with("Cuenta vinculada.")) << message;
  EXPECT_EQ(message.find("sincronizada"), std::string::npos) << message;
  // The message was checked above by its beginning; without it the remaining fields can be
  // compared exactly.
  base::Json rest = reg.body;
  rest.erase("message");
  EXPECT_EQ(rest, base::SortedKeys(base::Json{{"success", true},
                                              {"authenticated", true},
                                              {"guest_mode", false},
                                              {"username", "ana.perez@example.com"},
                                              {"full_name", "ana perez"},
                                              {"adopted_companies", 1},
                                              {"email", "ana.perez@example.com"}}));
  // Registration replaces the guest's session with one of the account, so a new cookie must
  // arrive.
  EXPECT_FALSE(reg.SetCookie("quorvane_session").empty());
  EXPECT_FALSE(rig.accounts->IsGuest());
  EXPECT_EQ(RUCs(window), std::vector<std::string>{"20100047213"});
  // Adoption moves the company and does not copy it: the account now has it and the guest has
  // none.
  EXPECT_EQ(CompaniesOf("guest"), 0u);

  Reply status = window.Get(handler, "/api/session");
  EXPECT_EQ(status.body.value("authenticated", false), true) << status.raw;
  EXPECT_EQ(status.body.value("username", ""), "ana.perez@example.com");
  EXPECT_EQ(status.body.value("email", ""), "ana.perez@example.com");
  EXPECT_EQ(status.body.value("full_name", ""), "ana perez");
  // The window's session already belongs to the account, so the status only reads it and issues no
  // second one.
  EXPECT_TRUE(status.setCookies.empty());

  // Sign-out: back to the guest, with no company of the account active.
  auto company =
      rig.store->GetByRUC(company::WithAccount(base::Context::Background(), "ana.perez@example.com"), "20100047213");
  ASSERT_TRUE(company);
  // Makes a company active first, so that the check after sign-out proves it was cleared and was
  // not merely never set.
  rig.server->Workspace().activateCompanySession(company->ID, company->RUC, company->BusinessName);
  Reply out = window.Post(handler, "/api/session/logout", base::Json::object());
  ASSERT_EQ(out.status, 200);
  EXPECT_EQ(out.body, base::SortedKeys(base::Json{{"success", true}, {"guest_mode", true}}));
  // On the desktop, sign-out puts a guest session in place of the account's, so a cookie is set
  // and not expired.
  EXPECT_FALSE(out.SetCookie("quorvane_session").empty());
  EXPECT_TRUE(rig.accounts->IsGuest());
  EXPECT_FALSE(rig.Active().second);
  // The company stayed with the account, so the guest's list is empty.
  EXPECT_EQ(RUCs(window), std::vector<std::string>{});
  EXPECT_EQ(window.Get(handler, "/api/session").body.value("guest_mode", false), true);

  // A wrong password changes nothing; the right one brings the account back.
  const std::string guestCookie = window.cookies["quorvane_session"];
  // A wrong password and an unknown address must give the same status and text, so the answer does
  // not tell which of the two was wrong.
  for (auto [user, password] : {std::pair{"ana.perez@example.com", "secreto2"}, {"nadie@example.com", "secreto1"}}) {
    Reply bad = Login(window, user, password);
    EXPECT_EQ(bad.status, 401);
    EXPECT_EQ(bad.body.value("error", ""), "Usuario, contraseña o equipo no autorizado");
    EXPECT_TRUE(bad.setCookies.empty());
  }
  // Authentication comes before any change of session or account state, so a refused sign-in
  // leaves the guest's cookie and the guest itself in place.
  EXPECT_EQ(window.cookies["quorvane_session"], guestCookie);
  EXPECT_TRUE(rig.accounts->IsGuest());

  Reply in = Login(window, "ANA.PEREZ@example.com ", "secreto1");
  ASSERT_EQ(in.status, 200) << in.raw;
  // Nothing is adopted this time, because registration already took the guest's only company.
  // Unlike registration, sign-in sends neither email nor message.
  EXPECT_EQ(in.body, base::SortedKeys(base::Json{{"success", true},
                                                 {"authenticated", true},
                                                 {"guest_mode", false},
                                                 {"username", "ana.perez@example.com"},
                                                 {"full_name", "ana perez"},
                                                 {"adopted_companies", 0}}));
  // The change of identity must bring a new session and not reuse the guest's.
  EXPECT_NE(window.cookies["quorvane_session"], guestCookie);
  EXPECT_EQ(RUCs(window), std::vector<std::string>{"20100047213"});
}

// Covers companies added between a sign-out and the next sign-in: both belong to the guest at
// first, and the sign-in moves them to the existing account.
TEST_F(DesktopSession, SignInAdoptsWhatTheGuestAddedMeanwhile) {
  window.Get(handler, "/api/session");
  ASSERT_EQ(Register(window, "luis@example.com", "secreto1").status, 201);
  window.Post(handler, "/api/session/logout", base::Json::object());
  rig.AddCompany("20555555551", "BETA SAC");
  rig.AddCompany("20666666661", "GAMMA SAC");
  Reply in = Login(window, "luis@example.com", "secreto1");
  ASSERT_EQ(in.status, 200) << in.raw;
  // The default of -1 makes a missing count fail the check.
  EXPECT_EQ(in.body.value("adopted_companies", -1), 2);
  // The outer parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the comma inside the braces.
  EXPECT_EQ(RUCs(window), (std::vector<std::string>{"20555555551", "20666666661"}));
  EXPECT_EQ(CompaniesOf("guest"), 0u);
}

// Each refused request must give its exact status and message and leave no trace. The sign-out
// after the first registration returns the program to the guest, so the later check for a guest
// means that no case signed anyone in.
TEST_F(DesktopSession, RefusedRegistrationsAndSignIns) {
  window.Get(handler, "/api/session");
  ASSERT_EQ(Register(window, "ya@example.com", "secreto1").status, 201);
  window.Post(handler, "/api/session/logout", base::Json::object());

  // At 33,792 bytes this makes the body too large. Such a body gets the general message, even
  // where the oversized text is an otherwise valid field.
  const std::string big(33 * 1024, 'x');
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"/api/session/register", "no es json", 400, "Datos de registro inválidos"},
      {"/api/session/register", R"({"email":"a@b.pe","password":"secreto1","full_name":")" + big + R"("})", 400,
       "Datos de registro inválidos"},
      {"/api/session/register", R"({"email":5})", 400, "Datos de registro inválidos: \"email\" debe ser texto"},
      {"/api/session/login", R"({"remember":"sí"})", 400,
       "Datos de acceso inválidos: \"remember\" debe ser verdadero o falso"},
      {"/api/session/register", R"({"email":"   ","password":"secreto1"})", 400,
       "Por favor, ingresa un correo electrónico válido"},
      {"/api/session/register", R"({"email":"sinarroba.pe","password":"secreto1"})", 400,
       "Por favor, ingresa un correo electrónico válido"},
      {"/api/session/register", R"({"email":"a@b.pe","password":"12345"})", 400,
       "La contraseña debe tener al menos 6 caracteres"},
      {"/api/session/register", R"({"email":"a@b.pe","password":"123456","password_confirm":"123457"})", 400,
       "Las contraseñas no coinciden"},
      {"/api/session/register", R"({"email":"YA@example.com","password":"secreto1"})", 400,
       "este correo electrónico ya está registrado; inicie sesión con su cuenta"},
      {"/api/session/register", R"({"email":"Juan Perez <juan@example.com>","password":"secreto1"})", 400,
       "ingrese un correo electrónico válido"},
      {"/api/session/register", R"({"email":"guest:x@example.com","password":"secreto1"})", 400,
       "ingrese un correo electrónico válido"},
      {"/api/session/login", "{", 400, "Datos de acceso inválidos"},
      {"/api/session/login", R"({"username":"ya@example.com","password":")" + big + R"("})", 400,
       "Datos de acceso inválidos"},
      {"/api/session/login", R"({"username":"ya@example.com","password":""})", 401,
       "Usuario, contraseña o equipo no autorizado"},
  };
  for (const auto& c : cases) {
    Reply r = window.Do(handler, "POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 80);
    EXPECT_EQ(r.body.value("error", ""), c.error) << c.body.substr(0, 80);
    // A refusal must not touch the browser's session, so no cookie may be set.
    EXPECT_TRUE(r.setCookies.empty());
  }
  EXPECT_TRUE(rig.accounts->IsGuest());
  EXPECT_FALSE(rig.store->DB() == nullptr);

  // A 6-byte password with an empty confirmation is accepted.
  Reply ok = window.Do(handler, "POST", "/api/session/register",
                       R"({"email":"nuevo@example.com","password":"123456","password_confirm":""})");
  // An empty confirmation counts as not given; the differing one among the cases above was
  // refused.
  EXPECT_EQ(ok.status, 201) << ok.raw;
  EXPECT_EQ(window.Get(handler, "/api/session/login").status, 405);
  EXPECT_EQ(window.Get(handler, "/api/session/logout").status, 405);
}

// Shows that a sign-in in one window reaches the other desktop pages, that a web page without a
// session gains nothing from it, and that the boot sync is noted once per sign-in.
TEST_F(DesktopSession, AccountStatusForOtherPagesAndBootSyncOncePerSignIn) {
  Browser other;
  other.Get(handler, "/api/session");  // a guest page opened before the sign-in
  window.Get(handler, "/api/session");
  ASSERT_EQ(Register(window, "eva@example.com", "secreto1").status, 201);

  // The other page still holds a guest session while the program has an account signed in, so its
  // next status replaces that session with one of the account.
  Reply upgraded = other.Get(handler, "/api/session");
  EXPECT_FALSE(upgraded.SetCookie("quorvane_session").empty());
  EXPECT_EQ(upgraded.body.value("authenticated", false), true) << upgraded.raw;

  Browser web;
  Reply w = web.Get(handler, "/api/session", kWeb);
  // Having no session of its own, the web page is told it is not active, although an account is
  // signed in. The default of true makes a missing field fail.
  EXPECT_EQ(w.body.value("active", true), false) << w.raw;
  EXPECT_EQ(w.body.value("authenticated", true), false);
  EXPECT_TRUE(w.setCookies.empty());

  // By now both desktop pages have asked for the status with the account signed in, yet the list
  // below holds the account once.
  window.Get(handler, "/api/session");
  auto booted = [&] { return rig.server->Workspace().BootSyncedAccounts(); };
  EXPECT_EQ(booted(), (std::vector<std::string>{"eva@example.com"}));
  window.Post(handler, "/api/session/logout", base::Json::object());
  // Sign-out clears the list, so the next sign-in can start a boot sync again.
  EXPECT_TRUE(booted().empty());
}

// A web page gets no guest session at sign-out: its session is deleted and its cookie expired.
TEST_F(DesktopSession, SignOutFromAWebPageExpiresItsCookie) {
  Browser web;
  ASSERT_EQ(Register(web, "web@example.com", "secreto1", kWeb).status, 201);
  ASSERT_TRUE(web.cookies.contains("quorvane_session"));
  Reply out = web.Post(handler, "/api/session/logout", base::Json::object(), kWeb);
  EXPECT_EQ(out.status, 200);
  // Max-Age=0 tells the browser to drop the cookie at once, which the next check confirms.
  EXPECT_NE(out.SetCookie("quorvane_session").find("Max-Age=0"), std::string::npos);
  EXPECT_FALSE(web.cookies.contains("quorvane_session"));
  // Signing out with nobody signed in still answers.
  EXPECT_EQ(web.Post(handler, "/api/session/logout", base::Json::object(), kWeb).status, 200);
}

// Checks the report for the window and for a web page, then the rule that decides whether a
// database counts as configured.
TEST_F(DesktopSession, RuntimeModeReport) {
  Reply d = window.Get(handler, "/api/app/mode");
  ASSERT_EQ(d.status, 200);
  // The exact count catches a field added to or dropped from the report without a change here.
  EXPECT_EQ(d.body.size(), 12u) << d.raw;
  EXPECT_EQ(d.body.value("sync_configured", false), true);  // a central server was chosen
  // The rig's version is \" DEV \", which is trimmed, matched without regard to case and replaced
  // by the release version.
  EXPECT_EQ(d.body.value("version", ""), "2.0.0");
  EXPECT_EQ(d.body.value("is_desktop", false), true);
  EXPECT_EQ(d.body.value("platform_mode", ""), "desktop");
  EXPECT_EQ(d.body.value("account_username", ""), "guest");
  EXPECT_EQ(d.body.value("vps_server_url", ""), central.URL());
  EXPECT_EQ(d.body["desktop_exclusive_modules"], (base::Json{"open_local_folder", "plame_local_exe"}));

  // Both paths share one handler, so the second path also serves to check the web page's answers.
  Reply w = window.Get(handler, "/api/workspace/mode", kWeb);
  EXPECT_EQ(w.body.value("is_desktop", true), false);
  EXPECT_EQ(w.body.value("platform_mode", ""), "web");
  EXPECT_EQ(w.body.value("desktop_priority", true), false);

  // DATABASE_URL is trimmed; when blank, POSTGRES_DSN is read.
  struct Env {
    const char* database_url;  // nullptr = unset
    const char* postgres_dsn;
    bool configured;
  };
  for (const Env& e :
       {Env{nullptr, "   ", false}, Env{nullptr, "postgres://u:p@h/db", true}, Env{" \t ", "postgres://u:p@h/db", true},
        Env{" \t ", " ", false}, Env{"postgres://u:p@h/db", nullptr, true}, Env{"", nullptr, false}}) {
    // The routes copy the flag when they are built, so each case has to build them again to be
    // seen.
    rig.Rebuild([&](api::ServerServices& svc) {
      svc.Shared.settings.postgresConfigured = PostgresConfigured([&](std::string_view name) -> std::string {
        // An unset variable is passed on as an empty string, which the rule treats like a blank
        // one.
        const char* v = name == "DATABASE_URL" ? e.database_url : name == "POSTGRES_DSN" ? e.postgres_dsn : nullptr;
        return v ? v : "";
      });
    });
    Reply pg = window.Get(handler, "/api/app/mode");
    // The default is the opposite of the expected value, so a missing field fails in both kinds of
    // case.
    EXPECT_EQ(pg.body.value("postgres_configured", !e.configured), e.configured)
        << (e.database_url ? e.database_url : "-") << " / " << (e.postgres_dsn ? e.postgres_dsn : "-");
    // The connection string may hold a password, so no part of the answer may repeat it.
    EXPECT_EQ(pg.raw.find("postgres://"), std::string::npos);
  }
  EXPECT_EQ(window.Do(handler, "POST", "/api/app/mode").status, 405);
}

TEST(ExternalLinks, AllowListHttpsOnly) {
  // The part before the letters is 25 bytes long, so 2,023 letters bring the link to exactly
  // 2,048, the longest one accepted. One more letter must be refused.
  const std::string longPath = "https://www.sunat.gob.pe/" + std::string(2048 - 25, 'a');
  ASSERT_EQ(longPath.size(), 2048u);
  // The accepted links show what rebuilding changes: outer blanks go, the scheme becomes lower
  // case and an inner blank becomes %20, while host case, port and an absent path stay as given.
  // The refused ones each break one rule, such as an allowed name that is only the start of a
  // longer host or only part of the path.
  struct Case {
    std::string in;
    bool ok;
    std::string url;
  } cases[] = {
      {"https://e-menu.sunat.gob.pe/cl-ti-itmenu/MenuInternet.htm", true,
       "https://e-menu.sunat.gob.pe/cl-ti-itmenu/MenuInternet.htm"},
      {"  HTTPS://WWW.SUNAT.GOB.PE/x?a=1#f  ", true, "https://WWW.SUNAT.GOB.PE/x?a=1#f"},
      {"https://wa.me:443/51999", true, "https://wa.me:443/51999"},
      {"https://api.whatsapp.com/send?text=hola mundo", true, "https://api.whatsapp.com/send?text=hola%20mundo"},
      {"https://sunat.gob.pe", true, "https://sunat.gob.pe"},
      {longPath, true, longPath},
      {longPath + "a", false, ""},
      {"http://www.sunat.gob.pe/", false, ""},
      {"https://user:pw@www.sunat.gob.pe/", false, ""},
      {"https://user@www.sunat.gob.pe/", false, ""},
      {"https://www.sunat.gob.pe.evil.com/", false, ""},
      {"https://evil.com/www.sunat.gob.pe", false, ""},
      {"https://www.sunat.gob.pe:abc/", false, ""},
      {"https://[::1]/", false, ""},
      {"https://www.sunat.gob.pe/%zz", false, ""},
      {"https://www.sunat.gob.pe/\nx", false, ""},
      {"javascript:alert(1)", false, ""},
      {"//www.sunat.gob.pe/", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    ExternalLink got = validateAllowedExternalHTTPS(c.in);
    // Only the first 80 bytes are printed, so a failure on the 2,048-byte link stays readable.
    EXPECT_EQ(got.ok, c.ok) << c.in.substr(0, 80);
    if (c.ok) {
      EXPECT_EQ(got.url, c.url);
    }
  }
}

// Separates two decisions: whether a link is allowed, which sets the status, and whether the
// browser is opened, which also needs a request from the window.
TEST_F(DesktopSession, OpenExternalOnlyFromTheWindowAndOnlyAllowedLinks) {
  std::vector<std::string> opened;
  bool fail = false;
  // Stands in for the system browser. The link is recorded before the failure is returned, so a
  // failed attempt appears in the list too.
  rig.server->SetDesktopPlatformHooks(8085, [&](const std::string& u) -> base::Status {
    opened.push_back(u);
    if (fail) return base::Fail(base::ErrorKind::kInternal, "sin navegador");
    return base::Ok();
  });
  window.Get(handler, "/api/session");
  const std::string link = "https://e-menu.sunat.gob.pe/cl-ti-itmenu/MenuInternet.htm";

  // The leading blank must be gone both from the answer and from the link given to the browser.
  Reply ok = window.Post(handler, "/api/app/open-external", {{"url", " " + link}});
  EXPECT_EQ(ok.body, base::SortedKeys(base::Json{{"success", true}, {"url", link}, {"opened_natively", true}}));
  EXPECT_EQ(opened, std::vector<std::string>{link});

  fail = true;
  EXPECT_EQ(window.Post(handler, "/api/app/open-external", {{"url", link}}).body.value("opened_natively", true), false);
  fail = false;
  // Removes the entry left by the failed attempt, so that an empty list proves the web request
  // opened nothing.
  opened.clear();
  // Uses the window's cookie, so the request passes the session guard and only the web header
  // keeps the browser from opening.
  Reply web = window.Post(handler, "/api/app/open-external", {{"url", link}}, kWeb);
  EXPECT_EQ(web.status, 200);
  EXPECT_EQ(web.body.value("opened_natively", true), false);
  EXPECT_TRUE(opened.empty());

  EXPECT_EQ(window.Post(handler, "/api/app/open-external", {{"url", "http://www.sunat.gob.pe"}}).status, 403);
  // Without a url member the link stays empty and is refused as not allowed, with 403; the 400 is
  // for bodies that do not decode.
  EXPECT_EQ(window.Post(handler, "/api/app/open-external", base::Json::object()).status, 403);
  EXPECT_EQ(window.Do(handler, "POST", "/api/app/open-external", "<html>").body.value("error", ""), "URL inválida");
  // Over 9,000 bytes exceed the body limit of 8,192, so decoding fails with 400 before the link's
  // own length limit could answer 403.
  EXPECT_EQ(
      window.Do(handler, "POST", "/api/app/open-external", R"({"url":")" + link + std::string(9000, 'a') + R"("})")
          .status,
      400);
  EXPECT_EQ(window.Get(handler, "/api/app/open-external").status, 405);
  EXPECT_TRUE(opened.empty());
  Browser stranger;
  // This browser never asked for the session status, so it has no session and the guard answers
  // 401 although the link is allowed.
  EXPECT_EQ(stranger.Post(handler, "/api/app/open-external", {{"url", link}}).status, 401);
}

}  // namespace
}  // namespace qv::accountstate
