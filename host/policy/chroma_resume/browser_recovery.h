// One viewer session's book of chroma recovery requests: a viewer whose
// chroma decoder lost sync, fell behind or is overloaded asks for a new chroma
// key, and the session's chroma lane for that stream takes the booking and
// turns it into a chroma key request. A lane registers for its stream and
// epoch and gets a lease whose token the viewer echoes; a request books only
// with the lane's epoch and token and a revision newer (in wrapping order)
// than the last of its kind.
//
//   auto book = BrowserRecoveryBook::create();
//   auto lease = book->register_lane(/*sid=*/2, /*epoch=*/5);   // "chromaRecovery": lease.token()
//   book->request(2, 5, lease.token(), /*revision=*/1);          // the control loop
//   if (lease.take()) arm_chroma_key();                          // the lane
//   lease.discard_booked_before(written_key_at);                 // a chroma key went out
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/runtime/clock.h"

namespace tavric_host::chroma_resume {

class BrowserRecoveryBook;

// A chroma lane's hold on its stream's entry; dropping it removes the entry
// unless a newer lease registered the stream since.
class BrowserRecoveryLease {
 public:
  BrowserRecoveryLease(BrowserRecoveryLease&& other) noexcept;
  BrowserRecoveryLease& operator=(BrowserRecoveryLease&& other) noexcept;
  BrowserRecoveryLease(const BrowserRecoveryLease&) = delete;
  BrowserRecoveryLease& operator=(const BrowserRecoveryLease&) = delete;
  ~BrowserRecoveryLease();

  std::uint64_t token() const noexcept { return token_; }
  std::uint32_t sid() const noexcept { return sid_; }
  std::uint32_t epoch() const noexcept { return epoch_; }

  // Takes the booking: true when one was pending for this lease.
  bool take();
  // A chroma key went out at `at`: bookings made up to then are served; a
  // later one stays.
  void discard_booked_before(platform::runtime::Instant at);

 private:
  friend class BrowserRecoveryBook;
  BrowserRecoveryLease(std::shared_ptr<BrowserRecoveryBook> book, std::uint64_t token, std::uint32_t sid,
                       std::uint32_t epoch)
      : book_(std::move(book)), token_(token), sid_(sid), epoch_(epoch) {}
  void release();

  std::shared_ptr<BrowserRecoveryBook> book_;
  std::uint64_t token_ = 0;
  std::uint32_t sid_ = 0;
  std::uint32_t epoch_ = 0;
};

class BrowserRecoveryBook : public std::enable_shared_from_this<BrowserRecoveryBook> {
 public:
  // `now` is the runtime clock unless given (steady time outside a runtime).
  static std::shared_ptr<BrowserRecoveryBook> create(std::function<platform::runtime::Instant()> now = {});

  // Replaces the stream's entry with a fresh one under a new token (never 0).
  BrowserRecoveryLease register_lane(std::uint32_t sid, std::uint32_t epoch);

  // A plain request (the viewer's `seq`), a "decoder-overload" and a
  // "watchdog" request (its `request_rev`); each kind keeps its own last
  // revision. True when booked.
  bool request(std::uint32_t sid, std::uint32_t epoch, std::uint64_t token, std::uint32_t revision);
  bool request_decoder(std::uint32_t sid, std::uint32_t epoch, std::uint64_t token, std::uint32_t revision);
  bool request_watchdog(std::uint32_t sid, std::uint32_t epoch, std::uint64_t token, std::uint32_t revision);

  // Whether a booking waits for the stream (diagnostics and tests).
  bool pending(std::uint32_t sid) const;

 private:
  friend class BrowserRecoveryLease;
  enum class Kind : std::uint8_t { plain, decoder, watchdog };
  struct Entry {
    std::optional<std::uint32_t> last_revision[3];
    std::optional<platform::runtime::Instant> booked_at;
    std::uint64_t token = 0;
    std::uint32_t epoch = 0;
    bool pending = false;
  };

  explicit BrowserRecoveryBook(std::function<platform::runtime::Instant()> now) : now_(std::move(now)) {}
  bool book(Kind kind, std::uint32_t sid, std::uint32_t epoch, std::uint64_t token, std::uint32_t revision);

  const std::function<platform::runtime::Instant()> now_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, Entry> entries_;
};

}  // namespace tavric_host::chroma_resume
