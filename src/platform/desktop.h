#pragma once
// The desktop shell's hooks into the operating system. The application
// window (a browser in app mode with its single-instance lock) is not
// available on this platform yet: the session is an honest no-op and the
// window task only tells the user where the interface is.

#include <memory>
#include <string>

#include "base/error.h"

namespace qv::platform {

// Hides the console window of a windowed program; nothing to do here.
void HideConsoleWindow();

// Opens a link or file in the user's default program (xdg-open), without a
// shell. Fails when no opener is installed or it cannot start.
base::Status OpenDefaultBrowser(const std::string& target);

class DesktopSession {
 public:
  void BringToFront() {}
  void Close() {}
};

struct AcquireResult {
  std::shared_ptr<DesktopSession> session;
  bool other_instance_running = false;
};
// Claims the desktop for the data folder.
base::Result<AcquireResult> AcquireDesktop(const std::string& data_dir);

// The window task: shows the interface. app_url is the server's address;
// open_target is what the browser is pointed at (the private launch page).
void OpenDesktopApp(const std::string& app_url, const std::string& open_target,
                    const std::shared_ptr<DesktopSession>& session);

}  // namespace qv::platform
