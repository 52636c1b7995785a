// Fakes for tests and benchmarks of the control channel: an authority that
// records what it is asked and takes the kinds it is told to take, and
// handlers that record which family each message reached.
//
//   RecordingAuthority authority(Mode::actor);         // takes input kinds
//   authority.fail_on = 12;                            // "claim" ends the loop
//   RecordingHandlers handlers;
//   ... run_message_loop(reader, authority, ctx) ...
//   EXPECT_EQ(handlers.calls, (std::vector<std::string>{"input:pmove"}));
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/viewer_control/control/message_handlers.h"
#include "host/viewer_control/control_authority/authority.h"
#include "host/viewer_control/control_authority/permissions.h"
#include "host/viewer_control/input/client_message.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::control::testing {

// Provides both partners of the control message loop, an authority and a set of handlers, plus
// fixed permissions. The mode decides whether the authority takes input messages itself or reports
// them as not handled; authority-only messages it takes in either mode. Presets can make a message
// end the loop, wait for a task or wait for good. Those tasks hold plain pointers to the fakes, so
// a fake must outlive the waits it has handed out. Pointing the authority's journal at the
// handlers' call list puts the events of both in one sequence.
enum class Mode : std::uint8_t { actor, reference };

class RecordingAuthority {
 public:
  using Inputs = authority::ControlInputs<platform::runtime::mpsc::Sender<std::vector<std::uint8_t>>>;
  struct Wiring {
    std::uint64_t connection_id = 0;
  };

  explicit RecordingAuthority(Mode mode) : mode_(mode) {}

  platform::runtime::Task<std::expected<Wiring, authority::ControlError>> initialize(Inputs inputs) {
    // Counted before the refusal is looked at, so refused attempts are included.
    ++initialized;
    // Comes before the outbox is used, so a refused start queues no first frame.
    if (refuse_initialize) co_return std::unexpected(authority::ControlError{*refuse_initialize});
    // Awaited before returning, so the frame has gone to the outbox by the time the caller gets
    // its wiring. The result of the send is dropped, and a failed send does not fail the start.
    if (first_frame) (void)co_await inputs.outbox.send(*first_frame);
    co_return Wiring{.connection_id = 5};
  }

  // The presets are tried in a fixed order: fail, wait, hold, and only then the normal choice by
  // family. With `fail_on` and `wait_on` both 12, message 12 ends the loop and its wait is never
  // created.
  authority::Flow dispatch(input::ClientMessage& message) {
    const std::size_t index = message.index();
    // Recorded before any decision, so a message that ends the loop is still the last one in
    // `seen`. With `record` off, the list does not grow over a long run.
    if (record) seen.push_back(index);
    if (fail_on && *fail_on == index) return authority::Flow::end("authority refused " + std::to_string(index));
    if (wait_on && *wait_on == index) return authority::Flow::wait(waited(this));
    if (hold_on && *hold_on == index) return authority::Flow::wait(held(this));
    // An input message is handled in actor mode and not handled in reference mode; a media message
    // is not handled in either, since its family matches neither test.
    const bool takes = handler_family(index) == HandlerFamily::authority_only ||
                       (mode_ == Mode::actor && handler_family(index) == HandlerFamily::input);
    return takes ? authority::Flow::handled() : authority::Flow::not_handled();
  }

  std::shared_ptr<control_liveness::Retirement> retirement(const authority::SharedFlag& /*flag*/) {
    // The callback captures `this`, so the authority must still exist whenever the retirement
    // fires. The shared flag passed in plays no part.
    return control_liveness::Retirement::make([this] { ++retired; });
  }

  // Counts and journals the commit at once, then picks how to answer. When `latch_waits` is set, a
  // refusal comes out of the task instead of the immediate answer, with the same "capability
  // commit: " text, so a test can drive both routes with one `refuse_caps`.
  authority::Flow capability_latched(const input::ClientMessage& /*caps*/) {
    ++latched;
    if (journal) journal->emplace_back("commit");
    if (latch_waits) return authority::Flow::wait(committed(this));
    if (refuse_caps) return authority::Flow::end("capability commit: " + *refuse_caps);
    return authority::Flow::handled();
  }

  bool record = true;
  std::vector<std::size_t> seen;
  std::optional<std::size_t> fail_on;
  std::optional<std::size_t> wait_on;
  // The message's wait never ends: the loop reads nothing more.
  std::optional<std::size_t> hold_on;
  std::optional<std::string> refuse_caps;
  // The commit answers a task (which refuses with `refuse_caps`, if set).
  bool latch_waits = false;
  // Where the commit notes "commit" (and "commit_done" once its task ran),
  // to see it in order with the handlers' calls.
  std::vector<std::string>* journal = nullptr;
  std::optional<std::string> refuse_initialize;
  // Queued on the outbox by `initialize`.
  std::optional<std::vector<std::uint8_t>> first_frame;
  int initialized = 0;
  int retired = 0;
  int latched = 0;
  int waits_done = 0;
  int holding = 0;

 private:
  // The tasks are static functions taking the object as a parameter because a coroutine copies its
  // parameters into its own frame, whereas the captures of a lambda would die with the lambda.
  static platform::runtime::Task<authority::ControlResult> waited(RecordingAuthority* self) {
    ++self->waits_done;
    co_return authority::ControlResult{};
  }
  static platform::runtime::Task<authority::ControlResult> held(RecordingAuthority* self) {
    // Marks that the hold was entered. It is never lowered, because the sleep below does not end.
    ++self->holding;
    co_await platform::runtime::sleep_forever();
    // Not reached; it gives the coroutine a return value on its only path out.
    co_return authority::ControlResult{};
  }
  static platform::runtime::Task<authority::ControlResult> committed(RecordingAuthority* self) {
    // Written before the refusal, so a commit that fails in its task still leaves "commit"
    // followed by "commit_done".
    if (self->journal) self->journal->emplace_back("commit_done");
    if (self->refuse_caps)
      co_return std::unexpected(authority::ControlError{"capability commit: " + *self->refuse_caps});
    co_return authority::ControlResult{};
  }

  Mode mode_;
};

// The class has no base to override, so this is where a signature that no longer fits the
// authority concept is caught, rather than inside the loop that uses it.
static_assert(authority::ControlAuthority<RecordingAuthority>);

// Records "<family>:<tag>" per call.
class RecordingHandlers : public MessageHandlers {
 public:
  bool liveness_ready(const ClientMessage::ControlReady& /*message*/) override {
    calls.emplace_back("ready");
    return ready_answer;
  }
  void liveness_pong(const ClientMessage::ControlPong& /*message*/) override { calls.emplace_back("pong"); }
  void support_video(const ClientMessage::SupportVideo& /*message*/) override { calls.emplace_back("support_video"); }
  void latch_wire(const ClientMessage::Caps& /*caps*/) override {
    // `record` silences this line and the family entries; ready, pong and video support are noted
    // regardless.
    if (record) calls.emplace_back("wire:caps");
  }
  Flow input(ClientMessage& m) override { return note("input", m); }
  Flow feedback(ClientMessage& m) override { return note("feedback", m); }
  Flow link_feedback(ClientMessage& m) override { return note("link_feedback", m); }
  Flow repair(ClientMessage& m) override { return note("repair", m); }
  Flow media(ClientMessage& m) override {
    Flow f = note("media", m);
    // The message is noted above before the wait is returned, so its "media:" entry precedes
    // "media_done", and anything the loop does in between would show up between the two.
    if (media_waits) return Flow::wait(media_done(this));
    return f;
  }
  Flow dictation(ClientMessage& m) override {
    // Returns before noting, so a dictation message that meets a full queue leaves no entry and
    // ends the loop.
    if (dictation_full) return Flow::end("dictation queue full");
    return note("dictation", m);
  }
  Flow logout(ClientMessage& m) override { return note("logout", m); }
  Flow host_command(ClientMessage& m) override { return note("host_command", m); }
  Flow gamepad(ClientMessage& m) override { return note("gamepad", m); }
  Flow xr_log(ClientMessage& m) override { return note("xr_log", m); }
  Flow skew(ClientMessage& m) override { return note("skew", m); }
  // A count rather than a flag, so a test can require that the end was reported exactly once.
  void loop_ended() override { ++ended; }

  bool record = true;
  bool ready_answer = true;
  bool dictation_full = false;
  // "media" entries answer a task that records "media_done".
  bool media_waits = false;
  std::vector<std::string> calls;
  int ended = 0;

 private:
  static platform::runtime::Task<authority::ControlResult> media_done(RecordingHandlers* self) {
    self->calls.emplace_back("media_done");
    co_return authority::ControlResult{};
  }

  Flow note(const char* family, const ClientMessage& m) {
    if (record) {
      const std::size_t i = m.index();
      // An index beyond the tag table is written as "?", for example "input:?", instead of reading
      // past its end.
      calls.push_back(std::string(family) + ":" +
                      std::string(i < input::client_message_tags.size() ? input::client_message_tags[i] : "?"));
    }
    return Flow::handled();
  }
};

// Fixed answers for every permission slot.
struct FixedPermissions final : authority::SessionPermissions {
  bool console = false;
  bool act = true;
  bool video = true;
  bool audio = true;
  bool camera = true;
  bool principal = true;
  std::optional<bool> controller;  // holds the controller role; none: as `act`
  bool console_only() const override { return console; }
  // The arguments are ignored here and in the two methods below, so an answer changes only when
  // the test changes a field.
  bool may_act(bool /*r*/, std::uint64_t /*s*/) const override { return act; }
  // Lets a test separate the two rights: with `act` true and `controller` false the viewer may act
  // but not configure media, and with `controller` unset both follow `act`.
  bool may_configure_media(bool /*r*/, std::uint64_t /*s*/) const override { return controller.value_or(act); }
  bool may_dictate(bool /*r*/, std::uint64_t /*s*/) const override { return act; }
  bool is_control_principal() const override { return principal; }
  bool may_receive_video() const override { return video; }
  bool may_receive_audio() const override { return audio; }
  // Fixed, with no field behind it, unlike the camera.
  bool may_send_microphone() const override { return true; }
  bool may_send_camera() const override { return camera; }
  bool is_remote() const override { return false; }
  // Agrees with `is_remote` being false: these permissions describe a session that is not remote,
  // so there is no binding to give.
  std::optional<authority::RemoteBinding> remote_binding() const override { return std::nullopt; }
};

}  // namespace tavric_host::control::testing
