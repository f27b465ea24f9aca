#include <gtest/gtest.h>

#include <stdexcept>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "base/timeutil.h"

namespace qv::base {
namespace {

struct StatusPayload {
  int code;
};

TEST(Error, WrapKeepsSentinelsAndPayloadsReachable) {
  const Error kNotFound = Error::Sentinel(ErrorKind::kNotFound, "empresa no encontrada");
  Error e = Wrap(Wrap(kNotFound, "leyendo empresa"), "seleccionando");
  EXPECT_EQ(e.message(), "seleccionando: leyendo empresa: empresa no encontrada");
  EXPECT_TRUE(e.Is(kNotFound));
  EXPECT_FALSE(e.Is(Error::Sentinel(ErrorKind::kNotFound, "empresa no encontrada")));  // identity, not text

  Error http = Error::WithPayload(ErrorKind::kUnavailable, "SUNAT respondio HTTP 503: caido", StatusPayload{503});
  Error wrapped = Wrapf(http, "descargando XML: %w (intento 2)");
  EXPECT_EQ(wrapped.message(), "descargando XML: SUNAT respondio HTTP 503: caido (intento 2)");
  ASSERT_NE(wrapped.Find<StatusPayload>(), nullptr);
  EXPECT_EQ(wrapped.Find<StatusPayload>()->code, 503);
  EXPECT_EQ(WrapKeep(http, "otra cosa").Find<StatusPayload>()->code, 503);
  EXPECT_EQ(Error().Find<StatusPayload>(), nullptr);
  EXPECT_TRUE(Error().ok());
}

TEST(Error, KindIsSetWhereMadeAndKeptByWraps) {
  EXPECT_EQ(Error::New(ErrorKind::kTooLarge, "x").kind(), ErrorKind::kTooLarge);
  const Error missing = Error::Sentinel(ErrorKind::kNotFound, "empresa no encontrada");
  EXPECT_EQ(Wrap(Wrap(missing, "a"), "b").kind(), ErrorKind::kNotFound);
  EXPECT_EQ(WrapKeep(missing, "otro texto").kind(), ErrorKind::kNotFound);
  EXPECT_EQ(Wrapf(missing, "a %w b").kind(), ErrorKind::kNotFound);
  Error conflict = Wrap(missing, ErrorKind::kConflict, "seleccionando");
  EXPECT_EQ(conflict.kind(), ErrorKind::kConflict);
  EXPECT_EQ(Wrap(conflict, "c").kind(), ErrorKind::kConflict);
  EXPECT_TRUE(conflict.Is(missing));
  EXPECT_EQ(Fail(ErrorKind::kTooLarge, "grande").error().kind(), ErrorKind::kTooLarge);
  EXPECT_EQ(Error::WithPayload(ErrorKind::kUnauthorized, "401", StatusPayload{401}).kind(), ErrorKind::kUnauthorized);
  EXPECT_EQ(ErrCanceled().kind(), ErrorKind::kCanceled);
  EXPECT_EQ(ErrDeadlineExceeded().kind(), ErrorKind::kDeadline);
}

// The sentence for a person rides beside the chain: the outermost one
// given wins, wraps keep it, and the chain stays for the log.
TEST(Error, SentencesAndTheirChains) {
  const Error sunat = Explain(Error::New(ErrorKind::kUnauthorized, "SUNAT rechazó la autenticación (HTTP 401): x"),
                              "Usuario o clave SOL incorrectos");
  const Error chain = Wrap(Wrap(sunat, "obteniendo token SUNAT"), "solicitando ticket de propuesta");
  EXPECT_EQ(chain.sentence(), "Usuario o clave SOL incorrectos");
  EXPECT_EQ(chain.message(),
            "solicitando ticket de propuesta: obteniendo token SUNAT: SUNAT rechazó la autenticación (HTTP 401): x");
  EXPECT_EQ(chain.kind(), ErrorKind::kUnauthorized);
  EXPECT_FALSE(chain.callerInput());
  EXPECT_EQ(Explain(chain, "otra").sentence(), "otra");
  EXPECT_EQ(Error::New(base::ErrorKind::kInternal, "x").sentence(), "");
  EXPECT_TRUE(Explain(Error(), "x").ok());

  const Error input = Wrap(InputError("el periodo debe tener formato AAAAMM"), "perIni inválido");
  EXPECT_TRUE(input.callerInput());
  EXPECT_EQ(input.kind(), ErrorKind::kInvalidInput);
  EXPECT_EQ(input.sentence(), "el periodo debe tener formato AAAAMM");
}

// A payload added to a failure, or the text shown in its place, rides along
// the chain: the message, the kind and the causes stay as they were.
TEST(Error, PayloadsAndShownTextsKeepTheChain) {
  const Error cause = Error::Sentinel(ErrorKind::kConflict, "nombre tomado");
  const Error tagged = Error::WithPayload(Wrap(cause, "guardando"), 7);
  EXPECT_EQ(tagged.message(), "guardando: nombre tomado");
  EXPECT_EQ(tagged.kind(), ErrorKind::kConflict);
  EXPECT_TRUE(tagged.Is(cause));
  ASSERT_NE(tagged.Find<int>(), nullptr);
  EXPECT_EQ(*tagged.Find<int>(), 7);
  EXPECT_TRUE(Error::WithPayload(Error(), 7).ok());

  const Error refused = Refuse(tagged, "No se pudo guardar").error();
  EXPECT_EQ(refused.Shown(), "No se pudo guardar");
  EXPECT_EQ(Wrap(refused, "paso").Shown(), "No se pudo guardar");
  EXPECT_EQ(refused.message(), tagged.message());
  EXPECT_EQ(refused.kind(), ErrorKind::kConflict);
  EXPECT_TRUE(refused.Is(cause));
  EXPECT_EQ(*refused.Find<int>(), 7);
  EXPECT_EQ(Refuse(ErrorKind::kConflict, "La empresa activa cambió").error().Shown(), "La empresa activa cambió");
  EXPECT_EQ(Refuse(tagged).error().Shown(), "");
  EXPECT_EQ(Error::New(base::ErrorKind::kInternal, "x").Shown(), "");
}

// A full disk stays what it is through every wrap, even one naming a kind.
TEST(Error, AFullDiskIsKeptThroughWraps) {
  EXPECT_EQ(KindOfWriteErrno(ENOSPC), ErrorKind::kStorageFull);
  EXPECT_EQ(KindOfWriteErrno(EFBIG), ErrorKind::kStorageFull);
  EXPECT_EQ(KindOfWriteErrno(EDQUOT), ErrorKind::kStorageFull);
  EXPECT_EQ(KindOfWriteErrno(EACCES), ErrorKind::kInternal);
  const Error full = Error::New(ErrorKind::kStorageFull, "disk I/O error");
  EXPECT_EQ(Wrap(full, ErrorKind::kInvalidInput, "guardando empresa").kind(), ErrorKind::kStorageFull);
  EXPECT_EQ(AsKind(ErrorKind::kConflict, full).kind(), ErrorKind::kStorageFull);
  EXPECT_EQ(ExplainStorageFull(Wrap(full, "guardando empresa"), "la empresa").sentence(),
            "No hay espacio en el disco para guardar la empresa; libere espacio e intente nuevamente");
  EXPECT_EQ(ExplainStorageFull(Error::New(base::ErrorKind::kInternal, "otro"), "la empresa").sentence(), "");
  EXPECT_EQ(KindName(ErrorKind::kStorageFull), "storage full");
}

// Texts from outside (a SUNAT body, a file name) can hold "%w" or "%s":
// they are placed as they are and never read as markers.
TEST(Error, WrapTextsAreNeverRescanned) {
  const Error body = Error::New(base::ErrorKind::kInternal, "SUNAT respondio HTTP 400: use %w y %s aqui");
  struct Case {
    const char* what;
    Error got;
    std::string want;
  };
  const Case cases[] = {
      {"plain wrap", Wrap(body, "leyendo archivo 50%w.xml"),
       "leyendo archivo 50%w.xml: SUNAT respondio HTTP 400: use %w y %s aqui"},
      {"cause inside", Wrapf(body, "descargando (%w) listo"),
       "descargando (SUNAT respondio HTTP 400: use %w y %s aqui) listo"},
      {"argument holding markers", Wrapf(body, "primario: %s, respaldo: %w", {"cuerpo %w %s %%"}),
       "primario: cuerpo %w %s %%, respaldo: SUNAT respondio HTTP 400: use %w y %s aqui"},
      {"percent signs", Wrapf(body, "100%% %x: %w"), "100% %x: SUNAT respondio HTTP 400: use %w y %s aqui"},
      {"missing argument", Wrapf(body, "%s: %w"), "%s: SUNAT respondio HTTP 400: use %w y %s aqui"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(tc.got.message(), tc.want) << tc.what;
    EXPECT_TRUE(tc.got.Is(body)) << tc.what;
  }
}

Result<int> half(int n) {
  if (n % 2 != 0) return Fail(ErrorKind::kInvalidInput, "impar: " + std::to_string(n));
  return n / 2;
}
Status checkEven(int n) {
  QV_TRY(half(n));
  return Ok();
}
Result<int> quarter(int n) {
  QV_ASSIGN_OR_RETURN(int h, half(n));
  QV_ASSIGN_OR_RETURN(h, half(h));
  return h;
}

TEST(Error, TryMacrosPropagateTheFirstFailure) {
  EXPECT_TRUE(checkEven(4).has_value());
  EXPECT_EQ(checkEven(3).error().message(), "impar: 3");
  EXPECT_EQ(quarter(12).value(), 3);
  EXPECT_EQ(quarter(6).error().message(), "impar: 3");
  EXPECT_EQ(quarter(6).error().kind(), ErrorKind::kInvalidInput);
  // Result is a std::expected: its idioms keep working.
  EXPECT_EQ(half(8).value_or(-1), 4);
  EXPECT_EQ(half(7).value_or(-1), -1);
}

TEST(Context, CancelAndDeadlinePropagateToChildren) {
  auto [parent, cancel] = Context::Background().WithCancel();
  auto child = parent.WithValue("account", std::string("ana@x.pe"));
  auto [grand, gcancel] = child.WithTimeout(std::chrono::hours(1));
  EXPECT_FALSE(grand.Done());
  std::jthread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  EXPECT_FALSE(grand.SleepFor(std::chrono::seconds(10)));  // woken by the parent's cancel
  EXPECT_EQ(grand.Err().message(), "context canceled");
  EXPECT_TRUE(grand.Err().Is(ErrCanceled()));
  EXPECT_EQ(std::any_cast<std::string>(*grand.Value("account")), "ana@x.pe");

  auto [short_ctx, c2] = Context::Background().WithTimeout(std::chrono::milliseconds(10));
  EXPECT_FALSE(short_ctx.SleepFor(std::chrono::seconds(5)));
  EXPECT_EQ(short_ctx.Err().message(), "context deadline exceeded");

  // Detached work keeps the values but not the cancellation.
  Context detached = child.WithoutCancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_NE(detached.Value("account"), nullptr);
  // A child of a cancelled context is born cancelled.
  auto [late, c3] = parent.WithCancel();
  EXPECT_TRUE(late.Done());
  gcancel();
  c2();
  c3();
}

TEST(JSON, EncodesLikeTheSystem) {
  struct Case {
    Json value;
    std::string want;
  };
  const Case cases[] = {
      {Json("<a href=\"x\">&</a>"), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {Json("línea\nnueva\t\x01"), "\"línea\\nnueva\\t\\u0001\""},
      {Json(std::string("bad\xff utf8")), R"("bad\ufffd utf8")"},
      {Json("\xe2\x80\xa8"), R"("\u2028")"},
      {Json(100.0), "100"},
      {Json(0.1), "0.1"},
      {Json(12.5), "12.5"},
      {Json(1e21), "1e+21"},
      {Json(1e-7), "1e-7"},
      {Json(-3), "-3"},
      {Json::parse(R"({"z":1,"a":[true,null],"m":{}})"), R"({"z":1,"a":[true,null],"m":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeJSON(c.value), c.want) << c.want;
  EXPECT_EQ(EncodeJSONIndent(Json::parse(R"({"a":[1]})")), "{\n  \"a\": [\n    1\n  ]\n}");
  EXPECT_FALSE(ParseJSON("{oops").has_value());
  // A refusal says in Spanish what is wrong and where, never the reader's words.
  struct Refused {
    std::string text, want;
  } refused[] = {
      {"nojson", "el JSON tiene una palabra que no es un valor JSON en la línea 1, columna 2"},
      {"{\"a\":\"\xC3\x28\"}", "el JSON tiene bytes que no son texto UTF-8 válido en la línea 1, columna 8"},
      {"{\n  \"ñandú\": 1x}", "el JSON tiene una palabra que no es un valor JSON en la línea 2, columna 13"},
      {"{\"a\": [1, 2", "el JSON termina antes de completar su valor en la línea 1, columna 12"},
      {"[1.]", "el JSON tiene un número mal escrito en la línea 1, columna 4"},
      {"[1 2]", "el JSON tiene un carácter inesperado en la línea 1, columna 4"},
  };
  for (const auto& c : refused) {
    auto r = ParseJSON(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
  EXPECT_EQ(EncodeJSONIndent(Json::parse(R"({"a":[1,{"b":{}}],"c":[]})")),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": {}\n    }\n  ],\n  \"c\": []\n}");
}

// A document written piece by piece is the encoding of the same value,
// whether its string is kept whole or emptied between pieces as a stream
// sends them.
TEST(JSON, WriterWritesWhatTheEncoderWrites) {
  const Json record = Json::parse(R"({"b":[1,2.5,null],"a":"x"})");
  const Json whole = Json::parse(
      R"({"n":-7,"d":0.1,"t":"<a&b>\u2028\"","f":false,"z":null,"list":[{},[],{"a":"x","b":[1,2.5,null]}],"raw":[1.50],"r":{"b":[1,2.5,null],"a":"x"}})");
  for (bool drained : {false, true}) {
    std::string out, sent;
    JSONWriter w(out);
    auto piece = [&] {
      if (drained) sent += std::exchange(out, std::string());
    };
    w.BeginObject().Key("n").Int(-7).Key("d").Number(0.1).Key("t").String("<a&b>\u2028\"");
    piece();
    w.Key("f").Bool(false).Key("z").Null().Key("list").BeginArray().BeginObject().EndObject().BeginArray().EndArray();
    piece();
    w.Value(Json::parse(R"({"a":"x","b":[1,2.5,null]})")).EndArray();
    w.Key("raw").BeginArray().Encoded("1.50").EndArray();
    piece();
    w.Key("r");
    w.Next() += EncodeJSON(record);
    w.EndObject();
    piece();
    ASSERT_TRUE(w.ok());
    const std::string text = drained ? sent : out;
    std::string want = EncodeJSON(whole);
    want.replace(want.find("[1.5]"), 5, "[1.50]");
    EXPECT_EQ(text, want);
  }

  // Nesting past the levels the writer keeps in place: each level's
  // separator comes back when the level inside it closes.
  std::string deep;
  JSONWriter d(deep);
  Json value = Json::array({1});
  for (int i = 0; i < 100; ++i) value = Json::array({1, value, Json::object({{"k", i}})});
  auto nest = [&](auto& self, int level) -> void {
    d.BeginArray().Int(1);
    if (level < 100) {
      self(self, level + 1);
      d.BeginObject().Key("k").Int(99 - level).EndObject();
    }
    d.EndArray();
  };
  nest(nest, 0);
  EXPECT_EQ(deep, EncodeJSON(value));

  // A name encoded once is written as the same name given each time.
  std::string named;
  JSONWriter(named).BeginObject().Key(JSONName("n<\"\u00f1")).Int(1).Key(JSONName("m")).Int(2).EndObject();
  Json object = Json::object();
  object["n<\"\u00f1"] = 1;
  object["m"] = 2;
  EXPECT_EQ(named, EncodeJSON(object));

  std::string out;
  JSONWriter w(out);
  w.BeginArray().Value(Json(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(w.ok());
}

TEST(JSON, IndentJSONOfCompactTextMatchesEncodeJSONIndent) {
  // Strings holding the characters that shape the text, escapes before a
  // closing quote, and empty containers at every place.
  const Json values[] = {
      Json::parse(R"({"a":[1,{"b":{}}],"c":[],"d":{"e":[[],[{}]]}})"),
      Json::parse(R"({"k{,:}":"v[,:]\"}","q":"\\","r":"\\\"x","n":-1.5e-9,"t":[true,false,null]})"),
      Json::parse(R"([{"x":"<&>"},"línea\nnueva",0.1,[],"\u2028"])"),
      Json("solo"),
      Json(42),
      Json::object(),
      Json::array(),
  };
  for (const auto& v : values) {
    EXPECT_EQ(IndentJSON(EncodeJSON(v)), EncodeJSONIndent(v)) << EncodeJSON(v);
    EXPECT_EQ(IndentJSON(EncodeJSON(v), "\t"), EncodeJSONIndent(v, "\t")) << EncodeJSON(v);
  }
  // Text laid out otherwise keeps its tokens as they came, blanks in its
  // strings included; each new line starts with the prefix.
  EXPECT_EQ(IndentJSON("{ \"a b\" :\n[ 1.50 , 2e3 ],\t\"c\": { } }", "  ", ">"),
            "{\n>  \"a b\": [\n>    1.50,\n>    2e3\n>  ],\n>  \"c\": {}\n>}");
}

std::string nested(size_t depth, std::string_view open, std::string_view close, std::string_view inner = "1") {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JSON, PlainTextListsReadAsTheGeneralReaderReadsThem) {
  // Read here: what the general reader gives.
  for (const std::string text : {R"([])", R"( [ "a" , "b-2" ] )", "[\"20a1b2c3d4e5f6a7b8c9-1\",\"x y\"]\n"}) {
    const auto got = PlainTextList(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, ParseJSON(text).value().get<std::vector<std::string>>()) << text;
  }
  // Left to the general reader: escapes, UTF-8, controls, other values and
  // text that is not one list.
  for (const std::string text : {R"(["a\"b"])", "[\"\u00f1\"]", "[\"\xC3\xB1\"]", "[\"a\tb\"]", R"(["a",1])",
                                 R"(["a",])", R"(["a"] x)", R"(["a")", R"({"a":1})", R"("a")", ""}) {
    EXPECT_FALSE(PlainTextList(text)) << text;
  }
}

TEST(JSON, NestingIsBoundedAtParse) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {nested(kMaxJSONDepth, "[", "]"), true},
      {nested(kMaxJSONDepth + 1, "[", "]"), false},
      {nested(kMaxJSONDepth, "{\"k\":", "}"), true},
      {nested(kMaxJSONDepth + 1, "{\"k\":", "}"), false},
      {nested(kMaxJSONDepth / 2 + 1, "[{\"k\":", "}]"), false},
      // Brackets inside strings are text, escaped quotes included.
      {"[\"" + std::string(5000, '[') + "\\\"" + std::string(5000, '{') + "\"]", true},
      {nested(100000, "[", "]"), false},  // open brackets never closed, as well
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseJSON(c.text).has_value(), c.ok) << c.text.substr(0, 40);
    EXPECT_EQ(ParseJSONPrefix(c.text + " trailing").has_value(), c.ok) << c.text.substr(0, 40);
  }
  EXPECT_EQ(EncodeJSON(*ParseJSON(nested(kMaxJSONDepth, "[", "]"))), nested(kMaxJSONDepth, "[", "]"));
  EXPECT_FALSE(ParseJSON(std::string(100000, '[')).has_value());
  EXPECT_EQ(*ParseJSONPrefix(R"({"a":1} {"b")"), Json::parse(R"({"a":1})"));
}

// Objects small (searched one by one) and large (searched by hash) keep the
// order written, the first position and last value of a repeated name, and
// find every member after erasing, copying and rebuilding.
TEST(JSON, ObjectsKeepOrderAndFindMembersAtAnySize) {
  for (const size_t n : {size_t{3}, size_t{8}, size_t{9}, size_t{5000}}) {
    SCOPED_TRACE(n);
    // Names in an order neither sorted nor hashed: k<n-1>, k<0>, k<n-2>, k<1>, ...
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i) names.push_back("k" + std::to_string(i % 2 ? i / 2 : n - 1 - i / 2));
    std::string text = "{";
    for (size_t i = 0; i < n; ++i) text += (i ? ",\"" : "\"") + names[i] + "\":" + std::to_string(i);
    // The first name again, and one more: the repeat keeps its place, takes the last value.
    text += ",\"" + names[0] + "\":\"last\",\"tail\":true}";
    auto parsed = ParseJSON(text);
    ASSERT_TRUE(parsed.has_value());
    Json& j = *parsed;
    ASSERT_EQ(j.size(), n + 1);
    size_t i = 0;
    for (auto it = j.begin(); it != j.end(); ++it, ++i) EXPECT_EQ(it.key(), i < n ? names[i] : "tail");
    EXPECT_EQ(j[names[0]], "last");
    for (size_t k = 1; k < n; ++k) ASSERT_EQ(j.at(names[k]), k) << names[k];
    EXPECT_FALSE(j.contains("k" + std::to_string(n)));
    EXPECT_EQ(j.find(std::string_view("missing")), j.end());
    // The parsed object goes on as any other: a name it holds is found, a new one added last.
    EXPECT_FALSE(j.emplace(names[n - 1], "again").second);
    j["added"] = 1;
    EXPECT_EQ((--j.end()).key(), "added");
    EXPECT_EQ(j.size(), n + 2);
    // Built member by member, a repeat through emplace changes nothing.
    Json built = Json::object();
    for (size_t k = 0; k < n; ++k) built[names[k]] = k;
    EXPECT_FALSE(built.emplace(names[n - 1], "again").second);
    EXPECT_EQ(built[names[n - 1]], n - 1);
    // Erasing keeps the others in order and findable.
    Json copy = built;
    EXPECT_EQ(copy.erase(names[0]), 1u);
    EXPECT_EQ(copy.erase(names[0]), 0u);
    ASSERT_EQ(copy.size(), n - 1);
    if (n > 1) {
      EXPECT_EQ(copy.begin().key(), names[1]);
    }
    for (size_t k = 1; k < n; ++k) ASSERT_EQ(copy.value(names[k], -1), static_cast<int>(k));
    copy[names[0]] = "back";
    EXPECT_EQ((--copy.end()).key(), names[0]);
    EXPECT_EQ(built.count(names[0]), 1u);  // the copy was its own
    // Order counts in equality, as before.
    EXPECT_EQ(*ParseJSON(EncodeJSON(built)), built);
  }
  EXPECT_NE(*ParseJSON(R"({"a":1,"b":2})"), *ParseJSON(R"({"b":2,"a":1})"));
  // An object written in code keeps the first of a repeated name.
  const Json lit = {{"x", 1}, {"y", 2}, {"x", 3}};
  EXPECT_EQ(EncodeJSON(lit), R"({"x":1,"y":2})");
}

// Long texts have their long objects counted before they are read: the
// document is the same whatever the counting meets (separators and
// brackets inside names and values, escaped quotes, long objects inside
// long objects and lists, a repeated name), and a broken text still fails.
TEST(JSON, LongObjectsInLongTextsReadAsAnyOther) {
  auto object = [](size_t n, const std::string& tag, const std::string& inner) {
    std::string t = "{";
    for (size_t i = 0; i < n; ++i) {
      t += (i ? ",\"" : "\"") + tag + std::to_string(i) + (i % 7 ? "" : ",{[") + "\":";
      t += i % 3 ? std::to_string(i) : "\"a,b}]\\\"{" + std::to_string(i) + "\"";
    }
    return t + ",\"" + tag + "1\":\"again\"" + (inner.empty() ? "" : ",\"inner\":" + inner) + "}";
  };
  const std::string text = "[" + object(4000, "a", object(500, "b", "")) + ",{},{\"x\":[1,2]}," +
                           object(70, "c", "[" + object(64, "d", "") + "]") + "," + object(63, "e", "") + "]";
  ASSERT_GE(text.size(), size_t{64 * 1024});
  auto parsed = ParseJSON(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(*parsed, Json::parse(text));
  EXPECT_EQ((*parsed)[0].size(), 4001u);
  EXPECT_EQ((*parsed)[0]["a1"], "again");
  EXPECT_EQ((*parsed)[0]["a0,{["], "a,b}]\"{0");
  EXPECT_EQ((*parsed)[0]["inner"].size(), 500u);
  EXPECT_EQ(EncodeJSON(*ParseJSON(EncodeJSON(*parsed))), EncodeJSON(*parsed));
  EXPECT_FALSE(ParseJSON(text.substr(0, text.size() - 2)).has_value());
  EXPECT_FALSE(ParseJSON(text.substr(0, 40000) + "}}]").has_value());
}

// A value built deeper than any parse allows is still written without
// running out of stack.
TEST(JSON, EncodesDeepValuesWithoutRecursion) {
  constexpr size_t kDepth = 200000;
  Json root = Json::array();
  Json* cur = &root;
  for (size_t i = 1; i < kDepth; ++i) {
    cur->push_back(Json::object());
    cur = &cur->back();
    (*cur)["k"] = Json::array();
    cur = &(*cur)["k"];
    ++i;
  }
  const std::string text = EncodeJSON(root);
  EXPECT_EQ(text.substr(0, 12), "[{\"k\":[{\"k\":");
  EXPECT_EQ(text.size(), 2 + (kDepth / 2) * 8);
}

TEST(Time, RFC3339FormsAndRoundTrip) {
  setenv("TZ", "America/Lima", 1);
  tzset();
  SysTime t = std::chrono::system_clock::from_time_t(1772737629);  // 2026-03-05T19:07:09Z
  EXPECT_EQ(FormatRFC3339(t, Zone::kUTC), "2026-03-05T19:07:09Z");
  EXPECT_EQ(FormatRFC3339(t), "2026-03-05T14:07:09-05:00");
  EXPECT_EQ(FormatLogStamp(t), "2026/03/05 14:07:09");
  EXPECT_EQ(FormatRFC3339Nano(t + std::chrono::milliseconds(120), Zone::kUTC), "2026-03-05T19:07:09.12Z");
  EXPECT_EQ(FormatRFC3339Nano(t, Zone::kUTC), "2026-03-05T19:07:09Z");
  auto back = ParseRFC3339("2026-03-05T14:07:09.12-05:00");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t + std::chrono::milliseconds(120));
  for (const char* bad : {"", "2026-03-05", "2026-13-05T00:00:00Z", "2026-03-05T14:07:09", "2026-03-05T14:07:09+0500"})
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  unsetenv("TZ");
  tzset();
}

TEST(Time, MachineLocalTimeFollowsTheMachineZone) {
  const SysTime t = std::chrono::system_clock::from_time_t(1767225600);  // 2026-01-01T00:00:00Z
  struct Case {
    const char* tz;
    LocalTime want;
  } cases[] = {
      {"UTC0", {2026, 1, 1, 0, 0, 0}},
      {"<-05>5", {2025, 12, 31, 19, 0, 0}},
      {"<+0530>-5:30", {2026, 1, 1, 5, 30, 0}},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    const LocalTime got = MachineLocalTime(t + std::chrono::milliseconds(999));
    EXPECT_EQ(std::tie(got.year, got.month, got.day, got.hour, got.minute, got.second),
              std::tie(c.want.year, c.want.month, c.want.day, c.want.hour, c.want.minute, c.want.second))
        << c.tz;
  }
  unsetenv("TZ");
  tzset();
}

TEST(Strings, TrimAndQuote) {
  EXPECT_EQ(TrimSpace(" \t\r\n hola \xc2\xa0"), "hola");
  EXPECT_EQ(CollapseSpace(" \t uno \r\n\xc2\xa0 dos\xe3\x80\x80tres  "), "uno dos tres");
  EXPECT_EQ(CollapseSpace("a\xc2"), "a\xc2");  // a cut sequence is kept as it is
  EXPECT_EQ(CollapseSpace(" \n "), "");
  EXPECT_EQ(Quote("C:\\x \"y\""), R"("C:\\x \"y\"")");
  EXPECT_TRUE(IsDigits("20123456789"));
  EXPECT_FALSE(IsDigits("2012345678a"));
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
}

TEST(FakeClock, RecordsSleepsWithoutWaiting) {
  FakeClock clock;
  auto start = clock.Now();
  EXPECT_TRUE(clock.Sleep(Context::Background(), std::chrono::milliseconds(737)));
  EXPECT_EQ(clock.Now() - start, std::chrono::milliseconds(737));
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  EXPECT_FALSE(clock.Sleep(ctx, std::chrono::seconds(1)));
  EXPECT_EQ(clock.Sleeps().size(), 1u);
}

}  // namespace
}  // namespace qv::base

namespace qv::base {
namespace {

TEST(TaskGroup, StopAsksEveryTaskToEndAndWaitsForIt) {
  std::atomic<int> ended{0};
  std::atomic<int> running{0};
  {
    TaskGroup g;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(g.Start([&](std::stop_token st) {
        ++running;
        while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++ended;
      }));
    }
    // A finished task is reaped by the next start.
    ASSERT_TRUE(g.Start([](std::stop_token) {}));
    for (int i = 0; i < 2000 && running < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(running.load(), 3);
    EXPECT_EQ(ended.load(), 0);
    g.Stop();
    EXPECT_EQ(ended.load(), 3);
    EXPECT_EQ(g.Size(), 0u);
    EXPECT_FALSE(g.Start([](std::stop_token) {}));
  }
}

// A task may hold the last owner of its own group: the group ends inside
// the task, which cannot join itself; its thread is joined by another.
TEST(TaskGroup, LastOwnerLetGoInsideItsTaskEndsCleanly) {
  auto g = std::make_shared<TaskGroup>();
  std::weak_ptr<TaskGroup> weak = g;
  std::atomic<bool> go{false};
  ASSERT_TRUE(g->Start([owner = g, &go](std::stop_token) {
    for (int i = 0; i < 5000 && !go; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  g.reset();
  go = true;
  for (int i = 0; i < 5000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(weak.expired());
  TaskGroup other;
  EXPECT_TRUE(other.Start([](std::stop_token) {}));
}

// A task that throws ends alone: the group reaps it and starts the next.
TEST(TaskGroup, ThrowingTaskEndsAloneAndTheGroupGoesOn) {
  TaskGroup g;
  ASSERT_TRUE(g.Start([](std::stop_token) { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(g.Start([](std::stop_token) { throw 7; }));
  for (int i = 0; i < 5000 && g.Size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(g.Size(), 0u);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(g.Start([&](std::stop_token) { ran = true; }));
  g.Stop();
  EXPECT_TRUE(ran.load());
}

// Wait lets every task finish its own work (no stop asked) and keeps the
// group open; RunEach runs every index at once, so one waiting on the
// others does not stall the batch.
TEST(TaskGroup, WaitAndRunEachFinishEveryTaskWithoutStopping) {
  TaskGroup g;
  std::atomic<int> unasked{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(g.Start([&](std::stop_token st) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!st.stop_requested()) ++unasked;
    }));
  }
  g.Wait();
  EXPECT_EQ(unasked.load(), 3);
  EXPECT_EQ(g.Size(), 0u);
  EXPECT_TRUE(g.Start([](std::stop_token) {}));

  constexpr std::size_t kN = 4;
  std::atomic<std::size_t> arrived{0};
  std::vector<int> seen(kN, 0);
  TaskGroup::RunEach(kN, [&](std::size_t i) {
    ++arrived;
    for (int k = 0; k < 5000 && arrived < kN; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    seen[i] = arrived == kN ? 1 : -1;
  });
  EXPECT_EQ(seen, std::vector<int>(kN, 1));
}

// A refused thread is the maker's error (unavailable), a stopped group's
// start is canceled; in neither case does the task run, and the group
// serves the next start once the maker gives threads again.
TEST(TaskGroup, RunGivesTheReasonATaskDidNotStart) {
  std::atomic<bool> refuse{true};
  TaskGroup g([&](std::function<void()> fn) -> Result<std::thread> {
    if (refuse) return Fail(ThreadRefused());
    return NewThread(std::move(fn));
  });
  std::atomic<int> ran{0};
  auto refused = g.Run([&](std::stop_token) { ++ran; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(refused.error().message(), ThreadRefused().message());
  EXPECT_EQ(g.Size(), 0u);
  refuse = false;
  ASSERT_TRUE(g.Run([&](std::stop_token) { ++ran; }));
  g.Stop();
  EXPECT_EQ(ran.load(), 1);
  auto stopped = g.Run([&](std::stop_token) { ++ran; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), ErrorKind::kCanceled);
  EXPECT_EQ(ran.load(), 1);
}

// A timed wait ends on its condition when another thread sets it, and with
// false when the time runs out; the lock is held again either way.
TEST(Mutex, CondVarWaitsEndOnTheConditionOrTheTime) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  TaskGroup g;
  ASSERT_TRUE(g.Start([&](std::stop_token) {
    MutexLock lk(mu);
    ready = true;
    cv.NotifyAll();
  }));
  {
    MutexLock lk(mu);
    EXPECT_TRUE(cv.WaitFor(mu, std::chrono::seconds(30), [&] { return ready; }));
    EXPECT_FALSE(cv.WaitFor(mu, std::chrono::milliseconds(5), [] { return false; }));
    lk.Unlock();
    lk.Lock();
    ready = false;
  }
  g.Stop();
}

TEST(TaskGroup, SleepForEndsEarlyOnStop) {
  std::stop_source stop;
  EXPECT_TRUE(TaskGroup::SleepFor(stop.get_token(), std::chrono::milliseconds(1)));
  stop.request_stop();
  EXPECT_FALSE(TaskGroup::SleepFor(stop.get_token(), std::chrono::hours(1)));
}

}  // namespace
}  // namespace qv::base
