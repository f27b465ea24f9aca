#pragma once
// A fake of SUNAT's SIRE API on a loopback FakeServer: mass-process tickets
// that go from "En proceso" to "Terminado" after a number of lookups,
// proposal exports and their ZIPs, the roll of periods, and a TUS receiver
// (creation, PATCH with partial acceptance) that starts a ticket when an
// upload completes. Everything it received is in Server().Received();
// anything not modelled here can be scripted on Server() directly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_server.h"

namespace qv::fakes {

class FakeSIRE {
 public:
  struct File {
    std::string name;
    std::string type;  // codTipoArchivoReporte
    std::string typo;  // codTipoAchivoReporte
  };

  struct Ticket {
    std::string number;
    std::string period;
    std::string bookCode;  // "080000" / "140000"
    std::string processCode = "10";
    // Lookups by number answered as still running before the final state.
    int lookupsUntilDone = 0;
    std::string runningCode = "02";
    std::string runningStatus = "En proceso";
    std::string finalCode = "06";
    std::string finalStatus = "Terminado";
    std::vector<File> files;                  // listed once final
    std::optional<int64_t> informed, errors;  // "detalleTicket" counts once final
    std::optional<int64_t> runningInformed;   // counts while running (SUNAT's placeholder 0)
    std::string loadDate, loadTime, startedAt;
  };

  enum class LocationMode {
    kPath,         // "/tus/files/ID"
    kAbsolute,     // "http://127.0.0.1:PORT/tus/files/ID"
    kForeignHost,  // another host name, same port
    kOtherPort,    // same host, another port
    kNone,         // no Location header
  };

  struct TUSOptions {
    LocationMode location = LocationMode::kPath;
    // Bytes taken of the n-th PATCH (missing or 0: the whole chunk).
    std::vector<size_t> accept;
    // Answer PATCHes 200 without "Upload-Offset".
    bool omitOffset = false;
    // Started when an upload completes, in this order; period, book code
    // and process code left empty are taken from the upload's metadata.
    std::vector<Ticket> ticketsOnComplete;
  };

  FakeSIRE();
  FakeSIRE(const FakeSIRE&) = delete;
  FakeSIRE& operator=(const FakeSIRE&) = delete;

  std::string URL() const { return server_.URL(); }
  FakeServer& Server() { return server_; }

  void AddTicket(Ticket t);
  // The proposal export of book ("RCE"/"RVIE") and period answers with
  // t.number and starts t.
  void ExpectProposalExport(const std::string& book, const std::string& period, Ticket t);
  // Bytes served by the report-file download for that file name.
  void SetArchive(const std::string& fileName, std::string bytes);
  // When an archive's last byte was last handed to a client (the epoch when
  // none was).
  std::chrono::system_clock::time_point ArchiveServedAt() const;
  // The roll of periods of a book code.
  void SetPeriods(const std::string& bookCode, std::string body, int status = 200);

  // One row of a roll of periods.
  struct PeriodRow {
    std::string period;       // "YYYYMM"
    std::string code;         // codEstado
    std::string description;  // desEstado: "Presentado", "No presentado", ...
  };
  // The roll as SUNAT writes it ({"lisPeriodos": [...]}), answered after
  // delay (a late answer); two rows of one period with different states
  // make a conflicting roll.
  static std::string PeriodsBody(const std::vector<PeriodRow>& rows);
  void SetPeriodRows(const std::string& bookCode, const std::vector<PeriodRow>& rows,
                     std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // A successful answer that is an HTML page, not JSON.
  void SetPeriodsNotJSON(const std::string& bookCode);

  void EnableTUS(TUSOptions opts);
  std::string Uploaded() const;                               // bytes received by the last upload
  std::map<std::string, std::string> UploadMetadata() const;  // decoded
  std::vector<std::string> UploadMetadataKeys() const;        // in order
  // Every request must carry "Bearer " + current(); others get 401.
  void RequireBearer(std::function<std::string()> current);
  int Lookups(const std::string& number) const;

  // The four register operations: accepting a proposal and registering a
  // preliminary, per book. Each answers 200 with its ticket nested inside
  // the JSON ({"data":{"numTicket": ...}}) unless scripted otherwise.
  enum class Registration { kAcceptRVIE, kAcceptRCE, kPreliminaryRVIE, kPreliminaryRCE };
  static std::string RegistrationPath(Registration kind, const std::string& period);
  // Replaces the answer of every later call of that operation.
  void SetRegistrationAnswer(Registration kind, FakeResponse answer);
  // The calls of that operation received so far, any period.
  std::vector<FakeRequest> Registrations(Registration kind) const;

  // Every other SIRE service (deletions, editing operations, post-adjustments,
  // reports, summaries): a GET answers {"registros":[],"numTicket":"SVC-1"}, or a small PDF for
  // the compliance report; a POST or PUT answers {"cod":"1","numTicket":
  // "SVC-1"}. What was asked is in Requests().
  void EnableServices();

  // Received requests of a method whose path starts with prefix.
  std::vector<FakeRequest> Requests(const std::string& method, const std::string& pathPrefix) const;

 private:
  struct TicketState {
    Ticket t;
    int lookups = 0;
  };
  void scriptPeriods(const std::string& bookCode, FakeResponse r);
  FakeResponse listTickets(const FakeRequest& r);
  FakeResponse createUpload(const FakeRequest& r);
  FakeResponse patchUpload(const FakeRequest& r);

  FakeResponse registration(Registration kind, const FakeRequest& r);

  FakeServer server_;
  mutable std::mutex mu_;
  std::map<Registration, FakeResponse> registrationAnswers_;
  std::vector<TicketState> tickets_;
  std::map<std::string, std::string> archives_;
  std::chrono::system_clock::time_point archiveServed_{};
  TUSOptions tus_;
  size_t uploadLength_ = 0;
  std::string uploaded_;
  int patches_ = 0;
  std::map<std::string, std::string> meta_;
  std::vector<std::string> metaKeys_;
};

// A purchases (RCE) proposal's text as real registers have it: a header
// line, then rows of the register's 42 fields, every one filled (about 290
// bytes a row), vouchers F001-1 onwards of a few suppliers, owned by owner.
std::string NormalProposalText(int rows, const std::string& owner, const std::string& period);

}  // namespace qv::fakes
