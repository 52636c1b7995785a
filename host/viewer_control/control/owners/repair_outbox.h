// The session's repair answers (the feedback book's notices) leave through
// the session's control outbox. The control task hands over what queues a
// finished frame without waiting; the installer makes it the outbox of the
// book's carrier bindings, the only part of the book it touches. A book
// takes one outbox for its life: a later installation is ignored.
//
//   ControlTaskInputs in;
//   in.install_repair_outbox = repair_outbox_installer(std::shared_ptr<CarrierBindings>(hub, &hub->carriers()));
#pragma once

#include <functional>
#include <memory>

#include "host/viewer_control/control/control_task.h"

namespace tavric_host::feedback {
class CarrierBindings;
}  // namespace tavric_host::feedback

namespace tavric_host::control::owners {

std::function<void(NoticeQueue)> repair_outbox_installer(std::shared_ptr<feedback::CarrierBindings> bindings);

}  // namespace tavric_host::control::owners
