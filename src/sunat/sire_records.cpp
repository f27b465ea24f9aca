/*
 * Turns the SIRE client's result and request records into JSON objects. Each ToJSON builds its
 * object key by key, and the keys are written in the order they are inserted, so moving a line
 * changes the text. Fields that are left out when empty are tested one by one; the others are
 * written even when blank.
 */
#include "sunat/sire_records.h"

#include <nlohmann/json.hpp>

namespace qv::sunat {

using base::Json;

Json SIREDirectFile::ToJSON() const {
  Json j = Json::object();
  j["file_name"] = FileName;
  j["mime_type"] = MimeType;
  return j;
}

Json SIRERegistrationResult::ToJSON() const {
  Json j = Json::object();
  j["book"] = Book;
  j["period"] = Period;
  if (!Ticket.empty()) j["ticket"] = Ticket;
  // SUNAT's answer goes in as its own bytes: decoding and encoding it again
  // would rewrite numbers (1.50 as 1.5, long ones rounded).
  j["raw_response"] = base::RawJSON(RawResponse);
  return j;
}

Json SIREUploadResult::ToJSON() const {
  Json j = Json::object();
  j["book"] = Book;
  j["period"] = Period;
  j["process_code"] = ProcessCode;
  if (!Ticket.empty()) j["ticket"] = Ticket;
  if (!Status.empty()) j["status"] = Status;
  // The test is for presence, not for value: a count of 0 is written as 0, and only a count that
  // was not set is left out.
  if (InformedCount) j["informed_count"] = *InformedCount;
  if (ErrorCount) j["error_count"] = *ErrorCount;
  j["processing"] = Processing;
  return j;
}

Json SIREPeriodStatus::ToJSON() const {
  Json j = Json::object();
  j["book"] = Book;
  j["book_code"] = BookCode;
  j["period"] = Period;
  j["year"] = Year;
  j["status_code"] = StatusCode;
  j["description"] = Description;
  j["presented"] = Presented;
  j["classification"] = Classification;
  j["confirmed"] = Confirmed;
  if (Conflict) j["conflict"] = true;
  // Written in UTC, so the text doesn't depend on the machine's time zone.
  j["queried_at"] = base::FormatRFC3339Nano(QueriedAt, base::Zone::kUTC);
  j["source_url"] = SourceURL;
  return j;
}

Json SIREVoucherRef::ToJSON() const {
  Json j = Json::object();
  j["codCar"] = CodCar;
  j["codTipoCDP"] = CodTipoCDP;
  j["numSerieCDP"] = NumSerieCDP;
  j["numCDP"] = NumCDP;
  return j;
}

// Amounts and rates are strings in these records, so they go out as JSON strings with their digits
// unchanged.
Json SIREExchangeRateMassItem::ToJSON() const {
  Json j = Json::object();
  j["fecEmision"] = FecEmision;
  j["codMoneda"] = CodMoneda;
  j["mtoTipoCambio"] = MtoTipoCambio;
  j["mtoCambioMonedaExt"] = MtoCambioMonedaExt;
  return j;
}

Json SIREExchangeRateSingleItem::ToJSON() const {
  Json j = Json::object();
  j["codCar"] = CodCar;
  j["codMoneda"] = CodMoneda;
  j["mtoTipoCambio"] = MtoTipoCambio;
  j["mtoCambioMonedaExt"] = MtoCambioMonedaExt;
  return j;
}

Json SIREAdjustmentVoucherRef::ToJSON() const {
  Json j = Json::object();
  j["codTipoCDP"] = CodTipoCDP;
  j["numSerieCDP"] = NumSerieCDP;
  j["numCDP"] = NumCDP;
  j["codCar"] = CodCar;
  j["id"] = ID;
  j["numTicket"] = NumTicket;
  return j;
}

}  // namespace qv::sunat
