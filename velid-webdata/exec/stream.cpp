/*
 * Decides, before a graph runs, which bindings can flow row by row into a residual consumer and
 * which are collected first, and supplies the stream wrappers for the run. Rows pass from
 * ProducerStream into the residual run, whose result Rethrow wraps, and leave through GraphStream
 * at the root. Effects and errors of streamed producers travel beside the rows, in the shared Late
 * record: ProducerStream fills it, Rethrow takes the error out and GraphStream takes the effects
 * once the root's trailer arrives.
 */
#include "velid-webdata/exec/stream.h"

#include <algorithm>
#include <set>
#include <utility>

#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/residual/run.h"

namespace velid_webdata_exec::stream {
namespace {

using ir::fragment::BackendError;
using ir::fragment::Row;
using ir::fragment::Trailer;
using Kind = ir::plan::PlanNode::Kind;

bool writes_or_calls(Kind k) {
  return k == Kind::Insert || k == Kind::Update || k == Kind::Delete || k == Kind::Upsert || k == Kind::Invoke ||
         k == Kind::Check || k == Kind::Batch;
}

struct ConsumerFacts {
  bool residual = false;
  bool scans = false;
  std::set<ir::plan::InputId> streamable;
};

ConsumerFacts consumer_facts(const ir::fragment::Fragment& f, const std::vector<ir::id::PlanId>& nodes) {
  ConsumerFacts c;
  c.residual = f.backend == ir::source::BackendId::residual();
  c.scans = std::ranges::any_of(nodes, [&](ir::id::PlanId n) { return f.plan.node(n).kind_of() == Kind::Scan; });
  // Left empty for other consumers; plan() settles on NotResidual or an earlier reason, or on
  // ScansStored, before it looks at this set.
  if (c.residual && !c.scans) c.streamable = velid_webdata_residual::run::streamable_inputs(f.plan, f.root);
  return c;
}

std::vector<Buffer> buffers_of(const ir::fragment::Fragment& f, std::uint32_t position,
                               const std::vector<ir::id::PlanId>& nodes) {
  std::vector<Buffer> out;
  for (const ir::id::PlanId n : nodes) {
    const auto& node = f.plan.node(n);
    const Kind k = node.kind_of();
    if (k != Kind::Join && k != Kind::Aggregate && k != Kind::Window && k != Kind::Sort) continue;
    // The Page must read the Sort directly: a node between them, or an offset page without a take,
    // leaves the Sort unbounded.
    const bool bounded = k == Kind::Sort && std::ranges::any_of(nodes, [&](ir::id::PlanId p) {
                           const auto* page = f.plan.node(p).get<ir::plan::node::Page>();
                           return page != nullptr && page->input == n &&
                                  page->window.kind == ir::plan::PageWindow::Kind::Offset && page->window.take;
                         });
    out.push_back({std::string(node.kind()), position, n, bounded});
  }
  return out;
}

}  // namespace

bool Streaming::is_streamed(FragmentId consumer, ir::plan::InputId input) const {
  return std::ranges::any_of(streamed, [&](const Streamed& s) { return s.consumer == consumer && s.input == input; });
}

Streaming plan(const ir::fragment::FragmentGraph& graph, const std::map<FragmentId, std::uint32_t>& consumers) {
  Streaming out;
  for (std::uint32_t pos = 0; pos < graph.fragments.size(); ++pos) {
    const auto& consumer = graph.fragments[pos];
    const auto nodes = ir::plan::reachable(consumer.plan, consumer.root);
    const ConsumerFacts facts = consumer_facts(consumer, nodes);
    for (const auto& binding : consumer.inputs) {
      bool expands = false;
      bool writes = false;
      // A producer id outside the graph leaves both flags false instead of indexing past the
      // vector.
      if (binding.from.value < graph.fragments.size()) {
        const auto& producer = graph.fragments[binding.from.value];
        const auto reach = ir::plan::reachable(producer.plan, producer.root);
        // An Expand counts anywhere in the producer's reachable plan, while a write counts only at
        // its root.
        expands = std::ranges::any_of(
            reach, [&](ir::id::PlanId n) { return producer.plan.node(n).kind_of() == Kind::Expand; });
        writes = writes_or_calls(producer.plan.node(producer.root).kind_of());
      }
      const auto count = consumers.find(binding.from);
      std::optional<Reason> reason;
      // The first matching test names the reason, so order matters when several apply: a producer
      // with two readers, one of them on another backend, is reported there as SharedProducer, not
      // NotResidual.
      if (binding.semijoin) {
        reason = Reason::Semijoin;
      } else if (count != consumers.end() && count->second >= 2) {
        reason = Reason::SharedProducer;
      } else if (!facts.residual) {
        reason = Reason::NotResidual;
      } else if (facts.scans) {
        reason = Reason::ScansStored;
      } else if (!facts.streamable.contains(binding.input)) {
        reason = Reason::NotOnePass;
      } else if (expands) {
        reason = Reason::ProducerExpands;
      } else if (writes) {
        reason = Reason::ProducerWrites;
      }
      if (reason) {
        out.materialised.push_back({std::nullopt, binding.from, pos, binding.input, *reason});
      } else {
        out.streamed.push_back({binding.from, FragmentId{pos}, binding.input});
      }
    }
    if (facts.residual) {
      auto b = buffers_of(consumer, pos, nodes);
      out.buffers.insert(out.buffers.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
    }
  }
  return out;
}

Item ProducerStream::failed(BackendError e) {
  {
    const std::scoped_lock lock(late_->mu);
    // Copied here and moved out below, so the record and the consumer both get the error; a later
    // failure does not overwrite the first.
    if (!late_->error) late_->error = e;
  }
  return std::unexpected(std::move(e));
}

Item ProducerStream::next() {
  Item item = inner_->next();
  if (!item) return item;
  if (!*item) return failed(std::move(item->error()));
  if (auto* trailer = std::get_if<Trailer>(&**item)) {
    const std::scoped_lock lock(late_->mu);
    // The trailer goes on to the consumer with its effects emptied, so they reach the merged
    // result by one route only.
    late_->effects.push_back(std::exchange(trailer->effects, {}));
    return item;
  }
  // The trailer has already returned above, so only rows count towards the deadline check and the
  // budget.
  if (tick_expired(ticks_, deadline_)) return failed(BackendError::timeout());
  if (!budget_.hold_one()) return failed(Budget::too_many(budget_.limit));
  return item;
}

Item Rethrow::next() {
  Item item = inner_->next();
  // Rows, the trailer and the end pass through untouched; only a failure looks into the record.
  if (!item || *item) return item;
  std::optional<BackendError> producer;
  {
    const std::scoped_lock lock(late_->mu);
    producer = std::exchange(late_->error, std::nullopt);
  }
  if (producer) return std::unexpected(std::move(*producer));
  return item;
}

Item GraphStream::next() {
  if (!inner_) return std::nullopt;
  Item item = inner_->next();
  if (!item || !*item) {
    // With the inner stream gone, each later call returns nullopt from the first line.
    inner_.reset();
    return item;
  }
  if (std::holds_alternative<Row>(**item)) {
    if (tick_expired(ticks_, deadline_)) {
      inner_.reset();
      return std::unexpected(BackendError::timeout());
    }
    return item;
  }
  inner_.reset();
  auto& trailer = std::get<Trailer>(**item);
  ir::exec::WriteEffects merged;
  for (auto& e : effects_) merged.merge(std::move(e));
  effects_.clear();
  std::vector<ir::exec::WriteEffects> late;
  {
    const std::scoped_lock lock(late_->mu);
    // Swapped out under the lock so that the merging below runs without holding it.
    late = std::exchange(late_->effects, {});
  }
  for (auto& e : late) merged.merge(std::move(e));
  merged.merge(std::move(trailer.effects));
  trailer.effects = std::move(merged);
  return item;
}

}  // namespace velid_webdata_exec::stream
