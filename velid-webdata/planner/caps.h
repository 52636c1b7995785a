// What a plan asks of its backends' declared capabilities: the per-call cache
// of each source's capabilities, the Need (the sources a piece of work reads)
// and the checks that turn a need into success or the first source that falls
// short, named by a capability path ("query.filter.like", ...).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velid-webdata/ir/arena.h"
#include "velid-webdata/ir/capabilities.h"
#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/planner/error.h"
#include "velid-webdata/typing/typing_slots.h"

namespace velid_webdata_planner::caps {

namespace ir = velid_webdata_ir;
using CapsPtr = std::shared_ptr<const ir::capabilities::Capabilities>;
using TypeSlots = velid_webdata_typing::typing::Slots<std::optional<ir::types::Type>>;
using error::Reason;
using Check = std::expected<void, Reason>;

// Gives each source's declared capabilities; always answers with a record.
class CapabilitySource {
 public:
  virtual ~CapabilitySource() = default;
  virtual CapsPtr capabilities(const ir::source::SourceRef& source) const = 0;
};

class Need;

// The capabilities of every source one planning call reads, asked once each.
class CapsCache {
 public:
  // Every Scan, Native, Insert, Update, Delete and Upsert reachable from the
  // root, sub-plans included.
  static CapsCache collect(const ir::plan::Plan& plan, ir::id::PlanId root, const CapabilitySource& source);
  // A source that was not collected is a broken invariant.
  const CapsPtr& get(const ir::source::SourceRef& source) const;
  const CapsPtr* find(const ir::source::SourceRef& source) const;
  Need need(const std::set<ir::source::SourceRef>& sources) const;
  std::size_t size() const { return map_.size(); }
  // How many backends other than the residual one the collected sources name.
  std::size_t backends() const;
  // Whether some collected source declares collations whose names do not all
  // compare by code point (only those can make residual text work differ).
  bool any_named_collations() const;

 private:
  std::unordered_map<ir::source::SourceRef, CapsPtr> map_;
};

// The cache first, then the fallback; the cache is not updated.
class Carried : public CapabilitySource {
 public:
  Carried(const CapsCache& cache, const CapabilitySource& fallback) : cache_(cache), fallback_(fallback) {}
  CapsPtr capabilities(const ir::source::SourceRef& source) const override;

 private:
  const CapsCache& cache_;
  const CapabilitySource& fallback_;
};

// The node kinds that read or write a source, and that source.
std::optional<ir::source::SourceRef> source_of(const ir::plan::PlanNode& node);

// The sources a piece of work reads, in ascending SourceRef order, each with
// its capabilities. Checks report the first source that fails.
class Need {
 public:
  using Pair = std::pair<const ir::source::SourceRef*, const ir::capabilities::Capabilities*>;
  Need() = default;
  explicit Need(std::vector<Pair> pairs) : pairs_(std::move(pairs)) {}

  const std::vector<Pair>& pairs() const { return pairs_; }
  bool empty() const { return pairs_.empty(); }
  const ir::capabilities::Capabilities* of(const ir::source::SourceRef& source) const;

  Check ty(const std::optional<ir::types::Type>& type, ir::capabilities::TypeUse use) const;
  Check collation(const ir::collation::Collation& c, ir::capabilities::ComparisonKind kind) const;
  Check sort_key(const ir::arena::ExprArena& arena, const TypeSlots& types, const ir::plan::SortKey& key) const;
  // Every source needs a filter section granting the flag; "fails" when absent.
  Check filter_flag(std::string_view path, bool ir::capabilities::FilterCapabilities::*flag) const;

 private:
  std::vector<Pair> pairs_;
};

struct Decorrelation {
  ir::types::Type key_type;
  std::optional<ir::collation::Collation> collation;
};

// One expression check: the node's scaled-decimal rule, its own needs, then
// its children in the IR's child order; the first failure ends it.
class ExprCheck {
 public:
  ExprCheck(const ir::arena::ExprArena& arena, const TypeSlots& types, const Need& need,
            const std::map<ir::id::ExprId, Decorrelation>* decorrelations = nullptr)
      : arena_(arena), types_(types), need_(need), decorrelations_(decorrelations) {}

  Check check(ir::id::ExprId e) const;
  static Check arith(const Need& need, std::optional<ir::capabilities::ScalarKind> kind,
                     ir::capabilities::ArithOpName op);
  static Check in_list_len(const Need& need, bool known, std::uint64_t length);
  // The left operand's type unless it is untyped or null, else the right's.
  std::optional<ir::types::Type> operand_type(ir::id::ExprId left, ir::id::ExprId right) const;
  // The decimal scale of an expression when planning can tell it.
  std::optional<std::uint8_t> plan_scale(ir::id::ExprId e) const;

 private:
  std::optional<ir::types::Type> type_of(ir::id::ExprId e) const { return types_.get(e); }
  Check scaled_rule(ir::id::ExprId e) const;
  Check own(ir::id::ExprId e) const;
  Check own_in(const ir::expr::In& in) const;
  Check own_call(const ir::expr::Call& call) const;
  Check own_cast(const ir::expr::Cast& cast) const;
  Check own_exists(ir::id::ExprId e, const ir::expr::Exists& ex) const;
  Check own_db(const ir::expr::Db& db) const;
  Check compare(const ir::expr::Compare& c) const;

  const ir::arena::ExprArena& arena_;
  const TypeSlots& types_;
  const Need& need_;
  const std::map<ir::id::ExprId, Decorrelation>* decorrelations_;
};

// The words capability paths use.
std::string_view path_word(ir::capabilities::TypeUse use);
std::string_view path_word(ir::capabilities::ComparisonKind kind);
std::string_view path_word(ir::collation::CaseMode mode);
std::string path_word(ir::capabilities::ScalarKind kind);  // "int64", "decimal", ...

}  // namespace velid_webdata_planner::caps
