#include "host/viewer_control/control/owners/repair_outbox.h"

#include <utility>
#include <vector>

#include "host/viewer_feedback/feedback/carrier_bindings.h"

namespace tavric_host::control::owners {

namespace {

class QueueOutbox final : public feedback::ControlOutbox {
 public:
  explicit QueueOutbox(NoticeQueue queue) : queue_(std::move(queue)) {}
  bool try_send(std::vector<std::uint8_t> frame) override { return queue_(std::move(frame)); }

 private:
  NoticeQueue queue_;
};

}  // namespace

std::function<void(NoticeQueue)> repair_outbox_installer(std::shared_ptr<feedback::CarrierBindings> bindings) {
  return [bindings = std::move(bindings)](NoticeQueue queue) {
    if (bindings && queue) (void)bindings->set_dc_repair_outbox(std::make_shared<QueueOutbox>(std::move(queue)));
  };
}

}  // namespace tavric_host::control::owners
