#pragma once
// A browser for handler tests: keeps the cookies a handler sets (and drops
// the ones it expires) and sends them back, so requests run through the
// real route tables and session store as a page's would.

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "net/server.h"

namespace qv::api::testutil {

struct Reply {
  int status = 0;
  base::Json body;
  std::string raw;
  std::vector<std::string> setCookies;  // the Set-Cookie values of the answer

  // The Set-Cookie value for a cookie name; "" when not set.
  std::string SetCookie(std::string_view name) const {
    for (const auto& c : setCookies)
      if (c.starts_with(std::string(name) + "=")) return c;
    return "";
  }
};

class Browser {
 public:
  std::map<std::string, std::string> cookies;
  std::string remote = "127.0.0.1:40000";
  net::Headers headers;  // sent with every request

  Reply Do(const net::Handler& h, const std::string& method, const std::string& target, const std::string& body = "",
           const net::Headers& extra = {}) {
    net::ServerRequest r;
    r.method = method;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.remote_addr = remote;
    r.host = "127.0.0.1:8085";
    r.body = body;
    r.headers = headers;
    for (const auto& e : extra) r.headers.push_back(e);
    if (!cookies.empty()) {
      std::string c;
      for (const auto& [k, v] : cookies) c += (c.empty() ? "" : "; ") + k + "=" + v;
      r.headers.emplace_back("Cookie", c);
    }
    net::ResponseWriter w;
    h(r, w);
    Reply out;
    out.status = w.status();
    out.raw = w.body();
    if (auto j = base::ParseJSON(out.raw)) out.body = std::move(*j);
    for (const auto& [k, v] : w.headers()) {
      if (!base::EqualFoldASCII(k, "Set-Cookie")) continue;
      out.setCookies.push_back(v);
      std::string pair = v.substr(0, v.find(';'));
      std::string name = pair.substr(0, pair.find('='));
      std::string value = pair.substr(pair.find('=') + 1);
      if (v.find("Max-Age=0") != std::string::npos || value.empty()) {
        cookies.erase(name);
      } else {
        cookies[name] = value;
      }
    }
    return out;
  }
  Reply Get(const net::Handler& h, const std::string& target, const net::Headers& extra = {}) {
    return Do(h, "GET", target, "", extra);
  }
  Reply Post(const net::Handler& h, const std::string& target, const base::Json& body, const net::Headers& extra = {}) {
    return Do(h, "POST", target, body.dump(), extra);
  }
};

}  // namespace qv::api::testutil
