#include "host/desktop/clipboard/clipboard.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <utility>

#include "host/desktop/clipboard/os.h"
#include "platform/log/log.h"
#include "platform/runtime/thread.h"
#include "strict-json/write.h"

namespace tavric_host::clipboard {

namespace {

namespace rt = platform::runtime;

constexpr std::string_view kTarget = "tavric_host::clipboard";
constexpr std::chrono::milliseconds kPollEvery{250};

// The viewer's reader pins these bytes (the push writer's own style).
constexpr strict_json::write::StringStyle kFrameStrings{
    .escape_delete = false, .short_escapes = strict_json::write::ShortEscapes::line_and_tab};

constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

}  // namespace

std::expected<std::shared_ptr<const std::vector<std::uint8_t>>, FrameTooLong> frame(std::string_view text) {
  std::string json = R"({"t":"clipboard","text":)";
  strict_json::write::append_string(json, text, kFrameStrings);
  json.push_back('}');
  if (json.size() > kMaxFramePayload) return std::unexpected(FrameTooLong{json.size()});
  const auto n = static_cast<std::uint32_t>(json.size());
  std::vector<std::uint8_t> out;
  out.reserve(4 + json.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), json.begin(), json.end());
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(out));
}

ThreadStart thread_start() {
  return [](std::function<void()> body) {
    try {
      rt::spawn_thread("clipboard-watch", std::move(body));  // detached: it polls for the life of the process
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
}

// The watch thread's state: the channel's sending side and the change count
// it last saw.
struct Clipboard::Watch {
  explicit Watch(rt::watch::Sender<SharedText> tx) : tx(std::move(tx)), last_count(os::change_count()) {}
  std::mutex mu;  // one look at a time
  rt::watch::Sender<SharedText> tx;
  std::int64_t last_count;
};

std::shared_ptr<Clipboard> Clipboard::create(ThreadStart start) {
  return std::shared_ptr<Clipboard>(new Clipboard(std::move(start)));
}

Clipboard::~Clipboard() = default;

std::optional<rt::watch::Receiver<SharedText>> Clipboard::subscribe() {
  std::call_once(started_, [this] { start_watch(); });
  return rx_;
}

void Clipboard::start_watch() {
  auto [tx, rx] = rt::watch::channel<SharedText>(std::make_shared<const std::string>());
  // In place before the thread exists, so its first look sees it.
  watch_ = std::make_shared<Watch>(std::move(tx));
  std::weak_ptr<Clipboard> self = weak_from_this();
  const bool started = start_([self] {
    for (;;) {
      std::this_thread::sleep_for(kPollEvery);
      const auto clip = self.lock();
      if (!clip) return;
      clip->poll_once();
    }
  });
  if (!started) {
    watch_.reset();  // clipboard text is never pushed
    return;
  }
  rx_.emplace(std::move(rx));
}

void Clipboard::poll_once() {
  if (!watch_) return;
  std::lock_guard lock(watch_->mu);
  const std::int64_t count = os::change_count();
  if (count == watch_->last_count) return;
  watch_->last_count = count;
  std::optional<std::string> text = os::read_text();
  // A change that gave no text is not looked at again.
  if (!text || text->empty() || !note_if_new(*text)) return;
  if (auto fits = frame(*text); !fits) {
    // Noted as last, so this copy is logged once however long it stays.
    TAVRIC_WARN(kTarget, "clipboard: text too long for a viewer frame; not sent",
                {"bytes", static_cast<std::uint64_t>(text->size())},
                {"frame_bytes", static_cast<std::uint64_t>(fits.error().json_bytes)});
    return;
  }
  watch_->tx.send_replace(std::make_shared<const std::string>(std::move(*text)));
}

bool Clipboard::note_if_new(std::string_view text) {
  std::lock_guard lock(last_mu_);
  if (last_ == text) return false;
  last_.assign(text);
  return true;
}

void Clipboard::on_viewer_clipboard(std::string_view text) {
  std::string previous;
  {
    std::lock_guard lock(last_mu_);
    if (last_ == text) return;
    previous = std::exchange(last_, std::string(text));
  }
  if (os::write_text(text)) return;
  // Not on the pasteboard: the same text from a viewer must be written when
  // it comes again, so the last text goes back to what it was (unless
  // something newer was noted meanwhile).
  std::lock_guard lock(last_mu_);
  if (last_ == text) last_ = std::move(previous);
}

void Clipboard::on_viewer_clipboard_image(std::vector<std::uint8_t> bytes) {
  if (bytes.size() <= 7 || !std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin())) return;
  // The pasteboard stays as it was; said here, as the image's receiver has
  // already logged it on its way to the clipboard.
  if (!os::write_image(bytes)) {
    TAVRIC_WARN(kTarget,
                "clipboard: pasted image not written (not an image the system decodes, or the pasteboard refused it)",
                {"bytes", std::uint64_t{bytes.size()}});
  }
}

std::string Clipboard::last() const {
  std::lock_guard lock(last_mu_);
  return last_;
}

}  // namespace tavric_host::clipboard
