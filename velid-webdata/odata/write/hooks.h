// The write hooks an embedding program may install on the engine
// (`Installed::write_hooks`): fields it locks or hides per row, value
// checks of its own, whether a set's writes carry rule checks (the group
// then runs serializable), whether a write must read its entity first, and
// check members it adds around a write. Every operation answers nothing,
// no or empty unless the embedder overrides it; this program installs none.
//
//   class Locks final : public write::WriteHooks {
//     std::vector<LockedField> locked_fields(const EntitySet&, const Row&, const Context&) const override {
//       return {{"Price", std::nullopt}};   // "Price cannot be written: it is locked"
//     }
//   };
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/catalog/entity_set.h"
#include "velid-webdata/catalog/service_catalog.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/odata/error.h"
#include "velid-webdata/odata/write/values.h"
#include "velid-webdata/rewrite/policy.h"
#include "velid-webdata/rewrite/policy_operation.h"

namespace velid_webdata_odata::write {

// A field the embedder locks, with the reason it gives (none: "it is locked").
struct LockedField {
  std::string name;
  std::optional<std::string> reason;
};

// A write as its rule checks see it: the rows it writes (for an update or a
// delete, the key with the written values), what it does, where, and
// whether a filter rather than one key addresses its rows.
struct WriteModel {
  velid_webdata_ir::source::SourceRef source;
  velid_webdata_rewrite::policy::Operation operation = velid_webdata_rewrite::policy::Operation::Add;
  std::vector<ValueList> rows;
  bool set_based = false;
};

// One check member: a plan whose root is a Check node, run in the write's
// group before the write, or after it (it then sees the rows as written).
struct WriteCheck {
  velid_webdata_ir::plan::Plan plan;
  velid_webdata_ir::id::PlanId root;
  bool after = false;
};

class WriteHooks {
 public:
  using EntitySet = velid_webdata_catalog::entity_set::EntitySet;
  using Row = velid_webdata_rewrite::policy::Row;
  using Context = velid_webdata_rewrite::policy::Context;
  using Operation = velid_webdata_rewrite::policy::Operation;

  WriteHooks() = default;
  WriteHooks(const WriteHooks&) = delete;
  WriteHooks& operator=(const WriteHooks&) = delete;
  WriteHooks(WriteHooks&&) = delete;
  WriteHooks& operator=(WriteHooks&&) = delete;
  virtual ~WriteHooks() = default;

  // Fields of the stored row the caller may not write.
  virtual std::vector<LockedField> locked_fields(const EntitySet& set, const Row& stored, const Context& ctx) const;
  // Fields of the stored row the caller may not read.
  virtual std::vector<std::string> hidden_fields(const EntitySet& set, const Row& stored, const Context& ctx) const;
  // Refusals of the row as the write would leave it (`merged`: the stored
  // row, none on insert, with the accepted values over it); a detail's
  // target is a property name, the entity's member path is put before it.
  virtual std::vector<error::ErrorDetail> check_values(const EntitySet& set, Operation op, const Row* stored,
                                                       const Row& merged, const Context& ctx) const;
  // Whether writes of that kind to the set carry rule checks: the group then
  // runs serializable, with its conflict retries.
  virtual bool has_rule_checks(const EntitySet& set, Operation op) const;
  // Whether a write of that kind must read its entity first instead of
  // being planned by key alone.
  virtual bool requires_read_first(const EntitySet& set, Operation op) const;
  // Check members of the embedder's own around the write; an error refuses
  // the write before anything is planned.
  virtual std::expected<std::vector<WriteCheck>, error::ODataError> write_checks(
      const velid_webdata_catalog::service_catalog::ServiceCatalog& catalog, const WriteModel& write,
      const Context& ctx) const;
};

}  // namespace velid_webdata_odata::write
