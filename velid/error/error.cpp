/*
 * Renders the error variant as text and answers what callers ask of it: its cause, its status code
 * and whether the call may go elsewhere. The two renderings visit the variant with one lambda per
 * alternative, so a new alternative does not compile until both handle it. The other answers test
 * for `Rpc` or `Transport` with `get` and fall back to none or false, so there a new alternative
 * takes the fallback without a compile error.
 */
#include "velid/error/error.h"

#include <fmt/format.h>

#include "velid-transport-core/streams/stream_io.h"

namespace velid::error {
namespace {

// The using-declaration merges the call operators of all the bases into one overload set;
// inherited without it, they would be ambiguous to call.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Gates the cast in `rpc_code`: 16 and 101 pass, while -1, 17 and 100 do not.
bool known(std::int32_t code) { return (code >= 0 && code <= 16) || code == 101; }

std::string quoted(const std::string& s) { return fmt::format("\"{}\"", s); }

}  // namespace

std::string Error::display() const {
  return std::visit(Overload{
                        [](const velid_transport_core::content::CoreContentPending& p) { return p.to_string(); },
                        [](const BlobNotFound& e) { return "blob not found: " + e.text; },
                        [](const DocNotFound& e) { return "doc not found: " + e.text; },
                        [](const Connection& e) { return "connection error: " + e.text; },
                        [](const Ticket& e) { return "ticket error: " + e.text; },
                        [](const InvalidArgument& e) { return "invalid argument: " + e.text; },
                        [](const Rpc& e) { return fmt::format("rpc error [{}]: {}", e.code, e.message); },
                        [](const Transport& e) { return e.error.message(); },
                    },
                    v_);
}

std::string Error::debug() const {
  return std::visit(Overload{
                        [](const velid_transport_core::content::CoreContentPending& p) {
                          return "ContentPending(" + p.debug() + ")";
                        },
                        [](const BlobNotFound& e) { return "BlobNotFound(" + quoted(e.text) + ")"; },
                        [](const DocNotFound& e) { return "DocNotFound(" + quoted(e.text) + ")"; },
                        [](const Connection& e) { return "Connection(" + quoted(e.text) + ")"; },
                        [](const Ticket& e) { return "Ticket(" + quoted(e.text) + ")"; },
                        [](const InvalidArgument& e) { return "InvalidArgument(" + quoted(e.text) + ")"; },
                        [](const Rpc& e) {
                          std::string details;
                          for (const auto& [k, v] : e.details) {
                            // Each entry adds at least its brackets, so empty text here means the
                            // first entry: two details become ("a", "b"), ("c", "d").
                            if (!details.empty()) details += ", ";
                            details += fmt::format("({}, {})", quoted(k), quoted(v));
                          }
                          return fmt::format("Rpc {{ code: {}, message: {}, details: [{}] }}", e.code,
                                             quoted(e.message), details);
                        },
                        [](const Transport& e) { return "Transport(" + quoted(e.error.chain_text()) + ")"; },
                    },
                    v_);
}

// Starts below the wrapped error because `display` already gives that error's own message.
const velid_transport_core::Error* Error::cause() const noexcept {
  if (const auto* t = get<Transport>()) return t->error.cause();
  return nullptr;
}

std::optional<StatusCode> Error::rpc_code() const {
  const auto* r = get<Rpc>();
  if (r == nullptr) return std::nullopt;
  return known(r->code) ? static_cast<StatusCode>(r->code) : StatusCode::Unknown;
}

bool Error::is_not_dispatched() const {
  if (const auto* r = get<Rpc>()) {
    for (const auto& [k, v] : r->details) {
      // Keys may repeat, so the scan goes on past a mark with another value: "1" followed by
      // "true" under this key still gives true.
      if (k == "velid.not_dispatched" && v == "true") return true;
    }
    return false;
  }
  if (const auto* t = get<Transport>()) {
    using velid_transport_core::stream_io::StreamFailure;
    auto f = StreamFailure::of(t->error);
    // The kind is tested before the code: a lost connection does not tell whether a handler ran,
    // so it yields false whatever code it holds.
    if (!f || f->kind == StreamFailure::Kind::ConnectionLost) return false;
    return f->code == kNotDispatchedStreamCode;
  }
  return false;
}

}  // namespace velid::error
