/*
 * Spawns the server executable as a child process, learns its port by polling its log and
 * exchanges HTTP with it over loopback. DesktopServer ties the parts together: it builds arguments
 * and environment, starts a Process, calls WaitForPort, then Launch follows the link in the launch
 * page so that the cookie jar of its browser is filled before Get and Post use it. The child's
 * output goes to files in a folder owned by Process, so it can be read while the child runs and
 * until that Process is destroyed. Restart repeats the same sequence on the same data folder.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"

extern char** environ;

namespace qv::e2e {

std::map<std::string, std::string> ClosedHosts() {
  return {{"QUORVANE_SUNAT_SECURITY_URL", "http://127.0.0.1:9"}, {"QUORVANE_SUNAT_API_URL", "http://127.0.0.1:9"},
          {"QUORVANE_SUNAT_SIRE_URL", "http://127.0.0.1:9"},     {"QUORVANE_SUNAT_WEB_URL", "http://127.0.0.1:9"},
          {"QUORVANE_SUNAT_DOWNLOAD_URL", "http://127.0.0.1:9"}, {"QUORVANE_CENTRAL_URL", "http://127.0.0.1:9"},
          {"QUORVANE_LOOKUP_URL", "http://127.0.0.1:9"},         {"QUORVANE_SUNAT_TC_URL", "http://127.0.0.1:9"}};
}

std::map<std::string, std::string> SunatFakeHosts(const std::string& security, const std::string& api) {
  auto env = ClosedHosts();
  env["QUORVANE_SUNAT_SECURITY_URL"] = security;
  env["QUORVANE_SUNAT_API_URL"] = api;
  env["QUORVANE_SUNAT_SIRE_URL"] = api;
  return env;
}

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp overwrites the X characters in place, so it needs a writable string, and it creates
  // the folder with mode 0700.
  std::string tmpl = (fs::temp_directory_path() / "qv-e2e-XXXXXX").string();
  path = ::mkdtemp(tmpl.data());
}
TempDir::~TempDir() {
  // Errors go to ec because a destructor must not throw. The owner's bits are added back first,
  // since a folder left without write or search permission could not be emptied.
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path, ec);
}

std::string ServerBinary() { return QV_SERVER_BIN; }
std::string ServerBinaryWithSequence(int sequence) {
  // With QV_SERVER_BIN at build/vantrel-server, sequence 2 gives build/seq2/vantrel-server.
  return (fs::path(QV_SERVER_BIN).parent_path() / ("seq" + std::to_string(sequence)) / "vantrel-server").string();
}

Process::Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                 const fs::path& cwd, const std::string& binary) {
  // argv holds bare pointers into these strings, so argv_s must be complete before the pointers
  // are taken and must outlive the spawn call.
  std::vector<std::string> argv_s = {binary.empty() ? ServerBinary() : binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A map lets an override replace an inherited variable instead of listing it twice. The split is
  // at the first '=', so A=b=c becomes key A with value b=c.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // The sealing key of a test run never lands in the real home folder.
  merged["XDG_CONFIG_HOME"] = (io_.path / "config").string();
  // Applied after the default above, so a caller can replace or remove XDG_CONFIG_HOME too.
  for (const auto& [k, v] : env) {
    if (v.empty())
      merged.erase(k);
    else
      merged[k] = v;
  }
  std::vector<std::string> env_s;
  for (const auto& [k, v] : merged) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Files rather than pipes: the child never blocks waiting for a reader, and Stdout and Stderr
  // work both during the run and after the exit.
  posix_spawn_file_actions_addopen(&fa, 1, (io_.path / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (io_.path / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits the caller's blocked signals unless told otherwise. The empty mask makes sure
  // SIGINT and SIGTERM are delivered to it.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // posix_spawn does not search PATH, so binary must be a path. On failure pid_ stays negative,
  // which turns Signal and the destructor's kill into no-ops.
  if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
}

Process::~Process() {
  // A child already reaped by Wait is left alone, as its pid may belong to another process by now.
  // Otherwise it is killed and reaped here, before io_ is destroyed and its output folder removed.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so the first status is kept and returned to later callers.
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported as a shell does, 128 plus the signal: SIGKILL (9) gives 137,
      // so it cannot be taken for a clean 0.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // The deadline is checked after waitpid, so even a zero timeout looks at the child once.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string Process::Stdout() const { return ReadText(io_.path / "stdout"); }
std::string Process::Stderr() const { return ReadText(io_.path / "stderr"); }

std::string ReadText(const fs::path& p) {
  // A file that does not exist gives an empty string, which WaitForPort relies on while the server
  // has not created its log yet.
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int Connect(int port) {
  // SOCK_CLOEXEC keeps servers spawned later from inheriting the descriptor and holding the
  // connection open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would end the whole test
    // program. send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ProposalFixture(const std::string& name) {
  return ReadText(fs::path(QV_SOURCE_DIR) / "tests" / "fixtures" / "proposals" / name);
}

nlohmann::json TableRows(const nlohmann::json& table) {
  nlohmann::json out = nlohmann::json::array();
  if (!table.is_object() || !table.contains("keys") || !table.contains("rows")) return out;
  const auto& keys = table["keys"];
  for (const auto& row : table["rows"]) {
    nlohmann::json o = nlohmann::json::object();
    // The shorter side sets the limit: keys [a, b, c] with row [1, 2] give {a: 1, b: 2}.
    for (size_t k = 0; k < keys.size() && k < row.size(); ++k) o[keys[k].get<std::string>()] = row[k];
    // The fields, joined in one text in a table, as a row object lists them.
    if (auto f = o.find("fields"); f != o.end() && f->is_string()) {
      nlohmann::json fields = nlohmann::json::array();
      const std::string line = *f;
      // Empty pieces are kept: "a||b" gives ["a", "", "b"], and an empty text gives a list of one
      // empty string.
      for (size_t at = 0;;) {
        const size_t end = line.find('|', at);
        fields.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
      }
      *f = std::move(fields);
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::string JSONListAt(const std::string& text, size_t from) {
  // Brackets inside strings do not count, and a backslash skips the next character so that an
  // escaped quote does not end the string. For x[1,["]"]]y and from 1, depth goes 1, 2, 1, 0 and
  // the nine characters [1,["]"]] are returned.
  int depth = 0;
  bool inString = false;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']' && --depth == 0) {
      return text.substr(from, i + 1 - from);
    }
  }
  return "";
}

nlohmann::json Body(const net::Response& r) {
  // The false argument turns off exceptions: bad input gives a discarded value, which the next
  // line reports along with the status and body.
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.status << " " << r.body;
  return j;
}

unsigned Mode(const fs::path& p) {
  struct stat st {};
  // A path that cannot be read gives 0, which matches none of the modes the tests expect. stat
  // follows symbolic links.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

net::Response Send(net::HttpClient& client, int port, const std::string& path, net::Headers headers, std::string method,
                   std::string body) {
  net::Request req;
  req.method = std::move(method);
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.max_body = std::size_t{1} << 30;  // a register's answers run to a couple of hundred megabytes
  auto r = client.Do(base::Context::Background(), req);
  // EXPECT is used because ASSERT works only in functions that return void; the caller goes on
  // with an empty response.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : net::Response{};
}

net::ClientOptions JarOptions() {
  net::ClientOptions o;
  o.cookie_jar = true;
  return o;
}

nlohmann::json JSONOf(const net::Response& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.status << " " << r.body.substr(0, 300);
  return j;
}

DesktopServer::DesktopServer(std::vector<std::string> extra, std::map<std::string, std::string> environment,
                             std::vector<std::string> launcher)
    : env(std::move(environment)) {
  args = {
      "--no-browser", "--port", "0", "--data", (dir.path / "data").string(), "--downloads", (dir.path / "dl").string()};
  // Extra arguments follow the defaults, so a flag repeated there, such as --port, overrides the
  // one above.
  args.insert(args.end(), extra.begin(), extra.end());
  // emplace leaves a caller's own value in place. The folder lies in dir, not in the Process's
  // io_, so the configuration survives Restart.
  env.emplace("XDG_CONFIG_HOME", (dir.path / "config").string());  // the sealing key stays in the test
  if (!launcher.empty()) {
    // The folder was created for its owner only; a launcher that changes user needs to get in.
    fs::permissions(dir.path, fs::perms::all);
    binary = launcher.front();
    // The server's path goes in first and the launcher's arguments before it. A launcher {"/a",
    // "-b"} runs /a with -b, the server's path, then the server's own arguments.
    args.insert(args.begin(), ServerBinary());
    args.insert(args.begin(), launcher.begin() + 1, launcher.end());
  }
  proc = std::make_unique<Process>(args, env, fs::path(), binary);
  port = WaitForPort(dir.path / "data");
  if (port > 0) Launch();
}

bool DesktopServer::Restart() {
  proc->Signal(SIGTERM);
  if (proc->Wait(std::chrono::seconds(30)) != std::optional<int>(0)) return false;
  // The new start's line is the only one to find.
  std::error_code ec;
  // WaitForPort takes the first start-up line it finds, so an old log left in place would give the
  // previous run's port.
  fs::rename(dir.path / "data" / "app.log", dir.path / "data" / "app.log.previo", ec);
  // Launch gives the jar the new start's desktop cookie.
  proc = std::make_unique<Process>(args, env, fs::path(), binary);
  port = WaitForPort(dir.path / "data");
  if (port <= 0) return false;
  Launch();
  return true;
}

void DesktopServer::Launch() {
  std::string page = ReadText(dir.path / "data" / "abrir-quorvane.html");
  auto at = page.find("url=");
  ASSERT_NE(at, std::string::npos) << page;
  // Takes the text between url= and the next quote. Only the part from /api/ on is kept, as Send
  // adds the host and port itself.
  std::string url = page.substr(at + 4, page.find('"', at) - at - 4);
  auto path = url.substr(url.find("/api/"));
  // The browser arrives from a page on disk: a cross-site navigation.
  auto r = Send(browser, port, path, {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(r.status, 200);
}

std::string DesktopServer::CookieHeader() {
  for (const auto& line : browser.Cookies()) {
    // The name and its tab are 17 characters, so the value starts at at + 17.
    auto at = line.rfind("quorvane_desktop\t");
    if (at != std::string::npos) return "quorvane_desktop=" + line.substr(at + 17);
  }
  return "";
}

net::Response DesktopServer::Get(const std::string& path, net::Headers headers, std::string method) {
  return Send(browser, port, path, std::move(headers), std::move(method));
}

net::Response DesktopServer::Post(const std::string& path, const std::string& json_body) {
  return Send(browser, port, path, {{"Content-Type", "application/json"}}, "POST", json_body);
}

int WaitForPort(const fs::path& data_dir, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  const std::string marker = "Quorvane activo en http://";
  while (std::chrono::steady_clock::now() < until) {
    std::string log = ReadText(data_dir / "app.log");
    auto pos = log.find(marker);
    if (pos != std::string::npos) {
      auto colon = log.find(':', pos + marker.size());
      auto paren = log.find(' ', colon);
      if (colon != std::string::npos && paren != std::string::npos)
        return std::atoi(log.substr(colon + 1, paren - colon - 1).c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

}  // namespace qv::e2e
