#include "accountstate/machine_id.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/environment.h"

namespace qv::accountstate {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One SMBIOS structure: header (type, length, handle), formatted area filled
// by fill, then the string set (or the empty set "\0\0").
Bytes structure(std::uint8_t type, std::uint8_t length, const std::vector<std::string>& strings = {},
                std::uint8_t fill = 0) {
  Bytes s(length, fill);
  s[0] = type;
  s[1] = length;
  s[2] = 0x34;
  s[3] = 0x12;
  if (strings.empty()) {
    s.push_back(0);
    s.push_back(0);
  } else {
    for (const auto& str : strings) {
      s.insert(s.end(), str.begin(), str.end());
      s.push_back(0);
    }
    s.push_back(0);
  }
  return s;
}

Bytes type1(const std::array<std::uint8_t, 16>& uuid, std::uint8_t length = 27) {
  Bytes s = structure(1, length, {"Maker", "Model"});
  for (size_t i = 0; i < 16 && 8 + i < length; ++i) s[8 + i] = uuid[i];
  return s;
}

// The raw data as the firmware-table call gives it: 8-byte header, then the table.
Bytes raw(const std::vector<Bytes>& structures, std::int64_t length_override = -1) {
  Bytes table;
  for (const auto& s : structures) table.insert(table.end(), s.begin(), s.end());
  std::uint32_t len = length_override >= 0 ? static_cast<std::uint32_t>(length_override) : table.size();
  Bytes out = {0,
               3,
               4,
               0,
               static_cast<std::uint8_t>(len),
               static_cast<std::uint8_t>(len >> 8),
               static_cast<std::uint8_t>(len >> 16),
               static_cast<std::uint8_t>(len >> 24)};
  out.insert(out.end(), table.begin(), table.end());
  return out;
}

constexpr std::array<std::uint8_t, 16> kUUID = {0x78, 0x56, 0x34, 0x12, 0xbc, 0x9a, 0xf0, 0xde,
                                                0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
constexpr std::string_view kUUIDText = "12345678-9ABC-DEF0-0123-456789ABCDEF";

TEST(SMBIOS, FindsTheSystemUUID) {
  // BIOS information (type 0) with strings, then the system structure.
  auto r = ParseSMBIOSUUID(raw({structure(0, 24, {"Vendor", "1.0"}, 0xff), type1(kUUID), structure(127, 4)}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, kUUIDText);

  // All-zero and all-FF UUIDs are used as they are.
  std::array<std::uint8_t, 16> zeros{};
  EXPECT_EQ(*ParseSMBIOSUUID(raw({type1(zeros)})), "00000000-0000-0000-0000-000000000000");
  std::array<std::uint8_t, 16> ff;
  ff.fill(0xff);
  EXPECT_EQ(*ParseSMBIOSUUID(raw({type1(ff)})), "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF");
}

TEST(SMBIOS, ShortTypeOneIsSkipped) {
  auto r = ParseSMBIOSUUID(raw({type1({}, 8), type1(kUUID, 25)}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, kUUIDText);
}

TEST(SMBIOS, Failures) {
  struct Case {
    const char* name;
    Bytes data;
    std::string_view want;
  } cases[] = {
      {"empty", {}, "SMBIOS no disponible"},
      {"header only too short", {0, 3, 4, 0, 0, 0, 0}, "SMBIOS no disponible"},
      {"over 1 MiB", Bytes(kMaxSMBIOSSize + 1, 0), "SMBIOS no disponible"},
      {"length past the data", raw({type1(kUUID)}, 1000), "longitud SMBIOS inválida"},
      {"no type 1", raw({structure(0, 24, {"v"}), structure(127, 4)}), "UUID SMBIOS no disponible"},
      {"structure length below 4", raw({structure(0, 24), Bytes{1, 2, 0, 0, 0, 0}}), "UUID SMBIOS no disponible"},
      {"structure longer than the table", raw({Bytes{1, 30, 0, 0, 0, 0}}), "UUID SMBIOS no disponible"},
      {"unterminated strings", raw({Bytes{0, 4, 0, 0, 'a', 'b', 'c', 0}}), "UUID SMBIOS no disponible"},
      {"uuid beyond the declared length",
       [] {
         Bytes b = raw({structure(0, 4), type1(kUUID)});
         // Declare only the first structure; the type-1 one is outside the table.
         b[4] = 6;
         b[5] = b[6] = b[7] = 0;
         return b;
       }(),
       "UUID SMBIOS no disponible"},
  };
  for (const auto& c : cases) {
    auto r = ParseSMBIOSUUID(c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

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

  std::string a = getMachineID([] { return ParseSMBIOSUUID(raw({type1(kUUID)})); });
  EXPECT_TRUE(isMachineID(a));
  EXPECT_EQ(a, MachineIDFromUUID(kUUIDText));
  // Known answers, computed outside the code:
  //   printf 'quorvane-mid<uuid>' | openssl dgst -sha256   (first 32 hex digits)
  EXPECT_EQ(a, "fb29a300d76ce00094418857423e9852");
  EXPECT_EQ(a, getMachineID([] { return base::Result<std::string>(std::string(kUUIDText)); }));
  EXPECT_NE(a, fallback);

  // A zero UUID is an identifier of its own, not the fallback.
  std::string zero = getMachineID([] { return ParseSMBIOSUUID(raw({type1({})})); });
  EXPECT_TRUE(isMachineID(zero));
  EXPECT_EQ(zero, "1fba0abcf952350fa08bf658c889022f");  // "00000000-0000-0000-0000-000000000000"
  EXPECT_NE(zero, fallback);
  EXPECT_NE(zero, a);

  // No table, a table over 1 MiB, or an empty UUID: the fallback.
  EXPECT_EQ(getMachineID([] { return ParseSMBIOSUUID({}); }), fallback);
  EXPECT_EQ(getMachineID([] { return ParseSMBIOSUUID(Bytes(kMaxSMBIOSSize + 1, 0)); }), fallback);
  EXPECT_EQ(getMachineID([] { return base::Result<std::string>(std::string()); }), fallback);
}

TEST(MachineID, FallbackUsesUserWhenUsernameIsAbsent) {
  const std::string su = platform::EnvironmentVariable("USERNAME"), sv = platform::EnvironmentVariable("USER");

  unsetenv("USERNAME");
  setenv("USER", "ana", 1);
  std::string with_user = FallbackMachineID();
  setenv("USERNAME", "ana", 1);
  setenv("USER", "someone-else", 1);
  EXPECT_EQ(FallbackMachineID(), with_user);  // USERNAME wins; same name, same identifier
  setenv("USERNAME", "bob", 1);
  EXPECT_NE(FallbackMachineID(), with_user);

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
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  std::string good = write("good", "0123456789ABCDEF0123456789abcdef\n");
  auto uuid = machineUUID(good);
  ASSERT_TRUE(uuid) << uuid.error().message();
  EXPECT_EQ(*uuid, "0123456789abcdef0123456789abcdef");
  std::string id = getMachineID([&] { return machineUUID(good); });
  EXPECT_EQ(id, MachineIDFromUUID("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(id, "a54118fb984c8130dc36d7d88fd5a46a");
  EXPECT_EQ(id, getMachineID([&] { return machineUUID(good); }));  // stable

  for (std::string bad : {write("uninit", "uninitialized\n"), write("empty", ""), (dir / "missing").string()}) {
    EXPECT_FALSE(machineUUID(bad)) << bad;
    EXPECT_EQ(getMachineID([&] { return machineUUID(bad); }), FallbackMachineID()) << bad;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::accountstate
