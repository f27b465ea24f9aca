#include "sunat/http_status_error.h"

#include <gtest/gtest.h>

namespace qv::sunat {
namespace {

using namespace std::chrono_literals;

TEST(HTTPStatusErrorTest, TrimmedBodyAndReachableAlongChain) {
  base::Error e = NewHTTPStatusError(503, "  \r\n Servicio no disponible \n\t", 2s);
  EXPECT_EQ(e.message(), "SUNAT respondio HTTP 503: Servicio no disponible");
  base::Error wrapped = base::Wrap(base::Wrap(e, "descargando PDF"), "lote");
  EXPECT_EQ(wrapped.message(), "lote: descargando PDF: SUNAT respondio HTTP 503: Servicio no disponible");
  const HTTPStatusError* h = AsHTTPStatusError(wrapped);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->StatusCode, 503);
  EXPECT_EQ(h->Body, "Servicio no disponible");
  EXPECT_EQ(h->RetryAfter, 2s);
  EXPECT_EQ(AsHTTPStatusError(base::Error::New("SUNAT respondio HTTP 503: x")), nullptr);  // never by text
  EXPECT_EQ(AsHTTPStatusError(base::Error()), nullptr);
}

}  // namespace
}  // namespace qv::sunat
