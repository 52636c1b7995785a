// The 32-bit identifiers the IR passes around by value: expression nodes,
// lambda variables, plan nodes and request parameters. An id stays valid for
// the life of its plan because nothing is ever removed.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

#include "velid-webdata/ir/internal/cat.h"

namespace velid_webdata_ir::id {

template <class Tag>
struct Id {
  std::uint32_t value = 0;
  friend auto operator<=>(Id, Id) = default;
};

struct ExprTag {};
struct VarTag {};
struct PlanTag {};
struct ParamTag {};

using ExprId = Id<ExprTag>;
using VarId = Id<VarTag>;
using PlanId = Id<PlanTag>;
using ParamId = Id<ParamTag>;

inline std::string to_string(ExprId id) { return internal::cat({"e", std::to_string(id.value)}); }
inline std::string to_string(VarId id) { return internal::cat({"v", std::to_string(id.value)}); }
inline std::string to_string(PlanId id) { return internal::cat({"plan#", std::to_string(id.value)}); }
inline std::string to_string(ParamId id) { return internal::cat({"param#", std::to_string(id.value)}); }
inline std::string debug_string(ExprId id) { return internal::cat({"ExprId(", std::to_string(id.value), ")"}); }
inline std::string debug_string(VarId id) { return internal::cat({"VarId(", std::to_string(id.value), ")"}); }
inline std::string debug_string(PlanId id) { return internal::cat({"PlanId(", std::to_string(id.value), ")"}); }

}  // namespace velid_webdata_ir::id

template <class Tag>
struct std::hash<velid_webdata_ir::id::Id<Tag>> {
  std::size_t operator()(velid_webdata_ir::id::Id<Tag> id) const noexcept {
    return std::hash<std::uint32_t>{}(id.value);
  }
};
