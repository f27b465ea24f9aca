#pragma once
// The failure of a workflow as its caller answers it: the error, whose kind
// decides the answer, and the text shown in its place when that kind is a
// fault of ours (the error itself then goes to the log, not to the user).

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qv::base {

struct Failure {
  Error err;
  std::string_view shown;  // a text of the code; empty: the generic one
};

template <class T>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> Refuse(Error err, std::string_view shown = {}) {
  return std::unexpected<Failure>(Failure{std::move(err), shown});
}
// A refusal whose message is meant for the user whatever its kind (the view
// points into the error, which owns the text).
inline std::unexpected<Failure> Refuse(ErrorKind kind, std::string message) {
  Error err = Error::New(kind, std::move(message));
  std::string_view shown = err.message();
  return std::unexpected<Failure>(Failure{std::move(err), shown});
}

// err with the given kind (its message unchanged), unless it tells of a
// deadline, a cancellation or a full disk, which answer as such whatever
// the step.
inline Error AsKind(ErrorKind kind, const Error& err) {
  if (err.ok() || err.kind() == ErrorKind::kDeadline || err.kind() == ErrorKind::kCanceled ||
      err.kind() == ErrorKind::kStorageFull)
    return err;
  return WrapKeep(err, kind, err.message());
}

}  // namespace qv::base
