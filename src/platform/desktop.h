#pragma once
// The desktop's facilities outside the window: the console, opening links
// and files with the user's default program, and the lock that the browser
// keeps in its profile folder.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task_group.h"

namespace qv::platform {

// Hides the console window of a windowed program; nothing to do here.
void HideConsoleWindow();

// Opens a link or file in the user's default program (xdg-open), without a
// shell. Fails when no opener is installed or it cannot start.
base::Status OpenDefaultBrowser(const std::string& target);

// Shows a folder in the desktop's file browser (xdg-open), without a shell
// and without waiting for it; fails only when it cannot be started. The
// opener is reaped by a task of reapers.
base::Status OpenFolderInFileBrowser(const std::string& folder, base::TaskGroup& reapers);

// Open-in-browser on the page's behalf: only http(s) addresses, or files
// and folders inside downloads_root (symlinks followed); anything else is
// refused and nothing is opened.
base::Status OpenInBrowser(const std::string& target, const std::string& downloads_root);

// The lock the browser keeps in its profile folder while it uses it
// ("SingletonLock", a symbolic link to "<host>-<pid>").
std::string ProfileLockPath(const std::string& profile_dir);

// The live processes of this computer that hold the profile's lock, other
// than this process and its parent; empty when the lock is absent or stale.
std::vector<std::uint32_t> ProfileLockHolders(const std::string& profile_dir);

}  // namespace qv::platform
