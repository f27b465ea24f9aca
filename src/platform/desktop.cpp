#include "platform/desktop.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace qv::platform {

void HideConsoleWindow() {}

base::Status OpenDefaultBrowser(const std::string& target) {
  const char* argv[] = {"xdg-open", target.c_str(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (rc != 0) return base::Fail(std::string("abriendo navegador: ") + std::strerror(rc));
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return base::Fail("abriendo navegador: xdg-open terminó con error");
  return base::Ok();
}

base::Result<AcquireResult> AcquireDesktop(const std::string&) {
  AcquireResult r;
  r.session = std::make_shared<DesktopSession>();
  return r;
}

void OpenDesktopApp(const std::string& app_url, const std::string& open_target,
                    const std::shared_ptr<DesktopSession>&) {
  std::printf("Quorvane está listo en %s\nPara abrirlo, abra en su navegador: %s\n", app_url.c_str(),
              open_target.c_str());
  std::fflush(stdout);
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display && *display) || (wayland && *wayland)) (void)OpenDefaultBrowser(open_target);
}

}  // namespace qv::platform
