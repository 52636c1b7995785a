/*
 * Turns the registry setting into an open document in two stages. Parsing works on the text alone
 * and needs no node, so a bad setting can be refused before one is started. Opening takes the
 * parsed reference and a running node, and creates, joins or opens the document. Both stages
 * report failure as an error value, and the variant filled by the parser decides which way the
 * document is opened.
 */
#include "velid/rpc/registry_writers.h"

#include <fmt/format.h>

#include "platform/docs/ticket.h"

namespace velid::rpc::registry_writers {

namespace rt = platform::runtime;
using velid::error::Error;

namespace {

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::expected<RegistryRef, Error> RegistryRef::parse(std::string_view text) {
  const std::string_view t = trimmed(text);
  // The hex test comes first, so 64 hex digits are never tried as a ticket; 63 digits fall through
  // to the ticket parser.
  if (is_hex64(t)) {
    auto id = platform::docs::parse_namespace_id(t);
    if (!id) return std::unexpected(Error(error::InvalidArgument{"[connect] registry: " + id.error().message}));
    return RegistryRef(NamespaceRef{*id});
  }
  if (!platform::docs::DocTicket::parse(t)) {
    return std::unexpected(
        Error(error::InvalidArgument{"[connect] registry: expected a docs ticket or a 64-character hex namespace id"}));
  }
  return RegistryRef(TicketRef{std::string(t)});
}

Error RegistryRef::not_on_node(const platform::docs::NamespaceId& id) {
  return Error(error::InvalidArgument{fmt::format(
      "[connect] registry: namespace {}\u2026 is not on this node; give a ticket", id.to_hex().substr(0, 8))});
}

rt::Task<std::expected<docs::Doc, Error>> open_local(const node::Node& node, platform::docs::NamespaceId id) {
  const docs::Docs client = node.docs();
  auto opened = co_await client.open(id);
  if (!opened) co_return std::unexpected(opened.error());
  // The outer result covers a failed call, the inner optional a document the node does not hold;
  // only the latter gets the advice to give a ticket.
  if (!*opened) co_return std::unexpected(RegistryRef::not_on_node(id));
  co_return std::move(**opened);
}

rt::Task<std::expected<docs::Doc, Error>> RegistryWriters::open(const node::Node& node, const RegistryRef* registry) {
  const docs::Docs client = node.docs();
  if (registry == nullptr) co_return co_await client.create();
  if (const auto* ticket = std::get_if<TicketRef>(&registry->value())) {
    co_return co_await client.join(ticket->text);
  }
  co_return co_await open_local(node, std::get<NamespaceRef>(registry->value()).id);
}

}  // namespace velid::rpc::registry_writers
