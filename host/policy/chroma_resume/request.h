// One chain's pending request for a chroma key unit, scoped to the source
// generation and the chroma offer owner it was made for, so a request made
// for an older source or a replaced owner is never honoured by the current
// one.
//
//   request.arm({gen, owner});
//   if (request.take({gen, owner})) encode_chroma_key();   // clears in every case
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace tavric_host::chroma_resume {

struct Scope {
  std::uint64_t source = 0;
  // The stream's chroma offer owner; none equals only none.
  std::optional<std::uint64_t> owner;
  friend bool operator==(const Scope&, const Scope&) = default;
};

class Request {
 public:
  // Replaces any pending request.
  void arm(const Scope& scope);
  // Clears the pending request whatever its scope; true only when it was `scope`.
  bool take(const Scope& scope);
  // A request of exactly `scope` waits; changes nothing.
  bool pending(const Scope& scope) const;
  void cancel();

 private:
  mutable std::mutex mu_;
  std::optional<Scope> armed_;
};

}  // namespace tavric_host::chroma_resume
