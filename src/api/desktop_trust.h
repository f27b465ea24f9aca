#pragma once
// Desktop trust: any process on this computer can reach the loopback port,
// so in desktop mode the API answers only the page this process opened.
//
// At start the process makes a random one-time launch token and hands it to
// the window it opens without writing it to the log or onto a command line
// (the host writes a private redirect page into the data folder). The page
// opens LaunchURL once: the token is exchanged for an HttpOnly,
// SameSite=Strict cookie holding the per-launch secret, and the browser is
// sent on to "/". From then on Guard refuses every /api/ request that lacks
// that cookie.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "net/server.h"
#include "session/manager.h"  // RandomSource

namespace qv::api {

class DesktopTrust {
 public:
  static constexpr std::string_view kLaunchPath = "/api/desktop/launch";
  static constexpr std::string_view kCookieName = "quorvane_desktop";

  // Makes the per-launch secret and a first launch token.
  static base::Result<std::shared_ptr<DesktopTrust>> New(session::RandomSource random = session::SystemRandom());

  // The current unused launch token (64 hex digits); empty once used.
  std::string LaunchToken() const;
  // kLaunchPath with the current token as its query.
  std::string LaunchURL() const;
  // Issues a fresh one-time token (a second window of the same process),
  // replacing an unused earlier one. The per-launch secret stays.
  base::Result<std::string> RenewLaunchToken();

  // GET kLaunchPath?token=...: a valid unused token sets the cookie and
  // answers a page that moves on to "/"; a request that already carries the cookie is
  // sent on too; anything else answers 401 with a page saying how to open
  // Quorvane (the link is opened by a person, not by the page's scripts).
  void HandleLaunch(net::ServerRequest& r, net::ResponseWriter& w);

  // Answers kLaunchPath itself and hands every other path to next. It sits
  // outside the same-origin check: the launch link is a navigation from a
  // page on disk, which a browser marks cross-site.
  net::Handler Launch(net::Handler next);

  // Refuses /api/ requests without the cookie (401); every other path goes
  // to next. It sits inside the same-origin check, so a foreign host is
  // refused as such before the cookie is looked at.
  net::Handler Guard(net::Handler next);

  // True when the request carries the per-launch cookie.
  bool Trusted(const net::ServerRequest& r) const;

 private:
  DesktopTrust(session::RandomSource random, std::string secret, std::string token)
      : random_(std::move(random)), secret_(std::move(secret)), token_(std::move(token)) {}

  session::RandomSource random_;
  const std::string secret_;
  mutable base::Mutex mu_;
  std::string token_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::api
