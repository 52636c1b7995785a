// How the type checker learns about names: the members of the row in scope
// and of structured types, sub-plan columns, the row itself, enum members and
// declared collations. Each caller of the checker supplies its own catalog.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/types.h"

namespace velid_webdata_typing::typing {

namespace ir = velid_webdata_ir;

struct Member {
  ir::types::Type ty;
  bool nullable = true;
  friend bool operator==(const Member&, const Member&) = default;
};

class Catalog {
 public:
  virtual ~Catalog() = default;
  // Without an owner, a column of the row in scope; with one, a member of the
  // structured type of that name.
  virtual std::optional<Member> member_type(std::optional<std::string_view> owner, std::string_view name) const = 0;
  // The single output column of a sub-plan.
  virtual std::optional<Member> subplan_type(ir::id::PlanId plan) const = 0;
  virtual std::optional<ir::types::Type> row_type() const = 0;
  virtual std::optional<std::uint64_t> enum_member(std::string_view enum_name, std::string_view member) const = 0;
  virtual std::optional<ir::collation::Collation> member_collation(std::optional<std::string_view> owner,
                                                                   std::string_view name) const {
    (void)owner;
    (void)name;
    return std::nullopt;
  }
};

}  // namespace velid_webdata_typing::typing
