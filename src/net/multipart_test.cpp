/*
 * Checks ParseMultipartForm against one well-formed body with a plain field and a file, then
 * against a table of inputs it must refuse.
 */
#include "net/multipart.h"

#include <gtest/gtest.h>

namespace qv::net {
namespace {

TEST(Multipart, ReadsFieldsAndFiles) {
  // The file's data holds "\r\n--xYz-bin", which starts like a delimiter but goes on with other
  // text, so it must stay in the data. The filename carries escaped quotes, to exercise the
  // unescaping.
  const std::string body =
      "preamble\r\n--xYz\r\nContent-Disposition: form-data; name=\"sheet\"\r\n\r\nCPE\r\n"
      "--xYz\r\nContent-Disposition: form-data; name=\"excel\"; filename=\"lista \\\"1\\\".xlsx\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nPK\x03\x04\r\n--xYz-bin\r\n--xYz--\r\n";
  auto form = ParseMultipartForm("multipart/form-data; boundary=xYz", body);
  ASSERT_TRUE(form) << form.error().message();
  EXPECT_EQ(form->values.at("sheet"), "CPE");
  const FormFile& f = form->files.at("excel");
  EXPECT_EQ(f.filename, "lista \"1\".xlsx");
  EXPECT_EQ(f.content_type, "application/octet-stream");
  EXPECT_EQ(f.data, std::string("PK\x03\x04\r\n--xYz-bin"));

  // The second case reuses the good body without a boundary, so only the missing parameter can
  // make it fail.
  struct Case {
    const char* type;
    std::string body;
  } bad[] = {
      {"application/json", "{}"},
      {"multipart/form-data", body},
      {"multipart/form-data; boundary=xYz", "--xYz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nsin fin"},
      {"multipart/form-data; boundary=xYz", "--xYz\r\nContent-Disposition: form-data; name=\"a\""},
      {"multipart/form-data; boundary=xYz", "nada"},
  };
  for (const auto& c : bad) EXPECT_FALSE(ParseMultipartForm(c.type, c.body)) << c.type << " " << c.body;
}

}  // namespace
}  // namespace qv::net
