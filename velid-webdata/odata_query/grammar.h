// The expression grammar, read by recursive descent over the token list of one
// parse, building IR nodes through the builder as it goes (no syntax tree).
//
// Binding, tightest first: primary forms; postfix `has` and `in`; prefix `-`
// and `not`; mul/div/divby/mod; add/sub; gt/ge/lt/le; eq/ne; and; or. Binary
// operators are left-associative; runs of one and/or operator become one
// n-ary node. Operator words need whitespace on both sides.
//
// Every construct that nests passes the parser's nesting guard, and `expr`
// recurses at most once per precedence level between two such constructs, so
// the native stack is bounded by the nesting limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-webdata/ir/arena.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/shared_str.h"
#include "velid-webdata/odata_query/ext.h"
#include "velid-webdata/odata_query/ir_build.h"
#include "velid-webdata/odata_query/parser.h"
#include "velid-webdata/odata_query/query.h"

namespace velid_webdata_odata_query::parser {

namespace ir = velid_webdata_ir;

// A member path being read.
struct PathAcc {
  std::vector<ir::shared_str::SharedStr> segments;
  std::optional<ir::id::VarId> variable;  // none: the current entity
  PathSupport support;                    // first token and whether it still has an IR form
};

class Grammar {
 public:
  using Result = ir_build::Builder::Result;

  Grammar(Parser& parser, ir::arena::ExprArena& arena, const Options& options);

  Result expr(int min_precedence);

  Parser& parser() { return p_; }

 private:
  Result unary();
  Result postfix(std::uint64_t start, ir::id::ExprId left);
  Result primary();
  Result literal(const lexer::Token& t);
  Result prefixed_literal(const lexer::Token& t);
  Result enum_literal(const lexer::Token& t, std::string_view prefix, std::string_view body, std::uint64_t body_at);
  Result ident(const lexer::Token& t);
  Result qualified(const lexer::Token& t);
  Result dollar(const lexer::Token& t);
  Result alias(const lexer::Token& t);
  Result alias_value(std::string_view name, std::string_view raw, const lexer::Token& reference);
  Result object();
  Result call(std::string_view lowered_name, std::uint64_t start);
  Result qualified_call(const lexer::Token& name);
  Result ext_call(const ext::FilterFunction& f, std::uint64_t start);
  Result cast_or_isof(bool is_cast, std::uint64_t start);
  Result case_call(std::uint64_t start);
  std::expected<std::vector<ir::id::ExprId>, ParseError> fixed_args(std::size_t maximum, std::size_t minimum);
  std::expected<std::vector<ir::id::ExprId>, ParseError> call_args_free(bool names_allowed);
  std::expected<std::optional<ir_build::NamedType>, ParseError> type_name();
  std::expected<std::vector<ir::id::ExprId>, ParseError> array();
  std::expected<std::vector<ir::id::ExprId>, ParseError> in_literal_list();
  bool in_list_ahead() const;
  Result path_rest(PathAcc path);
  Result end_path(PathAcc& path);
  Result count_path(PathAcc& path, const lexer::Token& count);
  Result lambda_call(PathAcc& path, bool is_all);
  Result json_value();
  std::expected<std::string, ParseError> json_string(const lexer::Token& t);
  std::expected<void, ParseError> skip_args();
  Result null_placeholder(ir_build::Span span);

  bool word_is(const lexer::Token* t, std::string_view word) const;
  bool adjacent_to_previous() const;
  // The operator word is the current token: checks both sides, consumes it.
  std::expected<void, ParseError> operator_spacing(const lexer::Token& op);

  Parser& p_;
  ir_build::Builder b_;
  const Options& options_;
  std::vector<std::pair<std::string, ir::id::VarId>> lambda_scopes_;
  std::vector<std::optional<ir::id::VarId>> implicit_vars_;
  std::vector<std::string> alias_stack_;
};

}  // namespace velid_webdata_odata_query::parser
