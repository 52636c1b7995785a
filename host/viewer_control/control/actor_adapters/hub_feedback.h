// The actor authority's view of the session's feedback book, over the
// session's real feedback hub: the page's visibility, each stream's live
// lane epoch and the video-permission hook the actor attached.
//
//   auto hub = feedback::SessionFeedback::create();
//   ActorControlParts parts{.feedback = std::make_shared<HubFeedback>(hub), ...};
//
// Resuming the video (every live stream) or one stream restarts the lanes'
// delivery windows and asks the streams' producers for a key; a stream
// resumed with its generation is resumed only while that is its producer's
// lane epoch. The hub freezes no recovery-cut evidence while the page is
// hidden, so there is none to discard.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "host/viewer_control/control/actor_authority.h"

namespace tavric_host::feedback {
class SessionFeedback;
}  // namespace tavric_host::feedback

namespace tavric_host::control::actor_adapters {

class HubFeedback final : public authority::ActorFeedback {
 public:
  // `hub` is required.
  explicit HubFeedback(std::shared_ptr<feedback::SessionFeedback> hub);

  void note_visibility(bool visible) override;
  void resume_actor_video() override;
  void discard_frozen_cut_evidence() override {}
  std::optional<std::uint32_t> current_epoch(std::uint32_t sid) override;
  std::optional<bool> video_permitted(std::uint32_t sid, std::uint32_t epoch) override;
  // `resume` false: whatever the producer's epoch.
  void resume_actor_stream(std::uint32_t sid, bool resume, std::uint32_t generation) override;

 private:
  std::shared_ptr<feedback::SessionFeedback> hub_;
};

}  // namespace tavric_host::control::actor_adapters
