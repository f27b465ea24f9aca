#pragma once
// A fake of SUNAT's SOL web site for fee receipts on one loopback
// FakeServer reached under three host names (sign-in, menu, fee-receipt
// pages) that the client resolves to 127.0.0.1. Sign-in sets a cookie for
// the shared domain and redirects to the menu host; a refused password ends
// on ".../oauth2/error". The query answers per month from the receipts
// given, 20 rows a page with the "1 a 20 de N" counter, and checks the
// session cookie on every page.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_server.h"

namespace qv::fakes {

class FakeSOL {
 public:
  struct Options {
    std::string domain = "sunat.test";
    std::string securityHost = "api-seguridad.sunat.test";
    std::string menuHost = "e-menu.sunat.test";
    std::string reciboHost = "ww1.sunat.test";
    std::string clientID = "00000000-0000-4000-8000-000000000000";
    std::string ruc = "20100066603";
    std::string user = "USUARIO1";
    std::string password = "clave-secreta";
    std::chrono::milliseconds latency{0};  // before every answer
  };
  // One receipt row as the listing shows it (cells 1 to 18).
  struct Row {
    std::string fecha, tipo = "RHE", numero, estado = "NO ANULADO", tipoDoc = "RUC", numDoc, nombre, tipoRenta = "A",
                       gratuito = "NO", moneda = "SOLES", bruta, impuesto, snp = "0.00", afp = "0.00",
                       comision = "0.00", seguro = "0.00", neta, pendiente;
  };

  FakeSOL();
  explicit FakeSOL(Options o);

  // The rows of a month (its first day's "MM/YYYY") for one mode
  // ("EMITIDOS" or "RECIBIDOS").
  void SetMonth(const std::string& modo, const std::string& monthYear, std::vector<Row> rows);
  // Month pages written in Windows-1252 instead of UTF-8.
  void SetWindows1252(const std::string& monthYear);
  // Cells per data row of a month: 18 by default; 17 makes rows SUNAT's
  // reader must skip, 20 adds cells it must ignore.
  void SetCellsPerRow(const std::string& monthYear, int cells);
  // The session ends before the query: the query answers the sign-in page.
  void ExpireSession(bool on);

  // Many rows of a month, numbered from 1, for the tests that count.
  static std::vector<Row> Rows(int n, const std::string& monthYear, const std::string& issuer = "10445566778");

  std::string BaseURL(const std::string& host) const;  // "http://host:PORT"
  // The resolver overrides for the client ("host:PORT:127.0.0.1").
  std::vector<std::string> Resolve() const;
  FakeServer& Server() { return server_; }

 private:
  FakeResponse page(const std::string& monthYear, const std::string& modo, int index);
  bool signedIn(const FakeRequest& r) const;

  Options o_;
  FakeServer server_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Row>> months_;  // "MODO MM/YYYY"
  std::map<std::string, int> cells_;
  std::map<std::string, bool> latin_;
  std::string lastMonth_, lastModo_;
  bool expired_ = false;
  int sessionCounter_ = 0;
};

}  // namespace qv::fakes
