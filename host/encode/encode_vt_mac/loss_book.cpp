#include "host/encode/encode_vt_mac/loss_book.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "host/policy/base_au_diag/base_au_diag.h"
#include "platform/log/log.h"

namespace tavric_host::encode_vt_mac {

std::atomic<std::uint64_t> VT_FRAMES_DROPPED{0};

namespace {
struct Entry {
  std::uintptr_t session;
  std::uint32_t fid;
  VtLossReceipt receipt;
};
std::mutex g_mu;
// NOLINTNEXTLINE(cert-err58-cpp): an allocation failure before main ends the process either way
std::deque<Entry> g_book;  // guarded by g_mu
}  // namespace

void note_vt_loss_receipt(std::uintptr_t session, std::uint32_t fid, const VtLossReceipt& receipt) {
  {
    std::lock_guard lock(g_mu);
    if (g_book.size() >= kLossBookBound) g_book.pop_front();
    g_book.push_back({session, fid, receipt});
  }
  if (base_au_diag::enabled()) {
    TAVRIC_INFO("tavric_host::encode_vt_mac", "BASE VT terminal loss receipt", {"session", session}, {"fid", fid},
                {"reason", receipt.reason}, {"status", receipt.status}, {"info_flags", receipt.info_flags},
                {"sample_was_null", receipt.sample_was_null});
  }
}

void note_vt_lost(std::uintptr_t session, std::uint32_t fid) { note_vt_loss_receipt(session, fid, VtLossReceipt{}); }

bool vt_lost(std::uintptr_t session, std::uint32_t fid) {
  std::lock_guard lock(g_mu);
  return std::any_of(g_book.rbegin(), g_book.rend(),
                     [&](const Entry& e) { return e.session == session && e.fid == fid; });
}

void clear_vt_lost(std::uintptr_t session) {
  std::lock_guard lock(g_mu);
  std::erase_if(g_book, [&](const Entry& e) { return e.session == session; });
}

namespace testing {
std::size_t loss_book_size() {
  std::lock_guard lock(g_mu);
  return g_book.size();
}
void clear_loss_book() {
  std::lock_guard lock(g_mu);
  g_book.clear();
}
}  // namespace testing

}  // namespace tavric_host::encode_vt_mac
