#pragma once
// Errors are values. An Error is an immutable chain of messages: wrapping
// keeps the cause reachable so callers can test for sentinels and typed
// payloads anywhere along the chain, never by parsing texts.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace qv::base {

class Error {
 public:
  Error() = default;  // the "no error" value: ok() is true

  // A new error with the given message.
  static Error New(std::string message);
  // A sentinel: compare with Is(). Define them once (function-local static
  // or inline variable) and export them from the module that owns them.
  static Error Sentinel(std::string message) { return New(std::move(message)); }

  // A new error that carries a typed payload (for example an HTTP status
  // error) reachable through any later wrap with Find<T>().
  template <class T>
  static Error WithPayload(std::string message, T payload) {
    Error e = New(std::move(message));
    e.node_->payload = std::make_shared<const T>(std::move(payload));
    e.node_->payload_type = &typeid(T);
    return e;
  }

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }  // true when it IS an error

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

  // The direct cause, or an ok Error.
  Error Unwrap() const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
  };
  explicit Error(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;

  friend Error Wrap(const Error& cause, std::string_view context);
  friend Error WrapKeep(const Error& cause, std::string message);
};

// "context: cause". When context holds "%w" the cause's message replaces it
// instead ("leyendo %w de disco"). The cause stays reachable.
Error Wrap(const Error& cause, std::string_view context);
// A new message that does not include the cause's text, while keeping the
// cause reachable for Is/Find.
Error WrapKeep(const Error& cause, std::string message);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error::New(std::move(message))); }
inline Status Ok() { return {}; }

// The error of a failed Status/Result, or an ok Error.
template <class T>
Error ErrOf(const std::expected<T, Error>& r) {
  return r.has_value() ? Error() : r.error();
}

}  // namespace qv::base
