// A scriptable stand-in for the session's media owners: every call is noted
// as one line ("hevc:register 1", "wire:chunk_v2 on", ...) in arrival order,
// and the questions answer what the test set.
//
//   FakeMediaOwners owners;
//   owners.lanes = {{1, 4}};
//   owners.offer = 77;
//   ... handlers.media(chroma_caps) ...
//   EXPECT_EQ(owners.calls, (std::vector<std::string>{"vote 1/4 rev 2 640x360 offer 77 hevc 1"}));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/viewer_control/control/media_owners.h"

namespace tavric_host::control::testing {

// Turns calls on the session's media owners into text lines and answers their questions from
// public fields. All lines go through one helper into one list, so the order between video, audio,
// camera and probe settings can be asserted. HEVC registrations also keep live state, which shows
// whether each viewer registered was later removed. A few questions, such as the live lanes and
// the chroma offer, are answered silently.
class FakeMediaOwners final : public ViewerMediaOwners {
 public:
  void advertise_repair_wire(RepairWire wire, bool on) override {
    // Indexed by the enumerator's numeric value, so the names must follow the order of
    // `RepairWire` and cover all of it.
    static constexpr const char* kNames[] = {"chunk_v1", "chunk_v2", "whole_chunk", "outage_holes"};
    note(std::string("wire:") + kNames[static_cast<int>(wire)] + (on ? " on" : " off"));
  }
  // The three probe-lane questions are noted as well as answered, so a test can see whether and
  // when the handler asked, not just what it did with the answer.
  bool dc_partial_probe_lane() override { return ask("ask:dc_partial", dc_partial_lane); }
  bool wt_single_stream_probe_lane() override { return ask("ask:wt_single", wt_single_lane); }
  bool wt_frame_probe_lane() override { return ask("ask:wt_frame", wt_frame_lane); }

  std::uint64_t register_hevc_viewer(bool hevc) override {
    // Incremented before use, so ids start at 1 and are not reused: after registering 1 and 2 and
    // removing 1, the next viewer gets 3.
    const std::uint64_t id = ++next_id;
    registered.push_back(id);
    note("hevc:register " + std::to_string(id) + (hevc ? " hevc" : " no-hevc"));
    return id;
  }
  void deregister_hevc_viewer(std::uint64_t id) override {
    // An unknown or already removed id erases nothing, yet the line below is still noted, so a
    // double removal shows up as two lines.
    std::erase(registered, id);
    note("hevc:deregister " + std::to_string(id));
  }
  std::optional<std::uint64_t> chroma_hevc_offer(std::uint32_t /*sid*/, std::uint32_t /*w*/,
                                                 std::uint32_t /*h*/) override {
    // The same offer for any stream and size, and not noted; it becomes visible when the caller
    // passes it back as the token of a vote.
    return offer;
  }
  void set_viewport_mode(std::uint32_t w, std::uint32_t h, bool adaptive, bool fit) override {
    // The leading space in each flag name separates the fields: 640 by 360, adaptive but not
    // fitted, gives "viewport 640x360 adaptive=1 fit=0".
    note("viewport " + std::to_string(w) + "x" + std::to_string(h) + flag(" adaptive", adaptive) + flag(" fit", fit));
  }

  void set_viewer_hevc(bool hevc) override { note(flag("viewer_hevc", hevc)); }
  void set_viewer_av1(bool av1) override { note(flag("viewer_av1", av1)); }
  void set_wt_probe_capable(bool on) override { note(flag("wt_probe", on)); }
  void set_wt_single_mixed_receipts(bool on) override { note(flag("wt_single_mixed", on)); }
  void set_dc_probe_capable(bool on) override { note(flag("dc_probe", on)); }
  void set_wt_frame_probe_capable(bool on) override { note(flag("wt_frame_probe", on)); }
  void set_mixed_chroma_receipts(bool on) override { note(flag("mixed_chroma", on)); }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> live_lanes() override { return lanes; }
  bool set_chroma_vote(std::uint32_t sid, std::uint32_t epoch, std::uint64_t rev, std::uint32_t w, std::uint32_t h,
                       std::uint64_t token, bool hevc) override {
    // Stream 1, epoch 4, revision 2 at 640 by 360 with token 77 and HEVC gives "vote 1/4 rev 2
    // 640x360 offer 77 hevc=1". The line is written even when `vote_counts` makes the answer
    // false.
    note("vote " + std::to_string(sid) + "/" + std::to_string(epoch) + " rev " + std::to_string(rev) + " " +
         std::to_string(w) + "x" + std::to_string(h) + " offer " + std::to_string(token) + flag(" hevc", hevc));
    return vote_counts;
  }
  bool request_eco_fps_cap(std::uint32_t fps) override {
    note("eco_fps " + std::to_string(fps));
    return fps_accepted;
  }
  void set_focused_eco_fps_cap(std::uint32_t fps) override { note("focused_eco_fps " + std::to_string(fps)); }
  void set_chroma_control(bool on) override { note(flag("chroma", on)); }
  std::uint64_t note_quality_issued() override {
    note("quality_issued");
    // Does not advance by itself: two issues in a row get the same number unless the test changes
    // `owner_gen` between them.
    return owner_gen;
  }
  bool actor_linked() override { return actor; }
  void wake_allocation_policy() override { note("wake_policy"); }

  void apply_audio(bool on, std::uint32_t kbps) override { note(flag("audio", on) + " " + std::to_string(kbps)); }
  void enable_camera() override { note("camera:enable"); }
  void end_camera() override { note("camera:end"); }
  void set_reduce_motion(bool on) override { note(flag("reduce_motion", on)); }

  // Answers.
  bool dc_partial_lane = true;
  bool wt_single_lane = true;
  bool wt_frame_lane = true;
  // Stream and epoch, in that order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> lanes;
  std::optional<std::uint64_t> offer;
  bool vote_counts = true;
  bool fps_accepted = true;
  bool actor = false;
  std::uint64_t owner_gen = 0;

  std::vector<std::string> calls;
  // HEVC votes registered and not yet deregistered.
  std::vector<std::uint64_t> registered;

 private:
  static std::string flag(const std::string& name, bool on) { return name + (on ? "=1" : "=0"); }
  void note(std::string line) { calls.push_back(std::move(line)); }
  // Notes first and then returns the answer it was given, which lets each question stay a single
  // expression.
  bool ask(const char* what, bool answer) {
    note(what);
    return answer;
  }

  std::uint64_t next_id = 0;
};

}  // namespace tavric_host::control::testing
