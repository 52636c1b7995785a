// The framework's error: every failure it reports to its callers is one of
// the variants below. Callers ask two things of it: which RPC status code it
// carries (`rpc_code`), and whether the call never reached a handler and may
// be sent elsewhere (`is_not_dispatched`).
//
//   Error e = Error::rpc(14, "draining", {{"velid.not_dispatched", "true"}});
//   e.display();               // "rpc error [14]: draining" (details are not shown)
//   e.rpc_code();              // StatusCode::Unavailable
//   e.is_not_dispatched();     // true
//   Error t = Error::transport(stream_error.context("read reply"));
//   t.is_not_dispatched();     // true when the stream was reset or stopped with 0x56450007
//
// The `code` of `Rpc` is kept exactly as it came; only `rpc_code` folds codes
// outside the known set to `Unknown`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velid-transport-core/content/content.h"
#include "velid-transport-core/envelope/envelope.h"
#include "velid-transport-core/error/error.h"

namespace velid::error {

using StatusCode = velid_transport_core::envelope::StatusCode;
using Detail = std::pair<std::string, std::string>;

// The application code with which the framework resets or stops its RPC streams.
inline constexpr std::uint64_t kNotDispatchedStreamCode = 0x56450007;

struct BlobNotFound {
  std::string text;
};
struct DocNotFound {
  std::string text;
};
struct Connection {
  std::string text;
};
struct Ticket {
  std::string text;
};
struct InvalidArgument {
  std::string text;
};
struct Rpc {
  std::int32_t code = 0;
  std::string message;
  std::vector<Detail> details;  // in the order received; keys may repeat
};
struct Transport {
  velid_transport_core::Error error;
};

class Error {
 public:
  using Variant = std::variant<velid_transport_core::content::CoreContentPending, BlobNotFound, DocNotFound, Connection,
                               Ticket, InvalidArgument, Rpc, Transport>;

  // Every alternative is an Error. The constraint admits the alternatives only, never an Error, so the copy and
  // move constructors are not hidden.
  template <typename V>
  // NOLINTNEXTLINE(google-explicit-constructor,bugprone-forwarding-reference-overload)
  requires std::is_constructible_v<Variant, V&&> Error(V&& v) : v_(std::forward<V>(v)) {}

  static Error rpc(std::int32_t code, std::string message, std::vector<Detail> details = {}) {
    return Error(Rpc{code, std::move(message), std::move(details)});
  }
  static Error transport(velid_transport_core::Error e) { return Error(Transport{std::move(e)}); }
  static Error transport(std::string message) { return transport(velid_transport_core::Error(std::move(message))); }
  static Error connection(std::string text) { return Error(Connection{std::move(text)}); }

  const Variant& variant() const noexcept { return v_; }
  template <typename V>
  const V* get() const noexcept {
    return std::get_if<V>(&v_);
  }

  // "rpc error [14]: draining", "doc not found: x", the wrapped error's own message, ...
  std::string display() const;
  // `Rpc { code: 5, message: "m", details: [("k", "v")] }`, `DocNotFound("x")`, ...
  std::string debug() const;
  // The next link of the chain: for `Transport` the wrapped error's own cause.
  const velid_transport_core::Error* cause() const noexcept;

  // None but for `Rpc`: its code when known (0..16, 101), `Unknown` otherwise.
  std::optional<StatusCode> rpc_code() const;
  // The call never reached a handler and may safely go elsewhere.
  bool is_not_dispatched() const;

 private:
  Variant v_;
};

}  // namespace velid::error
