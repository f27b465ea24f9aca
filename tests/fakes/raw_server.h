#pragma once
// A loopback TCP peer that misbehaves on purpose, below HTTP: it answers
// every connection with fixed bytes and closes (an answer cut short), or
// accepts and stays silent (a TLS handshake that never comes), or never
// accepts while its queue is full (a connect that hangs), or keeps its
// connections alive and loses the answers to writes (a write that reached
// the peer whose answer never came back).

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qv::fakes {

class RawServer {
 public:
  enum class Mode {
    kAnswerAndClose,  // read the request head, write the answer, close
    kSilent,          // accept and read, never write; close at shutdown
    kNoAccept,        // never accept; the listen queue is filled at start
    // Keep-alive HTTP/1.1: each request is answered and the connection
    // kept, except a write (any method but GET and HEAD) that arrives on a
    // connection that already served a request: it is read whole and the
    // connection closed without an answer.
    kLoseWritesOnReuse,
    // As kLoseWritesOnReuse, for every write, on new connections too.
    kLoseWrites,
  };
  // The answer of the keep-alive modes to a request ("METHOD target"):
  // whole HTTP answer bytes, with their Content-Length.
  using AnswerFn = std::function<std::string(const std::string& request_line)>;

  explicit RawServer(Mode mode, std::string answer = {});
  RawServer(Mode mode, AnswerFn answer);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int Port() const;
  std::string URL(const std::string& scheme = "http") const;  // "scheme://127.0.0.1:PORT"
  int Accepted() const;                                       // connections accepted so far
  // Every complete request received, as "METHOD target", in order.
  std::vector<std::string> Requests() const;

 private:
  RawServer(Mode mode, std::string answer, AnswerFn answer_for);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::fakes
