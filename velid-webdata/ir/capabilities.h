// What a backend can run. The planner keeps on a backend only what its
// Capabilities allow; every capability has a dotted path that is also the text
// of the planner's refusal reasons ("query.filter.comparison", ...).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/types.h"

namespace velid_webdata_ir::capabilities {

// The kind of a ScalarType, without decimal facets or enum names.
using ScalarKind = types::ScalarType::Kind;
std::string_view debug_name(ScalarKind k);
inline ScalarKind kind_of(const types::ScalarType& t) { return t.kind; }

enum class ComparisonKind : std::uint8_t { Equality, Ordering, Substring, Like, Sort };
enum class RegexSyntaxName : std::uint8_t { EcmaScript, Java, Pcre };
// Ordered weakest first.
enum class IsolationLevel : std::uint8_t {
  None,
  ReadUncommitted,
  ReadCommitted,
  RepeatableRead,
  Snapshot,
  Serializable
};
std::string_view debug_name(IsolationLevel l);

enum class ArithOpName : std::uint8_t { Add, Sub, Mul, Div, DivBy, Mod, Neg };
std::string_view path_name(ArithOpName op);

enum class TypeUse : std::uint8_t { Equality, Ordering, Arithmetic, Sum, Average };

struct TypeSupport {
  bool equality = false;
  bool ordering = false;
  bool arithmetic = false;
  bool sum = false;
  bool average = false;
  bool scaled_decimals = false;  // read for Decimal only
};

using ArithSupport = std::set<ArithOpName>;

struct RegexSupport {
  std::set<RegexSyntaxName> syntaxes;
  std::set<collation::CaseMode> case_modes;
};

struct FilterCapabilities {
  std::optional<RegexSupport> regex;
  std::optional<std::map<ScalarKind, TypeSupport>> types;  // absent: every kind, every use
  std::map<ScalarKind, ArithSupport> arithmetic_ops;
  std::set<expr::Func> functions;
  std::set<expr::DbOp> database;
  bool comparison = false;
  bool null_safe_comparison = false;
  bool lambda = false;
  bool subquery = false;
  bool correlated_subquery = false;
  bool case_ = false;
  bool cast = false;
  bool is_of = false;
  bool like = false;
  bool scalar_subquery = false;
  std::optional<std::uint32_t> max_in_list;
  // Kinds the backend casts to String even without the general cast flag.
  std::set<ScalarKind> castable_to_string;

  bool supports_type(ScalarKind kind, TypeUse use) const;
  bool scaled_decimals() const;
  bool arith(ScalarKind kind, ArithOpName op) const;
  bool supports(expr::Func f) const { return functions.count(f) != 0; }
};

struct CollationSupport {
  std::optional<std::string> native;
  std::optional<shared_str::SharedStr> name;  // absent for the code-point collation
  std::set<collation::CaseMode> case_modes;
  std::set<ComparisonKind> kinds;
  std::set<ComparisonKind> codepoint_kinds;
};

struct CollationCapabilities {
  std::vector<CollationSupport> supports_list;
  bool names_as_codepoint = false;

  bool equals_codepoint(std::string_view name, ComparisonKind kind) const;
  std::optional<std::string> native(std::string_view name) const;
  bool supports(const collation::Collation& c, ComparisonKind kind) const;
};

struct SortCapabilities {
  bool null_placement = false;
  bool computed_keys = false;
};

struct PageCapabilities {
  bool offset = false;
  bool keyset = false;
  bool nested = false;
};

struct AggregateCapabilities {
  bool group_by = false;
  bool distinct = false;
  bool filter = false;
  bool ordered_first = false;
  bool ordered_concat = false;
};

struct SearchCapabilities {
  bool text = false;
  bool vector = false;
};

struct QueryCapabilities {
  std::optional<FilterCapabilities> filter;
  std::optional<SortCapabilities> sort;
  std::optional<PageCapabilities> page;
  bool count_exact = false;
  std::optional<AggregateCapabilities> aggregate;
  bool window = false;
  bool union_ = false;
  std::optional<SearchCapabilities> search;
  bool traverse = false;
  bool traverse_order = false;
  bool values = false;
  bool computed_fields = false;
  bool native = false;
  // The backend accepts batches of key values as an input it joins to its rows.
  bool key_batches = false;
};

struct RelationshipCapabilities {
  bool join_inner = false;
  bool join_left = false;
  bool join_full = false;
  bool join_semi = false;
  bool join_anti = false;
  bool expand = false;
  // The backend reads an expanded side per parent row (a lateral join), so
  // any chain of row operators down to a scan can be read with its parents.
  bool lateral = false;
};

struct MutationCapabilities {
  bool insert = false;
  bool update = false;
  bool delete_ = false;
  bool upsert = false;
  bool check = false;
  bool returning = false;
  bool atomic_increment = false;
  bool preconditions_expected_values = false;
  bool etag_version_column = false;
  bool etag_derived = false;
  bool insert_from_query = false;
  bool by_criteria = false;
};

// Indexes usable for nested lookups, each a list of column names, leading first.
struct NestedLookup {
  std::vector<std::vector<shared_str::SharedStr>> indexes;
  // True when the leading column of some index is the inner column of some key pair.
  bool serves(const std::vector<expr::KeyPair>& keys) const;
};

struct StatementCapabilities {
  bool nested_read_in_one_statement = false;
  std::optional<NestedLookup> nested_lookup;
  // Parameters one statement may bind; absent: the planner's default budget.
  std::optional<std::uint32_t> bound_parameter_limit;
  // A nested read in one statement may page below a further expansion.
  bool nested_pages = false;
  // The backend makes several writes atomic without a transaction.
  bool atomic_writes = false;
};

// A backend that has transactions.
struct TransactionCapabilities {
  // The level a transaction runs at when none is asked; absent: the caller's default.
  std::optional<IsolationLevel> isolation;
  // How far the backend locks the rows a transaction reads when a request
  // asks it to; None: it cannot lock them, and a locked read is refused.
  IsolationLevel lock = IsolationLevel::None;
};

struct Capabilities {
  std::optional<QueryCapabilities> query;
  std::optional<RelationshipCapabilities> relationships;
  std::optional<MutationCapabilities> mutation;
  std::optional<StatementCapabilities> statement;
  std::optional<CollationCapabilities> collations;
  std::set<IsolationLevel> isolation_levels;
  std::optional<TransactionCapabilities> transactions;  // absent: no transactions

  // The one empty record, made once and shared by every caller.
  static std::shared_ptr<const Capabilities> none_shared();
};

// The scalar kind under which a backend must support an arithmetic expression
// with operands of these (optional) scalar types.
std::optional<ScalarKind> arith_kind(const std::optional<types::ScalarType>& lhs,
                                     const std::optional<types::ScalarType>& rhs);
// Every arithmetic operation on every kind that takes part in arithmetic.
std::map<ScalarKind, ArithSupport> all_arithmetic();

}  // namespace velid_webdata_ir::capabilities
