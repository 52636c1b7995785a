#include "host/assembly/reference_host/viewer_leaving.h"

#include <utility>

#include "platform/log/log.h"

namespace tavric_host::reference_host {

namespace {

namespace ms = media_session;

// The carrier's close, with what the viewer's side was at that moment.
class NotedCarrier final : public session_supervisor::SupervisedCarrier {
 public:
  using Note = std::function<void()>;
  NotedCarrier(std::shared_ptr<session_supervisor::SupervisedCarrier> inner, Note note)
      : inner_(std::move(inner)), note_(std::move(note)) {}
  void close() override {
    note_();
    inner_->close();
  }
  platform::runtime::Task<void> peer_closed() override { return inner_->peer_closed(); }

 private:
  std::shared_ptr<session_supervisor::SupervisedCarrier> inner_;
  Note note_;
};

class WatchedBody final : public ms::ReferenceSessionBody {
 public:
  WatchedBody(std::shared_ptr<ms::ReferenceSessionBody> inner, NotedCarrier::Note note)
      : inner_(std::move(inner)), note_(std::move(note)) {}
  std::shared_ptr<session_supervisor::SupervisedCarrier> carrier() override {
    std::shared_ptr<session_supervisor::SupervisedCarrier> inner = inner_->carrier();
    if (!inner) return inner;
    return std::make_shared<NotedCarrier>(std::move(inner), note_);
  }
  platform::runtime::JoinHandle<ms::Result> spawn_control(ms::ControlTaskStart start) override {
    return inner_->spawn_control(std::move(start));
  }
  platform::runtime::Task<ms::Result> media(ms::MediaBodyStart start) override {
    return inner_->media(std::move(start));
  }

 private:
  std::shared_ptr<ms::ReferenceSessionBody> inner_;
  NotedCarrier::Note note_;
};

}  // namespace

ViewerLeaving::ViewerLeaving(std::function<bool()> viewer_gone) : state_(std::make_shared<State>()) {
  state_->viewer_gone = std::move(viewer_gone);
}

std::shared_ptr<ms::ReferenceSessionBody> ViewerLeaving::watch(std::shared_ptr<ms::ReferenceSessionBody> body) const {
  // Only the first close counts: a later one follows the host's own.
  return std::make_shared<WatchedBody>(std::move(body), [state = state_] {
    if (state->closed_by_host.exchange(true)) return;
    state->gone_at_close.store(state->viewer_gone(), std::memory_order_release);
  });
}

bool ViewerLeaving::viewer_left() const {
  if (state_->closed_by_host.load(std::memory_order_acquire)) return state_->gone_at_close.load();
  return state_->viewer_gone();
}

std::expected<void, std::string> ViewerLeaving::report(const stream_supervisor::Result& ended) const {
  if (ended) return {};
  if (ended.error().end == stream_supervisor::LaneEnd::viewer_closed || viewer_left()) {
    TAVRIC_INFO("tavric_host::reference_host", "session ended — the viewer closed its page",
                {"how", ended.error().text});
    return {};
  }
  return std::unexpected(ended.error().text);
}

SessionEnds::SessionEnd SessionEnds::take(std::string_view carrier) {
  return SessionEnd(taken_.fetch_add(1, std::memory_order_relaxed) + 1, carrier);
}

SessionEnds::SessionEnd::SessionEnd(SessionEnd&& other) noexcept
    : number_(other.number_), carrier_(other.carrier_), told_(other.told_) {
  other.told_ = true;
}

SessionEnds::SessionEnd::~SessionEnd() {
  if (!told_) log("dropped");
}

void SessionEnds::SessionEnd::ended(const stream_supervisor::Result& result) {
  if (told_) return;
  log(result ? std::string_view("closed") : std::string_view(result.error().text));
}

void SessionEnds::SessionEnd::log(std::string_view how) {
  told_ = true;
  TAVRIC_INFO("tavric_host::reference_host", "reference session ended", {"session", number_}, {"carrier", carrier_},
              {"how", how});
}

}  // namespace tavric_host::reference_host
