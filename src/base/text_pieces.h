#pragma once
// A text handed over a piece at a time: a long one, produced as it is
// written, is never held whole.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace qv::base {

class TextPieces {
 public:
  using Sink = std::function<void(std::string_view)>;
  using Writer = std::function<void(const Sink&)>;

  // The text in one piece (implicit: a string is a text of one piece).
  TextPieces(std::string text) : text_(std::move(text)), size_(text_.size()) {}  // NOLINT
  // A text of size bytes that write gives to its sink in order. Whatever
  // write reads must outlive the calls of Write.
  TextPieces(std::size_t size, Writer write) : size_(size), write_(std::move(write)) {}

  std::size_t size() const { return size_; }
  // Gives the text to sink, a piece at a time from its start.
  void Write(const Sink& sink) const {
    if (write_)
      write_(sink);
    else
      sink(text_);
  }
  // The text whole.
  std::string Join() const {
    std::string out;
    out.reserve(size_);
    Write([&out](std::string_view piece) { out += piece; });
    return out;
  }

 private:
  std::string text_;
  std::size_t size_ = 0;
  Writer write_;
};

}  // namespace qv::base
