/*
 * Checks that the identifier comes from the UUID when there is one and from the fallback
 * otherwise, partly against fixed digests. The source is passed in as a lambda, so the first test
 * chooses the UUID without any file, while the last one reads files it writes to a temporary
 * directory. The middle test changes the process environment and restores the two variables at the
 * end.
 */
#include "accountstate/machine_id.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/environment.h"

namespace qv::accountstate {
namespace {

// Upper-case letters and dashes are deliberate input: the known answer below holds only if the
// text is hashed unchanged.
constexpr std::string_view kUUIDText = "12345678-9ABC-DEF0-0123-456789ABCDEF";

bool isMachineID(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(MachineID, DerivedFromUUIDOrFallback) {
  const std::string fallback = FallbackMachineID();
  EXPECT_TRUE(isMachineID(fallback));

  std::string a = getMachineID([] { return base::Result<std::string>(std::string(kUUIDText)); });
  EXPECT_TRUE(isMachineID(a));
  EXPECT_EQ(a, MachineIDFromUUID(kUUIDText));
  // Known answers, computed outside the code:
  //   printf 'quorvane-mid<uuid>' | openssl dgst -sha256   (first 32 hex digits)
  EXPECT_EQ(a, "fb29a300d76ce00094418857423e9852");
  EXPECT_NE(a, fallback);

  // A zero UUID is an identifier of its own, not the fallback.
  std::string zero =
      getMachineID([] { return base::Result<std::string>(std::string("00000000-0000-0000-0000-000000000000")); });
  EXPECT_TRUE(isMachineID(zero));
  EXPECT_EQ(zero, "1fba0abcf952350fa08bf658c889022f");  // "00000000-0000-0000-0000-000000000000"
  EXPECT_NE(zero, fallback);
  EXPECT_NE(zero, a);

  // No UUID, or an empty one: the fallback.
  EXPECT_EQ(
      getMachineID([] { return base::Result<std::string>(base::Fail(base::ErrorKind::kUnavailable, "sin UUID")); }),
      fallback);
  EXPECT_EQ(getMachineID([] { return base::Result<std::string>(std::string()); }), fallback);
}

TEST(MachineID, FallbackUsesUserWhenUsernameIsAbsent) {
  const std::string su = platform::EnvironmentVariable("USERNAME"), sv = platform::EnvironmentVariable("USER");

  unsetenv("USERNAME");
  setenv("USER", "ana", 1);
  std::string with_user = FallbackMachineID();
  // USER now names someone else, so an equal identifier can only come from USERNAME.
  setenv("USERNAME", "ana", 1);
  setenv("USER", "someone-else", 1);
  EXPECT_EQ(FallbackMachineID(), with_user);  // USERNAME wins; same name, same identifier
  setenv("USERNAME", "bob", 1);
  EXPECT_NE(FallbackMachineID(), with_user);

  // An empty saved value counts as not set, and the variable is removed again.
  if (!su.empty())
    setenv("USERNAME", su.c_str(), 1);
  else
    unsetenv("USERNAME");
  if (!sv.empty())
    setenv("USER", sv.c_str(), 1);
  else
    unsetenv("USER");
}

TEST(MachineID, ReadsTheSystemMachineIDFile) {
  auto dir = std::filesystem::temp_directory_path() / ("qv-mid-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of its statement, so the text is on file before the
  // path is returned.
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  // The upper-case digits come back in lower case and without the line feed; that form is what
  // gets hashed.
  std::string good = write("good", "0123456789ABCDEF0123456789abcdef\n");
  auto uuid = machineUUID(good);
  ASSERT_TRUE(uuid) << uuid.error().message();
  EXPECT_EQ(*uuid, "0123456789abcdef0123456789abcdef");
  std::string id = getMachineID([&] { return machineUUID(good); });
  EXPECT_EQ(id, MachineIDFromUUID("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(id, "a54118fb984c8130dc36d7d88fd5a46a");
  EXPECT_EQ(id, getMachineID([&] { return machineUUID(good); }));  // stable

  // Text that is no identifier, an empty file and a path never created must each end in the
  // fallback.
  for (std::string bad : {write("uninit", "uninitialized\n"), write("empty", ""), (dir / "missing").string()}) {
    EXPECT_FALSE(machineUUID(bad)) << bad;
    EXPECT_EQ(getMachineID([&] { return machineUUID(bad); }), FallbackMachineID()) << bad;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::accountstate
