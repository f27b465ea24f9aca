// A stand-in for an installed program in the installer's tests. What it
// does comes from a line appended to its own file ("\n#QVFAKE:<mode> <seq>
// <version>"), so one build gives executables of different content:
//   confirm       writes the health file the installer waits for
//   numeric       writes it with the sequence as a JSON number
//   wrongversion  writes it with another version text
//   exit          ends at once with status 3
// Every start appends {"pid", "args"} to runs.log beside the executable.
// Started with "--update-health" it stays up (until killed); otherwise
// it ends after recording its start.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

static std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

int main(int argc, char** argv) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::ifstream in(self, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string content = ss.str();
  std::string mode = "old", seq, version;
  if (auto at = content.rfind("\n#QVFAKE:"); at != std::string::npos) {
    std::istringstream spec(content.substr(at + 9));
    spec >> mode >> seq >> version;
  }
  std::string health;
  std::string line = "{\"pid\":" + std::to_string(::getpid()) + ",\"args\":[";
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ",";
    line += jsonText(argv[i]);
    if (std::string(argv[i]) == "--update-health" && i + 1 < argc) health = argv[i + 1];
  }
  line += "]}\n";
  {
    std::ofstream log(self.parent_path() / "runs.log", std::ios::app);
    log << line;
  }
  if (health.empty()) return 0;
  if (mode == "exit") return 3;
  std::string body;
  if (mode == "confirm") body = "{\"sequence\":" + jsonText(seq) + ",\"version\":" + jsonText(version) + "}";
  if (mode == "numeric") body = "{\"sequence\":" + seq + ",\"version\":" + jsonText(version) + "}";
  if (mode == "wrongversion") body = "{\"sequence\":" + jsonText(seq) + ",\"version\":\"9.9.9\"}";
  if (!body.empty()) {
    const std::string tmp = health + ".tmp";
    std::ofstream(tmp) << body;
    std::rename(tmp.c_str(), health.c_str());
  }
  std::this_thread::sleep_for(std::chrono::seconds(120));
  return 0;
}
