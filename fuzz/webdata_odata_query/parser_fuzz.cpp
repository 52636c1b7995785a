// `$filter` and `$orderby` texts arrive from outside. Whatever the bytes, a
// parse must end with a result or one error spanned inside the received text,
// keep every node it made in the arena within the node limit, and stay within
// the nesting limit (no stack exhaustion), also through alias values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velid-webdata/ir/arena.h"
#include "velid-webdata/odata_query/query.h"

namespace q = velid_webdata_odata_query;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const q::Options& options() {
  static const q::Options o = [] {
    q::Options o;
    o.max_nodes = 4096;
    o.max_list_items = 256;
    o.aliases = {{"p", "5"}, {"s", "'a%27'"}, {"a", "@b"}, {"b", "1 add @a"}, {"e", "Name eq"}, {"x", "%ZZ"}};
    return o;
  }();
  return o;
}

void check_error(const q::ParseError& e, std::size_t size) {
  check(!e.message.empty() && e.start <= e.end && e.end <= size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const q::Options& o = options();

  auto f = q::parse_filter(text, o);
  if (f) {
    check(f->arena.contains(f->root) && f->arena.size() <= o.max_nodes);
  } else {
    check_error(f.error(), size);
  }

  auto arena = velid_webdata_ir::arena::ExprArena::with_max_depth(16);
  auto items = q::parse_orderby_into(arena, text, o);
  check(arena.size() <= o.max_nodes);
  if (items) {
    check(!items->empty());
    for (const q::OrderItem& i : *items) check(arena.contains(i.expr));
  } else {
    check_error(items.error(), size);
  }
  return 0;
}
