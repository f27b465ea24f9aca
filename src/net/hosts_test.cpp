#include "net/hosts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace qv::net {
namespace {

// Clears the table's variables for one test and puts them back after it:
// the suite runs with every host pointed at loopback.
class CleanHostVariables {
 public:
  CleanHostVariables() {
    for (const HostEntry& e : kHostTable) {
      const std::string var(e.variable);
      const char* v = std::getenv(var.c_str());
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(var.c_str());
    }
  }
  ~CleanHostVariables() {
    for (std::size_t i = 0; i < kHostTable.size(); ++i) {
      const std::string var(kHostTable[i].variable);
      if (saved_[i]) setenv(var.c_str(), saved_[i]->c_str(), 1);
      else unsetenv(var.c_str());
    }
  }

 private:
  std::vector<std::optional<std::string>> saved_;
};

TEST(HostSetting, EnvironmentOverridesDefault) {
  const std::string def = "https://api.example.test/v1";
  unsetenv("QUORVANE_NETTEST_URL");
  EXPECT_EQ(HostSetting("NETTEST", def), def);
  struct Case {
    std::string env, want;
  };
  for (const auto& tc : std::vector<Case>{{"http://127.0.0.1:9/", "http://127.0.0.1:9"},
                                          {"  http://127.0.0.1:9/base//  ", "http://127.0.0.1:9/base"},
                                          {"   ", def}}) {
    setenv("QUORVANE_NETTEST_URL", tc.env.c_str(), 1);
    EXPECT_EQ(HostSetting("NETTEST", def), tc.want) << tc.env;
  }
  unsetenv("QUORVANE_NETTEST_URL");
}

TEST(Hosts, TableNamesEachHostOnceWithItsVariable) {
  for (std::size_t i = 0; i < kHostTable.size(); ++i) {
    const HostEntry& e = kHostTable[i];
    EXPECT_EQ(static_cast<std::size_t>(e.host), i) << e.name;
    EXPECT_EQ(e.variable, "QUORVANE_" + std::string(e.name) + "_URL");
    EXPECT_TRUE(DefaultHostURL(e.host).starts_with("https://")) << e.name;
  }
}

TEST(Hosts, VariablesReplaceDefaultsAndSolLoginFollowsSecurity) {
  CleanHostVariables clean;
  const Hosts defaults = Hosts::FromEnvironment();
  EXPECT_EQ(defaults.URL(Host::kSunatAPI), "https://api-cpe.sunat.gob.pe");
  EXPECT_EQ(defaults.URL(Host::kSunatSolLogin), "https://api-seguridad.sunat.gob.pe");
  EXPECT_FALSE(defaults.Overridden(Host::kCentral));
  EXPECT_EQ(HostURL(Host::kLookup), "https://refdata.quorvane.app");

  setenv("QUORVANE_SUNAT_SECURITY_URL", " http://127.0.0.1:9001/ ", 1);
  setenv("QUORVANE_CENTRAL_URL", "http://127.0.0.1:9002", 1);
  const Hosts h = Hosts::FromEnvironment();
  EXPECT_EQ(h.URL(Host::kSunatSecurity), "http://127.0.0.1:9001");
  EXPECT_EQ(h.URL(Host::kSunatSolLogin), "http://127.0.0.1:9001");
  EXPECT_FALSE(h.Overridden(Host::kSunatSolLogin));
  EXPECT_TRUE(h.Overridden(Host::kCentral));
  EXPECT_TRUE(HostOverridden(Host::kCentral));

  setenv("QUORVANE_SUNAT_SOL_LOGIN_URL", "http://127.0.0.1:9003", 1);
  EXPECT_EQ(Hosts::FromEnvironment().URL(Host::kSunatSolLogin), "http://127.0.0.1:9003");
}

}  // namespace
}  // namespace qv::net
