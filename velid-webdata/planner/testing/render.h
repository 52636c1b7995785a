// A planning result as text, exactly: every fragment's nodes and expressions
// with their ids, owners, depths and origins beside the canonical text of
// each, the input bindings, the placements and the unbounded reads, or the
// error's text. Two results render alike only when they are the same plan,
// so a change to the planner that should not change its output can be
// checked by rendering generated plans before and after.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "velid-webdata/fingerprint/canon.h"
#include "velid-webdata/ir/fragment.h"
#include "velid-webdata/planner/planner.h"

namespace velid_webdata_planner::testing {

namespace rir = velid_webdata_ir;

// An encoding that failed becomes its error text in angle brackets, so one node without canonical
// text still shows up and the rest of the plan is rendered too.
inline std::string render_enc(
    const std::expected<velid_webdata_fingerprint::canon::Enc, velid_webdata_fingerprint::canon::KeyError>& enc) {
  if (!enc) return "<" + velid_webdata_fingerprint::canon::to_string(enc.error()) + ">";
  std::string out = enc->text;
  // Values sit in params beside the text, so two encodings with equal text but different values
  // would otherwise render alike.
  for (const auto& p : enc->params) out += " ?=" + rir::value::debug_string(p.value);
  return out;
}

// Goes through expressions, variables and plan nodes by index rather than from a root, so an entry
// that no root reaches is printed as well. Ids are part of the output: the same tree built in
// another order renders differently.
inline std::string render_plan(const rir::plan::Plan& plan) {
  std::string out;
  const auto& arena = plan.arena();
  for (std::uint32_t i = 0; i < arena.size(); ++i) {
    const rir::id::ExprId e{i};
    const auto& link = arena.parent(e);
    // The link kind is printed as its enum number, so reordering that enum changes the text
    // although no plan changed.
    out += "  e" + std::to_string(i) + " d" + std::to_string(arena.depth(e)) + " p" +
           std::to_string(static_cast<int>(link.kind)) + ":" + std::to_string(link.parent.value) + " @" +
           rir::expr::to_string(arena.origin(e)) + " [";
    for (const auto c : arena.get(e).children()) out += " " + std::to_string(c.value);
    if (const auto* sub = arena.get(e).sub_plan()) out += " plan#" + std::to_string(sub->plan.value);
    // A new Canon for each expression keeps anything held from one encoding out of the next one's
    // text.
    velid_webdata_fingerprint::canon::Canon canon(plan, 1024);
    out += " ] " + render_enc(canon.expr(e)) + "\n";
  }
  for (std::uint32_t v = 0; v < arena.var_count(); ++v) {
    const auto& info = arena.var(rir::id::VarId{v});
    // A dash marks a variable with no binder, which keeps it apart from one bound by id 0.
    out += "  v" + std::to_string(v) + " " + info.name.str() + " bound " +
           (info.binder ? std::to_string(info.binder->value) : "-") + "\n";
  }
  for (std::uint32_t i = 0; i < plan.size(); ++i) {
    const rir::id::PlanId p{i};
    const auto& owner = plan.owner(p);
    out += "  plan#" + std::to_string(i) + " " + std::string(plan.node(p).kind()) + " d" +
           std::to_string(plan.depths().at(i)) + " owner " + (owner ? rir::plan::debug_string(*owner) : "-") + " [";
    // Plan and expression ids are separate number ranges, so the prefix is needed: plan 3 prints
    // as plan#3 and expression 3 as e3.
    plan.node(p).for_each_ref([&](rir::plan::NodeRef r) {
      out += r.kind == rir::plan::NodeRef::Kind::Plan ? " plan#" + std::to_string(r.plan.value)
                                                      : " e" + std::to_string(r.expr.value);
    });
    velid_webdata_fingerprint::canon::Canon canon(plan, 1024);
    out += " ] " + render_enc(canon.plan(p)) + "\n";
  }
  return out;
}

// A failed planning gives just the error line. Otherwise the graph's fragments come first, in
// vector order, then the placements and the unbounded reads of the whole result.
inline std::string render(const std::expected<Planned, error::PlanError>& planned) {
  if (!planned) return "error: " + planned.error().to_string() + "\n";
  std::string out = "output " + std::to_string(planned->graph.output.value) + "\n";
  for (std::size_t f = 0; f < planned->graph.fragments.size(); ++f) {
    const auto& frag = planned->graph.fragments[f];
    out += "fragment " + std::to_string(f) + " on " + frag.backend.name.str() + " root " +
           std::to_string(frag.root.value) + " isolation " +
           (frag.isolation ? std::to_string(static_cast<int>(*frag.isolation)) : "-") + "\n";
    for (const auto& b : frag.inputs) {
      out += "  input " + std::to_string(b.input.value) + " from " + std::to_string(b.from.value);
      // The semijoin part is added only when the binding has one, so gaining or losing it changes
      // the input's line.
      if (b.semijoin) {
        out += " semijoin batch " + std::to_string(b.semijoin->batch) + " keys";
        for (const auto& k : b.semijoin->keys) out += " " + k.str();
      }
      out += "\n";
    }
    out += render_plan(frag.plan);
  }
  for (const auto& p : planned->summary.placements) {
    const auto& pl = p.placement;
    // The split is pushed conjuncts before residual ones: two pushed and one left over prints as
    // 2/1, followed by the residual fragment's id.
    out += "placed plan#" + std::to_string(p.node.value) + " " + p.kind + " " + std::string(pl.word()) + " on " +
           pl.backend.name.str() + " in " + std::to_string(pl.fragment.value) + " reason " + pl.reason.to_string() +
           " split " + std::to_string(pl.pushed_conjuncts) + "/" + std::to_string(pl.residual_conjuncts) + " in " +
           std::to_string(pl.residual_fragment.value) + "\n";
  }
  for (const auto& u : planned->unbounded) {
    out += "unbounded plan#" + std::to_string(u.node.value) + " " + std::string(u.what);
    for (const auto& s : u.sources) out += " " + s;
    for (const auto& b : u.backends) out += " " + b.name.str();
    out += "\n";
  }
  return out;
}

}  // namespace velid_webdata_planner::testing
