#pragma once
// Errors are values. An Error is an immutable chain of messages: wrapping
// keeps the cause reachable so callers can test for sentinels and typed
// payloads anywhere along the chain, never by parsing texts.
//
// Every error has a kind, given where it is made (Error::New, Fail,
// Sentinel, WithPayload) and kept by Wrap unless the wrap names a new one.
// Answers and retry decisions read the kind, not the message.

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace qv::base {

enum class ErrorKind {
  kInternal,      // a fault of ours or of the machine; also the default
  kInvalidInput,  // the caller's data cannot be used as given
  kNotFound,
  kConflict,      // the request clashes with the current state (duplicates, locks)
  kUnauthorized,  // no or bad credentials
  kForbidden,     // credentials fine, access refused
  kTooLarge,
  kUnavailable,  // a service or peer cannot serve now; trying later may work
  kDeadline,     // a time limit ran out
  kCanceled,
  kStorageFull,  // the disk is full or a file reached its size limit: nothing was saved
};

// "invalid input", "not found", ...: for logs and tests.
std::string_view KindName(ErrorKind k);

class WrapFormat;

class Error {
 public:
  Error() = default;  // the "no error" value: ok() is true

  // A new error of the given kind.
  static Error New(ErrorKind kind, std::string message);
  // A sentinel: compare with Is(). Define them once (function-local static
  // or inline variable) and export them from the module that owns them.
  static Error Sentinel(ErrorKind kind, std::string message) { return New(kind, std::move(message)); }

  // A new error that carries a typed payload (for example an HTTP status
  // error) reachable through any later wrap with Find<T>().
  template <class T>
  static Error WithPayload(ErrorKind kind, std::string message, T payload) {
    Error e = New(kind, std::move(message));
    e.node_->payload = std::make_shared<const T>(std::move(payload));
    e.node_->payload_type = &typeid(T);
    return e;
  }
  // cause with a typed payload added: its message, kind and causes kept.
  template <class T>
  static Error WithPayload(const Error& cause, T payload) {
    if (cause.ok()) return cause;
    Error e = chain(cause, cause.kind(), cause.message(), 0);
    e.node_->payload = std::make_shared<const T>(std::move(payload));
    e.node_->payload_type = &typeid(T);
    return e;
  }

  bool ok() const { return node_ == nullptr; }
  // The kind given where the error was made, or by the last wrap that set
  // one. An ok Error answers kInternal; ask ok() first.
  ErrorKind kind() const { return node_ ? node_->kind : ErrorKind::kInternal; }

  // The whole message, causes included ("contexto: causa").
  const std::string& message() const;
  const std::string& what() const { return message(); }

  // True when target (a sentinel) is this error or one of its causes.
  bool Is(const Error& target) const;

  // The first payload of type T along the chain, or nullptr.
  template <class T>
  const T* Find() const {
    for (const Node* n = node_.get(); n; n = n->cause.get()) {
      if (n->payload_type && *n->payload_type == typeid(T)) return static_cast<const T*>(n->payload.get());
    }
    return nullptr;
  }

  // The payload of type T given to this very link of the chain (not to a
  // cause), or nullptr.
  template <class T>
  const T* Own() const {
    if (node_ && node_->payload_type && *node_->payload_type == typeid(T))
      return static_cast<const T*>(node_->payload.get());
    return nullptr;
  }

  // The direct cause, or an ok Error.
  Error Unwrap() const;

  // The whole message with some links told in other words: each link for
  // which replace gives a text stands as that text (its causes with it);
  // the others keep their own words around their cause. Built from the
  // chain's structure, never by searching the message.
  template <class F>
  std::string MessageWith(F&& replace) const {
    return render([&](const Error& link, std::string& out) { return replace(link, out); });
  }

  // The sentence a person reads for this failure, in place of the chain
  // (which goes to the log): the outermost one given along the chain by
  // Explain or InputError; empty when none was given.
  const std::string& sentence() const;
  // True when the failure is the caller's own input, refused before any
  // outside service was asked (InputError).
  bool callerInput() const;
  // The text a route answers in place of this failure when it is a fault of
  // ours (a 5xx): the outermost one given along the chain by Refuse (or
  // WithShown); empty when none was given, and the generic text is answered.
  const std::string& Shown() const;

 private:
  struct Node {
    std::string text;
    ErrorKind kind = ErrorKind::kInternal;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
    std::string sentence;
    bool caller_input = false;
    std::string ShownText;
    // Where the cause's whole message sits in text (npos: not in it).
    size_t CauseAt = std::string::npos;
  };
  explicit Error(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  static Error chain(const Error& cause, ErrorKind kind, std::string text, size_t cause_at = std::string::npos);
  // replace(link, out) fills out and answers true to stand in for link.
  using Replacer = bool (*)(const void* fn, const Error& link, std::string& out);
  std::string renderWith(const void* fn, Replacer call) const;
  template <class F>
  std::string render(F&& f) const {
    return renderWith(&f, [](const void* fn, const Error& link, std::string& out) {
      return (*static_cast<const std::remove_reference_t<F>*>(fn))(link, out);
    });
  }
  std::shared_ptr<Node> node_;

  friend Error Wrap(const Error& cause, std::string_view context);
  friend Error Wrap(const Error& cause, ErrorKind kind, std::string_view context);
  friend Error WrapKeep(const Error& cause, std::string message);
  friend Error WrapKeep(const Error& cause, ErrorKind kind, std::string message);
  friend Error Explain(const Error& err, std::string sentence);
  friend Error InputError(std::string message);
  friend Error Told(ErrorKind kind, std::string text);
  friend Error WithShown(const Error& err, std::string shown);
  friend Error AsKind(ErrorKind kind, const Error& err);
  friend Error Wrapf(const Error& cause, WrapFormat format, std::initializer_list<std::string_view> args);
};

// "context: cause". The context is plain text: it may hold names or texts
// from outside, nothing in it is interpreted. The cause stays reachable and
// its kind is kept unless a new one is given (a full disk, kStorageFull,
// is kept even then).
Error Wrap(const Error& cause, std::string_view context);
Error Wrap(const Error& cause, ErrorKind kind, std::string_view context);
// A new message that does not include the cause's text, while keeping the
// cause reachable for Is/Find (and its kind unless a new one is given).
Error WrapKeep(const Error& cause, std::string message);
Error WrapKeep(const Error& cause, ErrorKind kind, std::string message);

// err with the sentence a person reads for it (kind, text and causes kept).
// Given where a failure is made, for the user of whatever route passes it
// on: SUNAT's own message, or what happened and what to do.
Error Explain(const Error& err, std::string sentence);
// A failure of the given kind whose text is already the sentence a person
// reads (what happened and what to do).
Error Told(ErrorKind kind, std::string text);
// The caller's own input refused before any outside service was asked:
// kind invalid input, message as its sentence.
Error InputError(std::string message);

// err with the text its route answers when it is a fault of ours (kind,
// text and causes kept); an empty text leaves err as it is.
Error WithShown(const Error& err, std::string shown);

// err with the given kind (its message unchanged), unless it tells of a
// deadline, a cancellation, a full disk or the caller's own input, which
// answer as such whatever the step.
Error AsKind(ErrorKind kind, const Error& err);

// err, when it tells of a full disk (kStorageFull), with the sentence that
// says so for what was being saved ("la empresa"); otherwise err.
Error ExplainStorageFull(const Error& err, std::string_view what);

// The kind of a failed write's errno: a full disk, a full quota or a file
// over its size limit is kStorageFull, anything else kInternal.
ErrorKind KindOfWriteErrno(int err);

// The format of Wrapf: a text written in the code (a literal, checked when
// compiling), so outside text can only arrive through the arguments.
class WrapFormat {
 public:
  template <std::size_t N>
  consteval WrapFormat(const char (&text)[N]) : text_(text, N - 1) {}  // NOLINT: implicit on purpose
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// A wrap whose cause sits inside the text: "%w" is the cause's message,
// each "%s" the next argument in order, "%%" a percent sign. The format is
// read once from left to right; inserted texts are never read again, so a
// "%w" inside the cause or an argument stays as it is.
// Wrapf(err, "descargando XML (primario: %s, respaldo: %w)", {primary.message()})
Error Wrapf(const Error& cause, WrapFormat format, std::initializer_list<std::string_view> args = {});

// The outcome of an operation that gives a T or fails with an Error. It is
// a std::expected (all of its idioms work) that must not be ignored.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}        // NOLINT: implicit on purpose
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT: implicit on purpose
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error::New(kind, std::move(message)));
}
inline Status Ok() { return {}; }

// The failure of a workflow as its route answers it: err, whose kind
// decides the answer, with shown (a text of the code) answered in its place
// when that kind is a fault of ours; the chain itself goes to the log.
inline std::unexpected<Error> Refuse(Error err, std::string_view shown = {}) {
  return std::unexpected<Error>(WithShown(err, std::string(shown)));
}
// A refusal whose message is meant for the user whatever its kind.
inline std::unexpected<Error> Refuse(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(WithShown(Error::New(kind, message), message));
}

}  // namespace qv::base

#define QV_CONCAT_INNER_(a, b) a##b
#define QV_CONCAT_(a, b) QV_CONCAT_INNER_(a, b)

// Returns the error of a failed Status/Result from the enclosing function
// (which returns a Result or Status).
//   QV_TRY(store.Save(ctx, record));
#define QV_TRY(expr)                                                                             \
  do {                                                                                           \
    auto&& qv_try_result_ = (expr);                                                              \
    if (!qv_try_result_.has_value()) return ::qv::base::Fail(std::move(qv_try_result_).error()); \
  } while (0)

// Evaluates a Result; on failure returns its error, else moves its value
// into lhs (a declaration or an existing variable).
//   QV_ASSIGN_OR_RETURN(auto rows, db.Query(ctx, sql));
#define QV_ASSIGN_OR_RETURN(lhs, expr) QV_ASSIGN_OR_RETURN_IMPL_(QV_CONCAT_(qv_assign_result_, __LINE__), lhs, expr)
#define QV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                        \
  auto tmp = (expr);                                                     \
  if (!tmp.has_value()) return ::qv::base::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)
