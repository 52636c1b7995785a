// The send book of one native session, as far as the native send statistics
// use it: the session's optional repair credit and the shared handle that
// codec reservations hand to the native policy. The send ledger proper (sent
// packets, overheads, repair round trips) grows here with the RTP send path.
//
//   auto locked = book->lock();
//   if (locked.book.credit) locked.book.credit->set_reservation(now, bps);
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "host/policy/native_fec/session_credit.h"

namespace tavric_host::native_rtp_feedback {

// What a codec reservation passes on to the policy; its contents belong to
// the send ledger.
struct SendBookShared {};

struct SendBook {
  // Absent until the frame protection funds it.
  std::optional<native_fec::SessionCredit> credit;
  std::shared_ptr<SendBookShared> shared = std::make_shared<SendBookShared>();
};

// The book behind its own mutex, shared by the pacer, the pump and the
// session's statistics.
class SendBookCell {
 public:
  struct Locked {
    std::unique_lock<std::mutex> guard;
    SendBook& book;
  };
  Locked lock() { return Locked{std::unique_lock(mutex_), book_}; }

 private:
  std::mutex mutex_;
  SendBook book_;
};

}  // namespace tavric_host::native_rtp_feedback
