/*
 * Wraps the feedback book's recovery service in the interface a data-channel lane drives. The
 * factory's lambda checks its setup, builds a service on the lane's ledger and gives it the lane's
 * stop as its closed signal. Calls from the lane pass straight through the wrapper, and when the
 * service closes the lane, that same stop is what ends the lane's task.
 */
#include "host/lanes/stream_supervisor/dc_recovery_factory.h"

#include <utility>

#include "host/viewer_feedback/feedback/recovery_service.h"

namespace tavric_host::stream_supervisor {
namespace {

namespace drs = feedback::dc_recovery_service;

// The lane's stop as the service's closed signal: closing the lane stops it.
class StopClosed final : public drs::LaneClosed {
 public:
  explicit StopClosed(std::shared_ptr<StopSignal> stop) : stop_(std::move(stop)) {}
  bool is_set() const override { return stop_->is_set(); }
  void close() override { stop_->trigger(); }

 private:
  std::shared_ptr<StopSignal> stop_;
};

class BookRecoveryService final : public DcRecoveryService {
 public:
  explicit BookRecoveryService(std::shared_ptr<drs::Service> service) : service_(std::move(service)) {}
  Poll poll(platform::runtime::Instant now) override {
    // The service's stop flag reaches the lane as exhausted; the next poll time is passed on
    // unchanged.
    const drs::Service::Poll p = service_->poll(now);
    return Poll{.next = p.next, .exhausted = p.stop};
  }
  platform::runtime::Notify& notify() override { return service_->notify(); }
  bool note(std::uint32_t fid, std::uint64_t src_gen, std::optional<std::uint64_t> owner,
            platform::runtime::Instant base, Check check) override {
    return service_->note(fid, src_gen, owner, base, std::move(check));
  }
  void fail(std::uint32_t fid, std::uint64_t src_gen, std::optional<std::uint64_t> owner) override {
    service_->fail(fid, src_gen, owner);
  }

 private:
  std::shared_ptr<drs::Service> service_;
};

}  // namespace

DcRecoveryFactory dc_recovery_factory(std::shared_ptr<std::atomic<std::uint64_t>> next_physical) {
  return [next_physical = std::move(next_physical)](DcRecoverySetup setup) -> std::shared_ptr<DcRecoveryService> {
    if (!setup.feedback || !setup.ledger) return nullptr;
    // StopClosed uses its stop without a null check, so a setup that brings none gets a fresh
    // signal of its own.
    std::shared_ptr<StopSignal> stop = setup.stop ? std::move(setup.stop) : StopSignal::create();
    std::atomic<std::uint64_t> single{1};
    // The shared counter lives in the lambda, so every call of one factory draws on the same
    // count: starting at 1, it stands at 2 after the first service. The local fallback starts over
    // in each call.
    std::atomic<std::uint64_t>& counter = next_physical ? *next_physical : single;
    auto service = drs::Service::create(drs::LaneSetup{.feedback = std::move(setup.feedback),
                                                       .ledger = std::move(setup.ledger),
                                                       .sid = setup.sid,
                                                       .epoch = setup.epoch,
                                                       .label = std::move(setup.label),
                                                       .channel_id = setup.channel_id,
                                                       .closed = std::make_shared<StopClosed>(std::move(stop)),
                                                       .clock = {}},
                                        counter);
    return std::make_shared<BookRecoveryService>(std::move(service));
  };
}

}  // namespace tavric_host::stream_supervisor
