#include "host/encode/encode_vt_mac/loss_book.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "host/policy/base_au_diag/base_au_diag.h"
#include "platform/log/log.h"

namespace tavric_host::encode_vt_mac {

namespace {
struct Entry {
  std::uintptr_t session;
  std::uint32_t fid;
  VtLossReceipt receipt;
};
// The encoder losses of the process: the loss receipts, the newest last,
// with their lock, and the count of outputs dropped.
struct Book {
  std::mutex mu;
  std::deque<Entry> entries;  // guarded by mu
  std::atomic<std::uint64_t> frames_dropped{0};
};
// NOLINTNEXTLINE(cert-err58-cpp): an allocation failure before main ends the process either way
Book g_book;
}  // namespace

std::uint64_t note_vt_frame_dropped() noexcept { return g_book.frames_dropped.fetch_add(1) + 1; }

std::uint64_t vt_frames_dropped() noexcept { return g_book.frames_dropped.load(); }

void note_vt_loss_receipt(std::uintptr_t session, std::uint32_t fid, const VtLossReceipt& receipt) {
  {
    std::lock_guard lock(g_book.mu);
    if (g_book.entries.size() >= kLossBookBound) g_book.entries.pop_front();
    g_book.entries.push_back({session, fid, receipt});
  }
  if (base_au_diag::enabled()) {
    TAVRIC_INFO("tavric_host::encode_vt_mac", "BASE VT terminal loss receipt", {"session", session}, {"fid", fid},
                {"reason", receipt.reason}, {"status", receipt.status}, {"info_flags", receipt.info_flags},
                {"sample_was_null", receipt.sample_was_null});
  }
}

void note_vt_lost(std::uintptr_t session, std::uint32_t fid) { note_vt_loss_receipt(session, fid, VtLossReceipt{}); }

bool vt_lost(std::uintptr_t session, std::uint32_t fid) {
  std::lock_guard lock(g_book.mu);
  return std::any_of(g_book.entries.rbegin(), g_book.entries.rend(),
                     [&](const Entry& e) { return e.session == session && e.fid == fid; });
}

void clear_vt_lost(std::uintptr_t session) {
  std::lock_guard lock(g_book.mu);
  std::erase_if(g_book.entries, [&](const Entry& e) { return e.session == session; });
}

namespace testing {
std::size_t loss_book_size() {
  std::lock_guard lock(g_book.mu);
  return g_book.entries.size();
}
void clear_loss_book() {
  std::lock_guard lock(g_book.mu);
  g_book.entries.clear();
}
}  // namespace testing

}  // namespace tavric_host::encode_vt_mac
