/*
 * Runs the key parser, the envelope verifier and the file verifier on genuine input and on input
 * spoiled in a known way. Key pairs are made afresh, releases and executables are fabricated by
 * the test support code, and envelopes are signed on the spot, so a refusal can be pinned to the
 * rule a case breaks. Manifest checks need no disk; the file checks work in a temporary folder
 * that goes away with the test. Failures are compared by message, and several causes may share
 * one.
 */
#include "updater/manifest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "support/release_signer.h"

namespace qv::updater {
namespace {

namespace fs = std::filesystem;
using testsupport::Envelope;
using testsupport::KeyPtr;
using testsupport::PublicKeyText;
using testsupport::ReleaseFor;

// Success becomes the empty string, so one EXPECT_EQ can state either a pass or the exact refusal.
std::string messageOf(const base::Status& st) { return st ? "" : st.error().message(); }

// Two key pairs made anew for the test that holds them; Text gives their public halves as the list
// the verifier takes, first key first.
struct Keys {
  KeyPtr first = testsupport::NewEd25519Key();
  KeyPtr second = testsupport::NewEd25519Key();
  std::string Text() const { return PublicKeyText(first) + "," + PublicKeyText(second); }
};

TEST(PublicKeys, ListsGoodKeysInOrderAndRefusesAnyBadPiece) {
  Keys k;
  auto a = PublicKeyText(k.first), b = PublicKeyText(k.second);
  // The text has three pieces and the middle one is empty: empty pieces and surrounding blanks are
  // skipped, so two keys are expected.
  auto keys = parsePublicKeys("  " + a + " ,, \t" + b + " ");
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), 2u);
  // Encoding the second entry back must give b, which shows that the order of the text is kept.
  EXPECT_EQ(base::Base64Encode(std::string_view(reinterpret_cast<const char*>((*keys)[1].data()), 32)), b);

  // 31 bytes and 32 bytes both take 44 Base64 characters, so only the decoded length shows that
  // this key is too short.
  const std::string short31 = base::Base64Encode(std::string(31, 'k'));
  for (const std::string& text : {a + "," + short31, std::string(" , ,, "), std::string(""), a + ",@@@@"}) {
    auto bad = parsePublicKeys(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().message(), "clave pública de actualizaciones no configurada");
  }
}

TEST(Manifest, SignersAndEnvelopeLimits) {
  Keys k;
  auto rel = ReleaseFor(testsupport::FakeExecutable(100), 45, "2.0.16");
  Release out;
  // The second key of the list verifies.
  ASSERT_TRUE(VerifyManifest(Envelope(k.second, rel), k.Text(), out));
  EXPECT_EQ(out.Sequence, 45);
  EXPECT_EQ(out.Version, "2.0.16");
  // A key that is not listed does not.
  auto stranger = testsupport::NewEd25519Key();
  EXPECT_EQ(messageOf(VerifyManifest(Envelope(stranger, rel), k.Text(), out)), "firma de actualización inválida");
  // A tampered payload (signature of other bytes).
  qv::base::Json env = qv::base::Json::parse(Envelope(k.first, rel));
  auto other = rel;
  other["sequence"] = 46;
  // The signature still covers the payload with sequence 45, while the payload now says 46.
  env["payload"] = base::Base64Encode(other.dump());
  EXPECT_EQ(messageOf(VerifyManifest(env.dump(), k.Text(), out)), "firma de actualización inválida");
  // A signature that cannot be decoded shares the message of one that does not match.
  env["signature"] = "not base64!";
  EXPECT_EQ(messageOf(VerifyManifest(env.dump(), k.Text(), out)), "firma de actualización inválida");
  EXPECT_EQ(messageOf(VerifyManifest("{\"payload\":", k.Text(), out)), "manifiesto inválido");
  // The envelope is genuine; the empty key text alone must stop it, with the key parser's own
  // message.
  EXPECT_EQ(messageOf(VerifyManifest(Envelope(k.first, rel), "", out)),
            "clave pública de actualizaciones no configurada");

  // An envelope of exactly 65,536 bytes is examined (the padding is JSON
  // white space); one byte more is refused whatever it holds.
  std::string good = Envelope(k.first, rel);
  std::string padded = good + std::string(kMaxEnvelopeBytes - good.size(), ' ');
  ASSERT_EQ(padded.size(), kMaxEnvelopeBytes);
  EXPECT_TRUE(VerifyManifest(padded, k.Text(), out));
  EXPECT_EQ(messageOf(VerifyManifest(padded + " ", k.Text(), out)), "manifiesto inválido");
}

TEST(Manifest, ReleaseRules) {
  Keys k;
  const auto base = ReleaseFor(testsupport::FakeExecutable(100), 45, "2.0.16");
  const std::string sha = base["sha256"];
  std::string upper = sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A change is applied to a copy of a good release before signing, so the signature holds and
  // only the release rules can refuse.
  struct Case {
    const char* name;
    std::function<void(qv::base::Json&)> change;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"as built", [](auto&) {}, true},
      {"size 1", [](auto& r) { r["size"] = 1; }, false},
      {"size 2", [](auto& r) { r["size"] = 2; }, true},
      {"size at the limit", [](auto& r) { r["size"] = kMaxArtifactBytes; }, true},
      {"size past the limit", [](auto& r) { r["size"] = kMaxArtifactBytes + 1; }, false},
      {"upper-case digest",
       [&](auto& r) {
         // Both fields change so that the artifact still equals the digest, which leaves the
         // letter case as the only thing wrong.
         r["sha256"] = upper;
         r["artifact"] = upper;
       },
       false},
      {"artifact differs in case", [&](auto& r) { r["artifact"] = upper; }, false},
      {"artifact with extension", [&](auto& r) { r["artifact"] = sha + ".exe"; }, false},
      {"other platform", [](auto& r) { r["platform"] = "windows-amd64"; }, false},
      {"sequence 0", [](auto& r) { r["sequence"] = 0; }, false},
      {"version with suffix", [](auto& r) { r["version"] = "2.0.16-rc.1-b2"; }, true},
      {"version with leading letter", [](auto& r) { r["version"] = "v2.0.16"; }, false},
      {"version of two numbers", [](auto& r) { r["version"] = "2.0"; }, false},
      {"version with plus suffix", [](auto& r) { r["version"] = "2.0.16+build"; }, false},
      {"notes of 4000 bytes", [](auto& r) { r["notes"] = std::string(4000, 'n'); }, true},
      {"notes of 4001 bytes", [](auto& r) { r["notes"] = std::string(4001, 'n'); }, false},
      {"notes of 2001 two-byte letters",
       [](auto& r) {
         // 2001 letters are 4002 bytes in UTF-8, so this is refused only if the limit of 4000
         // counts bytes and not letters.
         std::string s;
         for (int i = 0; i < 2001; ++i) s += "ñ";
         r["notes"] = s;
       },
       false},
      {"no published_at", [](auto& r) { r.erase("published_at"); }, false},
      {"zero published_at", [](auto& r) { r["published_at"] = "0001-01-01T00:00:00Z"; }, false},
      {"unknown keys and installer",
       [](auto& r) {
         r["extra"] = 1;
         r["installer"] = {{"artifact", "x"}, {"sha256", "y"}, {"size", 3}};
       },
       true},
  };
  for (const auto& c : cases) {
    auto r = base;
    c.change(r);
    Release out;
    auto st = VerifyManifest(Envelope(k.first, r), k.Text(), out);
    if (c.ok) {
      EXPECT_TRUE(st) << c.name << ": " << messageOf(st);
    } else {
      EXPECT_EQ(messageOf(st), "metadatos de versión inválidos") << c.name;
    }
  }
  // A payload that is not a release is the decoder's own error.
  Release out;
  // The broken JSON text is signed as it stands, so it gets past the signature and fails in
  // decoding.
  auto st = VerifyManifest(Envelope(k.first, std::string("[1,2")), k.Text(), out);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message(), "metadatos de versión inválidos");
}

struct ArtifactDir {
  ArtifactDir() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // literal.
    char t[] = "/tmp/qv-artifact-XXXXXX";
    dir = ::mkdtemp(t);
  }
  ~ArtifactDir() { fs::remove_all(dir); }
  fs::path Write(const std::string& name, const std::string& bytes) {
    // The stream is a temporary: it is flushed and closed at the end of the statement, before the
    // path is handed to a verifier.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  }
  fs::path dir;
};

TEST(Artifact, TypeSizeDigestHeaderAndCodeTrust) {
  ArtifactDir d;
  const std::string exe = testsupport::FakeExecutable(4096);
  Release rel;
  // Only size and digest are set; the other fields keep their defaults, and the first case below
  // passes without them.
  rel.Size = static_cast<std::int64_t>(exe.size());
  rel.SHA256 = testsupport::Sha256Hex(exe);
  const BuildSettings plain{.BuildSequence = "44", .RequireAuthenticode = "false"};
  const BuildSettings signedOnly{.BuildSequence = "44", .RequireAuthenticode = "true"};

  auto good = d.Write("good", exe);
  fs::create_symlink(good, d.dir / "link");
  std::string notElf = exe;
  // Spoils the first header byte; the digest is then recomputed over the changed bytes, so that
  // size and digest agree and the header check is reached.
  notElf[0] = 'M';
  Release notElfRel = rel;
  notElfRel.SHA256 = testsupport::Sha256Hex(notElf);
  Release required = rel;
  required.Authenticode = true;

  struct Case {
    const char* name;
    fs::path path;
    Release rel;
    BuildSettings settings;
    std::string want;  // "" = passes
  };
  const std::vector<Case> cases = {
      {"the release's executable", good, rel, plain, ""},
      {"one byte longer", d.Write("long", exe + "x"), rel, plain, "tamaño o tipo de ejecutable inválido"},
      {"a link to the right file", d.dir / "link", rel, plain, "tamaño o tipo de ejecutable inválido"},
      {"a folder", d.dir, rel, plain, "tamaño o tipo de ejecutable inválido"},
      {"other content", d.Write("other", testsupport::FakeExecutable(4096, 'y')), rel, plain,
       "hash de actualización no coincide"},
      {"no executable header", d.Write("notelf", notElf), notElfRel, plain, "no es un ejecutable Linux"},
      {"signature required by the release", good, required, plain,
       "firma de código no confiable: no disponible en esta plataforma"},
      {"signature required by the build", good, rel, signedOnly,
       "firma de código no confiable: no disponible en esta plataforma"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(VerifyArtifact(c.path, c.rel, c.settings)), c.want) << c.name;
  // Kept out of the table because the message carries system text, of which only a part is
  // matched.
  auto missing = VerifyArtifact(d.dir / "missing", rel, plain);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace qv::updater
