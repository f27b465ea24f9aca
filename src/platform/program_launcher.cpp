/*
 * Finds an installed program among candidate paths and starts it through StartProcess, passing on
 * only whether the start worked.
 */
#include "platform/program_launcher.h"

#include <filesystem>

#include "platform/process.h"

namespace qv::platform {

std::optional<std::string> FirstExistingFile(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    // Follows links, so a link to a file counts; a path that cannot be examined is skipped instead
    // of throwing.
    const auto st = std::filesystem::status(p, ec);
    if (!ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st)) return p;
  }
  return std::nullopt;
}

namespace {

class SystemLauncher final : public ProgramLauncher {
 public:
  base::Status Launch(const std::string& program, const std::string& workdir) override {
    auto pid = StartProcess(program, {}, workdir);
    if (!pid) return base::Fail(pid.error());
    return {};
  }
};

}  // namespace

std::shared_ptr<ProgramLauncher> SystemProgramLauncher() { return std::make_shared<SystemLauncher>(); }

}  // namespace qv::platform
