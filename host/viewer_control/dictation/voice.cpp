/*
 * Runs a session's dictations one at a time, each in its own helper process. run() waits for a
 * prepare or start command, and utterance() then spawns the helper and reacts to timer ticks,
 * further commands and helper output until the attempt ends. Audio and the finish request go to
 * the helper's stdin as JSON lines, and its JSON output lines go back to the viewer as
 * length-prefixed frames. gate() is checked throughout, so an attempt stops once the authority it
 * started under changes. child_ is shared by these steps and must be cleared by shutdown() before
 * the next attempt.
 */
#include "host/viewer_control/dictation/voice.h"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <variant>

#include "platform/crypto/base64.h"
#include "platform/mac/tools/tools.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::dictation {

using nlohmann::json;
using LineResult = std::expected<std::optional<std::string>, rt::ProcessError>;

namespace internal {
// One helper run: what started it and where it stands.
struct Utterance {
  std::uint32_t id = 0;
  bool prepare = false;
  // This and clipboard_length are samples taken when the attempt starts; gate() compares them with
  // the current values.
  std::uint64_t generation = 0;
  std::size_t clipboard_length = 0;
  // Moves as the attempt advances: set at spawn, again at "ready", and again at finish.
  rt::Instant deadline{};
  bool started = false;  // the helper said "ready"
  bool finishing = false;
  // Decoded bytes, not the longer base64 text.
  std::uint64_t audio_total = 0;
};
}  // namespace internal

namespace {

std::unexpected<Error> fail(std::string_view text) { return std::unexpected(Error(text)); }

// Overwrites any "t" or "id" already in the object, so helper output cannot be reported under
// another attempt's id. A null object becomes an empty one.
std::expected<void, Error> report_object(const FrameSender& send, std::uint32_t id, json object) {
  if (object.is_null()) object = json::object();
  object["t"] = "dictation";
  object["id"] = id;
  // The replace handler substitutes invalid UTF-8, where the default handler would throw.
  const std::string text = object.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > kMaxFrameJson) return fail("dictation result too large");
  // The frame is a 4-byte big-endian length followed by the text; 300 bytes of JSON start with 0,
  // 0, 1, 44.
  std::vector<std::uint8_t> frame(4 + text.size());
  const auto n = static_cast<std::uint32_t>(text.size());
  frame[0] = static_cast<std::uint8_t>(n >> 24);
  frame[1] = static_cast<std::uint8_t>(n >> 16);
  frame[2] = static_cast<std::uint8_t>(n >> 8);
  frame[3] = static_cast<std::uint8_t>(n);
  std::copy(text.begin(), text.end(), frame.begin() + 4);
  if (!send || !send(std::move(frame))) return fail("dictation writer unavailable");
  return {};
}

// Feeds the helper's output lines to the utterance one at a time; a read
// that is cancelled half-way would lose what it had read, so the reads run
// here and the utterance only ever waits on the channel.
rt::Task<void> read_lines(rt::LineReader reader, rt::mpsc::Sender<LineResult> out) {
  while (true) {
    LineResult line = co_await reader.next_line();
    // A read error or the end of output is forwarded too, and only then does the loop stop, so the
    // utterance learns why the lines ended.
    const bool last = !line.has_value() || !line->has_value();
    auto sent = co_await out.send(std::move(line));
    if (!sent.has_value() || last) co_return;
  }
}

bool is_start(Action a) { return a == Action::Prepare || a == Action::Start; }

}  // namespace

std::optional<std::filesystem::path> helper() {
  std::filesystem::path path = platform::mac::tools::path(platform::mac::tools::Tool::dictation);
  std::error_code ec;
  // The error_code overload keeps a file system error from throwing; it counts as no helper.
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

// Returns the decoded size only; the caller forwards the original text. The text length is checked
// first, so an oversized chunk is never decoded. Four base64 characters without padding give 3
// bytes, refused as odd, while one "=" makes it 2.
std::expected<std::size_t, Error> pcm_bytes(std::string_view chunk) {
  if (chunk.size() > kMaxChunkText) return fail("dictation audio bound");
  auto bytes = platform::crypto::base64_decode(chunk);
  if (!bytes) return std::unexpected(bytes.error().message);
  const std::size_t n = bytes->size();
  if (n == 0 || n % 2 != 0 || n > kMaxChunkBytes) return fail("invalid dictation audio");
  return n;
}

std::expected<void, Error> report(const FrameSender& send, std::uint32_t id, std::string_view object_json) {
  json object = json::parse(object_json, nullptr, false);
  if (object.is_discarded() || !(object.is_object() || object.is_null()))
    return fail("dictation frame is not an object");
  return report_object(send, id, std::move(object));
}

SessionVoice::SessionVoice(rt::mpsc::Receiver<Command> commands, VoiceContext ctx)
    : commands_(std::move(commands)), ctx_(std::move(ctx)) {}

SessionVoice::~SessionVoice() = default;

// Equality is required, so any change to the generation or clipboard length since the start ends
// the attempt, even if control is still permitted.
bool SessionVoice::gate(const internal::Utterance& u) const {
  return ctx_.permits() && ctx_.generation() == u.generation && ctx_.clipboard_length() == u.clipboard_length;
}

void SessionVoice::answer(std::uint32_t id, std::string_view reason) const {
  (void)report_object(ctx_.send, id, json{{"state", "error"}, {"reason", reason}});
}

rt::Task<void> SessionVoice::run() {
  while (true) {
    auto command = co_await commands_.recv();
    if (!command) co_return;                   // the message loop is gone
    if (!is_start(command->action)) continue;  // nothing runs: audio, finish and cancel are dropped
    if (!ctx_.permits()) {
      answer(command->id, kNeedsControl);
      continue;
    }
    internal::Utterance u{.id = command->id,
                          .prepare = command->action == Action::Prepare,
                          .generation = ctx_.generation(),
                          .clipboard_length = ctx_.clipboard_length()};
    // While this runs, utterance() reads the same command channel, so later commands reach the
    // current attempt first.
    auto result = co_await utterance(u);
    co_await shutdown();
    // The detailed error is not sent; the viewer sees only kInterrupted. If the gate no longer
    // holds, nothing is sent at all.
    if (!result && gate(u)) answer(u.id, kInterrupted);
  }
}

// Kills the helper, closes its stdin and waits for it to exit before clearing child_. Does nothing
// if the spawn never happened.
rt::Task<void> SessionVoice::shutdown() {
  if (!child_) co_return;
  child_->kill();
  child_->take_stdin().reset();
  (void)co_await child_->wait();
  child_.reset();
}

rt::Task<std::expected<void, Error>> SessionVoice::utterance(internal::Utterance& u) {
  const auto path = ctx_.locate ? ctx_.locate() : std::nullopt;
  if (!path) co_return fail("native dictation unavailable");
  rt::Command cmd{
      .program = path->string(), .pipe_stdin = true, .pipe_stdout = true, .stderr_to_null = true, .kill_on_drop = true};
  if (u.prepare) cmd.args.emplace_back("--prepare");
  auto child = rt::Child::spawn(cmd);
  if (!child) co_return std::unexpected(child.error().message);
  child_.emplace(std::move(*child));

  u.deadline = rt::now() + (u.prepare ? kPrepareDeadline : kStartDeadline);
  rt::Interval tick = rt::interval(kTick);
  auto [line_tx, lines] = rt::mpsc::channel<LineResult>(1);
  // Owned by this coroutine, so each way out of the loop also stops the reader.
  rt::AbortOnDrop<void> reader(rt::spawn(
      read_lines(rt::LineReader(*child_->take_stdout(), kMaxHelperLine, kHelperReadBlock), std::move(line_tx))));
  // Checked again after the spawn, before any command or helper line is handled.
  if (!gate(u)) co_return fail("dictation authority changed");

  while (true) {
    // The tick wakes the loop when neither side speaks, so a passed deadline or a lost permission
    // is still noticed. The deadline is tested only on ticks, so it can be seen somewhat late.
    auto event = co_await rt::select_random(tick.tick(), commands_.recv(), lines.recv());
    std::expected<bool, Error> ended = false;
    switch (event.index()) {
      case 0:
        if (rt::now() >= u.deadline) co_return fail("dictation deadline");
        break;
      case 1: ended = co_await on_command(u, std::move(std::get<1>(event))); break;
      default: {
        auto& line = std::get<2>(event);
        if (!line) co_return fail("dictation helper ended");
        ended = on_line(u, std::move(*line));
        break;
      }
    }
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    if (*ended) co_return std::expected<void, Error>{};
    if (!gate(u)) co_return fail("dictation authority changed");
  }
}

// Returns true when the line ends the attempt and false to carry on. Lines with another state, or
// none, are still forwarded.
std::expected<bool, Error> SessionVoice::on_line(internal::Utterance& u, LineResult line) {
  if (!line) {
    // A read that fails with EMSGSIZE gets the same error as the length check below.
    if (line.error().error_code == EMSGSIZE) return fail("dictation response bound");
    return std::unexpected(line.error().message);
  }
  if (!*line) return fail("dictation helper ended");
  const std::string& text = **line;
  if (text.size() > kMaxHelperLine) return fail("dictation response bound");
  json object;
  try {
    object = json::parse(text);
  } catch (const json::parse_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (object.is_null()) object = json::object();
  if (!object.is_object()) return fail("dictation helper wrote a line that is not a JSON object");
  bool terminal = false;
  if (const auto state = object.find("state"); state != object.end() && state->is_string()) {
    const auto& s = state->get_ref<const std::string&>();
    if (s == "ready") {
      u.started = true;
      u.deadline = rt::now() + kReadyDeadline;
    }
    terminal = s == "done" || s == "prepared" || s == "error";
  }
  // Comes before the send, so a line that arrives after the authority changed is not passed to the
  // viewer.
  if (!gate(u)) return fail("dictation authority changed");
  if (auto sent = report_object(ctx_.send, u.id, std::move(object)); !sent) return std::unexpected(sent.error());
  return terminal;
}

// Returns true to end the attempt normally, false to continue, and an error to abort it. Closing
// and cancelling count as normal ends, so run() reports no error for them.
rt::Task<std::expected<bool, Error>> SessionVoice::on_command(internal::Utterance& u, std::optional<Command> command) {
  if (!command) co_return true;  // the channel closed: the utterance is over
  // A start or prepare under another id is refused with an error to that id while this attempt
  // goes on. Other commands with a foreign id are dropped.
  if (command->id != u.id) {
    if (is_start(command->action)) {
      if (auto sent = report_object(ctx_.send, command->id, json{{"state", "error"}, {"reason", kStillFinishing}});
          !sent) {
        co_return std::unexpected(sent.error());
      }
    }
    co_return false;
  }
  switch (command->action) {
    case Action::Prepare:
    case Action::Start: co_return fail("overlapping dictation");
    case Action::Cancel: co_return true;
    case Action::Audio: {
      auto written = co_await on_audio(u, *command);
      if (!written) co_return std::unexpected(written.error());
      co_return false;
    }
    case Action::Finish: break;
  }
  // Finish is accepted once, after "ready", and not for a prepare run.
  if (!u.started || u.finishing || u.prepare) co_return fail("dictation not recording");
  u.finishing = true;
  u.deadline = rt::now() + kFinishDeadline;
  auto written = co_await child_->stdin_pipe()->write_all(std::string_view("{\"action\":\"finish\"}\n"), kWriteLimit);
  if (!written) co_return std::unexpected(written.error().message);
  // The attempt stays open after the finish request, until the helper sends a final state or the
  // new deadline passes.
  co_return false;
}

rt::Task<std::expected<void, Error>> SessionVoice::on_audio(internal::Utterance& u, const Command& command) {
  // Audio sent too early or too late aborts the attempt instead of being skipped.
  if (!u.started || u.finishing || u.prepare) co_return fail("dictation not recording");
  const auto bytes = pcm_bytes(command.pcm);
  if (!bytes) co_return std::unexpected(bytes.error());
  // Added before the check, so the chunk that crosses the limit is not written to the helper.
  u.audio_total += *bytes;
  if (u.audio_total > kMaxUtteranceBytes) co_return fail("dictation audio bound");
  // A checked chunk is base64 text: nothing in it needs escaping.
  std::string line = "{\"pcm\":\"" + command.pcm + "\"}\n";
  auto written = co_await child_->stdin_pipe()->write_all(std::string_view(line), kWriteLimit);
  if (!written) co_return std::unexpected(written.error().message);
  co_return std::expected<void, Error>{};
}

}  // namespace tavric_host::dictation
