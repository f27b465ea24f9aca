#pragma once
// A loopback TCP peer that misbehaves on purpose, below HTTP: it answers
// every connection with fixed bytes and closes (an answer cut short), or
// accepts and stays silent (a TLS handshake that never comes), or never
// accepts while its queue is full (a connect that hangs).

#include <memory>
#include <string>

namespace qv::fakes {

class RawServer {
 public:
  enum class Mode {
    kAnswerAndClose,  // read the request head, write the answer, close
    kSilent,          // accept and read, never write; close at shutdown
    kNoAccept,        // never accept; the listen queue is filled at start
  };
  explicit RawServer(Mode mode, std::string answer = {});
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int Port() const;
  std::string URL(const std::string& scheme = "http") const;  // "scheme://127.0.0.1:PORT"
  int Accepted() const;  // connections accepted so far

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::fakes
