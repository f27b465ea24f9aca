#pragma once
// Black-box harness: starts the built executable on a temporary data
// folder and talks HTTP to it, as a browser or the desktop window would.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.h"

namespace qv::e2e {

struct TempDir {
  TempDir();
  ~TempDir();
  std::filesystem::path path;
};

class Process {
 public:
  // Starts the server binary with args; env entries are added to (or, with
  // an empty value, removed from) the inherited environment.
  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
          const std::filesystem::path& cwd = {}, const std::string& binary = "");
  ~Process();

  // Waits up to timeout for the exit status; nullopt when still running.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Signal(int sig);
  std::string Stdout() const;
  std::string Stderr() const;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::optional<int> status_;
  TempDir io_;
};

// Every outside host closed (the discard port on loopback); tests point
// the ones they need at fakes.
std::map<std::string, std::string> ClosedHosts();
// ClosedHosts with SUNAT's sign-in at security and its API and SIRE at api.
std::map<std::string, std::string> SunatFakeHosts(const std::string& security, const std::string& api);

// Polls app.log in data_dir until the start-up line appears and returns the
// bound port (0 on time-out).
int WaitForPort(const std::filesystem::path& data_dir, std::chrono::milliseconds timeout = std::chrono::seconds(20));

std::string ReadText(const std::filesystem::path& p);
// A SIRE proposal of tests/fixtures/proposals, its bytes as stored.
std::string ProposalFixture(const std::string& name);
// The answer's body as JSON; a body that is not JSON fails the test and
// gives a discarded value.
nlohmann::json Body(const net::Response& r);
// The rows of a table of items ({"keys": [...], "rows": [[...], ...]}, how
// answers carry register rows) as objects of their keys, as the page makes
// them (fields joined by '|' in one text become their list).
nlohmann::json TableRows(const nlohmann::json& table);
// The text of the JSON list that opens at from, to its closing bracket;
// empty when it does not close. Reads a part of an answer too long to parse.
std::string JSONListAt(const std::string& text, size_t from);
unsigned Mode(const std::filesystem::path& p);

// The executable under test, and test builds of it whose build sequence
// is 1 or 2 (to show a newer build replacing an older one).
std::string ServerBinary();
std::string ServerBinaryWithSequence(int sequence);

// A raw loopback connection to the server on 127.0.0.1:port (-1 on
// failure), and a write of all of data to it (false once the peer is gone).
int Connect(int port);
bool SendAll(int fd, std::string_view data);

// One HTTP exchange with the server on 127.0.0.1:port (a failure to talk
// is a test failure and an empty answer).
net::Response Send(net::HttpClient& client, int port, const std::string& path, net::Headers headers = {},
                   std::string method = "GET", std::string body = "");
net::ClientOptions JarOptions();
// The answer's body as JSON; a body that is not JSON is a test failure and
// a discarded value.
nlohmann::json JSONOf(const net::Response& r);

// A running desktop server on a fresh data folder, opened the way the
// window opens it: through the private launch page, whose one-time token
// becomes the desktop cookie of `browser`.
struct DesktopServer {
  // launcher, when given, is a command the executable runs under (its
  // arguments first), such as one that changes the user it runs as; the
  // data folder is then open to that user.
  explicit DesktopServer(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {},
                         std::vector<std::string> launcher = {});
  void Launch();
  // The desktop cookie as a header, for requests whose Host differs from
  // the address (the jar keys cookies by that host).
  std::string CookieHeader();
  net::Response Get(const std::string& path, net::Headers headers = {}, std::string method = "GET");
  net::Response Post(const std::string& path, const std::string& json_body);
  // Stops the program as a person closing it does (SIGTERM, waited for) and
  // starts it again on the same data folder, opened anew; false when it did
  // not stop cleanly.
  bool Restart();

  TempDir dir;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string binary;  // the launcher's program, empty for the executable itself
  std::unique_ptr<Process> proc;
  int port = 0;
  net::HttpClient browser{JarOptions()};
};

}  // namespace qv::e2e
