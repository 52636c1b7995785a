// The IR text form: a parenthesised prefix notation for one expression tree of
// an ExprArena. The writer is deterministic (equal trees give equal text, which
// the planner compares), and every scalar or collection literal it writes reads
// back to an equal value (resume tokens carry cursor values this way).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-webdata/ir/arena.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/ir/value.h"

namespace velid_webdata_text::text {

namespace ir = velid_webdata_ir;

struct Tok {
  enum class Kind : std::uint8_t { LParen, RParen, LBracket, RBracket, LBrace, RBrace, Str, Typed, Quoted, Ref, Word };
  Kind kind = Kind::Word;
  std::string text;                // Str, Typed (the quoted body), Quoted, Word
  std::string prefix;              // Typed
  std::optional<std::string> var;  // Ref
  std::vector<std::string> path;   // Ref
  friend bool operator==(const Tok&, const Tok&) = default;
};

struct Token {
  Tok tok;
  std::size_t start = 0;
  std::size_t end = 0;
};

struct ParseError {
  std::string message;
  std::size_t offset = 0;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

std::expected<std::vector<Token>, ParseError> lex(std::string_view text);

// Adds the nodes the text describes to the arena (children first) and answers
// the root. On failure the nodes already added stay as free roots, so callers
// that may fail parse into a scratch arena.
std::expected<ir::id::ExprId, ParseError> parse(ir::arena::ExprArena& arena, std::string_view text);

std::optional<ir::types::Type> parse_type(std::string_view text);
std::optional<std::pair<ir::types::Type, std::optional<ir::types::IntWidth>>> parse_cast_type(std::string_view text);
std::expected<ir::value::Value, ParseError> literal(const Token& token);

bool is_plain_ident(std::string_view name);
void write_ident(std::string& out, std::string_view name);
void write_quoted_ident(std::string& out, std::string_view name);
void write_subplan(std::string& out, const ir::expr::SubPlan& sub);
// The id must name a node of the arena.
void write_expr(std::string& out, const ir::arena::ExprArena& arena, ir::id::ExprId id);

struct ExprDisplay {
  const ir::arena::ExprArena& arena;
  ir::id::ExprId id;
};
std::string to_string(const ExprDisplay& d);

}  // namespace velid_webdata_text::text
