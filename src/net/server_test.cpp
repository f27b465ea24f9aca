/*
 * Checks an HTTP server and its helpers: routing, header building, head parsing, body limits,
 * ranges, compression, streams and shutdown. Helpers and the Mux are called directly from tables
 * of cases. The server itself runs in a LiveServer on a loopback port and is reached through
 * HttpClient, or through raw sockets where the exact bytes or the moment of closing matter.
 * Handlers and test threads meet through Latch or polling with a deadline instead of fixed sleeps.
 * Handlers capture test locals by reference, so those locals have to be declared before the server
 * that runs them.
 */
#include "net/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/strings.h"
#include "net/http_client.h"
#include "net/http_date.h"
#include "net/request_head.h"

namespace qv::net {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

base::Context Bg() { return base::Context::Background(); }

// Joins a route's tag to what is left of the path after the matched pattern, so one body shows
// which route won and what it stripped: "files|a/b.pdf" means the "/api/files/" route with
// "a/b.pdf" left over.
Handler Say(std::string what) {
  return [what](ServerRequest& r, ResponseWriter& w) { w.Write(what + "|" + r.path_value_after_prefix); };
}

// A one-shot flag with bounded waits.
class Latch {
 public:
  // The lock is released before notifying, so a woken waiter does not run straight into a mutex
  // that is still held.
  void Set() {
    {
      std::lock_guard lk(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  // Returns false only when the limit passes with the flag still unset. The predicate covers
  // spurious wake-ups and a Set() that came before the wait; as nothing clears the flag, later
  // waits return at once.
  bool Wait(milliseconds limit = milliseconds(5000)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_; goes from false to true once.
  bool set_ = false;
};

// A server on 127.0.0.1:0 serving on its own thread.
struct LiveServer {
  explicit LiveServer(Handler h, ServerLimits limits = {}) : srv(std::move(h), limits) {
    // Port 0 lets the system pick a free port, so tests do not collide. Binding here, before the
    // serving thread starts, means Port() and URL() are usable as soon as the constructor returns.
    auto st = srv.Bind("127.0.0.1", 0);
    // EXPECT and not ASSERT: a fatal assertion returns from its function, which googletest does
    // not support in a constructor.
    EXPECT_TRUE(st.has_value()) << st.error().message();
    // Serve() blocks, so it needs a thread of its own; without launch::async the call could be
    // deferred until someone waits for it. The lambda holds this, so a LiveServer must stay where
    // it was built.
    serve = std::async(std::launch::async, [this] { return srv.Serve(); });
  }
  // Shutdown must come before the wait, because Serve() keeps running until it is told to stop.
  // The status is dropped: several tests have already shut the server down themselves.
  ~LiveServer() {
    (void)srv.Shutdown(milliseconds(1000));
    // The serving thread uses srv, so it has to be finished before the members are destroyed.
    serve.wait();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(srv.Port()); }
  HttpServer srv;
  std::future<base::Status> serve;
};

// Patterns ending in "/" match a whole subtree, others just their exact path, and the longest
// match wins. No socket is involved: the mux gets a hand-built request and a writer to inspect.
TEST(Mux, ExactSubtreeLongestAndRedirects) {
  Mux mux;
  mux.Handle("/", Say("root"));
  mux.Handle("/api/", Say("api"));
  mux.Handle("/api/x", Say("x"));
  mux.Handle("/api/files/", Say("files"));
  mux.Handle("/health", Say("health"));
  struct Case {
    std::string path;
    int status;
    std::string body_or_location;
  };
  // "/api/x/y" goes to "/api/" because "/api/x" has no trailing slash and so does not cover what
  // lies below it. "/api/files" is registered only as a subtree and is redirected to the form with
  // the slash, while "/health/" falls through to the root. Paths with a double slash or ".." are
  // redirected to their cleaned form.
  const std::vector<Case> cases = {
      {"/", 200, "root|"},
      {"/index.html", 200, "root|index.html"},
      {"/api/x", 200, "x|"},
      {"/api/x/y", 200, "api|x/y"},
      {"/api/files/a/b.pdf", 200, "files|a/b.pdf"},
      {"/api/files", 301, "/api/files/"},
      {"/health", 200, "health|"},
      {"/health/", 200, "root|health/"},
      {"//api/x", 301, "/api/x"},
      {"/api/../health", 301, "/health"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    ServerRequest r;
    r.method = "GET";
    r.path = tc.path;
    ResponseWriter w;
    mux.Serve(r, w);
    EXPECT_EQ(w.status(), tc.status);
    // For a redirect the expected string is the Location; the body is not checked.
    if (tc.status == 301) {
      EXPECT_EQ(w.GetHeader("Location"), tc.body_or_location);
    } else {
      EXPECT_EQ(w.body(), tc.body_or_location);
    }
  }
  // Patterns come back sorted, not in registration order: "/api/x" was registered before
  // "/api/files/" but is listed after it.
  EXPECT_EQ(mux.Patterns(), (std::vector<std::string>{"/", "/api/", "/api/files/", "/api/x", "/health"}));

  // With no "/" pattern to catch the rest, an unmatched path reaches the mux's own 404 answer,
  // until NotFound replaces it. HttpError adds the newline seen in "nada\n".
  Mux bare;
  bare.Handle("/only", Say("only"));
  ServerRequest r;
  r.method = "GET";
  r.path = "/other";
  ResponseWriter w;
  bare.Serve(r, w);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  bare.NotFound([](ServerRequest&, ResponseWriter& w) { HttpError(w, "nada", 404); });
  ResponseWriter w2;
  bare.Serve(r, w2);
  EXPECT_EQ(w2.body(), "nada\n");
}

// The quoted name is what a reader of filename= alone saves the file as:
// accented letters keep their base letter; filename* keeps the exact name.
TEST(ContentDisposition, AsciiFallbackKeepsBaseLetters) {
  // A name that is already plain ASCII gets no filename*. Otherwise filename* percent-encodes the
  // raw UTF-8 bytes, even the cut sequence, which becomes %C3. One character without an ASCII form
  // gives one "_" however many bytes it has: the three bytes of "€" become a single "_", while the
  // "ﬁ" ligature unfolds to "fi".
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"RECIBOS_2025.xlsx", "attachment; filename=\"RECIBOS_2025.xlsx\""},
      {"PRELIMINAR_0621_202501_COMPAÑÍA ÑANDÚ.pdf",
       "attachment; filename=\"PRELIMINAR_0621_202501_COMPANIA NANDU.pdf\"; "
       "filename*=UTF-8''PRELIMINAR_0621_202501_COMPA%C3%91%C3%8DA%20%C3%91AND%C3%9A.pdf"},
      // Decomposed accents (a letter and its combining mark) read the same.
      {"An\xCC\x83o.txt", "attachment; filename=\"Ano.txt\"; filename*=UTF-8''An%CC%83o.txt"},
      // No ASCII form, a quote, a backslash, a control, a cut sequence: one "_" each.
      {"Straße \"1\"\\\x01\xC3.zip",
       "attachment; filename=\"Stra_e _1____.zip\"; filename*=UTF-8''Stra%C3%9Fe%20%221%22%5C%01%C3.zip"},
      {"ﬁcha €.csv", "attachment; filename=\"ficha _.csv\"; filename*=UTF-8''%EF%AC%81cha%20%E2%82%AC.csv"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentDisposition("attachment", c.name), c.want) << c.name;
}

// The echo handler reflects what the server parsed into response headers and sends the body back,
// so each client request checks both directions at once. The remaining requests cover a pulled
// stream, a body over the limit and an unknown path.
TEST(HttpServer, BufferedAnswersOverARealSocket) {
  Mux mux;
  // WithBody with default rules has the body read before the handler runs, which is why r.body is
  // already filled in.
  mux.Handle("/echo", WithBody({}, [](ServerRequest& r, ResponseWriter& w) {
               w.SetHeader("Content-Type", "application/json");
               w.AddHeader("X-Multi", "1");
               w.AddHeader("X-Multi", "2");
               w.SetHeader("X-Method", r.method);
               w.SetHeader("X-Query", r.Query("q") + "," + r.Query("flag"));
               w.SetHeader("X-Cookie", r.Cookie("sid"));
               // On a mismatch the real address is sent back, so the failed expectation shows it
               // instead of a bare "0".
               w.SetHeader("X-Remote-Ok", r.remote_addr.starts_with("127.0.0.1:") ? "1" : r.remote_addr);
               w.SetHeader("X-Host", r.host);
               w.WriteHeader(201);
               w.Write(r.body);
             }));
  mux.Handle("/ndjson", [](ServerRequest&, ResponseWriter& w) {
    // The counter is shared with the provider because the stream may be pulled after this handler
    // has returned. The provider is called until it returns false: *n is compared after the
    // increment, so the third call writes i=2 and stops.
    auto n = std::make_shared<int>(0);
    w.Stream("application/x-ndjson", [n](StreamSink& s) {
      s.Write("{\"i\":" + std::to_string((*n)++) + "}\n");
      return *n < 3;
    });
  });
  // The limit leaves room for the form body of 20002 bytes and is exceeded by one byte in the 413
  // request further down.
  LiveServer live(mux.AsHandler(), {.max_body_bytes = 100000});
  HttpClient c;

  std::string big_form = "a=" + std::string(20000, 'x');  // beyond the library's own form cap
  std::string multipart = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\ndata\r\n--b--\r\n";
  struct Case {
    std::string method, body, ctype;
  };
  // Form and multipart bodies must come back byte for byte: the handler gets them raw, whatever
  // the content type says. The methods without a body send no Content-Type.
  for (const auto& tc : std::vector<Case>{{"POST", "{\"a\":1}", "application/json"},
                                          {"PUT", big_form, "application/x-www-form-urlencoded"},
                                          {"PATCH", multipart, "multipart/form-data; boundary=b"},
                                          {"DELETE", "", ""},
                                          {"GET", "", ""}}) {
    SCOPED_TRACE(tc.method);
    Headers h = {{"Cookie", "a=1; sid=\"s3\""}};
    if (!tc.ctype.empty()) h.emplace_back("Content-Type", tc.ctype);
    auto r =
        c.Do(Bg(), {.method = tc.method, .url = live.URL() + "/echo?q=a+b%21&flag=yes", .headers = h, .body = tc.body});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, tc.body);
    EXPECT_EQ(r->Header("X-Method"), tc.method);
    // Query() decodes: "+" becomes a space and "%21" becomes "!", so "a+b%21" arrives as "a b!".
    EXPECT_EQ(r->Header("X-Query"), "a b!,yes");
    // The cookie was sent as sid="s3"; the quotes are not part of the value.
    EXPECT_EQ(r->Header("X-Cookie"), "s3");
    EXPECT_EQ(r->Header("X-Remote-Ok"), "1");
    EXPECT_EQ(r->Header("X-Host"), "127.0.0.1:" + std::to_string(live.srv.Port()));
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    int multi = 0;
    // Counts header lines by adding up the matches, ignoring case. AddHeader has to keep both
    // values on separate lines, where SetHeader would have replaced the first.
    for (const auto& [k, v] : r->headers) multi += base::EqualFoldASCII(k, "X-Multi");
    EXPECT_EQ(multi, 2);
  }
  auto head = c.Do(Bg(), {.method = "HEAD", .url = live.URL() + "/echo"});
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->Header("X-Method"), "HEAD");

  auto nd = c.Do(Bg(), {.url = live.URL() + "/ndjson"});
  ASSERT_TRUE(nd.has_value()) << nd.error().message();
  EXPECT_EQ(nd->body, "{\"i\":0}\n{\"i\":1}\n{\"i\":2}\n");
  EXPECT_EQ(nd->Header("Content-Type"), "application/x-ndjson");

  // One byte past max_body_bytes. The client must get the 413 as a readable answer and not as a
  // failed transfer.
  auto too_big = c.Do(Bg(), {.method = "POST", .url = live.URL() + "/echo", .body = std::string(100001, 'x')});
  ASSERT_TRUE(too_big.has_value()) << too_big.error().message();
  EXPECT_EQ(too_big->status, 413);

  auto missing = c.Do(Bg(), {.url = live.URL() + "/nope"});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
}

// Reads from a raw socket until needle shows up (bounded).
bool ReadUntil(int fd, std::string& got, std::string_view needle, milliseconds limit) {
  // The text collects in got across calls, so a needle split over two reads is still found and
  // callers can inspect what came before it. A needle already in got returns true without reading,
  // so callers clear got before waiting for something new. Bytes after the needle may be in got as
  // well.
  auto end = SteadyClock::now() + limit;
  // The 50 ms receive time-out makes recv give up regularly, so the loop can look at its deadline;
  // a negative result just leads to another try.
  timeval tv{0, 50000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char buf[4096];
  while (SteadyClock::now() < end) {
    if (got.find(needle) != std::string::npos) return true;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    // Zero means the peer closed its side: nothing more will come, so waiting out the limit is
    // pointless.
    if (n == 0) break;
  }
  // Looks once more, since the last read may have brought the needle just as the deadline passed.
  return got.find(needle) != std::string::npos;
}

// Returns a connected descriptor that the caller must close, or -1 if the connection fails. The
// shutdown test reads -1 as a refusal.
int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A stream whose provider throws is cut; the server answers the next request.
TEST(HttpServer, ThrowingStreamProviderFailsOnlyItsStream) {
  Mux mux;
  mux.Handle("/boom", [](ServerRequest&, ResponseWriter& w) {
    auto n = std::make_shared<int>(0);
    w.Stream("application/x-ndjson", [n](StreamSink& s) -> bool {
      // The first call writes a line and the second throws, so the failure comes after part of the
      // stream has been handed over and not before the answer starts.
      if ((*n)++ == 0) {
        s.Write("{\"i\":0}\n");
        return true;
      }
      throw std::runtime_error("boom");
    });
  });
  mux.Handle("/ok", Say("ok"));
  LiveServer live(mux.AsHandler());
  HttpClient c;
  // The stream ends without its last chunk: the client sees a broken transfer.
  auto cut = c.Do(Bg(), {.method = "GET", .url = live.URL() + "/boom"});
  EXPECT_FALSE(cut.has_value());
  // Several requests in a row, so that damage to a worker or to shared state has more than one
  // chance to show.
  for (int i = 0; i < 3; ++i) {
    auto r = c.Do(Bg(), {.method = "GET", .url = live.URL() + "/ok"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok|");
  }
}

// The stream is a small state machine: step 0 sends the first event, step 1 holds until the test
// has seen it, step 2 pings without end. If events were held back to be sent together, the first
// ReadUntil would time out, because the second event is released only after it.
TEST(HttpServer, EventStreamDeliversEachEventAtOnceAndEndsOnShutdown) {
  Latch second;
  Mux mux;
  mux.Handle("/events", [&](ServerRequest&, ResponseWriter& w) {
    auto step = std::make_shared<int>(0);
    StartSSE(w, [&second, step](StreamSink& s) {
      SSEWriter sse(s);
      if (*step == 0) {
        ++*step;
        return sse.Event("progress", "{\"n\":1}");
      }
      // Waits in 20 ms slices and returns in between, so a stop request is noticed. Returning true
      // without having written anything keeps the stream open for another call.
      if (*step == 1) {
        // Waits for the test before the second event, so the first must
        // already have reached the client.
        if (!second.Wait(milliseconds(20))) return !sse.Stopping();
        ++*step;
        // The line break inside the data must turn into two "data:" lines, as the raw bytes
        // checked below show.
        return sse.Event("progress", "line1\nline2");
      }
      // Endless: heartbeats until the server stops.
      if (sse.Stopping()) return false;
      // Paces the pings. The result of the write then decides whether the provider is called
      // again.
      std::this_thread::sleep_for(milliseconds(20));
      return s.Write(": ping\n\n");
    });
  });
  // Held by pointer so the server can be torn down before the socket is closed at the end.
  auto live = std::make_unique<LiveServer>(mux.AsHandler());
  int fd = ConnectLoopback(live->srv.Port());
  ASSERT_GE(fd, 0);
  // Offers compression on purpose: an event stream must decline it, because a compressor could
  // hold events back.
  std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip, br\r\n\r\n";
  ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string got;
  EXPECT_TRUE(ReadUntil(fd, got, "data: {\"n\":1}\n\n", milliseconds(5000))) << got;
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
  EXPECT_EQ(got.find("Content-Encoding"), std::string::npos) << got;
  second.Set();
  EXPECT_TRUE(ReadUntil(fd, got, "event: progress\ndata: line1\ndata: line2\n\n", milliseconds(5000))) << got;
  // Shutdown ends the endless stream without waiting for the grace.
  auto start = SteadyClock::now();
  // The grace is 5 s but the call must return within 3 s, which tells a stream ended by Stopping()
  // apart from one cut off when the grace ran out.
  EXPECT_TRUE(live->srv.Shutdown(milliseconds(5000)).has_value());
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(3));
  live.reset();
  close(fd);
}

// Both routes serve the same 20 bytes. "/f.txt" has a modification time, while "/embedded.js" has
// none, so it sends no Last-Modified and ignores date conditions.
TEST(ServeContent, RangesConditionalsAndHead) {
  const std::string content = "0123456789abcdefghij";                    // 20 bytes
  const auto modtime = base::SysTime(std::chrono::seconds(1767225600));  // 2026-01-01
  Mux mux;
  mux.Handle("/f.txt", [&](ServerRequest& r, ResponseWriter& w) { ServeContent(r, w, "f.txt", content, modtime); });
  mux.Handle("/embedded.js",
             [&](ServerRequest& r, ResponseWriter& w) { ServeContent(r, w, "embedded.js", content, std::nullopt); });
  LiveServer live(mux.AsHandler());
  HttpClient c;
  struct Case {
    std::string name, path;
    Headers headers;
    int status;
    std::string body, content_range;
  };
  const std::vector<Case> cases = {
      {"whole", "/f.txt", {}, 200, content, ""},
      {"single", "/f.txt", {{"Range", "bytes=2-5"}}, 206, "2345", "bytes 2-5/20"},
      {"open end", "/f.txt", {{"Range", "bytes=18-"}}, 206, "ij", "bytes 18-19/20"},
      {"suffix", "/f.txt", {{"Range", "bytes=-3"}}, 206, "hij", "bytes 17-19/20"},
      {"clamped end", "/f.txt", {{"Range", "bytes=15-99"}}, 206, "fghij", "bytes 15-19/20"},
      {"unsatisfiable", "/f.txt", {{"Range", "bytes=20-30"}}, 416, "", "bytes */20"},
      {"not modified", "/f.txt", {{"If-Modified-Since", "Thu, 01 Jan 2026 00:00:00 GMT"}}, 304, "", ""},
      {"modified since", "/f.txt", {{"If-Modified-Since", "Wed, 31 Dec 2025 23:59:59 GMT"}}, 200, content, ""},
      {"stale if-range",
       "/f.txt",
       {{"Range", "bytes=0-1"}, {"If-Range", "Wed, 31 Dec 2025 00:00:00 GMT"}},
       200,
       content,
       ""},
      {"no modtime: always whole",
       "/embedded.js",
       {{"If-Modified-Since", "Thu, 01 Jan 2026 00:00:00 GMT"}},
       200,
       content,
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Headers h = tc.headers;
    h.emplace_back("Accept-Encoding", "gzip");  // a range must not come back compressed
    auto r = c.Do(Bg(), {.url = live.URL() + tc.path, .headers = h});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, tc.status);
    // The text of a 416 answer is left open; its status and Content-Range are what count.
    if (tc.status != 416) {
      EXPECT_EQ(r->body, tc.body);
    }
    // A header that is absent reads as "", so the 200 and 304 cases also prove that no
    // Content-Range was sent.
    EXPECT_EQ(r->Header("Content-Range"), tc.content_range);
  }
  auto plain = c.Do(Bg(), {.url = live.URL() + "/f.txt"});
  EXPECT_EQ(plain->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(plain->Header("Last-Modified"), "Thu, 01 Jan 2026 00:00:00 GMT");
  EXPECT_EQ(plain->Header("Accept-Ranges"), "bytes");
  auto js = c.Do(Bg(), {.url = live.URL() + "/embedded.js"});
  EXPECT_EQ(js->Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js->Header("Last-Modified"), "");

  // Two ranges in one request: bytes 0-1 and the last two, 18-19. The answer is multipart, and
  // each part carries its own Content-Range. Only the prefix of the boundary is compared, as its
  // value is not fixed here.
  auto multi = c.Do(Bg(), {.url = live.URL() + "/f.txt", .headers = {{"Range", "bytes=0-1,-2"}}});
  ASSERT_TRUE(multi.has_value());
  EXPECT_EQ(multi->status, 206);
  EXPECT_TRUE(multi->Header("Content-Type").starts_with("multipart/byteranges; boundary="));
  EXPECT_NE(multi->body.find("Content-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01\r\n"),
            std::string::npos);
  EXPECT_NE(multi->body.find("Content-Range: bytes 18-19/20\r\n"), std::string::npos);

  // Asks for identity so that the length is that of the plain content: HEAD must report 20 while
  // sending no body.
  auto head =
      c.Do(Bg(), {.method = "HEAD", .url = live.URL() + "/f.txt", .headers = {{"Accept-Encoding", "identity"}}});
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->Header("Content-Length"), "20");
}

TEST(HttpServer, AnswersGoGzipOrPlainNeverBrotli) {
  // Long and repetitive, so compressing it is worthwhile.
  const std::string text(8000, 'a');
  LiveServer live([&](ServerRequest&, ResponseWriter& w) {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.Write(text);
  });
  HttpClient c;
  // Brotli is not chosen even when it is the only or the preferred coding. Names compare without
  // case, "*" includes gzip, and a weight of zero refuses it, also when written "0.000".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"br", ""},
      {"gzip, deflate, br", "gzip"},
      {"br;q=1, GZIP;q=0.5", "gzip"},
      {"gzip;q=0, br", ""},
      {"gzip; q=0.000", ""},
      {"*", "gzip"},
      {"identity", ""},
      {"", ""},
  };
  for (const auto& [accept, want] : cases) {
    SCOPED_TRACE(accept);
    auto r = c.Do(Bg(), {.url = live.URL() + "/", .headers = {{"Accept-Encoding", accept}}});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Header("Content-Encoding"), want);
    // The client unpacks gzip but leaves the Content-Encoding header in place, so one answer shows
    // both the coding and the intact text.
    EXPECT_EQ(r->body, text);
  }
}

TEST(HttpServer, ShutdownLetsRunningRequestsFinishAndClosesIdleConnections) {
  // entered tells the test that the handler is running; release lets the handler finish.
  Latch entered, release;
  Mux mux;
  mux.Handle("/slow", [&](ServerRequest&, ResponseWriter& w) {
    entered.Set();
    // Bounded by the latch's default of 5 s, so the handler ends even if the test gives up before
    // releasing it.
    release.Wait();
    w.Write("finished");
  });
  mux.Handle("/fast", [](ServerRequest&, ResponseWriter& w) { w.Write("fast"); });
  LiveServer live(mux.AsHandler());
  const int port = live.srv.Port();

  HttpClient idle_client;  // leaves a kept-alive idle connection behind
  ASSERT_EQ(idle_client.Do(Bg(), {.url = live.URL() + "/fast"})->body, "fast");

  HttpClient c;
  auto in_flight = std::async(std::launch::async, [&] { return c.Do(Bg(), {.url = live.URL() + "/slow"}); });
  ASSERT_TRUE(entered.Wait());
  // Shutdown blocks while /slow is running, so it gets its own thread and the test can watch the
  // server in the meantime.
  auto shutdown = std::async(std::launch::async, [&] { return live.srv.Shutdown(milliseconds(10000)); });

  // New connections are refused once shutdown has begun.
  bool refused = false;
  // The shutdown thread may not have started yet, so early connections can still succeed; they are
  // closed and tried again until one is refused or 5 s have passed.
  for (auto end = SteadyClock::now() + milliseconds(5000); !refused && SteadyClock::now() < end;) {
    int fd = ConnectLoopback(port);
    if (fd < 0) {
      refused = true;
    } else {
      close(fd);
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  EXPECT_TRUE(refused);
  // A zero wait only asks for the state: Shutdown must not have returned while a request is still
  // in its handler.
  EXPECT_EQ(shutdown.wait_for(milliseconds(0)), std::future_status::timeout);  // still waiting for /slow

  release.Set();
  auto r = in_flight.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "finished");
  auto st = shutdown.get();
  // Success within the grace also shows that the kept-alive connection of idle_client was closed
  // and not waited for.
  EXPECT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(live.serve.wait_for(milliseconds(5000)), std::future_status::ready);
}

TEST(HttpServer, ShutdownPastGraceCancelsRequestContexts) {
  Latch entered;
  // Written on a server thread and read on the test thread, hence atomic.
  std::atomic<bool> saw_cancel = false;
  Mux mux;
  mux.Handle("/hang", [&](ServerRequest& r, ResponseWriter& w) {
    entered.Set();
    // SleepFor returns false when the context ends before the time is up. The error is then
    // compared, to tell a cancellation apart from a deadline.
    if (!r.ctx.SleepFor(std::chrono::seconds(30))) saw_cancel = r.ctx.Err().Is(base::ErrCanceled());
    w.Write("late");
  });
  LiveServer live(mux.AsHandler());
  HttpClient c;
  auto in_flight = std::async(std::launch::async, [&] { return c.Do(Bg(), {.url = live.URL() + "/hang"}); });
  ASSERT_TRUE(entered.Wait());
  auto start = SteadyClock::now();
  // The handler would sleep for 30 s, so the 100 ms grace runs out. Shutdown then reports an
  // exceeded deadline, while the request's own context reports a cancellation.
  auto st = live.srv.Shutdown(milliseconds(100));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::ErrDeadlineExceeded()));
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(5));
  // Read right after Shutdown returns, so this also requires Shutdown to have waited until the
  // cancelled handler reacted.
  EXPECT_TRUE(saw_cancel);
  (void)in_flight.get();
}

TEST(HttpServer, BindConflictReportsTheOSReason) {
  // Held by pointer so its port can be released in the middle of the test.
  auto a = std::make_unique<HttpServer>([](ServerRequest&, ResponseWriter&) {});
  ASSERT_TRUE(a->Bind("127.0.0.1", 0).has_value());
  const int port = a->Port();
  HttpServer b([](ServerRequest&, ResponseWriter&) {});
  auto st = b.Bind("127.0.0.1", port);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  // A bound but never served server releases its port when destroyed.
  a.reset();
  // Also shows that a server whose Bind failed can be bound again.
  EXPECT_TRUE(b.Bind("127.0.0.1", port).has_value());
}

TEST(ContentTypes, ByExtension) {
  // Extensions compare without case, as "styles.CSS" shows. A dot in a directory name is no
  // extension, so "dir.v2/file" gets the same fallback as a name with no extension or an unknown
  // one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "text/html; charset=utf-8"},
      {"/a/app.js", "text/javascript; charset=utf-8"},
      {"styles.CSS", "text/css; charset=utf-8"},
      {"x.json", "application/json"},
      {"logo.png", "image/png"},
      {"favicon.svg", "image/svg+xml"},
      {"f.woff2", "font/woff2"},
      {"r.pdf", "application/pdf"},
      {"b.zip", "application/zip"},
      {"c.xml", "text/xml; charset=utf-8"},
      {"n.txt", "text/plain; charset=utf-8"},
      {"noext", "application/octet-stream"},
      {"dir.v2/file", "application/octet-stream"},
      {"weird.qqq", "application/octet-stream"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(ContentTypeForPath(path), want) << path;
  // An empty event name leaves out the "event:" line. Every line of the data gets its own "data:"
  // prefix, and the blank line ends the event.
  EXPECT_EQ(FormatSSE("", "x"), "data: x\n\n");
  EXPECT_EQ(FormatSSE("done", "a\nb"), "event: done\ndata: a\ndata: b\n\n");
  EXPECT_EQ(FormatHTTPDate(base::SysTime(std::chrono::seconds(784111777))), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), base::SysTime(std::chrono::seconds(784111777)));
  EXPECT_FALSE(ParseHTTPDate("yesterday").has_value());
}

TEST(RequestHead, FindsTheEndAndChecksTheFraming) {
  // The result is the offset just past the blank line: 16 bytes of request line, 9 of Host and 2
  // for the blank line make 27. With bare LF line ends it is 15 + 8 + 1 = 24. An unfinished head
  // gives npos.
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\r\nHost: a\r\n\r\nrest"), 27u);
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\nHost: a\n\nrest"), 24u);
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\r\nHost: a\r\n"), std::string_view::npos);
  EXPECT_EQ(FindHeadEnd("GE"), std::string_view::npos);

  // Shared start of most cases. It already has the Host that HTTP/1.1 requires, so a case fails
  // for the one thing it adds.
  const std::string line = "POST /api/x?q=1 HTTP/1.1\r\nHost: a\r\n";
  struct Case {
    std::string head;
    bool ok;
    BodyFraming framing = BodyFraming::kNone;
    uint64_t length = 0;
  };
  // A repeated Content-Length passes if the values agree, but the list "5, 5" does not.
  // 18446744073709551615 is the largest 64-bit value, and one more is refused instead of wrapping.
  // Transfer-Encoding must be a single "chunked", without a length beside it and not in HTTP/1.0.
  // Tabs and bytes above 0x7F may stand in values. The NUL case passes its length of 12, since a
  // plain literal would end at the NUL.
  const Case cases[] = {
      {line + "\r\n", true},
      {line + "Content-Length: 12\r\n\r\n", true, BodyFraming::kLength, 12},
      {line + "content-length:  0 \r\n\r\n", true, BodyFraming::kLength, 0},
      {line + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n", true, BodyFraming::kLength, 5},
      {line + "Content-Length: 18446744073709551615\r\n\r\n", true, BodyFraming::kLength, 18446744073709551615u},
      {line + "Transfer-Encoding: Chunked\r\n\r\n", true, BodyFraming::kChunked},
      {line + "Content-Length: -1\r\n\r\n", false},
      {line + "Content-Length: +1\r\n\r\n", false},
      {line + "Content-Length: 1e3\r\n\r\n", false},
      {line + "Content-Length: \r\n\r\n", false},
      {line + "Content-Length: 18446744073709551616\r\n\r\n", false},
      {line + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", false},
      {line + "Content-Length: 5, 5\r\n\r\n", false},
      {line + "Transfer-Encoding: gzip\r\n\r\n", false},
      {line + "Transfer-Encoding: gzip, chunked\r\n\r\n", false},
      {line + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {line + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", false},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {line + "Bad Header: x\r\n\r\n", false},
      {line + " folded\r\n\r\n", false},
      {"POST /api/x HTTP/1.0\r\n\r\n", true},
      {line + "X-A: a\tb\x80\r\n\r\n", true},
      // Read one way only: one Host, required in HTTP/1.1; no NUL, bare CR
      // or other control byte inside a value.
      {line + "host: b\r\n\r\n", false},
      {"POST /api/x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false},
      {line + std::string("X-A: a\0b\r\n\r\n", 12), false},
      {line + "X-A: a\rb\r\n\r\n", false},
      {line + "X-A: a\x1b\r\n\r\n", false},
      {line + "X-A: a\x7f\r\n\r\n", false},
      {"POST /a b HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"POST / HTTP/2.0\r\n\r\n", false},
      {"/ HTTP/1.1\r\nHost: x\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    auto h = InspectRequestHead(c.head);
    ASSERT_EQ(h.has_value(), c.ok) << c.head;
    if (!h) {
      // A refusal travels inside the error as a HeadRefusal, which carries the status to answer
      // with; the message is the text for the client.
      const HeadRefusal* refusal = h.error().Find<HeadRefusal>();
      ASSERT_NE(refusal, nullptr);
      EXPECT_EQ(refusal->status, 400);
      EXPECT_TRUE(h.error().message().starts_with("Solicitud HTTP mal formada: ")) << h.error().message();
      continue;
    }
    // The accepted cases share one method and path, so these are fixed. The path comes without its
    // "?q=1".
    EXPECT_EQ(h->method, "POST");
    EXPECT_EQ(h->path, "/api/x");
    EXPECT_EQ(h->framing, c.framing) << c.head;
    EXPECT_EQ(h->content_length, c.length) << c.head;
  }

  // Lines past the transport's own bound are refused with their status.
  const std::string fits(kMaxHeadLine - 2 - 8, 'c');
  // "Cookie: " takes 8 bytes and the line end 2, so this line is exactly kMaxHeadLine bytes long.
  // One more "c", further down, is refused.
  EXPECT_TRUE(InspectRequestHead(line + "Cookie: " + fits + "\r\n\r\n"));
  // As many header lines as allowed, then one more.
  std::string fields;
  // Starts at 1 because the Host line already counts as a field: the total comes to exactly
  // kMaxHeadFields.
  for (size_t i = 1; i < kMaxHeadFields; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_TRUE(InspectRequestHead(line + fields + "\r\n"));
  // Too many fields or too long a header line gives 431, while too long a request line gives 414.
  for (const auto& [head, status] :
       {std::pair<std::string, int>{line + fields + "X-Z: v\r\n\r\n", 431},
        {line + "Cookie: " + fits + "c\r\n\r\n", 431},
        {line + "Cookie: " + std::string(70000, 'c') + "\r\n\r\n", 431},
        {"GET /" + std::string(kMaxHeadLine, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414}}) {
    auto h = InspectRequestHead(head);
    ASSERT_FALSE(h);
    ASSERT_NE(h.error().Find<HeadRefusal>(), nullptr);
    EXPECT_EQ(h.error().Find<HeadRefusal>()->status, status);
  }

  // Range and Expect are this layer's: read here, kept from the library.
  const std::string own = line + "Range: bytes=5-1\r\nexpect: 100-Continue\r\nContent-Length: 3\r\n\r\n";
  auto h = InspectRequestHead(own);
  ASSERT_TRUE(h);
  // The range is kept as sent, although 5-1 runs backwards; reading the head does not judge it.
  EXPECT_EQ(h->range, "bytes=5-1");
  EXPECT_TRUE(h->expect_continue);
  // Range and Expect are taken out and the other lines stay as they were. With true, as in the
  // next check, a head without a length gains "Content-Length: 0".
  EXPECT_EQ(HeadForTransport(own, false), line + "Content-Length: 3\r\n\r\n");
  EXPECT_EQ(HeadForTransport(line + "\r\n", true), line + "Content-Length: 0\r\n\r\n");
  // HTTP/1.0 has no 100 Continue, so the header is ignored there and not refused.
  EXPECT_FALSE(InspectRequestHead("POST / HTTP/1.0\r\nExpect: 100-continue\r\n\r\n")->expect_continue);
}

// A plain TCP client for what no client library sends.
struct RawClient {
  explicit RawClient(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  }
  // Closing here is part of some tests: ending the client's scope is how they make a client go
  // away.
  ~RawClient() { ::close(fd); }
  // MSG_NOSIGNAL keeps a write to a closed connection from killing the test process with SIGPIPE.
  // The ASSERT leaves only this function, so the calling test carries on after a failed send.
  void Send(std::string_view s) {
    ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // Everything until the server closes (bounded by the receive time-out).
  std::string ReadToClose() {
    // If the server keeps the connection open, the read ends after 5 s of silence and returns what
    // has come so far. Callers cannot tell that from a close, so it shows up mainly as a slow
    // test.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  int fd;
};

TEST(HttpServer, BodiesAreReadWithinTheirRoutesRules) {
  // Counts the runs of echo on the server's threads, to prove that refused requests did not reach
  // it.
  std::atomic<int> ran{0};
  Mux mux;
  auto echo = [&](ServerRequest& r, ResponseWriter& w) {
    ++ran;
    w.Write(std::to_string(r.body.size()) + (r.body_cut ? " cut" : ""));
  };
  // /small takes its whole body and refuses in its own words; /json reads
  // the first JSON value of its first 10 bytes; /other only the ceiling.
  const TooLargeAnswer own{"application/json", "{\"error\":\"demasiado grande\"}\n", 400};
  // Its refusal carries the status 400 and body from own, where /upload gives the server's
  // standard 413.
  mux.Handle("/small", WithBody({.limit = 10, .read = BodyRead::kWhole, .too_large = own}, echo));
  mux.Handle("/json", WithBody({.limit = 10}, echo));
  mux.Handle("/upload", WithBody({.limit = 100, .read = BodyRead::kWhole}, echo));
  mux.Handle("/other", WithBody({}, echo));
  mux.Handle("/ignores", [&](ServerRequest&, ResponseWriter& w) { w.Write("sin leer"); });
  // The server's ceiling of 64 also caps the routes: /upload allows 100 bytes but is refused at
  // 65.
  LiveServer s(mux.AsHandler(), {.max_body_bytes = 64});
  struct Case {
    std::string request;
    std::string status;  // of the status line
    std::string body;    // the answer's end
  };
  const std::string tooLarge = "El contenido enviado excede el tamaño máximo permitido (";
  // Requests whose body is fully read ask for "Connection: close", because ReadToClose waits for
  // the end. The others leave it out: there the server has to close by itself, having refused or
  // left bytes unread. The chunk size "41" is hexadecimal for 65, one past the ceiling, which
  // gives "64 cut". In /json, 10 of the 40 bytes are read, and these hold the whole 8-byte value.
  const Case cases[] = {
      {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789", "200", "10"},
      {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n", "400", own.body},
      {"POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n6\r\n012345\r\n0\r\n\r\n",
       "400", own.body},
      {"POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: "
       "close\r\n\r\n5\r\n01234\r\n0\r\n\r\n",
       "200", "5"},
      // Trailing blanks are no content: the value ends within the limit.
      {"POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n{\"id\":2}" + std::string(32, ' '), "200",
       "10 cut"},
      {"POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\nConnection: close\r\n\r\n{\"id\":2}", "200", "8"},
      {"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 64\r\nConnection: close\r\n\r\n" + std::string(64, 'x'),
       "200", "64"},
      {"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 65\r\n\r\n", "413", "(64 bytes)\"}\n"},
      {"POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 64\r\nConnection: close\r\n\r\n" + std::string(64, 'x'),
       "200", "64"},
      {"POST /other HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n" + std::string(65, 'x') +
           "\r\n0\r\n\r\n",
       "200", "64 cut"},
      // Left unread, the body ends the connection with the answer.
      {"POST /ignores HTTP/1.1\r\nHost: x\r\nContent-Length: 30\r\n\r\n", "200", "sin leer"},
      {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", "400",
       "Solicitud HTTP mal formada: Transfer-Encoding y Content-Length a la vez\"}\n"},
      {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n", "400", "Content-Length inválido\"}\n"},
      {"POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400",
       "No se pudo leer el contenido enviado\"}\n"},
      {"GET /x HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(70000, 'c') + "\r\n\r\n", "431",
       "(8 KiB por línea)\"}\n"},
      // Heads read one way only never reach a handler.
      {"GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", "400", "cabecera Host repetida\"}\n"},
      {"GET /x HTTP/1.1\r\nConnection: close\r\n\r\n", "400", "falta la cabecera Host\"}\n"},
      {std::string("GET /x HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", 38), "400",
       "carácter de control en una cabecera\"}\n"},
      {"GET /x HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n", "400", "carácter de control en una cabecera\"}\n"},
      {"GET /x HTTP/1.1\r\nHost: x\r\n" +
           [] {
             // 150 fields are well past the maximum of 100 named in the expected answer.
             std::string many;
             for (int i = 0; i < 150; ++i) many += "X: v\r\n";
             return many;
           }() +
           "\r\n",
       "431", "demasiadas cabeceras (máximo 100)\"}\n"},
  };
  int want_ran = 0;
  for (const auto& c : cases) {
    RawClient client(s.srv.Port());
    client.Send(c.request);
    std::string got = client.ReadToClose();  // each ends with the server closing
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status)) << c.request.substr(0, 200) << "\n" << got;
    EXPECT_TRUE(got.ends_with(c.body)) << got;
    if (c.status == "200") {
      ++want_ran;
    } else {
      // Refusals are JSON whether they come from the route's own answer or from the server.
      EXPECT_NE(got.find("Content-Type: application/json"), std::string::npos) << got;
    }
  }
  EXPECT_EQ(ran.load(), want_ran - 1);  // refused bodies never reach the handler (/ignores is not echo)
}

// A request refused before its body is read never gets the body sent or
// held, and the server's bound on bodies in flight refuses, unread, what
// would go past it while other requests are answered.
TEST(HttpServer, BodiesWaitForTheirHandlerAndTheBoundInFlight) {
  Mux mux;
  mux.Handle("/guarded", [](ServerRequest&, ResponseWriter& w) {
    w.SetHeader("Content-Type", "application/json");
    w.WriteHeader(401);
    w.Write("{}");
  });
  mux.Handle("/upload", WithBody({.limit = 1 << 20, .read = BodyRead::kWhole},
                                 [](ServerRequest& r, ResponseWriter& w) { w.Write(std::to_string(r.body.size())); }));
  mux.Handle("/ping", [](ServerRequest&, ResponseWriter& w) { w.Write("pong"); });
  ServerLimits limits;
  // The bound is 1048576 bytes and each body below has 819200, so one fits and two together do
  // not. The route's limit equals the bound, so a single body is never too large for it.
  limits.max_bodies_in_flight = 1 << 20;
  LiveServer s(mux.AsHandler(), limits);
  const size_t size = 800 << 10;
  // Builds the head alone. The body is sent separately, so a test can stop at any point in
  // between.
  auto post = [&](const std::string& path, bool expect) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
           (expect ? "\r\nExpect: 100-continue" : "") + "\r\n\r\n";
  };
  std::string got;

  // Refused before the body: no 100 Continue, the answer at once.
  RawClient guarded(s.srv.Port());
  guarded.Send(post("/guarded", true));
  EXPECT_TRUE(ReadUntil(guarded.fd, got, "{}", milliseconds(5000))) << got;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 401")) << got;
  // The announced body was not read, so the connection cannot carry another request and has to say
  // that it ends.
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;

  // A held body keeps its share of the bound: a second one is refused,
  // unread, with 503 and Retry-After; other requests are answered.
  RawClient held(s.srv.Port());
  held.Send(post("/upload", true));
  got.clear();
  // Seeing 100 Continue proves that this body has been admitted and holds its share before the
  // second request is sent.
  ASSERT_TRUE(ReadUntil(held.fd, got, "100 Continue\r\n\r\n", milliseconds(5000))) << got;
  // Only half is sent, which keeps the first body unfinished while the second request and the ping
  // run.
  held.Send(std::string(size / 2, 'x'));
  {
    RawClient second(s.srv.Port());
    second.Send(post("/upload", true));
    got = second.ReadToClose();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503")) << got;
    EXPECT_NE(got.find("Retry-After: 5"), std::string::npos) << got;
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("intente nuevamente en unos segundos\"}\n")) << got;
  }
  HttpClient c;
  auto ping = c.Do(Bg(), {.url = s.URL() + "/ping"});
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->body, "pong");

  // Once the held body is done, its share is free again.
  held.Send(std::string(size - size / 2, 'x'));
  // Cleared so that the byte count is looked for in the new answer alone.
  got.clear();
  EXPECT_TRUE(ReadUntil(held.fd, got, std::to_string(size), milliseconds(5000))) << got;
  // Fits only if the first body's share was returned, because two of 819200 bytes would exceed the
  // bound.
  auto again = c.Do(Bg(), {.method = "POST", .url = s.URL() + "/upload", .body = std::string(size, 'y')});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, std::to_string(size));
}

TEST(HttpServer, NoLengthMeansAnEmptyBodyAndPipelinedRequestsFollow) {
  LiveServer s(WithBody(
      {}, [](ServerRequest& r, ResponseWriter& w) { w.Write(r.method + " " + r.path + " [" + r.body + "]"); }));
  RawClient client(s.srv.Port());
  // All three requests go out in one write. The first has no length, so the bytes after its blank
  // line must be read as the next request and not as its body. The last one asks to close, which
  // lets ReadToClose finish.
  client.Send(
      "POST /a HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"
      "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = client.ReadToClose();
  const auto a = got.find("POST /a []"), b = got.find("POST /b [hi]"), c = got.find("GET /c []");
  // Checked one by one because npos is the largest value: a missing last answer would still
  // satisfy the order test.
  EXPECT_NE(a, std::string::npos) << got;
  EXPECT_NE(b, std::string::npos) << got;
  EXPECT_NE(c, std::string::npos) << got;
  EXPECT_TRUE(a < b && b < c) << got;
}

// A body on a method that reads none is never taken for the next request:
// the answer says the connection ends, and it does.
TEST(HttpServer, BodiesOnMethodsWithoutOneEndTheConnectionSayingSo) {
  LiveServer s([](ServerRequest& r, ResponseWriter& w) { w.Write(r.method + " " + r.path); });
  for (const std::string method : {"GET", "HEAD", "OPTIONS", "TRACE"}) {
    SCOPED_TRACE(method);
    RawClient client(s.srv.Port());
    // The 28 bytes of body are themselves a complete request for /b. If the server left them in
    // the connection and went on, the handler would answer "GET /b".
    client.Send(method + " /a HTTP/1.1\r\nHost: x\r\nContent-Length: 28\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string got = client.ReadToClose();
    // TRACE has no route: refused as any method without one.
    EXPECT_TRUE(got.starts_with(method == "TRACE" ? "HTTP/1.1 405" : "HTTP/1.1 200")) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("GET /b"), std::string::npos) << got;  // the body was no request
  }
}

// The client closes its socket while the handler sleeps, and the server must notice without any
// write to that connection.
TEST(HttpServer, ClientGoingAwayCancelsTheRequestContext) {
  Latch started, cancelled;
  LiveServer s([&](ServerRequest& r, ResponseWriter& w) {
    started.Set();
    // A full sleep returns true and does not set the latch. It is also longer than the 5 s wait
    // below, so only an early cancellation can satisfy the test.
    if (!r.ctx.SleepFor(std::chrono::seconds(10))) cancelled.Set();
    w.WriteHeader(204);
  });
  {
    RawClient client(s.srv.Port());
    client.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    // Makes sure the handler is running before the client is closed at the end of this block.
    ASSERT_TRUE(started.Wait());
  }  // closed
  EXPECT_TRUE(cancelled.Wait());
}

TEST(HttpServer, IdleConnectionsHoldNoWorker) {
  ServerLimits limits;
  // Two workers face eight idle connections, so if each connection held a worker the request below
  // would starve. The idle limit of 30 s keeps them from simply being timed out first.
  limits.threads = 2;
  limits.idle = std::chrono::seconds(30);
  LiveServer s([](ServerRequest&, ResponseWriter& w) { w.Write("ok"); }, limits);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<RawClient>(s.srv.Port()));
    if (i % 2) idle.back()->Send("GE");  // a head begun and never finished
  }
  HttpClient c;
  auto r = c.Do(Bg(), Request{.method = "GET", .url = s.URL() + "/x"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "ok");
}

}  // namespace
}  // namespace qv::net

namespace qv::net {
namespace {

// Endless streams take places of their own: with every request worker's
// worth of streams open, plain requests are still answered; past the
// budget, or past a key's share, the handler is refused a place.
TEST(HttpServer, OpenStreamsNeverKeepRequestsWaiting) {
  ServerLimits limits;
  // There is room for more streams than workers, so streams that occupied request workers would
  // block the plain requests.
  limits.threads = 2;
  limits.max_streams = 3;
  Mux mux;
  mux.Handle("/events", [](ServerRequest& r, ResponseWriter& w) {
    // Allows two streams per key within the three of the whole server. Without a place, hold is
    // empty and key_full tells which of the two limits was hit.
    auto place = r.AcquireStream(r.Header("X-Key"), 2);
    if (!place.hold) {
      w.WriteHeader(429);
      w.Write(place.key_full ? "key" : "all");
      return;
    }
    // The place is kept by the hold copied into the provider, so it lasts as long as the stream
    // and not just for this handler call. The context is copied for the same reason.
    StartSSE(w, [hold = place.hold, ctx = r.ctx](StreamSink& s) {
      if (s.Stopping() || ctx.Done()) return false;
      std::this_thread::sleep_for(milliseconds(20));
      return s.Write(": ping\n\n");
    });
  });
  mux.Handle("/plain", [](ServerRequest&, ResponseWriter& w) { w.Write("ok"); });
  auto live = std::make_unique<LiveServer>(mux.AsHandler(), limits);
  // Returns the open client: the stream lives while it is kept, and destroying it hangs up.
  auto open = [&](const std::string& key) {
    auto c = std::make_unique<RawClient>(live->srv.Port());
    c->Send("GET /events HTTP/1.1\r\nHost: x\r\nX-Key: " + key + "\r\n\r\n");
    return c;
  };
  std::vector<std::unique_ptr<RawClient>> streams;
  // Waiting for a ping confirms that the place is taken before the next stream opens. Afterwards
  // "a" has its two places and all three are in use.
  for (const char* key : {"a", "a", "b"}) {
    streams.push_back(open(key));
    std::string got;
    EXPECT_TRUE(ReadUntil(streams.back()->fd, got, ": ping\n\n", milliseconds(5000))) << key << ": " << got;
  }
  // "a" is refused for its own share. "c" has no stream yet, so only the full server can refuse
  // it.
  struct Case {
    std::string key, want;
  } refused[] = {{"a", "key"}, {"c", "all"}};
  for (const auto& c : refused) {
    auto client = open(c.key);
    std::string got;
    // The head and the body may arrive in separate reads, so each is waited for in turn.
    EXPECT_TRUE(ReadUntil(client->fd, got, "\r\n\r\n", milliseconds(5000))) << got;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 429")) << got;
    EXPECT_TRUE(ReadUntil(client->fd, got, c.want, milliseconds(5000))) << c.key << ": " << base::Quote(got);
  }
  HttpClient plain;
  for (int i = 0; i < 4; ++i) {
    // With a deadline, a starved request fails the test instead of blocking it.
    auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(5));
    auto r = plain.Do(ctx, Request{.method = "GET", .url = live->URL() + "/plain"});
    cancel();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, "ok");
  }
  // A stream that ends gives its place back.
  streams.erase(streams.begin() + 2);
  // The erased client was the stream of "b". The server needs a moment to notice, so "c" is tried
  // again until it gets the freed place; a refusal brings no ping, and its attempt ends after 500
  // ms.
  bool reopened = false;
  for (auto until = SteadyClock::now() + std::chrono::seconds(5); !reopened && SteadyClock::now() < until;) {
    auto again = open("c");
    std::string got;
    reopened = ReadUntil(again->fd, got, ": ping\n\n", milliseconds(500));
  }
  EXPECT_TRUE(reopened);
  // The two streams of "a" are still open, so success within the grace means the providers saw
  // Stopping() and ended.
  EXPECT_TRUE(live->srv.Shutdown(milliseconds(3000)).has_value());
  live.reset();
}

}  // namespace
}  // namespace qv::net
