#include "host/policy/chroma_resume/browser_recovery.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "host/platform/process_ids/process_ids.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::chroma_resume {
namespace {

// `next` is newer than `last` in wrapping order: half the number circle ahead.
bool newer_revision(std::uint32_t next, std::uint32_t last) { return static_cast<std::int32_t>(next - last) > 0; }

}  // namespace

std::shared_ptr<BrowserRecoveryBook> BrowserRecoveryBook::create(std::function<platform::runtime::Instant()> now) {
  if (!now) {
    // The runtime's clock where there is one (the control loop and the lanes
    // run in it); a booking from outside a runtime still books.
    now = [] {
      return platform::runtime::Handle::try_current() ? platform::runtime::now() : std::chrono::steady_clock::now();
    };
  }
  return std::shared_ptr<BrowserRecoveryBook>(new BrowserRecoveryBook(std::move(now)));
}

BrowserRecoveryLease BrowserRecoveryBook::register_lane(std::uint32_t sid, std::uint32_t epoch) {
  const std::uint64_t token = process_ids::next();
  {
    std::lock_guard lock(mutex_);
    entries_[sid] = Entry{.token = token, .epoch = epoch};
  }
  return BrowserRecoveryLease(shared_from_this(), token, sid, epoch);
}

bool BrowserRecoveryBook::book(Kind kind, std::uint32_t sid, std::uint32_t epoch, std::uint64_t token,
                               std::uint32_t revision) {
  const platform::runtime::Instant now = now_();
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(sid);
  if (it == entries_.end()) return false;
  Entry& entry = it->second;
  if (entry.epoch != epoch || entry.token != token) return false;
  std::optional<std::uint32_t>& last = entry.last_revision[static_cast<std::size_t>(kind)];
  if (last && !newer_revision(revision, *last)) return false;
  last = revision;
  if (!entry.pending) entry.booked_at = now;
  entry.pending = true;
  return true;
}

bool BrowserRecoveryBook::request(std::uint32_t sid, std::uint32_t epoch, std::uint64_t token, std::uint32_t revision) {
  return book(Kind::plain, sid, epoch, token, revision);
}

bool BrowserRecoveryBook::request_decoder(std::uint32_t sid, std::uint32_t epoch, std::uint64_t token,
                                          std::uint32_t revision) {
  return book(Kind::decoder, sid, epoch, token, revision);
}

bool BrowserRecoveryBook::request_watchdog(std::uint32_t sid, std::uint32_t epoch, std::uint64_t token,
                                           std::uint32_t revision) {
  return book(Kind::watchdog, sid, epoch, token, revision);
}

bool BrowserRecoveryBook::pending(std::uint32_t sid) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(sid);
  return it != entries_.end() && it->second.pending;
}

BrowserRecoveryLease::BrowserRecoveryLease(BrowserRecoveryLease&& other) noexcept
    : book_(std::move(other.book_)), token_(other.token_), sid_(other.sid_), epoch_(other.epoch_) {}

BrowserRecoveryLease& BrowserRecoveryLease::operator=(BrowserRecoveryLease&& other) noexcept {
  if (this != &other) {
    release();
    book_ = std::move(other.book_);
    token_ = other.token_;
    sid_ = other.sid_;
    epoch_ = other.epoch_;
  }
  return *this;
}

BrowserRecoveryLease::~BrowserRecoveryLease() { release(); }

void BrowserRecoveryLease::release() {
  if (!book_) return;
  {
    std::lock_guard lock(book_->mutex_);
    const auto it = book_->entries_.find(sid_);
    if (it != book_->entries_.end() && it->second.token == token_) book_->entries_.erase(it);
  }
  book_.reset();
}

bool BrowserRecoveryLease::take() {
  if (!book_) return false;
  std::lock_guard lock(book_->mutex_);
  const auto it = book_->entries_.find(sid_);
  if (it == book_->entries_.end() || it->second.token != token_ || it->second.epoch != epoch_) return false;
  it->second.booked_at.reset();
  return std::exchange(it->second.pending, false);
}

void BrowserRecoveryLease::discard_booked_before(platform::runtime::Instant at) {
  if (!book_) return;
  std::lock_guard lock(book_->mutex_);
  const auto it = book_->entries_.find(sid_);
  if (it == book_->entries_.end() || it->second.token != token_ || it->second.epoch != epoch_) return;
  BrowserRecoveryBook::Entry& entry = it->second;
  if (!entry.pending || !entry.booked_at || *entry.booked_at > at) return;
  entry.pending = false;
  entry.booked_at.reset();
}

}  // namespace tavric_host::chroma_resume
