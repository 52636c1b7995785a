#include "velid-webdata/odata/write/chain.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/ir/value_text.h"

namespace velid_webdata_odata::write::chain {

namespace {

using velid_webdata_ir::types::ScalarType;
using velid_webdata_ir::types::Type;

// The SplitMix64 generator: each step advances the state and mixes it.
struct SplitMix {
  std::uint64_t state;
  std::uint64_t next() {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31U);
  }
};

std::string lowered(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

struct Candidate {
  Value value;
  std::string text;  // as it would appear in a request
};

std::optional<Candidate> candidate(const Type& type, SplitMix& gen) {
  if (type.kind != Type::Kind::Scalar) return std::nullopt;
  switch (type.scalar.kind) {
    case ScalarType::Kind::Int64: {
      const auto v = static_cast<std::int64_t>(gen.next() | (1ULL << 63U));
      return Candidate{Value::int64(v), std::to_string(v)};
    }
    case ScalarType::Kind::String: {
      static constexpr char kHex[] = "0123456789abcdef";
      const std::uint64_t h = gen.next() & ((1ULL << 36U) - 1);
      std::string s = "~";
      for (int shift = 32; shift >= 0; shift -= 4) s += kHex[(h >> static_cast<unsigned>(shift)) & 15U];
      return Candidate{Value::string(SharedStr(s)), lowered(s)};
    }
    case ScalarType::Kind::Guid: {
      velid_webdata_ir::value::Guid g;
      for (int half = 0; half < 2; ++half) {
        const std::uint64_t h = gen.next();
        for (int i = 0; i < 8; ++i) {
          g.bytes[(static_cast<std::size_t>(half) * 8) + static_cast<std::size_t>(i)] =
              static_cast<std::uint8_t>(h >> (56U - 8U * i));
        }
      }
      return Candidate{Value::guid(g), lowered(velid_webdata_ir::value::format_guid(g))};
    }
    default: return std::nullopt;
  }
}

}  // namespace

void Chain::created(std::uint32_t member, const SharedStr& set, const ValueList& row, const ValueList& fixed_links) {
  Entity e{set, {}, false};
  for (const auto& [name, v] : row) e.values.insert_or_assign(name, v);
  for (const auto& [name, v] : fixed_links) e.values.insert_or_assign(name, v);
  entities.insert_or_assign(member, std::move(e));
}

void Chain::name(std::string text, std::uint32_t member) {
  names.push_back(std::move(text));
  named.push_back(member);
}

std::optional<std::uint32_t> Chain::named_member(std::string_view text) const {
  for (std::size_t i = 0; i < names.size() && i < named.size(); ++i) {
    if (names[i] == text) return named[i];
  }
  return std::nullopt;
}

void Chain::deleted(std::uint32_t member) {
  if (auto it = entities.find(member); it != entities.end()) it->second.deleted = true;
}

void Chain::overlay(std::uint32_t member, const ValueList& values) {
  auto it = entities.find(member);
  if (it == entities.end()) return;
  for (const auto& [name, v] : values) it->second.values.insert_or_assign(name, v);
}

void Chain::truncate(std::size_t length) {
  std::erase_if(entities, [&](const auto& e) { return e.first >= length; });
}

bool Chain::is_marker(const Value& v) const {
  return std::any_of(deferred.begin(), deferred.end(), [&](const auto& d) { return d.marker == v; });
}

std::optional<Value> Chain::marker(const velid_webdata_ir::source::ColumnDecl& column) {
  ++issued;
  SplitMix gen{issued};
  for (int tries = 0; tries < 64; ++tries) {
    auto c = candidate(column.type, gen);
    if (!c) return std::nullopt;
    if (is_marker(c->value)) continue;
    if (!text.view().empty() && text.view().find(c->text) != std::string_view::npos) continue;
    return std::move(c->value);
  }
  return std::nullopt;
}

velid_webdata_ir::group::GroupMember Chain::defer(velid_webdata_ir::group::GroupMember member) const {
  if (deferred.empty()) return member;
  const auto counts = velid_webdata_exec::deferred::substitute(member, deferred);
  for (auto& b : velid_webdata_exec::deferred::bindings(deferred, counts)) {
    const bool held = std::any_of(member.bindings.begin(), member.bindings.end(), [&](const auto& m) {
      return m.value == b.value && m.member == b.member && m.name == b.name;
    });
    if (!held) member.bindings.push_back(std::move(b));
  }
  return member;
}

}  // namespace velid_webdata_odata::write::chain
