#include "secrets/protector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace qv::secrets {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> keyOf(std::uint8_t fill) { return std::vector<std::uint8_t>(32, fill); }

Protector make(std::uint8_t key, std::string entropy, std::vector<std::string> fallback = {}) {
  return Protector::New(keyOf(key), std::move(entropy), std::move(fallback)).value();
}

TEST(ProtectorTest, RoundTripAndEmptyValues) {
  Protector p = make(1, "Mfvtq/Lhwox-zrnpkjdsyg-bhume/abc");
  for (const std::string& text : std::vector<std::string>{"x", "clave SOL ñandú", std::string(5000, 'z')}) {
    auto sealed = p.Encrypt(text);
    ASSERT_TRUE(sealed);
    if (text.size() > 4) {
      EXPECT_EQ(std::string(sealed->begin(), sealed->end()).find(text), std::string::npos) << "stored in the clear";
    }
    EXPECT_EQ(p.Decrypt(*sealed).value_or("<error>"), text);
  }
  auto empty = p.Encrypt("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(p.Decrypt(Bytes{}).value_or("<error>"), "");
  // Two seals of one text differ (fresh nonce), and both open.
  auto a = p.Encrypt("same"), b = p.Encrypt("same");
  EXPECT_NE(*a, *b);
  EXPECT_EQ(p.Decrypt(*b).value_or(""), "same");
}

// A derived key is the same on every start for the same user's key and
// purpose, and differs between purposes and users.
TEST(ProtectorTest, DerivedKeysAreStablePerUserAndPurpose) {
  const Bytes a = make(1, "x").DerivedKey("rechazos").value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(make(1, "otra entropía").DerivedKey("rechazos").value(), a);
  EXPECT_NE(make(1, "x").DerivedKey("otro uso").value(), a);
  EXPECT_NE(make(2, "x").DerivedKey("rechazos").value(), a);
}

TEST(ProtectorTest, EmptyEntropyIsValid) {
  Protector p = make(1, "");
  EXPECT_EQ(p.Decrypt(p.Encrypt("s").value()).value_or(""), "s");
  EXPECT_FALSE(make(1, "x").Decrypt(p.Encrypt("s").value()));
}

TEST(ProtectorTest, FallbackEntropyOpensAndResealUsesPrimary) {
  const std::string prefix(kDefaultEntropyPrefix);
  Protector old_machine = make(7, prefix + "fallbackid");
  Protector now = make(7, prefix + "firmwareid", {prefix + "fallbackid"});
  auto sealed_before = old_machine.Encrypt("secreto").value();
  EXPECT_EQ(now.Decrypt(sealed_before).value_or(""), "secreto");

  auto resealed = now.Encrypt("secreto").value();
  EXPECT_EQ(make(7, prefix + "firmwareid").Decrypt(resealed).value_or(""), "secreto");
  EXPECT_FALSE(old_machine.Decrypt(resealed)) << "resealed value must use the primary entropy";
}

TEST(ProtectorTest, FailuresReportThePrimaryAttempt) {
  const std::string want =
      "abriendo credencial con sellado local AES-GCM: la credencial no corresponde a la clave o la entropía de este "
      "equipo, o está dañada";
  Protector p = make(3, "entropy-a", {"entropy-b"});
  auto good = p.Encrypt("secreto").value();

  struct Case {
    const char* name;
    Protector opener;
    Bytes block;
  };
  Bytes flipped = good;
  flipped[flipped.size() / 2] ^= 0x01;
  std::vector<Case> cases = {
      {"damaged", p, flipped},
      {"other entropy", make(3, "entropy-c", {"entropy-d"}), good},
      // Same entropy, another user's key: the entropy alone never opens a block.
      {"other user", make(4, "entropy-a"), good},
  };
  for (auto& c : cases) {
    auto r = c.opener.Decrypt(c.block);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), want) << c.name;
  }
  auto truncated = p.Decrypt(Bytes{1, 2, 3});
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message(),
            "abriendo credencial con sellado local AES-GCM: formato de credencial sellada desconocido");
}

TEST(ProtectorTest, BlocksAreCopyableBetweenProtectorsOfTheSameUser) {
  // Nothing row-specific is bound: a block opens wherever the same key and
  // entropy are used.
  auto block = make(9, "e").Encrypt("v").value();
  EXPECT_EQ(make(9, "e").Decrypt(block).value_or(""), "v");
}

TEST(ProtectorTest, ForMachineUsesTheUsersKeyFileAndPrefix) {
  const fs::path dir = fs::temp_directory_path() / ("qv_protector_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string key_path = (dir / "quorvane" / "seal.key").string();
  auto p = Protector::ForMachine("aaaa", "bbbb", key_path);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(fs::exists(key_path));
  auto block = p->Encrypt("clave").value();

  // Another start with the same key file and machine opens it.
  EXPECT_EQ(Protector::ForMachine("aaaa", "", key_path)->Decrypt(block).value_or(""), "clave");
  // A start whose machine identifier became the old fallback one still opens
  // blocks sealed under the firmware identifier only through its fallback.
  auto with_fallback = Protector::ForMachine("cccc", "aaaa", key_path);
  EXPECT_EQ(with_fallback->Decrypt(block).value_or(""), "clave");

  // The prefix is a setting.
  EXPECT_EQ(EntropyPrefix("otro/"), "otro/");
  EXPECT_FALSE(Protector::ForMachine("aaaa", "", key_path, EntropyPrefix("otro/"))->Decrypt(block));
  EXPECT_EQ(EntropyPrefix(""), kDefaultEntropyPrefix);

  // A lost key file means a new key: old blocks no longer open.
  fs::remove(key_path);
  EXPECT_FALSE(Protector::ForMachine("aaaa", "", key_path)->Decrypt(block));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::secrets
