#pragma once
// The command line: each flag with one or two leading dashes, a value after
// "=" or as the next argument (booleans take a value only after "=").

#include <string>
#include <vector>

#include "base/error.h"

namespace qv::app {

struct Options {
  long long port = 8085;
  std::string listen_host = "127.0.0.1";
  bool server_mode = false;
  // Server mode: proxies whose client address headers are believed.
  std::string trusted_proxy = "127.0.0.0/8,::1";
  std::string downloads;
  std::string data;
  bool no_browser = false;
  bool no_watchdog = false;
  std::string static_dir;
  std::string license_server;
  bool no_auto_update = false;
  std::string update_health;
};

// The failure of a command line that asks for help (-h, -help): the usage
// is printed and nothing runs.
const base::Error& ErrHelp();

// args excludes the program name. default_data is the default of -data.
// A flag that cannot be read fails with its error line (kind invalid
// input), after which the usage is printed; -h and -help fail with ErrHelp.
base::Result<Options> ParseFlags(const std::vector<std::string>& args, const std::string& default_data);
std::string UsageText(const std::string& default_data);

}  // namespace qv::app
