#pragma once
// Processes of this computer: liveness, start times and executables (to
// tell a live process from a reused PID), termination through a pidfd (with
// the descendants found in /proc), and starting programs without a shell.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::platform {

// True for a PID other than 0 whose process exists and has not ended
// (a zombie counts as ended).
bool IsProcessAlive(std::uint32_t pid);

// The process's start time in clock ticks since boot (field 22 of
// /proc/PID/stat); none when the process does not exist.
std::optional<std::uint64_t> ProcessStartTime(std::uint32_t pid);

// The process's executable path, without the " (deleted)" mark that a
// replaced file gets; "" when it cannot be read.
std::string ProcessExecutable(std::uint32_t pid);

// Ends one process: asks it to stop (SIGTERM), waits up to `wait` for it
// to end, then kills it (SIGKILL) and waits as long again. PID 0, this
// process and its parent are never touched. The process is held through a
// pidfd, so a PID reused meanwhile is never signalled. Returns true when
// the process ended (or was already gone).
bool TerminateProcessByPID(std::uint32_t pid, std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

// Ends a process and every process descending from it (chains of parents
// followed at most 32 steps), descendants first.
void TerminateProcessTree(std::uint32_t pid);

// Asks a process to close (SIGTERM) without waiting; the counterpart of a
// window's close request.
void AskProcessToClose(std::uint32_t pid);

// Starts program (a path) with args, without a shell, in a session of its
// own (so it outlives this process and its terminal); standard input is
// /dev/null and the other descriptors are inherited. workdir, when given,
// is the child's working folder. The caller reaps the child (WaitForExit,
// ChildRunning) or leaves it to outlive this process.
base::Result<pid_t> StartProcess(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& workdir = "");

// How waiting for another (not necessarily child) process ended.
enum class ProcessWait { kEnded, kGone, kStillRunning };
// Waits up to timeout for process pid to end, held through a pidfd: kGone
// when no such process exists any more when the wait begins. Other
// failures to examine it are errors.
base::Result<ProcessWait> WaitForProcessEnd(pid_t pid, std::chrono::milliseconds timeout);

// For a child of this process: true while it runs; false once it has ended
// (it is reaped then) or cannot be examined.
bool ChildRunning(pid_t pid);

// Kills a child of this process (SIGKILL) and reaps it.
void KillChild(pid_t pid);

// Waits for a child started by StartProcess; the outcome is none for a
// clean exit (status 0), else an error such as "exit status 3".
base::Status WaitForExit(pid_t pid);
// The same, giving up with base::ErrCanceled (the child left unreaped) once
// stop is requested.
base::Status WaitForExit(pid_t pid, std::stop_token stop);

// The first executable file named `name` on PATH; "" when there is none.
std::string FindOnPath(const std::string& name);

}  // namespace qv::platform
