#include "host/carriers/framestream_sched/unit_scheduler.h"

#include <algorithm>

namespace tavric_host::framestream_sched {
namespace {

std::optional<std::size_t> index_of(const std::vector<Entry>& list, std::uint32_t seq) {
  auto it = std::ranges::find(list, seq, &Entry::seq);
  if (it == list.end()) return std::nullopt;
  return static_cast<std::size_t>(it - list.begin());
}

bool notify(Entry& e) {
  if (!e.notice) return false;
  auto sent = e.notice->send(Disposition{});
  e.notice.reset();
  return sent.has_value();
}

}  // namespace

std::pair<std::uint32_t, Notice> UnitScheduler::send(UnitClass cls) {
  const std::uint32_t seq = next_seq_++;
  auto [tx, rx] = platform::runtime::oneshot::channel<Disposition>();
  sending_.push_back(Entry{std::move(tx), seq, cls});
  return {seq, std::move(rx)};
}

bool UnitScheduler::retire_in(std::vector<Entry>& list, std::size_t index) {
  Entry e = std::move(list[index]);
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
  retired_ = retired_ == UINT64_MAX ? retired_ : retired_ + 1;
  return notify(e);
}

bool UnitScheduler::retire(std::uint32_t seq) {
  if (auto i = index_of(sending_, seq)) return retire_in(sending_, *i);
  if (auto i = index_of(finished_, seq)) return retire_in(finished_, *i);
  return false;
}

OfferResult UnitScheduler::offer(UnitClass cls, SharedBytes bytes, bool abandon_older) {
  OfferResult r;
  if (cls == UnitClass::key) {
    if (abandon_older) {
      // Every older delta, other unit and key is useless once this key
      // lands; INITs stay, the decoder still needs them.
      std::vector<std::uint32_t> older;
      for (const auto* list : {&sending_, &finished_}) {
        for (const Entry& e : *list) {
          if (e.cls != UnitClass::init) older.push_back(e.seq);
        }
      }
      for (std::uint32_t seq : older) {
        if (retire(seq)) r.retired.push_back(seq);
      }
    }
    parked_key_.reset();
  }
  if (cls == UnitClass::init) {
    const bool init_in_flight = std::ranges::any_of(sending_, [](const Entry& e) { return e.cls == UnitClass::init; });
    if ((init_in_flight && last_init_ && *last_init_ == bytes) || (parked_init_ && *parked_init_ == bytes)) {
      r.outcome = OfferOutcome::dropped;
      return r;
    }
  }
  const std::size_t start_threshold = limit_ >= 2 ? limit_ - 2 : 0;
  if (sending_.size() >= start_threshold && !sending_.empty()) {
    auto it = std::ranges::find(sending_, UnitClass::other, &Entry::cls);
    if (it != sending_.end()) {
      const std::uint32_t seq = it->seq;
      retire_in(sending_, static_cast<std::size_t>(it - sending_.begin()));
      r.retired.push_back(seq);
    }
  }
  if (sending_.size() < start_threshold) {
    if (cls == UnitClass::init) last_init_ = std::move(bytes);
    auto [seq, notice] = send(cls);
    r.outcome = OfferOutcome::started;
    r.seq = seq;
    r.notice = std::move(notice);
    return r;
  }
  switch (cls) {
    case UnitClass::key:
      parked_key_ = std::move(bytes);
      r.outcome = OfferOutcome::parked;
      break;
    case UnitClass::init:
      parked_init_ = std::move(bytes);
      r.outcome = OfferOutcome::parked;
      break;
    case UnitClass::other: r.outcome = OfferOutcome::dropped; break;
  }
  return r;
}

std::optional<Promoted> UnitScheduler::promote() {
  const std::size_t pending = (parked_init_ ? 1 : 0) + (parked_key_ ? 1 : 0);
  if (pending == 0 || sending_.size() + pending > limit_) return std::nullopt;
  if (parked_init_) {
    SharedBytes bytes = std::move(*parked_init_);
    parked_init_.reset();
    last_init_ = bytes;
    auto [seq, notice] = send(UnitClass::init);
    return Promoted{std::move(bytes), seq, UnitClass::init, std::move(notice)};
  }
  SharedBytes bytes = std::move(*parked_key_);
  parked_key_.reset();
  auto [seq, notice] = send(UnitClass::key);
  return Promoted{std::move(bytes), seq, UnitClass::key, std::move(notice)};
}

void UnitScheduler::finished(std::uint32_t seq) {
  auto i = index_of(sending_, seq);
  if (!i) return;
  Entry e = std::move(sending_[*i]);
  sending_.erase(sending_.begin() + static_cast<std::ptrdiff_t>(*i));
  finished_.push_back(std::move(e));
}

void UnitScheduler::exited(std::uint32_t seq) {
  std::erase_if(sending_, [seq](const Entry& e) { return e.seq == seq; });
  std::erase_if(finished_, [seq](const Entry& e) { return e.seq == seq; });
}

std::vector<std::uint32_t> UnitScheduler::cancel_all() {
  parked_init_.reset();
  parked_key_.reset();
  std::vector<std::uint32_t> out;
  for (auto* list : {&sending_, &finished_}) {
    for (Entry& e : *list) {
      if (notify(e)) out.push_back(e.seq);
    }
    list->clear();
  }
  return out;
}

}  // namespace tavric_host::framestream_sched
