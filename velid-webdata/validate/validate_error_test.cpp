/*
 * Pins the exact wording of validation errors and what makes two of them equal. An error pairs the
 * plan node it was found at with a kind, and to_string renders the node as a `plan#N: ` prefix
 * before the kind's own sentence. The first test runs a table of hand-built errors through
 * to_string, including batch errors wrapped in a kind. The second compares kinds alone, with
 * neither node nor text involved.
 */
#include "velid-webdata/validate/validate_error.h"

#include <gtest/gtest.h>

#include <string>

namespace velid_webdata_validate::validate {
namespace {

using K = ValidationErrorKind;
using ir::id::ExprId;
using ir::id::ParamId;
using ir::id::PlanId;
using ir::types::ScalarType;
using ir::types::Type;

// Where a kind carries several values, its row uses different ones, so swapped arguments would
// change the text: row_width(1, 2, 3) must print row 1, 2 cells, expected 3.
TEST(ValidationErrorText, EveryPayloadPrintsInItsPlace) {
  // Printed as name@backend, hence `people@mem` in the unknown entity set row.
  const ir::source::SourceRef people{"people", ir::source::BackendId{"mem"}};
  const Type int64 = Type::of(ScalarType::Kind::Int64);
  const Type string = Type::of(ScalarType::Kind::String);
  struct Case {
    ValidationError error;
    const char* text;
  } cases[] = {
      {{PlanId{3}, K::keyset_needs_sort()}, "plan#3: keyset paging needs sorted input"},
      {{PlanId{0}, K::missing_node(PlanId{9})}, "plan#0: plan#9 does not exist"},
      {{PlanId{1}, K::missing_expr(ExprId{7})}, "plan#1: expression e7 does not exist"},
      {{PlanId{1}, K::not_a_tree(PlanId{0})},
       "plan#1: plan#0 is reached from more than one place, or from below itself (plans are trees)"},
      {{PlanId{2}, K::plan_too_deep(256)}, "plan#2: plan depth exceeds the limit of 256"},
      {{PlanId{0}, K::unknown_entity_set(people)}, "plan#0: unknown entity set people@mem"},
      {{PlanId{4}, K::unknown_column("name")}, "plan#4: unknown column `name`"},
      {{PlanId{4}, K::column_type_mismatch("Age", int64, string)}, "plan#4: column `Age` is int64, found string"},
      {{PlanId{0}, K::no_ordering("sort key", string)}, "plan#0: sort key: string has no ordering"},
      {{PlanId{0}, K::param_types(ParamId{0}, int64, string)}, "plan#0: param#0 is used with types int64 and string"},
      {{PlanId{0}, K::rule_broken("page", "skip is negative")}, "plan#0: page: skip is negative"},
      {{PlanId{5}, K::row_width(1, 2, 3)}, "plan#5: row 1 has 2 cells, expected 3"},
      {{PlanId{5}, K::non_constant_cell(0, 1)}, "plan#5: cell [0][1] refers to a row field; cells must be constant"},
      {{PlanId{6}, K::keyset_arity(1, 2)}, "plan#6: keyset position has 1 values for 2 sort keys"},
      {{PlanId{2}, K::shared_expand(ir::plan::ExpandId{4})}, "plan#2: expand#4 is used by more than one `Expand`"},
      {{PlanId{1}, K::misplaced_write()},
       "plan#1: a write cannot appear here (only at the root, as a batch operation, nested insert or DMI default "
       "plan)"},
      {{PlanId{0}, K::bad_nested_insert("no navigation")}, "plan#0: nested insert: no navigation"},
      {{PlanId{0}, K::set_too_large(10001, 10000)}, "plan#0: 10001 set elements exceed the limit of 10000"},
      {{PlanId{0}, K::too_many_rows(3, 2)}, "plan#0: 3 inserted rows exceed the limit of 2"},
      {{PlanId{0}, K::batch_error(BatchError::chain_too_long(3, 2))},
       "plan#0: batch: dependency chain of 3 exceeds the limit of 2"},
      {{PlanId{0}, K::batch_error(BatchError::dependency_cycle(0))},
       "plan#0: batch: the dependencies form a cycle through operation 0"},
      {{PlanId{0}, K::batch_error(BatchError::binding_type("Id", 1, int64, ParamId{2}, string))},
       "plan#0: batch: `Id` of operation 1 is int64, but param#2 is string"},
      {{PlanId{0}, K::batch_error(BatchError::no_such_field(2, "Total"))},
       "plan#0: batch: operation 2 returns no field `Total`"},
      {{PlanId{0}, K::batch_error(BatchError::not_at_root())}, "plan#0: batch: a batch can only be the root of a plan"},
  };
  // The whole string is compared, so rewording a message means changing its row too. The prefix
  // names the node at fault and the sentence may name another: missing_node(9) found at 0 prints
  // both.
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

// The structure tests compare whole error lists, so they depend on this equality.
TEST(ValidationErrorText, EqualityIsWhatTheErrorSays) {
  EXPECT_EQ(K::too_many_rows(3, 2), K::too_many_rows(3, 2));
  // Only the first count differs, which shows that the payload takes part in the comparison.
  EXPECT_NE(K::too_many_rows(3, 2), K::too_many_rows(2, 2));
  // The numbers are the same here, so the kind itself has to make the difference.
  EXPECT_NE(K::set_too_large(3, 2), K::too_many_rows(3, 2));
  EXPECT_NE(K::unknown_column("a"), K::duplicate_column("a"));
}

}  // namespace
}  // namespace velid_webdata_validate::validate
