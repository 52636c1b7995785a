// The transport core's one error type: a message a person can read, the
// typed error it was made from (when it came from a lower layer) and the
// error it wraps. Code that must tell failures apart walks the chain of
// causes and looks at the typed sources, never at the texts:
//
//   auto e = Error::from(p2p_error);                 // displays as p2p_error.message
//   auto outer = e.context("rpc call failed");       // "rpc call failed", cause e
//   for (const Error* c = &outer; c; c = c->cause()) {
//     if (auto* q = c->source<platform::p2p::Error>()) ...
//   }
//
// Errors are values; copying one shares its causes.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "platform/p2p/endpoint_id.h"

namespace velid_transport_core {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error made from a typed one of a lower layer: it displays as `message`
  // and keeps `source` for those who classify failures.
  template <typename T>
  static Error with_source(std::string message, T source) {
    Error e(std::move(message));
    e.source_ = std::move(source);
    return e;
  }
  // A failure of the peer-to-peer endpoint, unchanged: its text and its kind.
  static Error from(platform::p2p::Error e) {
    std::string text = e.message;
    return with_source(std::move(text), std::move(e));
  }

  // A new error saying `outer`, caused by this one.
  Error context(std::string outer) const {
    Error e(std::move(outer));
    e.cause_ = std::make_shared<const Error>(*this);
    return e;
  }

  // A new error saying `outer` with the typed `source`, caused by this one.
  template <typename T>
  Error context_with_source(std::string outer, T source) const {
    Error e = context(std::move(outer));
    e.source_ = std::move(source);
    return e;
  }

  // The outermost message, what a person sees first.
  const std::string& message() const noexcept { return message_; }
  // The error this one wraps, or null.
  const Error* cause() const noexcept { return cause_.get(); }
  // The typed source of this link of the chain, when it is a T.
  template <typename T>
  const T* source() const noexcept {
    return std::any_cast<T>(&source_);
  }
  // Every message of the chain, outermost first, joined by ": " (for logs).
  std::string chain_text() const {
    std::string out = message_;
    for (const Error* c = cause(); c != nullptr; c = c->cause()) out += ": " + c->message_;
    return out;
  }

 private:
  std::string message_;
  std::any source_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

}  // namespace velid_transport_core
