// Resume of a dropped WebTransport session: a viewer page that reconnects
// (network change, a laptop waking up) presents the same resume token, and
// the host closes the stale session it still holds for that token instead of
// running both.
//
//   auto reg = wt_resume::resume(token, [conn] { conn.close(0, "session resumed by a newer connection"); });
//   ... the session runs ...
//   // reg's destructor unregisters the token unless a newer session took it over.
//
// One process-wide table (`live()`) maps each token (exact bytes) to the
// eviction action and generation of the session that registered it last. A
// registration that replaces another runs the replaced action once, on the
// registering thread, after the table's lock is released, so an action may
// itself register or drop registrations. Every registration gets a distinct
// generation from one counter; only the registration that owns a slot removes
// it. Nothing here fails and nothing expires on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavric_host::wt_resume {

using EvictAction = std::function<void()>;

class Table;

// One registration of a token. Dropping it unregisters the token when this
// registration still owns it. Move-only; a moved-from registration does
// nothing when dropped.
class Registration {
 public:
  Registration(Registration&& other) noexcept = default;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

  const std::string& token() const noexcept { return token_; }
  std::uint64_t generation() const noexcept { return generation_; }

 private:
  friend class Table;
  struct State;
  Registration(std::shared_ptr<State> state, std::string token, std::uint64_t generation)
      : state_(std::move(state)), token_(std::move(token)), generation_(generation) {}
  void release() noexcept;

  std::shared_ptr<State> state_;
  std::string token_;
  std::uint64_t generation_ = 0;
};

// A resume table. The host uses the one `live()` returns; tests make their
// own so that generations start at 1.
class Table {
 public:
  Table();

  // Registers `token` with `evict`, replacing (and then evicting) the
  // session that held it.
  Registration resume(std::string_view token, EvictAction evict);

  // The generation that holds `token`, if any.
  std::optional<std::uint64_t> holder(std::string_view token) const;

 private:
  std::shared_ptr<Registration::State> state_;
};

// The process-wide table, created on first use and kept until the process ends.
Table& live();

// `live().resume(token, evict)`.
Registration resume(std::string_view token, EvictAction evict);

}  // namespace tavric_host::wt_resume
