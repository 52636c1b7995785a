// The registry document a starting server publishes into, from the
// `[connect] registry` setting: none creates a new document of this node, a
// ticket joins the document it names (capability imported, a sync with its
// peers started), a namespace id opens a document the node already holds.
// Nothing here checks access, picks an author or writes an entry.
//
//   auto ref = RegistryRef::parse(text);                   // a ticket, or 64 hex digits
//   auto doc = co_await RegistryWriters::open(node, &*ref);
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "platform/docs/keys.h"
#include "platform/runtime/task.h"
#include "velid/error/error.h"
#include "velid/rpc/node.h"

namespace velid::rpc::registry_writers {

struct TicketRef {
  std::string text;
};
struct NamespaceRef {
  platform::docs::NamespaceId id;
};

class RegistryRef {
 public:
  explicit RegistryRef(std::variant<TicketRef, NamespaceRef> v) : v_(std::move(v)) {}
  // Surrounding white space is ignored; 64 hex digits are a namespace id,
  // anything else must be a document ticket, else "[connect] registry:
  // expected a docs ticket or a 64-character hex namespace id".
  static std::expected<RegistryRef, error::Error> parse(std::string_view text);
  // "[connect] registry: namespace {first 8 hex}… is not on this node; give a ticket"
  static error::Error not_on_node(const platform::docs::NamespaceId& id);

  bool is_ticket() const { return std::holds_alternative<TicketRef>(v_); }
  const std::variant<TicketRef, NamespaceRef>& value() const { return v_; }

 private:
  std::variant<TicketRef, NamespaceRef> v_;
};

struct RegistryWriters {
  static platform::runtime::Task<std::expected<docs::Doc, error::Error>> open(const node::Node& node,
                                                                              const RegistryRef* registry);
};

platform::runtime::Task<std::expected<docs::Doc, error::Error>> open_local(const node::Node& node,
                                                                           platform::docs::NamespaceId id);

}  // namespace velid::rpc::registry_writers
