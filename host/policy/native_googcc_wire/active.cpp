/*
 * Connects the writers' bracket interface to the free `begin` and `complete` functions, taking the
 * context from the running task. `ActiveWrites::begin` opens the bracket and hands it over as an
 * `OpenPending`, or a null pointer when no context is active. The writer then calls
 * `entering_wire` and finally `complete`, which uses the `Pending` up, so nothing else may be
 * called on the bracket after it.
 */
#include "host/policy/native_googcc_wire/active.h"

namespace tavric_host::native_googcc_wire {
namespace {

namespace rtp = platform::webrtc::rtp;
using platform::runtime::Task;

class OpenPending final : public native_rtp_feedback::OpenBracket {
 public:
  explicit OpenPending(Pending pending) : pending_(std::move(pending)) {}

  std::optional<native_rtp_feedback::PhysicalClass> physical_class() const override {
    return pending_->context().physical_class;
  }
  Result<void> entering_wire(const rtp::Packet& packet, std::size_t network_bytes) override {
    return pending_->entering_wire(packet, network_bytes);
  }
  Task<Result<std::size_t>> complete(const rtp::Packet& packet, Result<std::size_t> written, std::uint64_t rtp_bytes,
                                     std::uint64_t overhead) override {
    if (!pending_) co_return std::unexpected(error("GoogCC write bracket completed twice"));
    // Moving out leaves the optional engaged, so the reset is what makes a second call fail. Both
    // happen before the await, so this holds even while the first completion is suspended.
    Pending open = std::move(*pending_);
    pending_.reset();
    auto accounted =
        co_await native_googcc_wire::complete(std::move(open), packet, std::move(written), rtp_bytes, overhead);
    if (!accounted) co_return std::unexpected(std::move(accounted.error()));
    // May itself hold the transport's error; only a failed accounting returns above.
    co_return std::move(accounted->written);
  }

 private:
  std::optional<Pending> pending_;
};

}  // namespace

std::shared_ptr<Context> ActiveWrites::active() const {
  const std::shared_ptr<Context>* context = ACTIVE.get();
  return context != nullptr ? *context : nullptr;
}

Task<Result<std::unique_ptr<native_rtp_feedback::OpenBracket>>> ActiveWrites::begin(const rtp::Header& header,
                                                                                    std::optional<std::uint16_t> twcc) {
  auto opened = co_await native_googcc_wire::begin(active(), header, twcc);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  if (!*opened) co_return std::unique_ptr<native_rtp_feedback::OpenBracket>{};
  co_return std::make_unique<OpenPending>(std::move(**opened));
}

}  // namespace tavric_host::native_googcc_wire
