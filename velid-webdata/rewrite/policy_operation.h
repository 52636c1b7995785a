// The four operations a policy decides about, in their fixed order, with the
// verb a refusal uses and the name diagnostics and gates use.
#pragma once

#include <cstdint>
#include <string_view>

namespace velid_webdata_rewrite::policy {

enum class Operation : std::uint8_t { Fetch, Add, Update, Remove };

// "read", "insert into", "update", "delete from": "the caller may not {verb} `Orders`".
constexpr std::string_view verb(Operation op) {
  switch (op) {
    case Operation::Fetch: return "read";
    case Operation::Add: return "insert into";
    case Operation::Update: return "update";
    case Operation::Remove: return "delete from";
  }
  return "read";
}

// "fetch", "add", "update", "remove".
constexpr std::string_view name(Operation op) {
  switch (op) {
    case Operation::Fetch: return "fetch";
    case Operation::Add: return "add";
    case Operation::Update: return "update";
    case Operation::Remove: return "remove";
  }
  return "fetch";
}

}  // namespace velid_webdata_rewrite::policy
