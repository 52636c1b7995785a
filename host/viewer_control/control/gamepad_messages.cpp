#include "host/viewer_control/control/gamepad_messages.h"

#include "platform/log/log.h"

namespace tavric_host::control {

namespace {
constexpr std::string_view kTarget = "tavric_host::control";
// A pad reports sixty times a second: a line every 240 messages is one every few seconds.
constexpr std::uint64_t kLogEvery = 240;
}  // namespace

GamepadManager* GamepadMessages::usable(GamepadManager* manager) {
  if (manager != nullptr && manager->healthy()) return manager;
  if (latched_) return nullptr;
  latched_ = true;
  TAVRIC_INFO(kTarget, "gpad message dropped",
              {"reason", manager != nullptr ? "pad subsystem unhealthy" : "no virtual-gamepad backend"});
  return nullptr;
}

void GamepadMessages::take(const input::ClientMessage& message, bool may_act, GamepadManager* manager) {
  using M = input::ClientMessage;
  // A report's own generation, else the session's current one (0 here: this
  // host keeps no native output watch for pads).
  if (const auto* pad = message.get_if<M::Gpad>()) {
    ++forwarded_;
    if (!may_act) {
      if (dropped_ % kLogEvery == 0) {
        TAVRIC_INFO(kTarget, "gpad rx: dropped by may_act gate", {"cid", cid_}, {"n", dropped_});
      }
      ++dropped_;
      return;
    }
    if (forwarded_ == 1 || forwarded_ % kLogEvery == 0) {
      TAVRIC_INFO(kTarget, "gpad rx: forwarding to manager", {"cid", cid_}, {"n", forwarded_});
    }
    if (GamepadManager* m = usable(manager)) {
      m->state(cid_, pad->i, pad->g, GpadState{pad->b, pad->lt, pad->rt, pad->lx, pad->ly, pad->rx, pad->ry});
    }
  } else if (const auto* arrive = message.get_if<M::GpadArrive>()) {
    if (!may_act) return;
    if (GamepadManager* m = usable(manager)) m->arrive(cid_, arrive->i, arrive->g, arrive->rumble);
  } else if (const auto* depart = message.get_if<M::GpadDepart>()) {
    if (!may_act) return;
    if (GamepadManager* m = usable(manager)) m->depart(cid_, depart->i, depart->g);
  }
}

}  // namespace tavric_host::control
