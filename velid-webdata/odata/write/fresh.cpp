// Entities an earlier request of the same atomicity group creates, as the
// update and delete planners address them: built from the group's chain,
// not read, and held to the preconditions such an entity can meet.
#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velid-webdata/odata/write/stored.h"

namespace velid_webdata_odata::write {

// Builds the Stored for the entity that `member` creates, without a read. Values the chain already
// holds are copied, and each missing key property gets a marker, noted in `chain.deferred` with
// its type, slot and member. The marker is also kept on the chain's entity, so a second reference
// to the same member finds the key present and takes no new slot.
std::expected<Stored, ODataError> fresh_stored(const Engine& engine, WriteGroup& group, const EntitySet& set,
                                               std::uint32_t member) {
  chain::Chain& chain = group.chain;
  const auto it = chain.entities.find(member);
  if (it == chain.entities.end())
    return std::unexpected(ODataError::bug("a reference to a member that creates no entity"));
  chain::Entity& entity = it->second;
  if (entity.set.view() != set.name.view())
    return std::unexpected(ODataError::bug("the referenced entity is of another set"));
  // A deleted entity keeps its place in `chain.entities`, so finding it above does not prove that
  // it can still be addressed.
  if (entity.deleted) {
    return std::unexpected(
        ODataError::not_found("an earlier request of the atomicity group deleted the entity this one refers to"));
  }
  Stored out;
  out.chained = member;
  out.values = entity.values;
  const auto columns = engine.catalog().columns(set);
  for (const auto* prop : set.key_properties()) {
    const SharedStr& key = prop->name;
    if (out.values.contains(key)) continue;
    const auto decl = std::find_if(columns.begin(), columns.end(), [&](const auto& c) { return c.name == key; });
    if (decl == columns.end()) {
      return std::unexpected(ODataError::bug("`" + key.str() + "` is not a column of `" + set.name.str() + "`"));
    }
    // `push` stores one list of column names per member, at the member's own index. A marker can
    // only be filled from a column the insert returns, so a key outside that list is refused here.
    const auto& returned = group.columns[member];
    if (std::find(returned.begin(), returned.end(), key) == returned.end()) {
      return std::unexpected(ODataError::not_implemented(
          "the entity created by the request cannot be referred to: its insert does not return `" + key.str() + "`"));
    }
    auto marker = chain.marker(*decl);
    if (!marker) {
      return std::unexpected(ODataError::not_implemented(
          "`" + key.str() + "` of `" + set.name.str() +
          "` is assigned by the database and is not an integer, a text or a GUID: an entity created in the same "
          "atomicity group cannot be addressed by it"));
    }
    // The counter belongs to the group, so markers of different members or key parts never share a
    // slot: with `next_slot` at 4, this one takes `kSlotBase + 4` and leaves 5.
    const std::uint32_t slot = kSlotBase + group.next_slot++;
    chain.deferred.push_back({decl->type, *marker, key, ir::id::ParamId{slot}, member});
    // `out.values` was copied before this loop, so the marker has to be put in both maps.
    entity.values.insert_or_assign(key, *marker);
    out.values.insert_or_assign(key, *marker);
  }
  return out;
}

// The returned function holds `engine` and `group` by reference and must not outlive them. An
// empty optional means the URL names no member of the chain, which is not an error. A call can
// change the group, as `fresh_stored` may add markers to it.
body::ChainedBind chained_binds(const Engine& engine, WriteGroup& group) {
  return [&engine, &group](std::string_view url,
                           const EntitySet& target) -> std::expected<std::optional<ValueList>, ODataError> {
    const auto member = group.chain.named_member(url);
    if (!member) return std::nullopt;
    const auto it = group.chain.entities.find(*member);
    if (it == group.chain.entities.end())
      return std::unexpected(ODataError::bug("a reference to a member that creates no entity"));
    if (it->second.set.view() != target.name.view()) {
      return std::unexpected(ODataError::invalid_request("`" + std::string(url) + "` is not the URL of an entity of `" +
                                                         target.name.str() + "`"));
    }
    auto stored = fresh_stored(engine, group, target, *member);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return stored->key(target.key);
  };
}

// The request must have a body, as it is dereferenced unchecked. The binder is passed only when
// the chain has names, since without one no URL could match a member.
std::expected<body::EntityBody, ODataError> parse_request_body(const Engine& engine, Planning& planning,
                                                               const EntitySet& set) {
  const std::string& text = *planning.request.body;
  if (planning.group.chain.names.empty()) return body::parse_entity(engine.catalog(), set, text, planning.details);
  const body::ChainedBind binds = chained_binds(engine, planning.group);
  return body::parse_entity(engine.catalog(), set, text, planning.details, &binds);
}

// If-None-Match is judged first and for every set: `*` fails because the entity will exist, while
// a list of tags passes. If-Match is parsed only when the set requires it, and then only `*` can
// hold.
std::expected<void, ODataError> check_conditions_fresh(const EntitySet& set, const Request& request) {
  if (request.if_none_match) {
    const auto cond = parse_condition(*request.if_none_match);
    if (!cond) {
      return std::unexpected(ODataError::invalid_request("malformed If-None-Match").with_target("If-None-Match"));
    }
    if (std::holds_alternative<AnyTag>(*cond)) {
      return std::unexpected(ODataError::precondition_failed("If-None-Match: the entity exists", std::nullopt));
    }
  }
  if (!set.requires_if_match()) return {};
  if (!request.if_match) {
    return std::unexpected(
        ODataError::make(428, "PreconditionRequired",
                         "`" + set.name.str() + "` has an ETag: send If-Match with the entity's ETag (or `*`)")
            .with_target("If-Match"));
  }
  const auto cond = parse_condition(*request.if_match);
  if (!cond) return std::unexpected(ODataError::invalid_request("malformed If-Match").with_target("If-Match"));
  if (std::holds_alternative<AnyTag>(*cond)) return {};
  return std::unexpected(ODataError::precondition_failed(
      "If-Match: the entity is created in this atomicity group, so its ETag is not known before the group runs; "
      "send If-Match: *",
      std::nullopt));
}

// One marker in the key is enough to leave `planned.values` as it was: a key of a marker and the
// number 2 is not stored by half.
void set_written_key(const WriteGroup& group, const Stored& stored, const ValueList& key, PlannedWrite& planned) {
  if (stored.chained) {
    const bool unknown =
        std::any_of(key.begin(), key.end(), [&](const auto& p) { return group.chain.is_marker(p.second); });
    if (unknown) return;
  }
  planned.values = key;
}

}  // namespace velid_webdata_odata::write
