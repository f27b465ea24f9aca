/*
 * Builds each line in full before taking the lock, then writes it whole to the destination
 * SetLogOutput last set, so lines from several threads don't mix.
 */
#include "base/log.h"

#include <chrono>
#include <string>

#include "base/mutex.h"
#include "base/timeutil.h"

namespace qv::base {

namespace {
Mutex g_mu;
std::FILE* g_file QV_GUARDED_BY(g_mu) = nullptr;
bool g_stdout QV_GUARDED_BY(g_mu) = false;
}  // namespace

void SetLogOutput(std::FILE* file, bool also_stdout) {
  MutexLock lk(g_mu);
  g_file = file;
  g_stdout = also_stdout;
}

void Log(std::string_view message) {
  std::string line = FormatLogStamp(std::chrono::system_clock::now());
  line += ' ';
  line.append(message);
  // A message that ends in its own newline gets no second one; the space added above keeps back()
  // valid for an empty message.
  if (line.back() != '\n') line += '\n';
  MutexLock lk(g_mu);
  if (g_file) {
    if (g_stdout) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    std::fwrite(line.data(), 1, line.size(), g_file);
    std::fflush(g_file);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

void LogError(std::string_view context, const Error& err) {
  std::string line(context);
  line += ": ";
  line += err.message();
  Log(line);
}

}  // namespace qv::base
