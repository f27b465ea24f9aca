#include "api/desktop_trust.h"

#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

#include <cstdint>

#include "api/respond.h"
#include "base/encoding.h"
#include "base/json.h"

namespace qv::api {

namespace {

constexpr std::string_view kUntrusted = "Sesión de escritorio no válida; abra Quorvane desde su acceso directo";
constexpr std::string_view kBadLaunch =
    "El enlace de inicio de Quorvane ya fue usado o no es válido; abra Quorvane desde su acceso directo";

base::Result<std::string> randomHex(const session::RandomSource& random) {
  std::uint8_t raw[32];
  QV_TRY(random(raw));
  return base::HexEncode(raw);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The launch link arrives from a page on disk, a cross-site navigation; a
// redirect would carry that to "/" and the same-origin check would refuse
// it. A page of our own origin that moves on to "/" makes the next
// navigation same-origin, and the new cookie goes with it.
void redirectHome(net::ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.SetHeader("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(
      "<!DOCTYPE html>\n<html lang=\"es\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"0; url=/\"><title>Quorvane</title></head>"
      "<body><p><a href=\"/\">Abrir Quorvane</a></p></body></html>\n");
}

}  // namespace

base::Result<std::shared_ptr<DesktopTrust>> DesktopTrust::New(session::RandomSource random) {
  if (!random) random = session::SystemRandom();
  auto secret = randomHex(random);
  if (!secret) return base::Fail(base::Wrap(secret.error(), "generando el secreto de escritorio"));
  auto token = randomHex(random);
  if (!token) return base::Fail(base::Wrap(token.error(), "generando el secreto de escritorio"));
  return std::shared_ptr<DesktopTrust>(new DesktopTrust(std::move(random), std::move(*secret), std::move(*token)));
}

std::string DesktopTrust::LaunchToken() const {
  base::MutexLock lock(mu_);
  return token_;
}

std::string DesktopTrust::LaunchURL() const { return std::string(kLaunchPath) + "?token=" + LaunchToken(); }

base::Result<std::string> DesktopTrust::RenewLaunchToken() {
  auto token = randomHex(random_);
  if (!token) return base::Fail(base::Wrap(token.error(), "generando el secreto de escritorio"));
  base::MutexLock lock(mu_);
  token_ = *token;
  return *token;
}

bool DesktopTrust::Trusted(const net::ServerRequest& r) const {
  return constantTimeEqual(r.Cookie(kCookieName), secret_);
}

void DesktopTrust::HandleLaunch(net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "GET")) return;
  std::string given = r.Query("token");
  bool exchanged = false;
  {
    base::MutexLock lock(mu_);
    if (constantTimeEqual(given, token_)) {
      token_.clear();  // one use only
      exchanged = true;
    }
  }
  if (exchanged) {
    w.AddHeader("Set-Cookie", std::string(kCookieName) + "=" + secret_ + "; Path=/; HttpOnly; SameSite=Strict");
    redirectHome(w);
    return;
  }
  if (Trusted(r)) {  // a reload of the launch page by the window already trusted
    redirectHome(w);
    return;
  }
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.SetHeader("Cache-Control", "no-store");
  w.WriteHeader(401);
  w.Write(
      "<!DOCTYPE html>\n<html lang=\"es\"><head><meta charset=\"utf-8\"><title>Quorvane</title></head>"
      "<body><h1>Este enlace de inicio ya no sirve</h1><p>" +
      std::string(kBadLaunch) + ".</p></body></html>\n");
}

net::Handler DesktopTrust::Launch(net::Handler next) {
  return [this, next = std::move(next)](net::ServerRequest& r, net::ResponseWriter& w) {
    if (r.path == kLaunchPath) {
      HandleLaunch(r, w);
      return;
    }
    next(r, w);
  };
}

net::Handler DesktopTrust::Guard(net::Handler next) {
  return [this, next = std::move(next)](net::ServerRequest& r, net::ResponseWriter& w) {
    if (r.path.starts_with("/api/") && !Trusted(r)) {
      // The code tells the page its window outlived the process that
      // opened it (a restart), so it can say how to open Quorvane again.
      base::Json out = base::Json::object();
      out["success"] = false;
      out["error"] = kUntrusted;
      out["code"] = "DESKTOP_SESSION_ENDED";
      respondJSON(w, 401, out);
      return;
    }
    next(r, w);
  };
}

}  // namespace qv::api
