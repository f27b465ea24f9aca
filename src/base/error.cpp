/*
 * Builds and reads linked error nodes. Wrapping makes a new node through Error::chain and points
 * it at the cause, so existing errors stay as they were; extra fields are filled in before the new
 * Error is returned. Readers such as Is, sentence and Shown walk from the outermost node inward
 * and stop at the first match. renderWith relies on CauseAt, the offset recorded by the wrap, to
 * rebuild a message around its cause.
 */
#include "base/error.h"

#include <cerrno>

namespace qv::base {

std::string_view KindName(ErrorKind k) {
  switch (k) {
    case ErrorKind::kInternal:
      return "internal";
    case ErrorKind::kInvalidInput:
      return "invalid input";
    case ErrorKind::kNotFound:
      return "not found";
    case ErrorKind::kConflict:
      return "conflict";
    case ErrorKind::kUnauthorized:
      return "unauthorized";
    case ErrorKind::kForbidden:
      return "forbidden";
    case ErrorKind::kTooLarge:
      return "too large";
    case ErrorKind::kUnavailable:
      return "unavailable";
    case ErrorKind::kDeadline:
      return "deadline";
    case ErrorKind::kCanceled:
      return "canceled";
    case ErrorKind::kStorageFull:
      return "storage full";
  }
  // Reached only by a value that is none of the enumerators.
  return "internal";
}

Error Error::New(ErrorKind kind, std::string message) {
  auto n = std::make_shared<Node>();
  n->text = std::move(message);
  n->kind = kind;
  return Error(std::move(n));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

// Compares node identity, not text: two errors made separately with the same kind and message do
// not match. An ok target matches only an ok error.
bool Error::Is(const Error& target) const {
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error Error::Unwrap() const {
  if (!node_ || !node_->cause) return Error();
  return Error(std::const_pointer_cast<Node>(node_->cause));
}

const std::string& Error::sentence() const {
  static const std::string kEmpty;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (!n->sentence.empty()) return n->sentence;
  }
  return kEmpty;
}

bool Error::callerInput() const {
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n->caller_input) return true;
  }
  return false;
}

const std::string& Error::Shown() const {
  static const std::string kEmpty;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (!n->ShownText.empty()) return n->ShownText;
  }
  return kEmpty;
}

Error WithShown(const Error& err, std::string shown) {
  if (err.ok() || shown.empty()) return err;
  // The new link repeats the cause's text, placed at offset 0, so renderWith passes straight
  // through it to the cause.
  Error e = Error::chain(err, err.kind(), err.message(), 0);
  e.node_->ShownText = std::move(shown);
  return e;
}

Error AsKind(ErrorKind kind, const Error& err) {
  if (err.ok() || err.kind() == ErrorKind::kDeadline || err.kind() == ErrorKind::kCanceled ||
      err.kind() == ErrorKind::kStorageFull || err.callerInput())
    return err;
  return Error::chain(err, kind, err.message(), 0);
}

Error Explain(const Error& err, std::string sentence) {
  if (err.ok()) return err;
  Error e = Error::chain(err, err.kind(), err.message(), 0);
  e.node_->sentence = std::move(sentence);
  return e;
}

Error Told(ErrorKind kind, std::string text) {
  // text is copied here because the next line still needs it.
  Error e = Error::New(kind, text);
  e.node_->sentence = std::move(text);
  return e;
}

Error InputError(std::string message) {
  Error e = Error::New(ErrorKind::kInvalidInput, message);
  e.node_->sentence = std::move(message);
  e.node_->caller_input = true;
  return e;
}

Error ExplainStorageFull(const Error& err, std::string_view what) {
  // The outermost kind is enough to test, since chain carries kStorageFull up through later wraps.
  if (err.ok() || err.kind() != ErrorKind::kStorageFull) return err;
  return Explain(
      err, "No hay espacio en el disco para guardar " + std::string(what) + "; libere espacio e intente nuevamente");
}

ErrorKind KindOfWriteErrno(int err) {
  return err == ENOSPC || err == EFBIG || err == EDQUOT ? ErrorKind::kStorageFull : ErrorKind::kInternal;
}

std::string Error::renderWith(const void* fn, Replacer call) const {
  if (!node_) return "";
  std::string out;
  if (call(fn, *this, out)) return out;
  const Node& n = *node_;
  const size_t len = n.cause ? n.cause->text.size() : 0;
  // With no cause, or one whose text is not placed inside this message (as after WrapKeep), there
  // is nothing to replace.
  if (!n.cause || n.CauseAt == std::string::npos || n.CauseAt + len > n.text.size()) return n.text;
  // "ctx: old" with CauseAt 5 and len 3 becomes "ctx: new" when the cause renders as "new". The
  // assign also discards anything a declining call left in out.
  out.assign(n.text, 0, n.CauseAt);
  out += Unwrap().renderWith(fn, call);
  out.append(n.text, n.CauseAt + len);
  return out;
}

// A node is made in every case, so Wrap, WrapKeep and Wrapf turn even an ok cause into a failure;
// Explain, AsKind and WithShown return an ok Error unchanged before coming here.
Error Error::chain(const Error& cause, ErrorKind kind, std::string text, size_t cause_at) {
  // A full disk stays what it is through every wrap: whatever the step
  // that met it, nothing was saved for a reason the user must hear.
  if (cause.kind() == ErrorKind::kStorageFull && cause.node_) kind = ErrorKind::kStorageFull;
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->kind = kind;
  n->cause = cause.node_;
  n->CauseAt = cause_at;
  return Error(std::move(n));
}

Error Wrap(const Error& cause, std::string_view context) { return Wrap(cause, cause.kind(), context); }

Error Wrap(const Error& cause, ErrorKind kind, std::string_view context) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context);
  text.append(": ");
  text.append(cause.message());
  // The cause starts after the context and ": ", so the context "abc" gives offset 5.
  return Error::chain(cause, kind, std::move(text), context.size() + 2);
}

Error WrapKeep(const Error& cause, std::string message) { return WrapKeep(cause, cause.kind(), std::move(message)); }

Error WrapKeep(const Error& cause, ErrorKind kind, std::string message) {
  return Error::chain(cause, kind, std::move(message));
}

Error Wrapf(const Error& cause, WrapFormat format, std::initializer_list<std::string_view> args) {
  std::string_view f = format.text();
  const std::string_view* next = args.begin();
  std::string text;
  size_t at = std::string::npos;
  text.reserve(f.size() + cause.message().size());
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%' || i + 1 == f.size()) {
      text.push_back(f[i]);
      continue;
    }
    char c = f[i + 1];
    if (c == 'w') {
      // Only the first "%w" is recorded as the cause's place; renderWith leaves a second one in
      // its original words.
      if (at == std::string::npos) at = text.size();
      text.append(cause.message());
    } else if (c == 's' && next != args.end()) {
      text.append(*next++);
    } else if (c == '%') {
      text.push_back('%');
    } else {
      // An unknown letter, or "%s" with no argument left, keeps its percent sign. Skipping the
      // extra ++i lets the next pass read the letter as ordinary text.
      text.push_back('%');
      continue;
    }
    ++i;
  }
  return Error::chain(cause, cause.kind(), std::move(text), at);
}

}  // namespace qv::base
