// Operation paths and $all reads arrive from outside. Whatever the method,
// the operation segment, its argument text and the query that reach the
// engine, it answers a status and an OData body; a request it refuses (400
// or more) leaves every table as it was; and a $all read never answers a row
// of a set the caller may not read.
//
// Input: a method byte, a target byte choosing the start of the target, a
// byte choosing the caller, then up to the first newline the text appended
// to the target, then the body.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/write/testing/fuzz_rig.h"
#include "velid-webdata/residual/store.h"

namespace cat = velid_webdata_catalog::entity_set;
namespace binding = velid_webdata_catalog::binding;
namespace odata = velid_webdata_odata;
using velid_webdata_ir::value::Value;

namespace {

// Items with a declared function Price(Qty), a plain function Lookup and a
// plain action Tidy; Secrets, which no caller may read.
velid_webdata_catalog::service_catalog::ServiceCatalog catalog() {
  auto items = cat::EntitySet::make("Items", {"mem"});
  items.properties = {cat::Property::required("Id", cat::EdmType::int64()),
                      cat::Property::make("Name", cat::EdmType::string())};
  items.key = {"Id"};
  binding::DeclaredOp price;
  price.requires_ = {velid_webdata_rewrite::policy::Access{}};
  price.returns = binding::DeclaredReturn::of(binding::DeclaredReturn::Kind::Nothing);
  price.entity = true;
  price.function = true;
  price.params = {{binding::DeclaredType::of(cat::EdmType::int32()), std::nullopt, "Qty", false}};
  binding::OperationBinding p;
  p.name = "Price";
  p.kind = binding::BindingKind::custom(false);
  p.declaration = std::move(price);
  binding::OperationBinding lookup;
  lookup.name = "Lookup";
  lookup.kind = binding::BindingKind::custom(false);
  binding::OperationBinding tidy;
  tidy.name = "Tidy";
  tidy.kind = binding::BindingKind::custom(true);
  items.bindings = {p, lookup, tidy};
  auto secrets = cat::EntitySet::make("Secrets", {"mem"});
  secrets.properties = {cat::Property::required("Id", cat::EdmType::int64()),
                        cat::Property::make("Name", cat::EdmType::string())};
  secrets.key = {"Id"};
  velid_webdata_rewrite::policy::EntityPolicy locked;
  locked.fetch.locked = true;
  return velid_webdata_catalog::service_catalog::ServiceCatalog{}
      .with(std::move(items))
      .with(std::move(secrets))
      .with_policy("Secrets", std::move(locked));
}

constexpr std::array<const char*, 2> kSets = {"Items", "Secrets"};

std::vector<std::vector<Value>> seed(std::string_view set) {
  if (set == "Items") return {{Value::int64(1), Value::string("one")}, {Value::int64(2), Value::string("two")}};
  return {{Value::int64(1), Value::string("secret")}};
}

constexpr std::array<const char*, 10> kTargets = {
    "/$all?",           "/$all?$top=",        "/Items(1)/Shop.Price(",     "/Items(1)/Shop.Price(Qty=@p)?@p=",
    "/Items/Shop.",     "/Items(1)/Other.",   "/Items/VelidData.Validate", "/Items(1)/Velid.Data.V1.DeletePreview(",
    "/Items/Shop.Tidy", "/Items/Shop.Lookup("};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static const auto methods =
      std::array{velid_webdata_catalog::refusal::Method::Get, velid_webdata_catalog::refusal::Method::Post,
                 velid_webdata_catalog::refusal::Method::Patch, velid_webdata_catalog::refusal::Method::Delete};
  const auto in = write_rig::split(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto c = catalog();
  const auto rig = write_rig::seeded(c, kSets, seed);

  odata::engine::Request request =
      odata::engine::Request::get(std::string(kTargets[data[1] % kTargets.size()]) + std::string(in.line));
  request.method = methods[data[0] % methods.size()];
  if (request.method != velid_webdata_catalog::refusal::Method::Get) {
    request.content_type = "application/json";
    request.body = std::string(in.body);
  }
  if ((data[2] & 1U) != 0) {
    velid_webdata_ir::exec::Principal principal;
    principal.subject = "7";
    request.principal = principal;
  }

  const std::string before = write_rig::tables(*rig.mem, kSets);
  const odata::engine::Response out = write_rig::answer([&] { return rig.engine->handle(request); });
  write_rig::check(out.status >= 200 && out.status <= 599);
  if (out.status >= 400) write_rig::check(write_rig::tables(*rig.mem, kSets) == before);
  // Nothing of Secrets ever reaches an answer of $all.
  if (data[1] % kTargets.size() < 2 && out.status == 200) {
    write_rig::check(out.body.find("\"secret\"") == std::string::npos);
  }
  return 0;
}
