// The write path of the virtual adapter: the rows a write touches are fetched
// from the source, the write runs over them in a private memory store, and
// the effects it had there are applied to the source one row at a time. A
// virtual source takes no part in transactions, so rows applied before a
// failure stay applied.
#include "velid-webdata/backend_virtual/write.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/runtime/clock.h"
#include "velid-webdata/backend_virtual/adapter.h"
#include "velid-webdata/exec/runner.h"
#include "velid-webdata/residual/store.h"
#include "velid-webdata/source_query/lower.h"

namespace velid_webdata_user::adapter {

namespace write {

// Text under which a key is looked up in the maps of this write path. The separator between values
// keeps (a, bc) apart from (ab, c), which would otherwise both read abc. Values must be in the
// order of info.keys on both sides of a lookup, or equal keys get different texts.
std::string key_text(const std::vector<ir::value::Value>& key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i > 0) out += '\x1f';
    out += ir::value::to_string(key[i]);
  }
  return out;
}

// Positions follow the order of info.keys, not of the columns: keys (b, a) over columns (a, b, c)
// give {1, 0}. None means that some key names no column, which is different from the empty list of
// a source without keys.
std::optional<std::vector<std::size_t>> key_positions(const ir::source::SourceInfo& info) {
  std::vector<std::size_t> out;
  out.reserve(info.keys.size());
  for (const auto& key : info.keys) {
    const auto at = std::find_if(info.columns.begin(), info.columns.end(),
                                 [&](const ir::source::ColumnDecl& c) { return c.name == key; });
    if (at == info.columns.end()) return std::nullopt;
    out.push_back(static_cast<std::size_t>(at - info.columns.begin()));
  }
  return out;
}

std::vector<ir::value::Value> key_of(const Row& row, const std::vector<std::size_t>& positions) {
  std::vector<ir::value::Value> out;
  out.reserve(positions.size());
  for (const std::size_t p : positions) out.push_back(row.at(p));
  return out;
}

Record record_of(const std::vector<ir::source::ColumnDecl>& columns, const Row& row,
                 const std::optional<std::vector<std::size_t>>& positions) {
  Record out;
  // No position list means the whole row, while an empty list gives an empty record. Update
  // changes and expected values rely on that: when no column differs, nothing must be sent rather
  // than every column.
  if (!positions) {
    for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i) out.emplace(columns[i].name, row[i]);
    return out;
  }
  for (const std::size_t p : *positions) {
    if (p < columns.size() && p < row.size()) out.emplace(columns[p].name, row[p]);
  }
  return out;
}

// Walking the columns rather than the names makes the result ascending whatever the order of
// names; a name that is no column is dropped silently.
std::vector<std::size_t> row_fields(const std::vector<ir::source::ColumnDecl>& columns,
                                    const std::vector<ir::shared_str::SharedStr>& names) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (std::find(names.begin(), names.end(), columns[i].name) != names.end()) out.push_back(i);
  }
  return out;
}

// Depth-first walk with its own stack, collecting each plain field name once, in the order first
// met. A field with a variable or a longer path is not collected; the walk goes on into its
// children instead.
std::vector<ir::shared_str::SharedStr> condition_fields(const ir::plan::Plan& plan, ir::id::ExprId root) {
  std::vector<ir::shared_str::SharedStr> out;
  std::vector<ir::id::ExprId> stack{root};
  while (!stack.empty()) {
    const ir::id::ExprId at = stack.back();
    stack.pop_back();
    if (!plan.arena().contains(at)) continue;
    const ir::expr::Expr& e = plan.arena().get(at);
    if (const auto* f = e.get<ir::expr::Field>(); f != nullptr && !f->var && f->path.size() == 1) {
      if (std::find(out.begin(), out.end(), f->path.front()) == out.end()) out.push_back(f->path.front());
      continue;
    }
    const auto kids = e.children();
    // Pushed in reverse so that the leftmost child is popped first and names come out left to
    // right.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

}  // namespace write

namespace {

using ir::fragment::BackendError;
using velid_webdata_source_query::query::Pred;
using Outcome = error::Outcome;
using WriteKind = ir::plan::PlanNode::Kind;

// Where an update or delete chooses its rows and what it checks first, and
// what a write hands back.
struct Addressed {
  const ir::plan::Selector* selector = nullptr;
  // Two levels of absence: a null pointer means the operation takes no precondition here, an empty
  // optional that this write gave none. Both pointers borrow from the plan node and are valid only
  // as long as it is.
  const std::optional<ir::plan::Precondition>* precondition = nullptr;
  ir::plan::Returning returning = ir::plan::Returning::Full;
};

Addressed addressed(const ir::plan::PlanNode& node) {
  if (const auto* u = node.get<ir::plan::node::Update>()) return {&u->selector, &u->precondition, u->returning};
  if (const auto* d = node.get<ir::plan::node::Delete>()) return {&d->selector, &d->precondition};
  if (const auto* i = node.get<ir::plan::node::Insert>()) return {nullptr, nullptr, i->returning};
  return {};
}

bool case_sensitive(const std::optional<ir::collation::Collation>& c) {
  return !c || c->case_mode == ir::collation::CaseMode::Sensitive;
}

// One equality predicate per key value when every key value can be handed to
// the source as it would be compared in memory; else none, and the source
// returns every row.
std::optional<Pred> key_filter(const ir::plan::Plan& plan, const ir::plan::Selector* selector,
                               const velid_webdata_source_query::lower::Lowering& lowering) {
  using velid_webdata_source_query::pushdown::Op;
  const Pushdown& pushdown = lowering.pushdown;
  // The filter only narrows what is fetched, as the write picks its rows again in memory. Giving
  // up here therefore costs a larger fetch, which counts against the residual row limit.
  if (selector == nullptr || selector->kind != ir::plan::Selector::Kind::Keys || selector->keys.empty() ||
      !pushdown.filter) {
    return std::nullopt;
  }
  std::vector<Pred> preds;
  for (const auto& kv : selector->keys) {
    const auto type = lowering.types.find(kv.name);
    if (type == lowering.types.end() || !pushdown.allows(kv.name.view(), Op::Eq)) return std::nullopt;
    const auto v = lowering.value(plan, kv.expr);
    if (!v || v->is_null()) return std::nullopt;
    std::optional<ir::value::Value> sent;
    if (type->second.kind == ir::types::ScalarType::Kind::String) {
      // The source compares text exactly; a key compared without regard to
      // case in memory could miss the stored row there.
      if (pushdown.string_compare && v->kind() == ir::value::Value::Kind::String && case_sensitive(kv.collation)) {
        sent = *v;
      }
    } else {
      sent = lowering.typed(type->first, *v, kv.collation);
    }
    if (!sent) return std::nullopt;
    preds.push_back(Pred::compare(type->first, Op::Eq, std::move(*sent)));
  }
  return velid_webdata_source_query::lower::conj(std::move(preds));
}

// The expressions an update or delete checks the stored row against: its
// selector's condition and its precondition.
std::vector<ir::id::ExprId> write_conditions(const Addressed& at) {
  std::vector<ir::id::ExprId> out;
  if (at.selector != nullptr && at.selector->kind == ir::plan::Selector::Kind::Expr) out.push_back(at.selector->expr);
  // The pointer, the optional and the kind are tested in this order, as each test reads through
  // the one before. A precondition of another kind adds nothing, so on its own it does not lead to
  // the conditional calls.
  if (at.precondition != nullptr && *at.precondition && (*at.precondition)->kind == ir::plan::Precondition::Kind::If) {
    out.push_back((*at.precondition)->expr);
  }
  return out;
}

// Why the source cannot take this write (a format naming the source), or
// none.
std::optional<std::string_view> write_refusal(const ir::plan::PlanNode& node, const source::WriteSupport& writes,
                                              bool fed) {
  // The order decides which reason is told. A deep insert is named as such even where the source
  // takes no inserts at all, and a fed write is refused for that only once the source is known to
  // take its kind of write. The kind tests also guard the get calls, whose pointers are
  // dereferenced directly.
  const WriteKind kind = node.kind_of();
  if (kind == WriteKind::Insert && !node.get<ir::plan::node::Insert>()->nested.empty()) {
    return "virtual source `{}` takes no deep insert";
  }
  if (kind == WriteKind::Update && !node.get<ir::plan::node::Update>()->increments.empty()) {
    return "virtual source `{}` takes no atomic increment";
  }
  if (kind == WriteKind::Upsert) return "virtual source `{}` does not take this kind of write (an upsert)";
  const bool supported = (kind == WriteKind::Insert && writes.insert) || (kind == WriteKind::Update && writes.update) ||
                         (kind == WriteKind::Delete && writes.delete_);
  if (!supported) return "virtual source `{}` does not take this write: its script declares no such function";
  if (fed) return "virtual source `{}` takes no write fed by another fragment's rows";
  return std::nullopt;
}

}  // namespace

namespace write {

// Projected rows hold just the key columns in ascending column order, while answered is looked up
// in key order. With keys {2, 0} a projected row is (column 2's value second, column 0's first),
// so the key is read from index 1 and then index 0. Rows of any other width, and rows without an
// answer, stay as computed.
void replace_answered(std::vector<Row>& rows, const Answered& answered, const std::vector<std::size_t>& keys,
                      bool projected, std::size_t columns) {
  std::vector<std::size_t> ascending = keys;
  std::sort(ascending.begin(), ascending.end());
  for (auto& row : rows) {
    std::vector<ir::value::Value> key;
    if (projected) {
      if (row.size() != ascending.size()) continue;
      for (const std::size_t p : keys) {
        const auto j = static_cast<std::size_t>(std::find(ascending.begin(), ascending.end(), p) - ascending.begin());
        key.push_back(row[j]);
      }
    } else {
      if (row.size() != columns) continue;
      key = key_of(row, keys);
    }
    const auto hit = answered.find(key_text(key));
    if (hit == answered.end()) continue;
    row = projected ? key_of(hit->second, ascending) : hit->second;
  }
}

}  // namespace write

// No write call reaches the source before apply: refusals, the fetch, the row limit, conversion
// and the run in memory all come first, so a failure in one of them ends the write before any add,
// update or remove.
std::expected<VirtualBackend::Stream, Failure> VirtualBackend::write(
    const ir::fragment::Fragment& fragment, const std::vector<ir::fragment::InputBatch>& inputs,
    const ir::exec::ExecContext& context, source::Cx& cx) const {
  const auto& node = fragment.plan.node(fragment.root);
  const WriteKind kind = node.kind_of();
  const Addressed at = addressed(node);

  // A source that checks conditions itself is sent the stored values of the
  // fields the write's conditions read.
  const std::vector<ir::id::ExprId> conditions = write_conditions(at);
  std::optional<std::vector<std::size_t>> expected;
  if (!conditions.empty() && source_->conditional_writes()) {
    std::vector<ir::shared_str::SharedStr> names;
    for (const auto e : conditions) {
      for (auto& n : write::condition_fields(fragment.plan, e)) {
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
      }
    }
    // From here on a set optional, even one with an empty list, selects update_if and remove_if. A
    // condition that reads no plain field thus still uses the conditional calls, with an empty
    // expected record.
    expected = write::row_fields(info_.columns, names);
  }

  const auto refuse = [&](std::string_view format) {
    return std::unexpected(Failure::refusal(fmt::format(fmt::runtime(format), name_.view())));
  };
  if (const auto refusal = write_refusal(node, writes_, !inputs.empty())) return refuse(*refusal);

  const auto keys = write::key_positions(info_);
  if (!keys) {
    return std::unexpected(
        Failure::fail(Outcome::Error, fmt::format("virtual source `{}`: a key names no column", name_.view())));
  }

  // The stored rows the write may touch.
  std::vector<record::Row> stored;
  if (kind != WriteKind::Insert) {
    const velid_webdata_source_query::lower::Lowering lowering{pushdown_, context.parameters, column_types_,
                                                               info_.keys};
    velid_webdata_source_query::query::Query query;
    query.filter = key_filter(fragment.plan, at.selector, lowering);
    auto records = source_->fetch(query, cx);
    if (!records) return std::unexpected(source_failure(std::move(records.error())));
    if (cx.expired(platform::runtime::now())) return std::unexpected(Failure::fail(Outcome::Timeout, {}));
    const std::uint64_t budget = context.limits.residual_rows;
    // A count equal to the limit passes: with a limit of 1000, 1000 rows go on and 1001 are
    // refused. The test comes before conversion, so no work goes into converting an oversized
    // answer.
    if (records->size() > budget) {
      return std::unexpected(
          Failure{BackendError::text(BackendError::Kind::QueryTooExpensive,
                                     fmt::format("virtual source `{}` returned {} rows to a write, more than {}; "
                                                 "raise `limits.residual_rows`",
                                                 name_.view(), records->size(), budget)),
                  std::nullopt, false, Outcome::Memory});
    }
    auto rows = record::rows_from_records(info_, std::move(*records));
    if (!rows) return std::unexpected(bad_rows(rows.error(), "bad rows"));
    stored = std::move(*rows);
  }

  // The write in memory, over those rows.
  namespace st = velid_webdata_residual::store;
  auto store =
      st::MemStore::from_snapshot(st::Snapshot().with_table(source_ref_, st::Table::make(info_).with_rows(stored)));
  auto stream = store.execute(fragment, {}, context, nullptr);
  if (!stream) return std::unexpected(Failure{std::move(stream.error()), std::nullopt, false, Outcome::Error});
  // The stream is drained before the trailer and the store are read, since the write's effects are
  // reported in the trailer.
  auto out = velid_webdata_exec::collect(**stream);
  if (!out) return std::unexpected(Failure{std::move(out.error()), std::nullopt, false, Outcome::Error});
  const ir::exec::SetEffects* effects = out->trailer.effects.get(source_ref_);
  if (effects == nullptr) return rows_stream(std::move(out->rows), std::move(out->trailer));
  if (effects->unlisted) return refuse("virtual source `{}`: the write's effects could not be listed");

  const std::vector<record::Row> after = store.rows(source_ref_);
  auto answered =
      apply({.stored = stored, .after = after, .effects = *effects, .keys = *keys, .expected = expected}, cx);
  if (!answered) return std::unexpected(std::move(answered.error()));
  // The computed result, with each row the source answered for in its place.
  write::replace_answered(out->rows, *answered, *keys, at.returning == ir::plan::Returning::Keys, info_.columns.size());
  return rows_stream(std::move(out->rows), std::move(out->trailer));
}

// Replays the effects in a fixed order: deletes, key changes, other updates, inserts. Deleting
// first frees keys that a later step may take. The result holds the rows the source answered with;
// deletes add no entry, so deleted rows handed back to the caller stay as computed. The first
// failure ends the replay.
std::expected<write::Answered, Failure> VirtualBackend::apply(const write::Computed& computed, source::Cx& cx) const {
  // Rows before and after, by key text.
  std::unordered_map<std::string, const record::Row*> before_by, after_by;
  // The maps point into computed.stored and computed.after, so both vectors must stay unchanged
  // while this runs. For equal key texts emplace keeps the first row.
  for (const auto& r : computed.stored) before_by.emplace(write::key_text(write::key_of(r, computed.keys)), &r);
  for (const auto& r : computed.after) after_by.emplace(write::key_text(write::key_of(r, computed.keys)), &r);
  const auto find = [](const auto& map, const std::string& text) -> const record::Row* {
    const auto it = map.find(text);
    return it == map.end() ? nullptr : it->second;
  };
  const auto key_record = [&](const std::vector<ir::value::Value>& key) {
    record::Record r;
    for (std::size_t i = 0; i < info_.keys.size() && i < key.size(); ++i) r.emplace(info_.keys[i], key[i]);
    return r;
  };
  const bool conditional = computed.expected.has_value();
  const auto expected_of = [&](const record::Row& row) {
    return write::record_of(info_.columns, row, computed.expected);
  };
  const auto timed_out = [&] { return cx.expired(platform::runtime::now()); };

  write::Answered answered;
  // The answer passes the same checks as fetched rows, and one record in gives one row out, which
  // front() relies on. It is filed under the computed key, not the key in the answer, because the
  // result rows still carry the computed key when replace_answered looks them up.
  const auto remember = [&](std::string text, record::Record rec) -> std::expected<void, Failure> {
    std::vector<record::Record> one;
    one.push_back(std::move(rec));
    auto rows = record::rows_from_records(info_, std::move(one));
    if (!rows) return std::unexpected(bad_rows(rows.error(), "a bad stored row"));
    answered.insert_or_assign(std::move(text), std::move(rows->front()));
    return {};
  };
  // Sends only the columns that differ: old (1, a, 5) and new (1, b, 5) give changes with the
  // second column alone. After a key change the new key value is among the changes, while key
  // still holds the old one, under which the row was fetched. With no difference the source is
  // still called, with an empty record.
  const auto change = [&](const std::vector<ir::value::Value>& key, const record::Row& old_row,
                          const record::Row& new_row, std::string text) -> std::expected<void, Failure> {
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < new_row.size() && i < old_row.size(); ++i) {
      if (!(new_row[i] == old_row[i])) changed.push_back(i);
    }
    record::Record changes = write::record_of(info_.columns, new_row, changed);
    if (timed_out()) return std::unexpected(Failure::fail(Outcome::Timeout, {}));
    auto done = conditional ? source_->update_if(key_record(key), std::move(changes), expected_of(old_row), cx)
                            : source_->update(key_record(key), std::move(changes), cx);
    if (!done) return std::unexpected(source_failure(std::move(done.error())));
    return remember(std::move(text), std::move(*done));
  };

  const ir::exec::SetEffects& effects = computed.effects;
  for (const auto& key : effects.deleted) {
    if (timed_out()) return std::unexpected(Failure::fail(Outcome::Timeout, {}));
    const record::Row* old_row = conditional ? find(before_by, write::key_text(key)) : nullptr;
    auto done = old_row != nullptr ? source_->remove_if(key_record(key), expected_of(*old_row), cx)
                                   : source_->remove(key_record(key), cx);
    if (!done) return std::unexpected(source_failure(std::move(done.error())));
  }
  // Keeps a row whose key changed from being sent a second time if it is also listed as updated
  // under its new key. The key is noted before the rows are looked up, so it counts even when that
  // step is skipped.
  std::unordered_set<std::string> rekeyed_to;
  for (const auto& [old_key, new_key] : effects.rekeyed) {
    std::string new_text = write::key_text(new_key);
    rekeyed_to.insert(new_text);
    const record::Row* old_row = find(before_by, write::key_text(old_key));
    const record::Row* new_row = find(after_by, new_text);
    if (old_row == nullptr || new_row == nullptr) continue;
    if (auto r = change(old_key, *old_row, *new_row, std::move(new_text)); !r) return std::unexpected(r.error());
  }
  for (const auto& key : effects.updated) {
    std::string text = write::key_text(key);
    if (rekeyed_to.contains(text)) continue;
    const record::Row* old_row = find(before_by, text);
    const record::Row* new_row = find(after_by, text);
    if (old_row == nullptr || new_row == nullptr) continue;
    if (auto r = change(key, *old_row, *new_row, std::move(text)); !r) return std::unexpected(r.error());
  }
  for (const auto& key : effects.inserted) {
    std::string text = write::key_text(key);
    const record::Row* new_row = find(after_by, text);
    if (new_row == nullptr) continue;
    if (timed_out()) return std::unexpected(Failure::fail(Outcome::Timeout, {}));
    // A new row goes out whole, nulls included, as no position list is given. Values the source
    // fills in or alters come back through remember and replace the computed ones.
    auto done = source_->add(write::record_of(info_.columns, *new_row, std::nullopt), cx);
    if (!done) return std::unexpected(source_failure(std::move(done.error())));
    if (auto r = remember(std::move(text), std::move(*done)); !r) return std::unexpected(r.error());
  }
  return answered;
}

}  // namespace velid_webdata_user::adapter
