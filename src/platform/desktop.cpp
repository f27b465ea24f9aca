/*
 * Hands links, files and folders to xdg-open and finds out which process holds a browser profile.
 * OpenInBrowser vets its target first and then goes through OpenDefaultBrowser, which waits for
 * the opener and reports its exit status. OpenFolderInFileBrowser leaves that wait to a background
 * task instead.
 */
#include "platform/desktop.h"

#include <limits.h>
#include <unistd.h>

#include <filesystem>

#include "base/fileutil.h"
#include "platform/process.h"

namespace qv::platform {

namespace fs = std::filesystem;

void HideConsoleWindow() {}

base::Status OpenDefaultBrowser(const std::string& target) {
  std::string opener = FindOnPath("xdg-open");
  if (opener.empty()) return base::Fail(base::ErrorKind::kInternal, "abriendo navegador: xdg-open no está instalado");
  auto pid = StartProcess(opener, {target});
  if (!pid) return base::Fail(base::Wrap(pid.error(), "abriendo navegador"));
  if (auto st = WaitForExit(*pid); !st)
    return base::Fail(base::WrapKeep(st.error(), "abriendo navegador: xdg-open terminó con error"));
  return base::Ok();
}

base::Status OpenFolderInFileBrowser(const std::string& folder, base::TaskGroup& reapers) {
  std::string opener = FindOnPath("xdg-open");
  if (opener.empty()) return base::Fail(base::ErrorKind::kInternal, "xdg-open no está instalado");
  auto pid = StartProcess(opener, {folder});
  if (!pid) return base::Fail(pid.error());
  // Reaped in the background: the browser window outlives the request. Its
  // exit status says nothing about the folder being shown.
  reapers.Start([p = *pid](std::stop_token stop) { (void)WaitForExit(p, stop); });
  return base::Ok();
}

base::Status OpenInBrowser(const std::string& target, const std::string& downloads_root) {
  // The cast matters: tolower is undefined for negative char values, which bytes above 0x7f can
  // be.
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string head = lower(target.substr(0, 8));
  if (head.starts_with("http://") || head.starts_with("https://")) {
    // Blanks and control characters are refused; bytes from 0x80 up pass.
    for (unsigned char c : target) {
      if (c <= 0x20 || c == 0x7f) return base::Fail(base::ErrorKind::kInvalidInput, "dirección no permitida");
    }
    return OpenDefaultBrowser(target);
  }
  if (downloads_root.empty() || target.empty() || target.front() != '/')
    return base::Fail(base::ErrorKind::kInvalidInput,
                      "solo se abren direcciones http(s) o archivos de la carpeta de descargas");
  std::error_code ec;
  fs::path root = fs::canonical(downloads_root, ec);
  if (ec) return base::Fail(base::ErrorKind::kInternal, "carpeta de descargas no disponible");
  // Root and target are both resolved before comparing, so a link inside the folder that points
  // outside is judged by where it leads.
  fs::path real = fs::canonical(target, ec);
  if (ec) return base::Fail(base::ErrorKind::kNotFound, "archivo no encontrado");
  // Compared by whole path elements: for root /d/dl, /d/dl/a gives "a", while /d/dl2 gives
  // "../dl2" and is refused. The root itself gives "." and is allowed.
  auto rel = real.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..")
    return base::Fail(base::ErrorKind::kInvalidInput,
                      "solo se abren direcciones http(s) o archivos de la carpeta de descargas");
  return OpenDefaultBrowser(real.string());
}

std::string ProfileLockPath(const std::string& profile_dir) {
  return (fs::path(profile_dir) / "SingletonLock").string();
}

std::vector<std::uint32_t> ProfileLockHolders(const std::string& profile_dir) {
  std::error_code ec;
  fs::path target = fs::read_symlink(ProfileLockPath(profile_dir), ec);
  if (ec) return {};
  const std::string t = target.string();
  // The last dash separates the pid, since host names may hold dashes: "my-pc-4242" is host
  // "my-pc" and pid 4242.
  auto dash = t.rfind('-');
  if (dash == std::string::npos) return {};
  char host[HOST_NAME_MAX + 1] = {};
  // A pid from another computer means nothing here, so a foreign host name counts as no holder.
  if (::gethostname(host, sizeof host - 1) != 0 || t.substr(0, dash) != host) return {};
  const std::string digits = t.substr(dash + 1);
  // At most nine digits: the value then fits 32 bits and stoul cannot throw.
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return {};
  auto pid = static_cast<std::uint32_t>(std::stoul(digits));
  if (pid == static_cast<std::uint32_t>(::getpid()) || pid == static_cast<std::uint32_t>(::getppid())) return {};
  if (!IsProcessAlive(pid)) return {};
  return {pid};
}

}  // namespace qv::platform
