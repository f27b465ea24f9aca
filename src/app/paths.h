#pragma once
#include <string>

namespace qv::app {

// Default of -data: LOCALAPPDATA/Quorvane/data when that variable is set;
// else XDG_DATA_HOME/Quorvane/data, else ~/.local/share/Quorvane/data; the
// relative "data" only when there is no home at all.
std::string defaultDataDir();

// Creates path and its missing parents with mode. The error reads like
// "mkdir /x: permission denied".
std::string MkdirAll(const std::string& path, unsigned mode);

// Lower-cased strerror(errno) as the system prints it ("permission denied").
std::string ErrnoText(int err);

}  // namespace qv::app
