// The actor authority's view of the session's feedback book, over the
// session's real feedback hub: the page's visibility, each stream's live
// lane epoch and the video-permission hook the actor attached.
//
//   auto hub = feedback::SessionFeedback::create();
//   ActorControlParts parts{.feedback = std::make_shared<HubFeedback>(hub), ...};
//
// The hub keeps no paused actor video and no frozen recovery-cut evidence
// yet, so resuming the video, a stream, and discarding that evidence leave it
// as it is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "host/control/actor_authority.h"

namespace tavric_host::feedback {
class SessionFeedback;
}  // namespace tavric_host::feedback

namespace tavric_host::control::actor_adapters {

class HubFeedback final : public authority::ActorFeedback {
 public:
  // `hub` is required.
  explicit HubFeedback(std::shared_ptr<feedback::SessionFeedback> hub);

  void note_visibility(bool visible) override;
  void resume_actor_video() override {}
  void discard_frozen_cut_evidence() override {}
  std::optional<std::uint32_t> current_epoch(std::uint32_t sid) override;
  std::optional<bool> video_permitted(std::uint32_t sid, std::uint32_t epoch) override;
  void resume_actor_stream(std::uint32_t /*sid*/, bool /*resume*/, std::uint32_t /*generation*/) override {}

 private:
  std::shared_ptr<feedback::SessionFeedback> hub_;
};

}  // namespace tavric_host::control::actor_adapters
