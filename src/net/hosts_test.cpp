/*
 * Checks the host table and the way variables override it. Variables stands in for the process
 * environment, so results do not depend on the machine running the tests. One test covers the
 * clean-up of a value, one the shape of the table itself, and one how overrides and followed hosts
 * combine.
 */
#include "net/hosts.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace qv::net {
namespace {

// Variables as the composition root reads them, without the process's own.
struct Variables {
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> values;
  // A name not in the map answers with an empty string, which FromVariables takes as unset.
  std::string operator()(std::string_view name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
};

TEST(Hosts, VariableOverridesDefault) {
  const std::string def(DefaultHostURL(Host::kSunatAPI));
  EXPECT_EQ(Hosts::FromVariables(Variables{}).URL(Host::kSunatAPI), def);
  struct Case {
    std::string env, want;
  };
  for (const auto& tc : std::vector<Case>{{"http://127.0.0.1:9/", "http://127.0.0.1:9"},
                                          {"  http://127.0.0.1:9/base//  ", "http://127.0.0.1:9/base"},
                                          {"   ", def}}) {
    const Hosts h = Hosts::FromVariables(Variables{{{"QUORVANE_SUNAT_API_URL", tc.env}}});
    EXPECT_EQ(h.URL(Host::kSunatAPI), tc.want) << tc.env;
  }
}

TEST(Hosts, TableNamesEachHostOnceWithItsVariable) {
  for (std::size_t i = 0; i < kHostTable.size(); ++i) {
    const HostEntry& e = kHostTable[i];
    // HostEntryOf and Hosts index by the enum value, so a row out of order would hand one host
    // another's address.
    EXPECT_EQ(static_cast<std::size_t>(e.host), i) << e.name;
    if (!e.is_url) {
      // A bare host name: the WhatsApp send link's.
      EXPECT_EQ(e.variable, "QUORVANE_" + std::string(e.name) + "_HOST");
      EXPECT_EQ(DefaultHostURL(e.host).find('/'), std::string_view::npos) << e.name;
      continue;
    }
    EXPECT_EQ(e.variable, "QUORVANE_" + std::string(e.name) + "_URL");
    // Goes through DefaultHostURL, so a row with an empty default is checked by the address it
    // follows.
    EXPECT_TRUE(DefaultHostURL(e.host).starts_with("https://")) << e.name;
  }
}

TEST(Hosts, VariablesReplaceDefaultsAndSolLoginFollowsSecurity) {
  const Hosts defaults = Hosts::FromVariables(Variables{});
  EXPECT_EQ(defaults.URL(Host::kSunatAPI), "https://api-cpe.sunat.gob.pe");
  EXPECT_EQ(defaults.URL(Host::kSunatSolLogin), "https://api-seguridad.sunat.gob.pe");
  EXPECT_FALSE(defaults.Overridden(Host::kCentral));
  EXPECT_EQ(defaults.URL(Host::kLookup), "https://refdata.quorvane.app");
  EXPECT_EQ(defaults.URL(Host::kWhatsApp), "api.whatsapp.com");

  Variables vars{{{"QUORVANE_SUNAT_SECURITY_URL", " http://127.0.0.1:9001/ "},
                  {"QUORVANE_CENTRAL_URL", "http://127.0.0.1:9002"},
                  {"QUORVANE_WHATSAPP_HOST", " 127.0.0.1:9004 "}}};
  const Hosts h = Hosts::FromVariables(vars);
  EXPECT_EQ(h.URL(Host::kSunatSecurity), "http://127.0.0.1:9001");
  EXPECT_EQ(h.URL(Host::kSunatSolLogin), "http://127.0.0.1:9001");
  // The sign-in host moved only because the security host did; its own variable is unset, so it
  // does not count as overridden.
  EXPECT_FALSE(h.Overridden(Host::kSunatSolLogin));
  EXPECT_TRUE(h.Overridden(Host::kCentral));
  EXPECT_EQ(h.URL(Host::kWhatsApp), "127.0.0.1:9004");

  // With its own variable set, the sign-in host stops following the security host, which is still
  // pointed at port 9001.
  vars.values["QUORVANE_SUNAT_SOL_LOGIN_URL"] = "http://127.0.0.1:9003";
  EXPECT_EQ(Hosts::FromVariables(vars).URL(Host::kSunatSolLogin), "http://127.0.0.1:9003");
}

}  // namespace
}  // namespace qv::net
