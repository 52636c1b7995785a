/*
 * Runs validation against a schema wrapper that notes each distinct question with its answer, then
 * stores those answers on the plan together with the root, the row types and the limits the rules
 * read. A later request replays the questions against the schema it is given and gets the stored
 * row types if root, limits and answers all match. Renumbering maps the root and row types to new
 * node ids and shares the recorded answers, which are immutable once the proof exists.
 */
#include "velid-webdata/validate/proof.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velid_webdata_validate::validate {

namespace {

// The limits the node rules read (Validator::limits_); every other limit is
// the executor's and does not change whether a plan is valid.
struct RuleLimits {
  std::uint32_t max_in_set = 0;
  std::uint32_t batch_operations = 0;
  std::uint32_t max_insert_rows = 0;
  std::uint16_t expand_nesting = 0;
  std::uint16_t dependency_chain = 0;

  static RuleLimits of(const ir::exec::CostLimits& l) {
    // The values are positional, so their order must follow the field declarations. A limit that a
    // node rule starts to read has to be added both there and here, or a proof would go on holding
    // after that limit changed.
    return {l.max_in_set, l.batch_operations, l.max_insert_rows, l.expand_nesting, l.dependency_chain};
  }
  friend bool operator==(const RuleLimits&, const RuleLimits&) = default;
};

// Compares the four properties field by field; a property of a column that validation comes to
// depend on must be added here too.
bool same_decl(const ir::source::ColumnDecl& a, const ir::source::ColumnDecl& b) {
  return a.name == b.name && a.nullable == b.nullable && a.type == b.type && a.collation == b.collation;
}

bool same_info(const std::optional<ir::source::SourceInfo>& a, const std::optional<ir::source::SourceInfo>& b) {
  // Two absent sources agree, so a recorded "no such source" is confirmed by a schema that still
  // lacks it; present against absent is a mismatch.
  if (!a || !b) return !a && !b;
  // Column order counts, and the four-iterator form of equal also rejects lists of different
  // length.
  return a->keys == b->keys &&
         std::equal(a->columns.begin(), a->columns.end(), b->columns.begin(), b->columns.end(), same_decl);
}

struct SourceAnswer {
  ir::source::SourceRef ref;
  std::optional<ir::source::SourceInfo> info;
};

struct MemberAnswer {
  std::string owner;
  std::string member;
  std::optional<ir::types::Type> type;
};

struct EnumAnswer {
  std::string name;
  std::string member;
  std::optional<ir::value::Value> value;
};

// The schema as the validator saw it: every distinct question once, with the
// answer it got.
struct Answers {
  std::vector<SourceAnswer> sources;
  std::vector<MemberAnswer> members;
  std::vector<EnumAnswer> enums;

  // Asks the given schema each recorded question again and stops at the first different answer.
  // The cost therefore grows with the number of distinct questions, not with the size of the
  // schema.
  bool hold_in(const ir::source::SchemaCatalog& schema) const {
    return std::all_of(sources.begin(), sources.end(),
                       [&](const SourceAnswer& a) { return same_info(schema.source(a.ref), a.info); }) &&
           std::all_of(members.begin(), members.end(),
                       [&](const MemberAnswer& a) { return schema.structured_member(a.owner, a.member) == a.type; }) &&
           std::all_of(enums.begin(), enums.end(),
                       [&](const EnumAnswer& a) { return schema.enum_member(a.name, a.member) == a.value; });
  }
};

// Passes every question on and writes down what the schema answered.
class RecordingSchema final : public ir::source::SchemaCatalog {
 public:
  explicit RecordingSchema(const ir::source::SchemaCatalog& schema) : schema_(schema) {}

  std::optional<ir::source::SourceInfo> source(const ir::source::SourceRef& ref) const override {
    auto info = schema_.source(ref);
    const auto seen = std::find_if(answers_.sources.begin(), answers_.sources.end(),
                                   [&](const SourceAnswer& a) { return a.ref == ref; });
    // A repeated question keeps the first recorded answer, while the caller gets the fresh one.
    // The search is linear over the distinct questions so far.
    if (seen == answers_.sources.end()) answers_.sources.push_back({ref, info});
    return info;
  }
  std::optional<ir::types::Type> structured_member(std::string_view owner, std::string_view member) const override {
    auto type = schema_.structured_member(owner, member);
    const auto seen = std::find_if(answers_.members.begin(), answers_.members.end(),
                                   [&](const MemberAnswer& a) { return a.owner == owner && a.member == member; });
    // The views are copied into strings because the record outlives the call that passed them.
    if (seen == answers_.members.end()) answers_.members.push_back({std::string(owner), std::string(member), type});
    return type;
  }
  std::optional<ir::value::Value> enum_member(std::string_view name, std::string_view member) const override {
    auto value = schema_.enum_member(name, member);
    const auto seen = std::find_if(answers_.enums.begin(), answers_.enums.end(),
                                   [&](const EnumAnswer& a) { return a.name == name && a.member == member; });
    if (seen == answers_.enums.end()) answers_.enums.push_back({std::string(name), std::string(member), value});
    return value;
  }

  // Moves the record out, so call it once, after validation has finished asking.
  Answers take() { return std::move(answers_); }

 private:
  const ir::source::SchemaCatalog& schema_;
  // Grows through the const questions the validator asks; one thread only.
  mutable Answers answers_;
};

class ValidationProof final : public ir::plan::Proof {
 public:
  ValidationProof(ir::id::PlanId root, RowTypes rows, std::shared_ptr<const Answers> answers, RuleLimits limits)
      : root_(root), rows_(std::move(rows)), answers_(std::move(answers)), limits_(limits) {}

  bool covers(ir::id::PlanId root, const ir::source::SchemaCatalog& schema, const ir::exec::CostLimits& limits) const {
    // The root and limits are compared first; the schema is questioned only if both match.
    return root == root_ && RuleLimits::of(limits) == limits_ && answers_->hold_in(schema);
  }
  const RowTypes& rows() const { return rows_; }

  // The row types move with their nodes; the schema's answers and the limits
  // do not depend on numbering.
  std::shared_ptr<const ir::plan::Proof> renumbered(const ir::plan::NodeMap& nodes) const override {
    const auto number = [&](ir::id::PlanId id) -> std::optional<ir::id::PlanId> {
      // The map is indexed by old node number: with 4 entries, id 3 is looked up and id 4 has no
      // new number.
      if (id.value >= nodes.size()) return std::nullopt;
      return nodes[id.value];
    };
    const auto root = number(root_);
    if (!root) return nullptr;
    RowTypes rows;
    rows.reserve(rows_.size());
    for (const auto& [id, row] : rows_) {
      const auto to = number(id);
      // One node without a new number voids the whole proof, since a partial set of row types
      // would no longer describe the validated tree.
      if (!to) return nullptr;
      rows.emplace(*to, row);
    }
    // The answers are shared by pointer with the original proof, not copied.
    return std::make_shared<const ValidationProof>(*root, std::move(rows), answers_, limits_);
  }

 private:
  ir::id::PlanId root_;
  RowTypes rows_;
  std::shared_ptr<const Answers> answers_;
  RuleLimits limits_;
};

}  // namespace

// The one writer of a plan's proof (a friend of Plan).
class Prover {
 public:
  static void attach(ir::plan::Plan& plan, std::shared_ptr<const ir::plan::Proof> proof) {
    plan.proof_ = std::move(proof);
  }
};

std::expected<Validated, std::vector<ValidationError>> validate_and_prove(ir::plan::Plan& plan, ir::id::PlanId root,
                                                                          const ir::source::SchemaCatalog& schema,
                                                                          const ir::exec::CostLimits& limits) {
  RecordingSchema recording(schema);
  // Validation must see the wrapper, not the schema itself; a question that went around it would
  // be missing from the proof, and a change in its answer would go unnoticed.
  auto validated = validate(plan, root, recording, limits);
  if (!validated) {
    // Clears a proof left by an earlier successful run, which may have used another root, schema
    // or limits.
    Prover::attach(plan, nullptr);
    return validated;
  }
  Prover::attach(plan, std::make_shared<const ValidationProof>(root, validated->row_types(),
                                                               std::make_shared<const Answers>(recording.take()),
                                                               RuleLimits::of(limits)));
  return validated;
}

const RowTypes* proven(const ir::plan::Plan& plan, ir::id::PlanId root, const ir::source::SchemaCatalog& schema,
                       const ir::exec::CostLimits& limits) {
  // The cast gives null both for a plan without a proof and for a proof of another class.
  const auto* proof = dynamic_cast<const ValidationProof*>(plan.proof());
  if (proof == nullptr || !proof->covers(root, schema, limits)) return nullptr;
  return &proof->rows();
}

}  // namespace velid_webdata_validate::validate
