// The entities an atomicity group creates, as later requests of the same
// group address them. An entity whose key the database assigns is not
// known while the group is planned: a marker (a value of the key column's
// type that no client writes) stands for it in the later members' plans,
// and `defer` turns each marker into a parameter bound to the creating
// member's returned row.
//
//   chain.created(0, "Items", row, {});           // POST /Items, member 0
//   auto m = chain.marker(id_column);             // Int64: always negative
//   member = chain.defer(std::move(member));      // the marker read from member 0's row
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-webdata/exec/deferred.h"
#include "velid-webdata/ir/group.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/odata/write/values.h"

namespace velid_webdata_odata::write::chain {

struct Entity {
  SharedStr set;
  std::map<SharedStr, Value> values;  // known while planning, by property
  bool deleted = false;
};

struct Chain {
  std::vector<velid_webdata_exec::deferred::Deferred> deferred;  // one per marker, in issuing order
  std::vector<std::string> names;                                // how later requests name created entities ("$1")
  std::vector<std::uint32_t> named;                              // the creating member of each of `names`
  SharedStr text;                                                // a text no marker's text form may occur in
  std::map<std::uint32_t, Entity> entities;                      // by the creating member
  std::uint64_t issued = 0;

  // The entity a member inserts: its row, then the link values known now.
  void created(std::uint32_t member, const SharedStr& set, const ValueList& row, const ValueList& fixed_links);
  // Lists `text` as a name later bodies may bind the member's entity by.
  void name(std::string text, std::uint32_t member);
  // The member whose entity `text` names; none for a text that is no name.
  std::optional<std::uint32_t> named_member(std::string_view text) const;
  void deleted(std::uint32_t member);
  void overlay(std::uint32_t member, const ValueList& values);
  // Forgets the entities of members `length` and later; markers stay issued.
  void truncate(std::size_t length);
  // A marker for a column of that declaration; none for a type without one
  // (only Int64, String and Guid have them) or after 64 rejected candidates.
  std::optional<Value> marker(const velid_webdata_ir::source::ColumnDecl& column);
  // The member with every marker of its plans read from a parameter, and
  // the bindings that fill them.
  velid_webdata_ir::group::GroupMember defer(velid_webdata_ir::group::GroupMember member) const;
  bool is_marker(const Value& v) const;
};

}  // namespace velid_webdata_odata::write::chain
