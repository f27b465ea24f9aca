#include "base/error.h"

namespace qv::base {

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->text = std::move(message);
  return Error(std::move(n));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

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

Error Wrap(const Error& cause, std::string_view context) {
  std::string text;
  auto pos = context.find("%w");
  if (pos != std::string_view::npos) {
    text.append(context.substr(0, pos));
    text.append(cause.message());
    text.append(context.substr(pos + 2));
  } else {
    text.append(context);
    text.append(": ");
    text.append(cause.message());
  }
  auto n = std::make_shared<Error::Node>();
  n->text = std::move(text);
  n->cause = cause.node_;
  return Error(std::move(n));
}

Error WrapKeep(const Error& cause, std::string message) {
  auto n = std::make_shared<Error::Node>();
  n->text = std::move(message);
  n->cause = cause.node_;
  return Error(std::move(n));
}

}  // namespace qv::base
