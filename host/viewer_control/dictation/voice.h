// The session's dictation worker: a viewer in control dictates into the Mac's
// focused text field through the helper program "tavric-dictation" beside
// the host executable. The worker starts one helper per utterance, feeds it
// the viewer's audio as JSON lines, forwards every line the helper writes
// back to the viewer as a "dictation" frame, and kills the helper when the
// utterance ends, whatever ended it.
//
//   auto [tx, rx] = mpsc::channel<Command>(kCommandQueue);   // tx: the message loop
//   auto voice = std::make_shared<SessionVoice>(std::move(rx), std::move(ctx));
//   co_await voice->run();         // a branch of the control task; ends when tx is gone
//   co_await voice->shutdown();    // after the race: no helper outlives the session
//
// An utterance holds only while its gate holds: the session may dictate and
// send its microphone, its controller generation is the one it started
// under, and the clipboard's text length is the one it started with (so
// text copied on the Mac mid-dictation stops it). A failure the viewer is
// still entitled to hear about is reported as "Dictation unavailable or
// interrupted"; the failure's own text stays in the host.
//
// Everything is bounded: chunks of at most 3,200 bytes and 960,000 bytes an
// utterance, helper lines of at most 16 KiB, 1 s per write to the helper,
// frames put on the outbox without waiting (a full outbox fails the
// utterance), and a deadline of 30 s (180 s to prepare, 12 s after finish).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/viewer_control/dictation/command.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/process.h"
#include "platform/runtime/task.h"

namespace tavric_host::dictation {

namespace rt = platform::runtime;

inline constexpr std::size_t kMaxChunkText = 4268;
inline constexpr std::size_t kMaxChunkBytes = 3200;
inline constexpr std::uint64_t kMaxUtteranceBytes = 960000;
inline constexpr std::size_t kMaxHelperLine = 16384;
inline constexpr std::size_t kHelperReadBlock = 8192;
inline constexpr std::size_t kMaxFrameJson = 16384;
inline constexpr std::chrono::seconds kPrepareDeadline{180};
inline constexpr std::chrono::seconds kStartDeadline{30};
inline constexpr std::chrono::seconds kReadyDeadline{30};
inline constexpr std::chrono::seconds kFinishDeadline{12};
inline constexpr std::chrono::seconds kWriteLimit{1};
inline constexpr std::chrono::milliseconds kTick{50};

inline constexpr std::string_view kNeedsControl = "Dictation needs an active input target and microphone permission";
inline constexpr std::string_view kStillFinishing = "Previous dictation is still finishing";
inline constexpr std::string_view kInterrupted = "Dictation unavailable or interrupted";

using Error = std::string;

// "tavric-dictation" beside the running executable, when it is a regular file.
std::optional<std::filesystem::path> helper();

// The decoded size of one audio chunk: even, 2 to 3,200 bytes.
std::expected<std::size_t, Error> pcm_bytes(std::string_view chunk);

// Puts one framed control message (length prefix and JSON) on the session's
// outbox without waiting; false when the outbox is full or closed.
using FrameSender = std::function<bool(std::vector<std::uint8_t> frame)>;

// Sends `object_json` (a JSON object, or null for an empty one) with "t"
// "dictation" and "id" set, keys in ascending order.
std::expected<void, Error> report(const FrameSender& send, std::uint32_t id, std::string_view object_json);

// What the worker asks of the session. Actor mode: the input route admits
// text and the session may receive audio; reference mode: the session may
// dictate and send its microphone.
struct VoiceContext {
  FrameSender send;
  std::function<bool()> permits;
  // The controller generation of the session's role watch (0 without one).
  std::function<std::uint64_t()> generation = [] { return std::uint64_t{0}; };
  // The UTF-8 length of the clipboard text the session sees (0 without a watch).
  std::function<std::size_t()> clipboard_length = [] { return std::size_t{0}; };
  // Where the helper is; tests point it elsewhere.
  std::function<std::optional<std::filesystem::path>()> locate = helper;
};

namespace internal {
struct Utterance;
}

class SessionVoice {
 public:
  SessionVoice(rt::mpsc::Receiver<Command> commands, VoiceContext ctx);
  ~SessionVoice();
  SessionVoice(const SessionVoice&) = delete;
  SessionVoice& operator=(const SessionVoice&) = delete;

  // The worker; ends once the command channel is closed and drained.
  rt::Task<void> run();
  // Kills the helper, if one is held, closes its input and waits for it.
  rt::Task<void> shutdown();

 private:
  // One helper run for a "prepare" or "start".
  rt::Task<std::expected<void, Error>> utterance(internal::Utterance& u);
  // Each answers whether the utterance is over.
  std::expected<bool, Error> on_line(internal::Utterance& u,
                                     std::expected<std::optional<std::string>, rt::ProcessError> line);
  rt::Task<std::expected<bool, Error>> on_command(internal::Utterance& u, std::optional<Command> command);
  rt::Task<std::expected<void, Error>> on_audio(internal::Utterance& u, const Command& command);
  bool gate(const internal::Utterance& u) const;
  void answer(std::uint32_t id, std::string_view reason) const;

  rt::mpsc::Receiver<Command> commands_;
  VoiceContext ctx_;
  std::optional<rt::Child> child_;
};

}  // namespace tavric_host::dictation
