// The self-updater's two heavy steps on a 128 MiB executable: the artifact
// check (type, size, SHA-256 in one pass, header) beside the system's
// sha256sum on the same file, and a gzip download from a loopback central
// server through the whole check (manifest, stream to disk, verification,
// rename). The update must finish within 180 s, so it needs 0.7 MB/s; the
// aim is 50 MB/s and a digest at least 0.9x as fast as sha256sum's.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fakes/central_fake.h"
#include "support/release_signer.h"
#include "updater/updater.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

constexpr std::int64_t kSize = 134217728;

// An executable-like file: an ELF header, then bytes that compress about
// as well as program code does.
const std::string& executable() {
  static const std::string bytes = [] {
    std::string s(kSize, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (std::int64_t i = 0; i < kSize; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::uint64_t v = x & 0x0f0f0f0f0f0f0f0full;
      std::memcpy(&s[i], &v, 8);
    }
    testsupport::FakeExecutable(4).copy(s.data(), 4);
    return s;
  }();
  return bytes;
}

struct BenchDir {
  BenchDir() {
    path = fs::temp_directory_path() / ("qv-bench-updater-" + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~BenchDir() { fs::remove_all(path); }
  fs::path path;
};

const fs::path& artifactFile(BenchDir& d) {
  static fs::path p;
  if (p.empty()) {
    p = d.path / "artifact";
    std::ofstream(p, std::ios::binary) << executable();
  }
  return p;
}

BenchDir& dir() {
  static BenchDir d;
  return d;
}

void BM_VerifyArtifact128MiB(benchmark::State& state) {
  const auto& file = artifactFile(dir());
  updater::Release rel;
  rel.Size = kSize;
  rel.SHA256 = testsupport::Sha256Hex(executable());
  const updater::BuildSettings settings{.BuildSequence = "44", .RequireAuthenticode = "false"};
  for (auto _ : state) {
    if (auto st = updater::VerifyArtifact(file, rel, settings); !st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_VerifyArtifact128MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_Sha256sum128MiB(benchmark::State& state) {
  const auto& file = artifactFile(dir());
  const std::string cmd = "sha256sum '" + file.string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum falló");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_Sha256sum128MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_GzipDownload128MiB(benchmark::State& state) {
  fakes::CentralFake central;
  auto key = testsupport::NewEd25519Key();
  auto rel = testsupport::ReleaseFor(executable(), 45, "2.0.45");
  central.SetLatest(testsupport::Envelope(key, rel), "\"b\"");
  central.SetArtifact(rel["artifact"], executable());
  const fs::path data = dir().path / "data";
  auto m = updater::Manager::New(
      data, [&] { return central.URL(); },
      updater::BuildSettings{
          .BuildSequence = "44", .RequireAuthenticode = "false", .PublicKey = testsupport::PublicKeyText(key)},
      updater::ManagerOptions{.target = dir().path / "vantrel-server"});
  if (!m) {
    state.SkipWithError(m.error().message().c_str());
    return;
  }
  // The fake compresses on its first answer; that is not the download.
  {
    auto pre = (*m)->Check(base::Context::Background());
    if (!pre) state.SkipWithError(pre.error().message().c_str());
  }
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(data / "updates" / rel["artifact"].get<std::string>());
    fs::remove(data / "updates" / "pending.json");
    auto fresh = updater::Manager::New(
        data, [&] { return central.URL(); },
        updater::BuildSettings{
            .BuildSequence = "44", .RequireAuthenticode = "false", .PublicKey = testsupport::PublicKeyText(key)},
        updater::ManagerOptions{.target = dir().path / "vantrel-server"});
    state.ResumeTiming();
    if (auto st = (*fresh)->Check(base::Context::Background()); !st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_GzipDownload128MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
