/*
 * Drives the launch link and the API guard through one handler chain: Launch around Guard around a
 * counting endpoint that answers 204. The tests read the current token, exchange it for a cookie
 * and send requests with or without it, and the counter shows whether a request got past both
 * layers. The fixture makes a new DesktopTrust for each test, so a spent token does not carry
 * over.
 */
#include "api/desktop_trust.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"

#include <nlohmann/json.hpp>

namespace qv::api {
namespace {

// An empty cookie adds no header at all, which is a different case from a cookie sent with an
// empty value.
net::ServerRequest get(const std::string& path, const std::string& query = "", const std::string& cookie = "") {
  net::ServerRequest r;
  r.method = "GET";
  r.path = path;
  r.raw_query = query;
  if (!cookie.empty()) r.headers.emplace_back("Cookie", cookie);
  return r;
}

std::string errorOf(const net::ResponseWriter& w) {
  auto j = base::ParseJSON(w.body());
  return j ? j->value("error", "") : "";
}

class DesktopTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = DesktopTrust::New();
    ASSERT_TRUE(t);
    trust_ = *t;
    // Launch has to be the outer layer: its own path starts with /api/ too, so Guard would refuse
    // the first visit, which has no cookie yet.
    guarded_ = trust_->Launch(trust_->Guard([this](net::ServerRequest&, net::ResponseWriter& w) {
      ++calls_;
      w.WriteHeader(204);
    }));
  }

  net::ResponseWriter serve(net::ServerRequest r) {
    net::ResponseWriter w;
    guarded_(r, w);
    return w;
  }

  // Exchanges the current token; returns the cookie "name=value".
  std::string exchange() {
    auto w = serve(get("/api/desktop/launch", "token=" + trust_->LaunchToken()));
    EXPECT_EQ(w.status(), 200);
    std::string sc = w.GetHeader("Set-Cookie");
    // Cuts off Path, HttpOnly and SameSite, since a browser sends back only the name and value.
    return sc.substr(0, sc.find(';'));
  }

  // The handlers in guarded_ hold a bare pointer to this object, so it must live as long as they
  // are called.
  std::shared_ptr<DesktopTrust> trust_;
  net::Handler guarded_;
  int calls_ = 0;
};

TEST_F(DesktopTrustTest, LaunchTokenIsExchangedOnceForAStrictCookie) {
  std::string token = trust_->LaunchToken();
  // 32 random bytes, two hex digits each.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(trust_->LaunchURL(), "/api/desktop/launch?token=" + token);

  auto w = serve(get("/api/desktop/launch", "token=" + token));
  EXPECT_EQ(w.status(), 200);
  EXPECT_NE(w.body().find("url=/\""), std::string::npos);
  EXPECT_EQ(w.GetHeader("Cache-Control"), "no-store");
  std::string sc = w.GetHeader("Set-Cookie");
  EXPECT_TRUE(sc.starts_with("quorvane_desktop=")) << sc;
  EXPECT_TRUE(sc.ends_with("; Path=/; HttpOnly; SameSite=Strict")) << sc;
  std::string cookie = sc.substr(0, sc.find(';'));
  EXPECT_EQ(cookie.find(token), std::string::npos) << "the cookie is not the launch token";
  EXPECT_EQ(trust_->LaunchToken(), "");

  // Spent: a second use without the cookie is refused...
  auto again = serve(get("/api/desktop/launch", "token=" + token));
  EXPECT_EQ(again.status(), 401);
  // A person opened the link: a page in Spanish, not an API answer.
  EXPECT_EQ(again.GetHeader("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(again.body().find("<html lang=\"es\">"), std::string::npos);
  EXPECT_NE(again.body().find("El enlace de inicio de Quorvane ya fue usado o no es válido; abra Quorvane desde su "
                              "acceso directo."),
            std::string::npos);
  EXPECT_EQ(again.body().find('{'), std::string::npos);
  EXPECT_EQ(again.GetHeader("Set-Cookie"), "");
  // ...while the trusted window reloading it just goes home.
  auto reload = serve(get("/api/desktop/launch", "token=" + token, cookie));
  EXPECT_EQ(reload.status(), 200);
  EXPECT_EQ(reload.GetHeader("Set-Cookie"), "");
  // Launch answered all three visits itself; none reached the endpoint.
  EXPECT_EQ(calls_, 0);
}

TEST_F(DesktopTrustTest, WrongTokensAndMethodsAreRefused) {
  std::string token = trust_->LaunchToken();
  std::string wrong = token;
  // Changing just the last digit keeps the length at 64, so the refusal comes from comparing the
  // bytes and not from the size check.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  for (const std::string& q : std::vector<std::string>{"", "token=", "token=" + wrong, "token=" + token.substr(0, 63),
                                                       "token=" + token + "0", "token=" + base::ToUpperASCII(token)}) {
    auto w = serve(get("/api/desktop/launch", q));
    EXPECT_EQ(w.status(), 401) << q;
    EXPECT_EQ(w.GetHeader("Set-Cookie"), "") << q;
  }
  auto post = get("/api/desktop/launch", "token=" + token);
  // The method is checked before the token is looked at, so even the right token stays unspent.
  post.method = "POST";
  EXPECT_EQ(serve(post).status(), 405);
  // None of that spent the token.
  EXPECT_EQ(trust_->LaunchToken(), token);
  EXPECT_FALSE(exchange().empty());
}

TEST_F(DesktopTrustTest, GuardRefusesApiRequestsWithoutTheCookie) {
  std::string cookie = exchange();
  // A cookie with the right name and length but the secret of a second DesktopTrust.
  std::string other_launch;
  {
    auto other = DesktopTrust::New();
    ASSERT_TRUE(other);
    net::ResponseWriter w;
    auto r = get("/api/desktop/launch", "token=" + (*other)->LaunchToken());
    (*other)->HandleLaunch(r, w);
    std::string sc = w.GetHeader("Set-Cookie");
    other_launch = sc.substr(0, sc.find(';'));
  }
  // want also tells whether the endpoint must run: 204 is its own status, 401 is Guard's. "/apix"
  // passes because the guarded prefix ends in a slash.
  struct Case {
    std::string path;
    std::string cookie;
    int want;
  } cases[] = {
      {"/api/companies", "", 401},
      {"/api/app/info", "", 401},
      {"/api/companies", "quorvane_desktop=", 401},
      {"/api/companies", other_launch, 401},  // another process's cookie
      {"/api/companies", "quorvane_session=x", 401},
      {"/api/companies", cookie, 204},
      {"/api/app/info", "a=b; " + cookie, 204},
      {"/", "", 204},  // the page itself loads; only its API calls need the cookie
      {"/app.js", "", 204},
      {"/apix", "", 204},
  };
  for (const auto& c : cases) {
    // calls_ keeps growing through the loop, so each case is measured by the difference.
    int before = calls_;
    auto w = serve(get(c.path, "", c.cookie));
    EXPECT_EQ(w.status(), c.want) << c.path << " [" << c.cookie << "]";
    EXPECT_EQ(calls_ - before, c.want == 204 ? 1 : 0) << c.path;
    if (c.want == 401) {
      EXPECT_EQ(errorOf(w), "Sesión de escritorio no válida; abra Quorvane desde su acceso directo");
      EXPECT_EQ(w.GetHeader("Content-Type"), "application/json; charset=utf-8");
    }
  }
}

TEST_F(DesktopTrustTest, RenewedTokenReplacesTheUnusedOneAndKeepsTheSecret) {
  std::string first = trust_->LaunchToken();
  std::string cookie = exchange();
  auto renewed = trust_->RenewLaunchToken();
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, first);
  std::string stale = *renewed;
  // Overwrites the token saved in stale, which was valid until now and never used.
  ASSERT_TRUE(trust_->RenewLaunchToken());
  // Sent without the cookie on purpose: a trusted window would get 200 whatever its token.
  EXPECT_EQ(serve(get("/api/desktop/launch", "token=" + stale)).status(), 401);
  EXPECT_EQ(exchange(), cookie) << "a second window gets the same per-launch cookie";
}

TEST_F(DesktopTrustTest, RandomFailureIsReported) {
  // The source fails on its first draw, so New returns before there is a secret. The expected
  // message is the context New adds, then the cause.
  auto t = DesktopTrust::New(
      [](std::span<std::uint8_t>) -> base::Status { return base::Fail(base::ErrorKind::kInternal, "sin entropía"); });
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "generando el secreto de escritorio: sin entropía");
}

}  // namespace
}  // namespace qv::api
