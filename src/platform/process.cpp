/*
 * Starts, watches and ends processes on Linux. Facts about a process come from /proc, while
 * signals and timed waits go through a pidfd, which stays tied to one process even if its number
 * is reused. StartProcess returns a child that the caller has to reap with WaitForExit,
 * ChildRunning or KillChild; WaitForProcessEnd also works for processes that are not children, and
 * reaps nothing.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/context.h"

extern char** environ;

namespace qv::platform {

namespace fs = std::filesystem;

namespace {

// The fields of /proc/PID/stat after the command name, which may itself
// hold blanks and parentheses: they start after its last ')'.
std::optional<std::vector<std::string>> statFields(std::uint32_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return std::nullopt;
  std::string line;
  std::getline(f, line);
  // For "12 (a (b) c) S 1 ..." the last parenthesis is the one after c, so the fields start with
  // "S" and "1".
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string t; rest >> t;) fields.push_back(t);
  return fields;  // fields[0] is the state (field 3)
}

// The pidfd calls, through syscall(2): the C library's wrappers are not
// declared for C++ on every system this builds on.
int pidfd_open(pid_t pid, unsigned flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }
int pidfd_send_signal(int fd, int sig, siginfo_t* info, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, info, flags));
}

// Keeps the functions that signal by pid away from this process and its parent, and from 0, which
// is no process's number here.
bool protectedPID(std::uint32_t pid) {
  return pid == 0 || pid == static_cast<std::uint32_t>(::getpid()) || pid == static_cast<std::uint32_t>(::getppid());
}

// A pidfd becomes readable when its process ends, even before anyone reaps it. An interrupted poll
// starts over with the full wait.
bool waitPidfd(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(wait.count()));
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

// PID -> parent PID of every process; empty when /proc cannot be read.
std::map<std::uint32_t, std::uint32_t> processTable() {
  std::map<std::uint32_t, std::uint32_t> table;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto pid = static_cast<std::uint32_t>(std::strtoul(name.c_str(), nullptr, 10));
    auto fields = statFields(pid);
    // A process may end between the listing and this read; it is then simply left out.
    if (!fields || fields->size() < 2) continue;
    table[pid] = static_cast<std::uint32_t>(std::strtoul((*fields)[1].c_str(), nullptr, 10));
  }
  return table;
}

}  // namespace

bool IsProcessAlive(std::uint32_t pid) {
  if (pid == 0) return false;
  auto fields = statFields(pid);
  if (!fields || fields->empty()) return false;
  const std::string& state = (*fields)[0];
  // A zombie still has its /proc entry but runs no more, so it counts as ended.
  return state != "Z" && state != "X" && state != "x";
}

// Counted in clock ticks since boot. Together with the pid it tells a process from a later one
// that got the same number.
std::optional<std::uint64_t> ProcessStartTime(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto fields = statFields(pid);
  // Field 22 of the whole line is the 20th after the command name.
  if (!fields || fields->size() < 20) return std::nullopt;
  return std::strtoull((*fields)[19].c_str(), nullptr, 10);
}

std::string ProcessExecutable(std::uint32_t pid) {
  if (pid == 0) return "";
  std::error_code ec;
  auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return "";
  std::string s = target.string();
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux appends this mark once the running file has been removed or replaced; without it the
  // path compares equal to the installed one.
  if (s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
  return s;
}

// Asks with SIGTERM, then forces with SIGKILL, waiting up to the given time after each, so a call
// can take twice that. True means the process has ended or was already gone.
bool TerminateProcessByPID(std::uint32_t pid, std::chrono::milliseconds wait) {
  if (protectedPID(pid)) return false;
  int fd = pidfd_open(static_cast<pid_t>(pid), 0);
  if (fd < 0) return errno == ESRCH;
  bool ended = false;
  if (pidfd_send_signal(fd, SIGTERM, nullptr, 0) != 0) {
    ended = errno == ESRCH;
  } else {
    ended = waitPidfd(fd, wait);
  }
  // The same pidfd is used again, so the kill cannot hit a newcomer that took over the pid during
  // the wait.
  if (!ended && pidfd_send_signal(fd, SIGKILL, nullptr, 0) == 0) ended = waitPidfd(fd, wait);
  ::close(fd);
  return ended;
}

void TerminateProcessTree(std::uint32_t root) {
  if (protectedPID(root)) return;
  // Taken before anything is killed: orphans get a new parent, and the chain up to root would be
  // lost.
  auto table = processTable();
  std::vector<std::uint32_t> descendants;
  for (const auto& [pid, parent] : table) {
    if (pid == root) continue;
    std::uint32_t p = parent;
    // Climbs from each process towards root: with root 10, 20 under 10 and 30 under 20, 30 is
    // found in two steps. The limit of 32 ends the climb should the table, read while processes
    // change, contain a loop.
    for (int step = 0; step < 32 && p != 0; ++step) {
      if (p == root) {
        descendants.push_back(pid);
        break;
      }
      auto it = table.find(p);
      if (it == table.end()) break;
      p = it->second;
    }
  }
  for (auto pid : descendants) TerminateProcessByPID(pid);
  TerminateProcessByPID(root);
}

// Sends one SIGTERM and neither waits nor follows up with a kill.
void AskProcessToClose(std::uint32_t pid) {
  if (protectedPID(pid)) return;
  int fd = pidfd_open(static_cast<pid_t>(pid), 0);
  if (fd < 0) return;
  (void)pidfd_send_signal(fd, SIGTERM, nullptr, 0);  // a request: a process already gone is what was asked
  ::close(fd);
}

// The program path is used as given, with no search along PATH, and also becomes argv[0].
// Arguments reach the program one by one, so blanks and quotes in them need no escaping.
base::Result<pid_t> StartProcess(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& workdir) {
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_s, which must not change or go away before the spawn.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workdir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no signal blocked and default dispositions, as a
  // program started from a desktop would; our threads block SIGINT/SIGTERM.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A session of its own detaches the child from our terminal, so Ctrl+C there does not reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below.
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::ErrorKind::kInternal, "iniciando " + program + ": " + std::strerror(rc));
  return pid;
}

// Tells three ends apart: kGone when no such process existed at the start, kEnded when it ended
// during the wait, kStillRunning when the time ran out. With a timeout of zero or less it does not
// poll and gives kStillRunning.
base::Result<ProcessWait> WaitForProcessEnd(pid_t pid, std::chrono::milliseconds timeout) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno == ESRCH) return ProcessWait::kGone;
    return base::Fail(base::ErrorKind::kInternal, std::strerror(errno));
  }
  const auto until = std::chrono::steady_clock::now() + timeout;
  ProcessWait outcome = ProcessWait::kStillRunning;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // The remaining time is worked out anew each round, so interruptions do not lengthen the wait;
    // slices of at most a second also keep the value within int.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (rc > 0) {
      outcome = ProcessWait::kEnded;
      break;
    }
    if (rc < 0 && errno != EINTR) {
      int err = errno;
      ::close(fd);
      return base::Fail(base::ErrorKind::kInternal, std::strerror(err));
    }
  }
  ::close(fd);
  return outcome;
}

// Seeing the end also reaps the child: its exit status is gone, and a later WaitForExit on the
// same pid fails. A pid that is not our child gives false as well.
bool ChildRunning(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

void KillChild(pid_t pid) {
  // For kill, 0 and negative numbers mean whole groups of processes, so they must not get through.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  // Reaps the child so that no zombie stays behind; SIGKILL cannot be ignored, so the wait is
  // normally short.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

namespace {

base::Status exitOutcome(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return base::Ok();
    return base::Fail(base::ErrorKind::kInternal, "exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status))
    return base::Fail(base::ErrorKind::kInternal, std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  return base::Fail(base::ErrorKind::kInternal, "el proceso terminó de forma desconocida");
}

}  // namespace

base::Status WaitForExit(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return base::Fail(base::ErrorKind::kInternal, std::string("esperando proceso: ") + std::strerror(errno));
  return exitOutcome(status);
}

// Stopping ends the wait, not the child: it keeps running unreaped, and the caller still has to
// deal with it.
base::Status WaitForExit(pid_t pid, std::stop_token stop) {
  constexpr auto kSlice = std::chrono::milliseconds(100);
  // Held through a pidfd: the end is seen at once, a stop within a slice.
  const int fd = pidfd_open(pid, 0);
  while (true) {
    int status = 0;
    // Looked at before the stop request, so a child that has already ended reports its real
    // outcome even when a stop came in.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (fd >= 0) ::close(fd);
      return exitOutcome(status);
    }
    if (r < 0 && errno != EINTR) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      return base::Fail(base::ErrorKind::kInternal, std::string("esperando proceso: ") + std::strerror(err));
    }
    if (stop.stop_requested()) {
      if (fd >= 0) ::close(fd);
      return base::Fail(base::ErrCanceled());
    }
    if (fd >= 0) {
      waitPidfd(fd, kSlice);
    } else {
      std::this_thread::sleep_for(kSlice);  // no pidfd (an old kernel): look again a slice later
    }
  }
}

// Returns the first match in PATH order. A name with a slash is already a path and is not looked
// up.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path || name.empty() || name.find('/') != std::string::npos) return "";
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty element would mean the working folder: never searched.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + "/" + name;
      struct stat st {};
      // Folders usually carry the execute permission too, hence the check for a regular file; stat
      // follows links, so a linked program is found.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

}  // namespace qv::platform
