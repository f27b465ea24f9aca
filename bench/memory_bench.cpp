// Resident memory of the largest requests, on the optimised program: the
// workbook uploads and fee-receipt imports of 300,000 and 1,000,000 rows (of
// seven columns; the import's million, three, within its 16 MiB uploads),
// 64 anonymous connections each holding a 60 MiB body short of its end,
// SIRE proposals (199,000 rows, and of rows of 200 fields, which are within
// the limits and, stored as a table, fit a draft; refused ones: 1,000,000
// rows, an overlapping-entry ZIP bomb of 9.6 GB) and inline views of a
// ZIP's 60 MB entry, one and ten at once. Every input is built here. The
// program's VmRSS is sampled every 50 ms; each figure is the rise over the
// level just before the request, printed beside its target, with the rise
// left a second after the answer. A register of 199,000 normal rows (42
// fields, each filled) is downloaded and its draft read back (each answer's
// bytes a row beside 1,000), and ten guests of the server mode download one
// of 120,000 rows each, one after another (the peak, and what all of them
// leave held). The draft is then saved three times, one amount edited and
// every other row sent by its identifier, each with the growth of the
// database's pages in use beside its target (25 MB a version), a change of
// every row is saved at once, with the size of the database's write-ahead
// log file once it and the first opening ended (target 64 MB), and a
// download batch of all its vouchers, named by the rows' identifiers, is
// started and cancelled (what it holds read once it has closed, and its
// manifest's bytes a voucher beside its target of 200). The first opening
// of the normal register gives the database's growth beside one copy of
// its rows (target 1.5x). Not a timed test: run it alone, as
// `make bench-memory` (or within `make bench`). Arguments run only the
// requests whose name holds one of them (`qv_memory_bench proposal`).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xlsxwriter.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "archive/zip.h"
#include "e2e/harness.h"
#include "fakes/sire_fake.h"
#include "fakes/sunat_fake.h"
#include "fakes/zip_builder.h"
#include "held_bodies.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using Json = nlohmann::json;

constexpr const char* kRUC = "20123456789";
constexpr const char* kPeriod = "202501";
// The normal rows' month: a draft of its own.
constexpr const char* kNormalPeriod = "202502";
constexpr double kMB = 1e6;

// ---- the program's resident memory ----

long rssBytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) * 1024;
  }
  return 0;
}

class Sampler {
 public:
  explicit Sampler(int pid) : pid_(pid), worker_([this](std::stop_token st) { run(st); }) {}
  long Now() const { return rssBytes(pid_); }
  void ResetPeak() { peak_ = Now(); }
  long Peak() const { return peak_; }

 private:
  void run(std::stop_token st) {
    while (!st.stop_requested()) {
      const long v = rssBytes(pid_);
      long p = peak_.load();
      while (v > p && !peak_.compare_exchange_weak(p, v)) {
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  int pid_;
  std::atomic<long> peak_{0};
  std::jthread worker_;
};

// ---- raw HTTP over loopback: answers are counted, not kept ----

using qv::e2e::Connect;
using qv::e2e::SendAll;

// What an answer keeps of its first bytes: a draft's first row among them.
constexpr size_t kHeadBytes = 16384;

struct Answer {
  int status = 0;
  size_t bytes = 0;  // head and body as sent
  std::string head;  // the first bytes
};

Answer exchange(int port, const std::string& method, const std::string& path, const std::string& cookie,
                const std::string& contentType, const std::string& body, int timeoutSeconds = 600,
                const std::string& realIP = "") {
  Answer a;
  int fd = Connect(port);
  if (fd < 0) return a;
  timeval tv{timeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  if (!realIP.empty()) req += "X-Real-IP: " + realIP + "\r\n";
  if (!contentType.empty()) req += "Content-Type: " + contentType + "\r\n";
  if (method != "GET") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  if (SendAll(fd, req) && SendAll(fd, body)) {
    char buf[1 << 16];
    while (true) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (a.head.size() < kHeadBytes)
        a.head.append(buf, std::min<size_t>(static_cast<size_t>(n), kHeadBytes - a.head.size()));
      a.bytes += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  if (a.head.rfind("HTTP/1.1 ", 0) == 0) a.status = std::atoi(a.head.c_str() + 9);
  return a;
}

// What an answer says: its size, and its error when it is one.
std::string noteOf(const Answer& a) {
  std::string note = std::to_string(a.bytes / 1000000) + " MB answered";
  if (a.status != 200) {
    const auto at = a.head.find("\"error\":");
    if (at != std::string::npos) note += ": " + a.head.substr(at + 8, a.head.find('\n', at) - at - 8);
  }
  return note;
}

std::string multipart(const std::string& field, const std::string& filename, const std::string& bytes,
                      std::string& contentType) {
  const std::string boundary = "----qvmemorybench7f3a";
  contentType = "multipart/form-data; boundary=" + boundary;
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
                     filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += bytes;
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

// ---- inputs ----

// A RUC with its check digit.
std::string RUC(long long first10) {
  std::string d = std::to_string(first10);
  const int weights[10] = {5, 4, 3, 2, 7, 6, 5, 4, 3, 2};
  int sum = 0;
  for (int i = 0; i < 10; ++i) sum += (d[i] - '0') * weights[i];
  int check = 11 - sum % 11;
  if (check == 10) check = 0;
  if (check == 11) check = 1;
  return d + std::to_string(check);
}

// A list of fee receipts, one sheet "RxH" of seven columns, as such lists
// come, or of the first three: both workbook routes read it (the voucher
// list finds its columns by their headers). A million rows of seven do not
// fit the fee-receipt import's 16 MiB uploads: it gets the three.
std::string buildWorkbook(const fs::path& dir, int rows, int columns = 7) {
  const fs::path path = dir / ("lista_" + std::to_string(rows) + "_" + std::to_string(columns) + ".xlsx");
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  const std::string tmp = dir.string();
  options.tmpdir = const_cast<char*>(tmp.c_str());
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &options);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "RxH");
  const char* headers[] = {"RUC emisor", "Serie", "Número", "Fecha de emisión", "Razón social", "Moneda", "Monto"};
  for (int c = 0; c < columns; ++c) worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), headers[c], nullptr);
  std::vector<std::string> rucs;
  std::vector<std::string> names;
  for (int k = 0; k < 50; ++k) {
    rucs.push_back(RUC(1040000000LL + k * 7919));
    names.push_back("PRESTADOR DE SERVICIOS PROFESIONALES " + std::to_string(k + 1));
  }
  for (int i = 1; i <= rows; ++i) {
    const auto r = static_cast<lxw_row_t>(i);
    worksheet_write_string(ws, r, 0, rucs[static_cast<size_t>((i - 1) / 20000 % 50)].c_str(), nullptr);
    worksheet_write_string(ws, r, 1, "E001", nullptr);
    worksheet_write_number(ws, r, 2, i, nullptr);
    if (columns < 7) continue;
    worksheet_write_string(ws, r, 3, "15/10/2026", nullptr);
    worksheet_write_string(ws, r, 4, names[static_cast<size_t>((i - 1) / 20000 % 50)].c_str(), nullptr);
    worksheet_write_string(ws, r, 5, "PEN", nullptr);
    worksheet_write_number(ws, r, 6, 1500.5 + i % 97, nullptr);
  }
  workbook_close(wb);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A purchases proposal in SUNAT's export layout: its header, then rows of
// the given fields (0: the register's own 41).
std::string proposalText(int rows, int fields) {
  std::string out = "RUC|Razon Social|Periodo|CAR SUNAT";
  for (int i = 5; i <= 41; ++i) out += "|Campo " + std::to_string(i);
  out += "\n";
  char number[16];
  for (int i = 1; i <= rows; ++i) {
    std::snprintf(number, sizeof number, "%08d", i);
    if (fields > 0) {
      out += "20123456789|";
      out += number;
      for (int f = 2; f < fields; ++f) out += '|';
      out += '\n';
      continue;
    }
    const int base = 100 + (i % 13) * 75;
    out += "20123456789|COMERCIAL ANDINA SAC|202501|CAR";
    out += number;
    out += "|15/01/2025||01|F001||";
    out += number;
    out += "||6|" + RUC(2055555500LL + i % 7) + "|PROVEEDOR " + std::to_string(i % 7) + " SAC|" + std::to_string(base) +
           ".00|" + std::to_string(base * 18 / 100) + ".00|0.00|0.00|0.00|0.00|0.00|0.00|0.00|0.00|" +
           std::to_string(base + base * 18 / 100) + ".00|PEN|1.000||||||1|||0.00|||||\n";
  }
  return out;
}

std::string zipOf(const std::string& name, const std::string& text) {
  return qv::archive::ZipEntries({{name, text}}).value();
}

void put16(std::string& s, uint16_t v) { s.append({char(v & 0xFF), char(v >> 8)}); }
void put32(std::string& s, uint32_t v) { put16(s, uint16_t(v & 0xFFFF)), put16(s, uint16_t(v >> 16)); }

// An overlapping-entry bomb: one deflated kernel of 64,000,000 bytes of
// proposal lines, which every one of n central entries names as its own.
std::string overlappingBomb(int n) {
  const std::string line = proposalText(1, 0).substr(proposalText(0, 0).size());
  std::string kernel;
  kernel.reserve(64'000'000 + line.size());
  while (kernel.size() + line.size() <= 64'000'000) kernel += line;
  kernel.append(64'000'000 - kernel.size(), '\n');
  const std::string deflated = qv::fakes::DeflateRaw(kernel);
  const uint32_t crc = static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(kernel.data()), static_cast<uInt>(kernel.size())));
  const std::string first = "p000.txt";
  std::string out;
  put32(out, 0x04034b50);
  put16(out, 20), put16(out, 0), put16(out, 8), put16(out, 0), put16(out, 0x21);
  put32(out, crc), put32(out, uint32_t(deflated.size())), put32(out, uint32_t(kernel.size()));
  put16(out, uint16_t(first.size())), put16(out, 0);
  out += first;
  out += deflated;
  const uint32_t cdStart = uint32_t(out.size());
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%03d.txt", i);
    put32(out, 0x02014b50);
    put16(out, 20), put16(out, 20), put16(out, 0), put16(out, 8), put16(out, 0), put16(out, 0x21);
    put32(out, crc), put32(out, uint32_t(deflated.size())), put32(out, uint32_t(kernel.size()));
    put16(out, uint16_t(std::strlen(name))), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0);
    put32(out, 0), put32(out, 0);
    out += name;
  }
  const uint32_t cdSize = uint32_t(out.size()) - cdStart;
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0), put16(out, uint16_t(n)), put16(out, uint16_t(n));
  put32(out, cdSize), put32(out, cdStart), put16(out, 0);
  return out;
}

// ---- the run ----

struct Figure {
  std::string name;
  int status = 0;
  double rise = 0, after = 0, seconds = 0;
  double target = 0;  // MB
  double afterTarget = -1;
  std::string note;
};

std::vector<Figure> figures;
std::vector<std::string> only;  // the requests to run: those whose name holds one of them

bool wanted(const std::string& name) {
  if (only.empty()) return true;
  return std::any_of(only.begin(), only.end(), [&](const std::string& o) { return name.find(o) != std::string::npos; });
}

std::string afterNote(const Figure& f) {
  char text[32];
  std::snprintf(text, sizeof text, " (<= %.0f: %s)", f.afterTarget, f.after <= f.afterTarget ? "ok  " : "OVER");
  return text;
}

void print(const Figure& f) {
  std::printf("%-58s %4d  %+8.0f MB  (target <= %5.0f)  %s  after %+6.0f MB%s  %6.1f s  %s\n", f.name.c_str(), f.status,
              f.rise, f.target, f.rise <= f.target ? "ok  " : "OVER", f.after,
              f.afterTarget < 0 ? "              " : afterNote(f).c_str(), f.seconds, f.note.c_str());
  std::fflush(stdout);
}

// Runs one request (or several) and records the rise of the program's
// memory over the level just before it. With settle, what it holds after
// is read once the level stops falling (work the requests left running,
// a cancelled batch closing, has ended), within 30 s.
void measure(Sampler& rss, const std::string& name, double target, double afterTarget,
             const std::function<int(std::string& note)>& run, bool settle = false) {
  if (!wanted(name)) return;
  std::this_thread::sleep_for(milliseconds(1500));
  const long before = rss.Now();
  rss.ResetPeak();
  const auto t0 = steady_clock::now();
  Figure f;
  f.name = name;
  f.target = target;
  f.afterTarget = afterTarget;
  f.status = run(f.note);
  f.seconds = duration<double>(steady_clock::now() - t0).count();
  std::this_thread::sleep_for(milliseconds(1000));
  long now = rss.Now();
  for (int waited = 0; settle && waited < 30; ++waited) {
    std::this_thread::sleep_for(milliseconds(1000));
    const long next = rss.Now();
    const bool steady = std::abs(static_cast<double>(next - now)) / kMB < 2;
    now = next;
    if (steady) break;
  }
  f.rise = static_cast<double>(rss.Peak() - before) / kMB;
  f.after = static_cast<double>(now - before) / kMB;
  print(f);
  figures.push_back(f);
}

// ---- the draft's versions ----

// The bytes the database's pages in use take, as a reader sees them (the
// pages still in its write-ahead log counted).
double databaseBytes(const fs::path& file) {
  sqlite3* db = nullptr;
  double bytes = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT (p.page_count - f.freelist_count) * s.page_size FROM pragma_page_count() p, "
                           "pragma_freelist_count() f, pragma_page_size() s",
                           -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      bytes = static_cast<double>(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return bytes;
}

double fileBytes(const fs::path& file) {
  std::error_code ec;
  const auto n = fs::file_size(file, ec);
  return ec ? 0 : static_cast<double>(n);
}

// One number the database answers (-1 when it does not).
double databaseNumber(const fs::path& file, const char* sql) {
  sqlite3* db = nullptr;
  double v = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_double(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return v;
}

// Prints the size of the database's write-ahead log file beside its target
// (64 MB once a write has ended); 1 when over it.
int printLogFile(const char* what, const fs::path& database) {
  const double mb = fileBytes(database.string() + "-wal") / (1024.0 * 1024.0);
  std::printf("%-58s %.1f MB (target <= 64: %s)\n", what, mb, mb <= 64 ? "ok" : "OVER");
  return mb <= 64 ? 0 : 1;
}

// The draft as the page holds it after reading it: its table's keys, its
// first row and the prefix of its rows' identifiers, from a draft answer's
// first bytes.
struct DraftHead {
  Json keys, first;
  std::string idPrefix;
  int64_t context = 0;
  bool ok() const { return keys.is_array() && first.is_array() && !idPrefix.empty(); }
};

DraftHead draftHead(const std::string& head) {
  DraftHead d;
  const std::string ctxKey = "\"context_version\":", keysKey = "\"items\":{\"keys\":", rowsKey = "\"rows\":[";
  const auto ctx = head.find(ctxKey);
  if (ctx != std::string::npos) d.context = std::atoll(head.c_str() + ctx + ctxKey.size());
  const auto keys = head.find(keysKey);
  if (keys == std::string::npos) return d;
  d.keys = Json::parse(qv::e2e::JSONListAt(head, keys + keysKey.size()), nullptr, false);
  const auto rows = head.find(rowsKey, keys);
  if (rows == std::string::npos) return d;
  d.first = Json::parse(qv::e2e::JSONListAt(head, rows + rowsKey.size()), nullptr, false);
  if (d.first.is_array() && !d.first.empty() && d.first[0].is_string()) {
    const std::string id = d.first[0].get<std::string>();
    d.idPrefix = id.substr(0, id.rfind('-') + 1);
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) only.push_back(argv[i]);
  qv::e2e::TempDir work;
  std::printf("Building the inputs in %s ...\n", work.path.c_str());
  std::fflush(stdout);
  // Only the inputs of the requests to run.
  auto anyOf = [](std::initializer_list<const char*> names) {
    for (const char* n : names)
      if (wanted(n)) return true;
    return false;
  };
  const bool book300 = anyOf(
      {"workbook upload, 300,000 rows (/api/excel/upload)", "fee-receipt import, 300,000 rows (/api/rxh/import)"});
  const bool book1000 = wanted("workbook upload, 1,000,000 rows (/api/excel/upload)");
  const bool book1000narrow = wanted("fee-receipt import, 1,000,000 rows (/api/rxh/import)");
  const std::string book300k = book300 ? buildWorkbook(work.path, 300'000) : "";
  const std::string book1m = book1000 ? buildWorkbook(work.path, 1'000'000) : "";
  const std::string book1m3 = book1000narrow ? buildWorkbook(work.path, 1'000'000, 3) : "";
  const std::string accepted =
      wanted("proposal of 199,000 rows, accepted") ? zipOf("propuesta.txt", proposalText(199'000, 0)) : "";
  const bool normal =
      anyOf({"proposal of 199,000 normal rows, accepted", "its draft of 199,000 normal rows, read back",
             "its draft of 199,000 normal rows, 3 versions saved", "its draft of 199,000 normal rows, every row saved",
             "download batch of 199,000 vouchers, started and cancelled"});
  const std::string normal199k =
      normal ? zipOf("propuesta.txt", qv::fakes::NormalProposalText(199'000, kRUC, kNormalPeriod)) : "";
  const std::string normal120k =
      wanted("10 server-mode guests, one after another, each a proposal of 120,000 normal rows")
          ? zipOf("propuesta.txt", qv::fakes::NormalProposalText(120'000, kRUC, kPeriod))
          : "";
  const std::string million =
      wanted("proposal of 1,000,000 rows, refused") ? zipOf("propuesta.txt", proposalText(1'000'000, 10)) : "";
  const std::string wide = wanted("proposal of 199,000 rows of 200 fields, accepted")
                               ? zipOf("propuesta.txt", proposalText(199'000, 200))
                               : "";
  const std::string bomb = wanted("overlapping-entry ZIP bomb of 9.6 GB, refused") ? overlappingBomb(150) : "";
  std::string bigEntry;
  if (anyOf({"inline view of a 60 MB ZIP entry, 1 at once", "inline view of a 60 MB ZIP entry, 10 at once"})) {
    std::string text;
    text.reserve(60'000'000);
    const std::string line = "Comprobante electrónico F001-00000001 emitido el 15/01/2025 por 1,180.00 PEN\n";
    while (text.size() + line.size() <= 60'000'000) text += line;
    bigEntry = zipOf("comprobante.txt", text);
  }
  std::printf(
      "workbooks %.1f MB and %.1f MB; proposal ZIPs %.2f MB, %.2f MB, %.2f MB; bomb %.2f MB (declares %.1f GB); "
      "view ZIP %.2f MB\n\n",
      book300k.size() / kMB, std::max(book1m.size(), book1m3.size()) / kMB, accepted.size() / kMB, million.size() / kMB,
      wide.size() / kMB, bomb.size() / kMB, 150 * 64e6 / 1e9, bigEntry.size() / kMB);

  qv::fakes::SunatFake sunat;
  sunat.AutoIssueTokens();
  qv::fakes::FakeSIRE sire;
  auto hosts = qv::e2e::SunatFakeHosts(sunat.SecurityURL(), sunat.APIURL());
  hosts["QUORVANE_SUNAT_SIRE_URL"] = sire.URL();
  qv::e2e::DesktopServer s({"--no-watchdog"}, hosts);
  if (s.port <= 0) {
    std::fprintf(stderr, "the program did not start: %s\n", s.proc->Stderr().c_str());
    return 1;
  }
  s.Get("/api/session");
  // Every cookie the page would send: the desktop's and its session's.
  std::string cookie;
  for (const auto& line : s.browser.Cookies()) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    if (fields.size() >= 7) cookie += (cookie.empty() ? "" : "; ") + fields[5] + "=" + fields[6];
  }
  auto saved = s.Post("/api/companies", std::string(R"({"ruc":")") + kRUC + R"(","razon_social":"Comercial Andina SAC",
      "usuario_sol":"MODDATOS","clave_sol":"clave","client_id":"cid-1","client_secret":"sec-1","regimen":"RER"})");
  const Json company = Json::parse(saved.body, nullptr, false);
  const int64_t id = company.is_object() ? company.value("id", int64_t{0}) : 0;
  s.Post("/api/companies/select", "{\"id\":" + std::to_string(id) + "}");
  Sampler rss(s.proc->pid());
  std::printf("program pid %d on port %d, %.0f MB resident\n\n", s.proc->pid(), s.port, rss.Now() / kMB);
  std::printf("%-58s %4s  %11s\n", "request", "HTTP", "peak rise");

  // 1. Workbooks.
  for (const auto& [label, bytes, narrow] :
       {std::tuple{"300,000 rows", &book300k, &book300k}, std::tuple{"1,000,000 rows", &book1m, &book1m3}}) {
    measure(rss, std::string("workbook upload, ") + label + " (/api/excel/upload)", 150, 32, [&](std::string& note) {
      std::string ct;
      const std::string body = multipart("excel", "lista.xlsx", *bytes, ct);
      auto a = exchange(s.port, "POST", "/api/excel/upload", cookie, ct, body);
      note = noteOf(a);
      return a.status;
    });
    measure(rss, std::string("fee-receipt import, ") + label + " (/api/rxh/import)", 150, 32, [&](std::string& note) {
      std::string ct;
      const std::string body = multipart("file", "lista.xlsx", *narrow, ct);
      auto a = exchange(s.port, "POST", "/api/rxh/import", cookie, ct, body);
      note = noteOf(a);
      return a.status;
    });
  }

  // 2. Bodies held just short of their end by anonymous connections.
  measure(rss, "64 anonymous bodies of 60 MiB held short of their end", 300, -1, [&](std::string& note) {
    constexpr size_t kBody = size_t{60} << 20;
    std::vector<int> fds(64, -1);
    std::vector<std::jthread> senders;
    const std::string chunk(1 << 20, 'x');
    for (auto& fd : fds) {
      senders.emplace_back([&, fdp = &fd] {
        int c = Connect(s.port);
        *fdp = c;
        if (c < 0) return;
        std::string head =
            "POST /api/excel/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
            "boundary=x\r\nContent-Length: " +
            std::to_string(kBody) + "\r\n\r\n";
        if (!SendAll(c, head)) return;
        size_t left = kBody - 1;
        while (left > 0) {
          const size_t n = std::min(left, chunk.size());
          if (!SendAll(c, std::string_view(chunk).substr(0, n))) return;
          left -= n;
        }
      });
    }
    senders.clear();  // joined: every body is in, but its last byte
    std::this_thread::sleep_for(milliseconds(1000));
    const auto t = steady_clock::now();
    auto other = exchange(s.port, "GET", "/api/session", cookie, "", "", 20);
    note = "another request meanwhile: " + std::to_string(other.status) + " in " +
           std::to_string(duration_cast<milliseconds>(steady_clock::now() - t).count()) + " ms";
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    return other.status;
  });

  // 3. Proposals.
  int ticket = 0;
  int dbOver = 0;   // saved versions beyond their growth target
  int logOver = 0;  // log files beyond theirs once a large write ended
  auto offer = [&](const std::string& zip, const char* period = kPeriod) {
    qv::fakes::FakeSIRE::Ticket t;
    t.number = "T" + std::to_string(++ticket);
    t.period = period;
    t.bookCode = "080000";
    t.files = {{t.number + ".zip", "", ""}};
    sire.ExpectProposalExport("RCE", period, t);
    sire.SetArchive(t.number + ".zip", zip);
  };
  auto download = [&](std::string& note) {
    auto a = exchange(s.port, "POST", "/api/sire/proposal/download", cookie, "application/json",
                      std::string(R"({"periodo":")") + kPeriod + R"(","libro":"RCE"})");
    note = noteOf(a);
    return a.status;
  };
  for (const auto& [name, zip] : {std::pair{"proposal of 199,000 rows, accepted", &accepted},
                                  std::pair{"proposal of 1,000,000 rows, refused", &million},
                                  std::pair{"proposal of 199,000 rows of 200 fields, accepted", &wide},
                                  std::pair{"overlapping-entry ZIP bomb of 9.6 GB, refused", &bomb}}) {
    if (!wanted(name)) continue;
    offer(*zip);
    measure(rss, name, std::string_view(name).ends_with("accepted") ? 400 : 64, -1, download);
  }
  // Normal rows: the answers' bytes a row, and what is held after each.
  constexpr double kNormalRows = 199'000;
  auto perRow = [&](const Answer& a) {
    char text[96];
    std::snprintf(text, sizeof text, "%.0f bytes a row (target <= 1000: %s)",
                  static_cast<double>(a.bytes) / kNormalRows,
                  static_cast<double>(a.bytes) / kNormalRows <= 1000 ? "ok" : "OVER");
    return std::string(text);
  };
  int normalTicket = 0;
  const fs::path database = s.dir.path / "data" / "quorvane.db";
  if (wanted("proposal of 199,000 normal rows, accepted")) {
    offer(normal199k, kNormalPeriod);
    normalTicket = ticket;
    const double pagesBefore = databaseBytes(database);
    measure(rss, "proposal of 199,000 normal rows, accepted", 400, 32, [&](std::string& note) {
      auto a = exchange(s.port, "POST", "/api/sire/proposal/download", cookie, "application/json",
                        std::string(R"({"periodo":")") + kNormalPeriod + R"(","libro":"RCE"})");
      note = noteOf(a) + "; " + perRow(a);
      return a.status;
    });
    // What the first opening stored, beside one copy of the rows' text
    // (the source's).
    const double grown = (databaseBytes(database) - pagesBefore) / kMB;
    const std::string copy =
        std::string("SELECT SUM(length(payload)) FROM sire_draft_sources WHERE period = '") + kNormalPeriod + "'";
    const double one = databaseNumber(database, copy.c_str()) / kMB;
    std::printf("%-58s database +%.1f MB in use, one copy of its rows %.1f MB: %.2fx (target <= 1.5: %s)\n",
                "  its first opening stored", grown, one, grown / one, grown <= 1.5 * one ? "ok" : "OVER");
    if (grown > 1.5 * one) ++dbOver;
    logOver += printLogFile("  its log file, once the opening ended", database);
  }
  if (wanted("its draft of 199,000 normal rows, read back")) {
    measure(rss, "its draft of 199,000 normal rows, read back", 400, 32, [&](std::string& note) {
      auto a = exchange(s.port, "GET", std::string("/api/sire/draft?book=RCE&period=") + kNormalPeriod, cookie, "", "");
      note = noteOf(a) + "; " + perRow(a);
      return a.status;
    });
  }

  // The draft's saved versions: each one amount edited in its first row and
  // every other row sent by its identifier, as the page saves; the growth
  // of the database's pages in use for each version.
  if (wanted("its draft of 199,000 normal rows, 3 versions saved")) {
    auto head =
        exchange(s.port, "GET", std::string("/api/sire/draft?book=RCE&period=") + kNormalPeriod, cookie, "", "");
    const DraftHead d = draftHead(head.head);
    size_t amount = 0;
    for (size_t k = 0; d.ok() && k < d.keys.size(); ++k)
      if (d.keys[k] == "bi_gravada") amount = k;
    const int64_t version = [&] {
      const std::string key = "\"draft\":{\"version\":";
      const auto at = head.head.find(key);
      return at == std::string::npos ? int64_t{0} : std::atoll(head.head.c_str() + at + key.size());
    }();
    if (!d.ok() || amount == 0 || version <= 0) {
      std::printf("%-58s no draft read: %s\n", "its draft of 199,000 normal rows, 3 versions saved",
                  head.head.substr(0, 200).c_str());
    }
    for (int v = 1; d.ok() && amount > 0 && version > 0 && v <= 3; ++v) {
      Json row = d.first;
      row[amount] = std::to_string(200 + v) + ".00";
      std::string rows = "[" + row.dump();
      for (int i = 2; i <= static_cast<int>(kNormalRows); ++i) rows += ",\"" + d.idPrefix + std::to_string(i) + "\"";
      rows += "]";
      const std::string body = std::string(R"({"action":"save","book":"RCE","period":")") + kNormalPeriod +
                               R"(","expected_version":)" + std::to_string(version + v - 1) + R"(,"context_version":)" +
                               std::to_string(d.context) + R"(,"items":{"keys":)" + d.keys.dump() + R"(,"rows":)" +
                               rows + "}}";
      const double pagesBefore = databaseBytes(database);
      const double filesBefore = fileBytes(database) + fileBytes(database.string() + "-wal");
      const std::string name = "its draft of 199,000 normal rows, version " + std::to_string(version + v) + " saved";
      double grown = 0;
      measure(rss, name, 400, 32, [&](std::string& note) {
        auto a = exchange(s.port, "POST", "/api/sire/draft", cookie, "application/json", body);
        grown = (databaseBytes(database) - pagesBefore) / kMB;
        const double files = (fileBytes(database) + fileBytes(database.string() + "-wal") - filesBefore) / kMB;
        char text[160];
        std::snprintf(text, sizeof text, "; body %.2f MB; database +%.2f MB in use (target <= 25: %s), files %+.1f MB",
                      body.size() / kMB, grown, grown <= 25 ? "ok" : "OVER", files);
        note = noteOf(a) + text;
        return a.status;
      });
      if (grown > 25) ++dbOver;
    }
  }

  // A change of every row saved at once (as applying a correction to the
  // whole register does), each row sent as the page sends a changed one:
  // its identifier and the value it changed.
  if (wanted("its draft of 199,000 normal rows, every row saved")) {
    auto head =
        exchange(s.port, "GET", std::string("/api/sire/draft?book=RCE&period=") + kNormalPeriod, cookie, "", "");
    const DraftHead d = draftHead(head.head);
    const std::string versionKey = "\"draft\":{\"version\":";
    const auto at = head.head.find(versionKey);
    const int64_t version = at == std::string::npos ? 0 : std::atoll(head.head.c_str() + at + versionKey.size());
    if (d.ok() && version > 0) {
      std::string rows = "[";
      for (int i = 1; i <= static_cast<int>(kNormalRows); ++i) {
        rows += std::string(i > 1 ? "," : "") + R"({"draft_row_id":")" + d.idPrefix + std::to_string(i) +
                R"(","bi_gravada":")" + std::to_string(300 + i % 97) + R"(.00"})";
      }
      rows += "]";
      const std::string body = std::string(R"({"action":"save","book":"RCE","period":")") + kNormalPeriod +
                               R"(","expected_version":)" + std::to_string(version) + R"(,"context_version":)" +
                               std::to_string(d.context) + R"(,"items":{"keys":)" + d.keys.dump() + R"(,"rows":)" +
                               rows + "}}";
      measure(rss, "its draft of 199,000 normal rows, every row saved", 400, 32, [&](std::string& note) {
        auto a = exchange(s.port, "POST", "/api/sire/draft", cookie, "application/json", body);
        note = noteOf(a) + "; body " + std::to_string(body.size() / 1000000) + " MB";
        return a.status;
      });
      logOver += printLogFile("  its log file, once the save ended", database);
    } else {
      std::printf("%-58s no draft read: %s\n", "its draft of 199,000 normal rows, every row saved",
                  head.head.substr(0, 200).c_str());
    }
  }

  // A download batch of every voucher of the draft, named by the rows'
  // identifiers (the page's form for a saved draft), started and cancelled.
  if (wanted("download batch of 199,000 vouchers, started and cancelled")) {
    auto head =
        exchange(s.port, "GET", std::string("/api/sire/draft?book=RCE&period=") + kNormalPeriod, cookie, "", "");
    const DraftHead d = draftHead(head.head);
    std::string ids = "[";
    for (int i = 1; d.ok() && i <= static_cast<int>(kNormalRows); ++i)
      ids += (i > 1 ? ",\"" : "\"") + d.idPrefix + std::to_string(i) + "\"";
    ids += "]";
    const std::string body = std::string(R"({"draft_rows":)") + ids + R"(,"tipos":["XML"],"proposal_ticket":"T)" +
                             std::to_string(normalTicket) + R"(","proposal_book":"RCE","proposal_period":")" +
                             kNormalPeriod + R"(","owner_ruc":")" + kRUC + R"("})";
    measure(
        rss, "download batch of 199,000 vouchers, started and cancelled", 400, 32,
        [&](std::string& note) {
          auto a = exchange(s.port, "POST", "/api/download/start", cookie, "application/json", body);
          auto c = exchange(s.port, "POST", "/api/download/cancel", cookie, "application/json", "{}");
          const auto total = a.head.find("\"total\":");
          note = "start: " + noteOf(a) + (total == std::string::npos ? "" : ", " + a.head.substr(total, 16)) +
                 "; cancel: " + std::to_string(c.status) + "; body " + std::to_string(body.size() / 1000000) + " MB";
          return a.status;
        },
        /*settle=*/true);
    // The batch's files once it has closed: the manifest's bytes a voucher.
    const fs::path lotes = s.dir.path / "dl" / "APP DESCARGAS" / "LOTES";
    fs::path manifest, traffic;
    for (int waited = 0; waited < 600 && (manifest.empty() || traffic.empty()); ++waited) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(lotes, ec)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(".traffic.log")) traffic = e.path();
      }
      if (!traffic.empty()) {
        // The final manifest follows its traffic log.
        std::this_thread::sleep_for(milliseconds(2000));
        const std::string stem = traffic.filename().string();
        manifest = lotes / (stem.substr(0, stem.size() - std::string_view(".traffic.log").size()) + ".json");
      } else {
        std::this_thread::sleep_for(milliseconds(100));
      }
    }
    const double perVoucher = fileBytes(manifest) / kNormalRows;
    std::printf("%-58s manifest %.1f MB, %.0f bytes a voucher (target <= 200: %s); traffic log %.2f MB\n",
                "  its manifest, once closed", fileBytes(manifest) / kMB, perVoucher, perVoucher <= 200 ? "ok" : "OVER",
                fileBytes(traffic) / kMB);
  }

  // 4. Inline views of a ZIP's large entry.
  const fs::path folder = s.dir.path / "dl" / "APP DESCARGAS" / "CPE" / (std::string(kRUC) + " COMERCIAL ANDINA SAC");
  fs::create_directories(folder);
  const fs::path zipPath = folder / "comprobante.zip";
  {
    std::ofstream out(zipPath, std::ios::binary);
    out << bigEntry;
  }
  std::string query;
  for (char c : zipPath.string()) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-')
      query += c;
    else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      query += hex;
    }
  }
  for (int viewers : {1, 10}) {
    measure(rss, "inline view of a 60 MB ZIP entry, " + std::to_string(viewers) + " at once", 16.0 * viewers, -1,
            [&](std::string& note) {
              std::vector<Answer> answers(static_cast<size_t>(viewers));
              {
                std::vector<std::jthread> views;
                for (auto& a : answers)
                  views.emplace_back(
                      [&, ap = &a] { *ap = exchange(s.port, "GET", "/api/files/view?path=" + query, cookie, "", ""); });
              }
              note = std::to_string(answers[0].bytes / 1000000) + " MB each";
              return answers[0].status;
            });
  }

  // Ten guests of the server mode, one after another, each downloading a
  // proposal of 120,000 normal rows into a workspace of its own: the peak,
  // and what all of them leave held afterwards.
  if (wanted("10 server-mode guests, one after another, each a proposal of 120,000 normal rows")) {
    qv::e2e::TempDir dir;
    qv::e2e::Process hub({"--server-mode", "--port", "0", "--data", (dir.path / "data").string(), "--downloads",
                          (dir.path / "dl").string()},
                         [&] {
                           auto env = hosts;
                           env["XDG_CONFIG_HOME"] = (dir.path / "config").string();
                           return env;
                         }());
    const int port = qv::e2e::WaitForPort(dir.path / "data", seconds(30));
    Sampler guests(hub.pid());
    Figure f;
    f.name = "10 server-mode guests, one after another, each a proposal of 120,000 normal rows";
    f.target = 400;
    f.afterTarget = 64;
    std::this_thread::sleep_for(milliseconds(1500));
    const long before = guests.Now();
    guests.ResetPeak();
    const auto t0 = steady_clock::now();
    int ok = 0;
    for (int g = 0; g < 10 && port > 0; ++g) {
      const std::string ip = "198.51.100." + std::to_string(10 + g);
      auto first = exchange(port, "GET", "/api/companies", "", "", "", 60, ip);
      const auto at = first.head.find("quorvane_session=");
      if (at == std::string::npos) break;
      const std::string session = first.head.substr(at, first.head.find_first_of(";\r", at) - at);
      auto made = exchange(port, "POST", "/api/companies", session, "application/json",
                           std::string(R"({"ruc":")") + kRUC + R"(","razon_social":"Comercial Andina SAC",
      "usuario_sol":"MODDATOS","clave_sol":"clave","client_id":"cid-1","client_secret":"sec-1","regimen":"RER"})",
                           60, ip);
      const auto idAt = made.head.find("\"id\":");
      if (idAt == std::string::npos) break;
      exchange(port, "POST", "/api/companies/select", session, "application/json",
               "{\"id\":" + std::to_string(std::atol(made.head.c_str() + idAt + 5)) + "}", 60, ip);
      offer(normal120k);
      auto a = exchange(port, "POST", "/api/sire/proposal/download", session, "application/json",
                        std::string(R"({"periodo":")") + kPeriod + R"(","libro":"RCE"})", 600, ip);
      ok += a.status == 200;
      if (a.status != 200) f.note = "guest " + std::to_string(g + 1) + ": " + noteOf(a);
    }
    f.status = ok == 10 ? 200 : 0;
    f.seconds = duration<double>(steady_clock::now() - t0).count();
    std::this_thread::sleep_for(milliseconds(1000));
    f.rise = static_cast<double>(guests.Peak() - before) / kMB;
    f.after = static_cast<double>(guests.Now() - before) / kMB;
    if (f.note.empty()) f.note = std::to_string(ok) + " of 10 answered 200";
    print(f);
    figures.push_back(f);
    hub.Signal(SIGTERM);
    hub.Wait(seconds(15));
  }

  // 2 again, from guests: server mode, each connection a session of its
  // own, so the bodies pass the session check and meet the in-flight bound.
  if (wanted("64 guest bodies of 60 MiB held short of their end")) {
    const auto t0 = steady_clock::now();
    const qv::bench::HeldBodiesResult r = qv::bench::RunHeldBodies(QV_SERVER_BIN, 64, 60);
    Figure f;
    f.name = "64 guest bodies of 60 MiB held short of their end";
    f.target = 300;
    f.status = r.answered_meanwhile ? 200 : 0;
    f.rise = static_cast<double>(r.peak_kib - r.baseline_kib) * 1024 / kMB;
    f.seconds = duration<double>(steady_clock::now() - t0).count();
    f.note = std::to_string(r.accepted) + " read, the rest refused; another request " +
             (r.answered_meanwhile ? "answered" : "NOT answered");
    print(f);
    figures.push_back(f);
  }

  int over = dbOver + logOver;
  for (const auto& f : figures) over += f.rise > f.target || (f.afterTarget >= 0 && f.after > f.afterTarget);
  std::printf("\n%d of %zu figures beyond their targets\n", over, figures.size());
  return 0;
}
