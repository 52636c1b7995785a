#include "host/lanes/lane_pump/native_repair/native_quiet_repair.h"

#include <algorithm>
#include <vector>

namespace tavric_host::lane_pump::native_quiet_repair {

namespace {

using native_rtp_feedback::PhysicalClass;

std::optional<Instant> add(Instant at, Duration d) { return platform::runtime::checked_add(at, d); }

bool same(const Binding& a, const Binding& b) { return a == b; }

}  // namespace

QuietRepair::Mark* QuietRepair::mark_of(const Obligation& ob) {
  auto it = marks_.find(ob.osn);
  if (it == marks_.end()) return nullptr;
  if (!(it->second.token == ob.token)) {
    marks_.erase(it);
    return nullptr;
  }
  return &it->second;
}

const QuietRepair::Mark* QuietRepair::mark_of(const Obligation& ob) const {
  auto it = marks_.find(ob.osn);
  if (it == marks_.end() || !(it->second.token == ob.token)) return nullptr;
  return &it->second;
}

bool QuietRepair::is_original_of(const Obligation& ob, const RepairIdentity& tag) const {
  return tag.klass == PhysicalClass::Original && tag.attempt == 0 && tag.osn == ob.osn &&
         native_repair_obligation::token_of(tag) == ob.token;
}

bool QuietRepair::begin_quiet_episode(const RepairObligations& o, const RepairIdentity& original, Instant first_due,
                                      Duration span) {
  const Obligation* ob = o.find(original.osn);
  if (!ob || !is_original_of(*ob, original)) return false;
  if (const Mark* m = mark_of(*ob); m && m->retired) return false;
  if (episode_end_ && (episode_active_ || original.obligation <= episode_tag_.obligation)) return false;
  const auto end = add(ob->original_written_at, span);
  if (!end || first_due >= *end) return false;
  episode_end_ = end;
  next_quiet_at_ = first_due;
  first_due_offset_ = first_due > ob->original_written_at ? first_due - ob->original_written_at : Duration::zero();
  episode_span_ = span;
  episode_tag_ = original;
  episode_active_ = true;
  episode_quiet_count_ = 0;
  select_quiet_tail(o, std::nullopt);
  return true;
}

void QuietRepair::select_quiet_tail(const RepairObligations& o, const std::optional<RepairIdentity>& original) {
  for (auto& [osn, m] : marks_) {
    if (!m.until) continue;
    const Obligation* ob = o.find(osn);
    m.tail = original && ob && ob->token == m.token && !m.retired && is_original_of(*ob, *original);
  }
}

std::optional<Instant> QuietRepair::advance_quiet_prefix(const RepairObligations& o, const RepairIdentity& original) {
  if (!episode_end_ || !episode_active_) return std::nullopt;
  const Obligation* ob = o.find(original.osn);
  if (!ob || !is_original_of(*ob, original)) return std::nullopt;
  if (original.source != episode_tag_.source || original.obligation <= episode_tag_.obligation) return std::nullopt;
  const Mark* m = mark_of(*ob);
  if (m && m->retired) return std::nullopt;
  auto end = add(ob->original_written_at, episode_span_);
  if (!end) return std::nullopt;
  if (m && m->until) end = std::min(*end, *m->until);
  episode_tag_ = original;
  episode_end_ = end;
  return end;
}

bool QuietRepair::arm_quiet(const RepairObligations& o, std::uint16_t osn, std::uint32_t rtp_ts, std::uint64_t src_gen,
                            std::uint64_t route, std::uintptr_t writer_key, const QuietBinding& rtx, Instant now,
                            Duration span) {
  const Obligation* ob = o.find(osn);
  if (!ob || ob->rtp_ts != rtp_ts || ob->token.src_gen != src_gen || ob->route != route ||
      ob->writer_key != writer_key || ob->received_at) {
    return false;
  }
  Mark* m = mark_of(*ob);
  if (m && m->retired) return false;
  if (ob->current && ob->current->writer != rtx.binding.writer) return false;
  const auto until = add(ob->original_written_at, span);
  if (!until || now >= *until) return false;
  if (!m) m = &marks_.insert_or_assign(osn, Mark{.token = ob->token}).first->second;
  if (!m->until) {
    m->until = until;
    m->binding = rtx;
    m->tail = false;
    m->count = 0;
    return true;
  }
  return now < *m->until && same(m->binding.binding, rtx.binding);
}

void QuietRepair::retire_quiet(const RepairObligations& o, std::uint16_t osn) {
  const Obligation* ob = o.find(osn);
  if (!ob) return;
  Mark* m = mark_of(*ob);
  if (!m) m = &marks_.insert_or_assign(osn, Mark{.token = ob->token}).first->second;
  m->retired = true;
  m->tail = false;
}

std::optional<RepairIdentity> QuietRepair::quiet_original(const RepairObligations& o, std::uint16_t osn) const {
  const Obligation* ob = o.find(osn);
  if (!ob) return std::nullopt;
  return native_repair_obligation::identity_of(ob->token, 0, osn, PhysicalClass::Original);
}

std::optional<QuietTicket> QuietRepair::quiet_ticket(const RepairObligations& o, std::uint16_t osn, Instant due,
                                                     Duration span, bool exempt) const {
  const Obligation* ob = o.find(osn);
  if (!ob) return std::nullopt;
  const Mark* m = mark_of(*ob);
  if (!m || !m->until || !episode_end_ || !episode_active_ || ob->token.src_gen != episode_tag_.source) {
    return std::nullopt;
  }
  const auto by_span = add(ob->original_written_at, span);
  if (!by_span) return std::nullopt;
  const Instant deadline = std::min({*m->until, *by_span, *episode_end_});
  if (m->retired || due >= deadline || ob->received_at) return std::nullopt;
  if (!exempt &&
      (!m->tail || m->count >= kTailRepairs || episode_quiet_count_ >= kTailRepairs || due < next_quiet_at_)) {
    return std::nullopt;
  }
  if (const auto* a = ob->newest()) {
    const auto spaced = add(a->sent_at, kQuietSpacing);
    if (a->writer != m->binding.binding.writer || !spaced || due < *spaced || a->received_at) return std::nullopt;
    if (exempt && !a->lost_at) return std::nullopt;
  } else if (exempt && !ob->original_lost_at) {
    return std::nullopt;
  }
  const auto tag = o.attempt_tag(osn, ob->rtp_ts, ob->route, ob->writer_key, m->binding.binding);
  if (!tag) return std::nullopt;
  return QuietTicket{.deadline = deadline,
                     .tag = *tag,
                     .episode_token = episode_tag_.obligation,
                     .rtp_ts = ob->rtp_ts,
                     .exempt = exempt};
}

std::optional<DueTicket> QuietRepair::next_quiet_ticket(const RepairObligations& o, Instant now, Duration span) {
  if (!episode_end_ || !episode_active_ || now >= *episode_end_) return std::nullopt;
  // Oldest original first, so that "the first met" is the same on every walk.
  std::vector<const Obligation*> walk;
  for (const Obligation& ob : o.table()) {
    const Mark* m = mark_of(ob);
    if (ob.token.src_gen != episode_tag_.source || !m || !m->until || m->retired || *m->until <= now ||
        ob.received_at) {
      continue;
    }
    const auto* a = ob.newest();
    if (a && a->received_at) continue;
    walk.push_back(&ob);
  }
  std::ranges::sort(walk, {}, [](const Obligation* ob) { return ob->token.seq; });
  std::optional<DueTicket> loss;
  const Obligation* tail = nullptr;
  Instant tail_ref{};
  for (const Obligation* ob : walk) {
    const auto* a = ob->newest();
    const Instant ref = a ? a->sent_at : ob->original_written_at;
    const Instant at = a ? std::max(add(a->sent_at, kQuietSpacing).value_or(Instant::max()), now) : now;
    if (auto t = quiet_ticket(o, ob->osn, at, span, true); t && (!loss || at < loss->due)) loss = DueTicket{*t, at};
    if (!tail || ref > tail_ref) {
      tail = ob;
      tail_ref = ref;
    }
  }
  if (!tail) {
    select_quiet_tail(o, std::nullopt);
    return loss;
  }
  select_quiet_tail(o, quiet_original(o, tail->osn));
  const auto offset = tail->newest() ? kQuietSpacing : first_due_offset_;
  const Instant due = std::max({add(tail_ref, offset).value_or(Instant::max()), next_quiet_at_, now});
  const auto t = quiet_ticket(o, tail->osn, due, span, false);
  if (!t) return loss;
  if (loss && loss->due <= due) return loss;
  return DueTicket{*t, due};
}

bool QuietRepair::quiet_permits(const RepairObligations& o, const QuietTicket& ticket, Instant now, Duration span,
                                std::uint64_t route, std::uintptr_t writer_key, const Binding& rtx) const {
  const Obligation* ob = o.find(ticket.tag.osn);
  if (!ob || !(ob->token == native_repair_obligation::token_of(ticket.tag)) || ob->rtp_ts != ticket.rtp_ts ||
      ob->route != route || ob->writer_key != writer_key || now >= ticket.deadline) {
    return false;
  }
  const Mark* m = mark_of(*ob);
  if (!m || !m->until || !same(m->binding.binding, rtx)) return false;
  const auto again = quiet_ticket(o, ticket.tag.osn, now, span, ticket.exempt);
  return again && again->tag == ticket.tag && again->episode_token == ticket.episode_token;
}

bool QuietRepair::commit_quiet(RepairObligations& o, const QuietTicket& ticket, Instant now, const Binding& rtx) {
  if (!episode_end_ || episode_tag_.obligation != ticket.episode_token) return false;
  const Obligation* ob = o.find(ticket.tag.osn);
  if (!ob || !(ob->token == native_repair_obligation::token_of(ticket.tag))) return false;
  Mark* m = mark_of(*ob);
  if (!m || !m->until || !same(m->binding.binding, rtx)) return false;
  const auto tag = o.attempt_tag(ticket.tag.osn, ob->rtp_ts, ob->route, ob->writer_key, rtx);
  if (!tag || !(*tag == ticket.tag)) return false;
  o.commit_attempt(ticket.tag, now, rtx);
  if (!ticket.exempt) {
    ++m->count;
    ++episode_quiet_count_;
    next_quiet_at_ = add(now, kQuietSpacing).value_or(Instant::max());
  }
  return true;
}

void QuietRepair::close_episode(const RepairObligations& o) {
  if (episode_end_) episode_active_ = false;
  select_quiet_tail(o, std::nullopt);
}

void QuietRepair::clear() {
  marks_.clear();
  episode_end_.reset();
  episode_active_ = false;
  episode_quiet_count_ = 0;
}

}  // namespace tavric_host::lane_pump::native_quiet_repair
