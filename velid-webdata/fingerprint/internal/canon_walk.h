// The forms of the canonical encoder: one per expression kind, plan node kind
// and shared sub-form. Every descent goes back through `Canon::plan` or
// `Canon::expr`, which hold the depth guard and the lambda scope.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velid-webdata/fingerprint/canon.h"
#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/plan.h"

namespace velid_webdata_fingerprint::internal {

namespace ir = velid_webdata_ir;
using canon::Enc;
using canon::KeyError;
using EncResult = std::expected<Enc, KeyError>;

// Appends " " and the token: bare, or its byte length, ":" and the bytes.
void write_token(std::string& out, std::string_view token);

// A form being written. After the first failed item nothing more is built,
// and `done` hands that failure on.
class Form {
 public:
  explicit Form(std::string_view head) {
    enc_.text = "(";
    enc_.text += head;
  }
  void tok(std::string_view token) { write_token(enc_.text, token); }
  void child(Enc&& c);
  // A child built now, unless an earlier item failed.
  template <class F>
  void item(F&& build) {
    if (error_) return;
    EncResult r = build();
    if (!r) {
      error_ = r.error();
      return;
    }
    child(std::move(*r));
  }
  void fail(const KeyError& e) {
    if (!error_) error_ = e;
  }
  bool failed() const { return error_.has_value(); }
  void open_list() { enc_.text += " ["; }
  void close_list() { enc_.text += " ]"; }
  void children(std::vector<Enc>&& list);
  void param(ir::value::Value value, std::optional<ir::id::ExprId> site);
  void param(canon::Param p);
  EncResult done() &&;

 private:
  Enc enc_;
  std::optional<KeyError> error_;
};

// Sorts by the encoding order and keeps the first of each run of equal
// encodings, giving it the dropped ones' sites and lists.
void sort_set(std::vector<Enc>& set);

// The token texts of the encoding.
std::string coll_text(const std::optional<ir::collation::Collation>& c);  // "-" or "{codepoint}"
std::string cols_text(const std::vector<ir::source::ColumnDecl>& columns);
std::string key_pair_text(const ir::expr::KeyPair& pair);
std::string agg_text(const ir::plan::AggFunc& function);
// "Any", or "Tags([" the tags double-quoted with backslash escapes, ", "
// between them, "])".
std::string etag_text(const ir::plan::EtagSet& set);

class CanonWalk {
 public:
  explicit CanonWalk(canon::Canon& canon) : c_(canon) {}

  EncResult expr_inner(ir::id::ExprId id);
  EncResult plan_inner(ir::id::PlanId id);

 private:
  const ir::plan::Plan& plan() const { return c_.plan_; }
  EncResult expr(ir::id::ExprId id) { return c_.expr(id); }
  EncResult sub(ir::id::PlanId id) { return c_.plan(id); }
  EncResult opt(const std::optional<ir::id::ExprId>& id);
  std::expected<std::vector<Enc>, KeyError> exprs(const std::vector<ir::id::ExprId>& ids);

  EncResult literal(ir::id::ExprId id, const ir::expr::Literal& x);
  EncResult field(const ir::expr::Field& x);
  EncResult compare(ir::id::ExprId id, const ir::expr::Compare& x);
  EncResult set(std::string_view head, const std::vector<ir::id::ExprId>& operands);
  EncResult unary(std::string_view head, ir::id::ExprId operand);
  EncResult in(ir::id::ExprId id, const ir::expr::In& x);
  std::optional<canon::Param> literal_list(ir::id::ExprId id, const std::vector<ir::id::ExprId>& items) const;
  EncResult lambda(const ir::expr::Lambda& x);
  EncResult enum_member(const ir::expr::EnumMember& x);
  EncResult subplan(const ir::expr::SubPlan& s);
  EncResult unary_sub(std::string_view head, const ir::expr::SubPlan& s);

  void named(Form& f, const std::vector<ir::plan::NamedExpr>& items);
  void sort_keys(Form& f, const std::vector<ir::plan::SortKey>& keys);
  EncResult sort_key_list(const std::vector<ir::plan::SortKey>& keys);
  EncResult measure(const ir::plan::Measure& m);
  EncResult selector(const ir::plan::Selector& s);
  EncResult precondition(const std::optional<ir::plan::Precondition>& p);
  EncResult rule(const ir::plan::CheckRule& r);

  EncResult aggregate(const ir::plan::node::Aggregate& n);
  EncResult window(const ir::plan::node::Window& n);
  EncResult expand(const ir::plan::node::Expand& n);
  EncResult search(const ir::plan::node::Search& n);
  EncResult page(const ir::plan::node::Page& n);
  EncResult traverse(const ir::plan::node::Traverse& n);
  EncResult insert(const ir::plan::node::Insert& n);
  EncResult update(const ir::plan::node::Update& n);
  EncResult invoke(const ir::plan::node::Invoke& n);
  EncResult check(const ir::plan::node::Check& n);
  EncResult batch(const ir::plan::node::Batch& n);

  canon::Canon& c_;
};

}  // namespace velid_webdata_fingerprint::internal
