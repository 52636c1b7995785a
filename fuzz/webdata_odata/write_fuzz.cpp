// Writes arrive from outside. Whatever the method, target, If-Match value
// and body, the engine answers with a status, and a write it refuses (any
// status of 400 or more) leaves every table as it was. The engine is made
// once; the tables are fresh for each input: orders with a version counter
// for their ETag and owned lines, codes that must be unique, categories that
// form trees, folders whose subtrees go with them and whose updates create
// missing ones, and documents kept in two versions (file records).
//
// With bit 0x20 of the method byte the request is the second of an
// atomicity group whose first creates a code, and its target is read after
// that code (`$1` and the appended text): a group that does not commit
// leaves every table as it was too.
//
// Input: a method byte, a target byte, an If-Match byte, then up to the
// first newline a text appended to the target (or, for If-Match choice 3,
// the If-Match value itself), then the body.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/default_flags.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/write/testing/fuzz_rig.h"
#include "velid-webdata/residual/store.h"

namespace cat = velid_webdata_catalog::entity_set;
namespace odata = velid_webdata_odata;
namespace store = velid_webdata_residual::store;
using velid_webdata_ir::value::Value;

namespace {

cat::Navigation nav(const char* name, const char* target, const char* parent, const char* child) {
  cat::Navigation n;
  n.name = name;
  n.target = target;
  n.pairs = {{parent, child}};
  return n;
}

velid_webdata_catalog::service_catalog::ServiceCatalog catalog() {
  velid_webdata_catalog::service_catalog::ServiceCatalog c;
  const auto i64 = cat::EdmType::int64();
  auto orders = cat::EntitySet::make("Orders", {"mem"});
  orders.properties = {cat::Property::required("Id", i64), cat::Property::make("Qty", i64),
                       cat::Property::make("Version", i64), cat::Property::make("Note", cat::EdmType::string())};
  orders.key = {"Id"};
  orders.etag = cat::EtagSource{cat::EtagSource::Kind::Columns, {"Version"}, {}};
  orders.writes.stamps = {{"Version", velid_webdata_catalog::facts::Stamp::Version}};
  orders.writes.max_lengths = {{"Note", 8}};
  orders.writes.multi_delete = true;
  orders.navigations = {nav("Lines", "Lines", "Id", "OrderId")};
  orders.writes.owned = {"Lines"};
  c.add(std::move(orders));
  auto lines = cat::EntitySet::make("Lines", {"mem"});
  lines.properties = {cat::Property::required("OrderId", i64), cat::Property::required("No", i64),
                      cat::Property::make("Qty", i64)};
  lines.key = {"OrderId", "No"};
  c.add(std::move(lines));
  auto codes = cat::EntitySet::make("Codes", {"mem"});
  codes.properties = {cat::Property::required("Id", i64), cat::Property::make("Code", cat::EdmType::string())};
  codes.key = {"Id"};
  velid_webdata_catalog::facts::UniqueRule unique;
  unique.column = "Code";
  codes.writes.unique = {unique};
  codes.writes.multi_update = true;
  codes.writes.multi_delete = true;
  c.add(std::move(codes));
  auto categories = cat::EntitySet::make("Categories", {"mem"});
  categories.properties = {cat::Property::required("Id", i64), cat::Property::make("Parent", i64)};
  categories.key = {"Id"};
  categories.hierarchies = {velid_webdata_catalog::facts::Hierarchy{"Tree", "Id", "Parent", std::nullopt}};
  c.add(std::move(categories));
  auto folders = cat::EntitySet::make("Folders", {"mem"});
  folders.properties = {cat::Property::required("Id", i64), cat::Property::make("Parent", i64)};
  folders.key = {"Id"};
  folders.hierarchies = {velid_webdata_catalog::facts::Hierarchy{"Tree", "Id", "Parent", std::nullopt}};
  folders.writes.cascade = {"Parent"};
  folders.writes.upsert = true;
  c.add(std::move(folders));
  auto docs = cat::EntitySet::make("Docs", {"mem"});
  docs.properties = {cat::Property::required("Name", cat::EdmType::string()),
                     cat::Property::required("Version", cat::EdmType::of(cat::EdmType::Kind::DateTimeOffset)),
                     cat::Property::make("Contents", cat::EdmType::string())};
  docs.key = {"Name", "Version"};
  velid_webdata_catalog::facts::FileSourceSpec files;
  files.version_property = "Version";
  files.max_versions = 2;
  files.rewrite = {"Contents"};
  docs.file_source = files;
  c.add(std::move(docs));
  return c;
}

constexpr std::array<const char*, 6> kSets = {"Orders", "Lines", "Codes", "Categories", "Folders", "Docs"};

std::vector<std::vector<Value>> seed(std::string_view set) {
  const auto n = [](std::int64_t v) { return Value::int64(v); };
  if (set == "Orders") return {{n(1), n(2), n(1), Value::string("a")}, {n(2), n(0), n(5), Value::null()}};
  if (set == "Lines") return {{n(1), n(1), n(3)}, {n(1), n(2), n(4)}};
  if (set == "Codes") return {{n(1), Value::string("ab")}, {n(2), Value::string("cd")}};
  if (set == "Docs") {
    return {{Value::string("a"), Value::date_time_offset({1'767'225'600, 0, 0}), Value::string("x")}};
  }
  return {{n(1), Value::null()}, {n(2), n(1)}, {n(3), n(2)}};
}

constexpr std::array<const char*, 23> kTargets = {"/Orders",
                                                  "/Orders(1)",
                                                  "/Orders(2)",
                                                  "/Orders(1)/Qty",
                                                  "/Orders(1)/Lines/$ref",
                                                  "/Orders/$each",
                                                  "/Codes",
                                                  "/Codes(1)",
                                                  "/Codes/$filter(Id%20eq%202)/$each",
                                                  "/Categories(1)",
                                                  "/Categories(3)",
                                                  "/Orders/Validate",
                                                  "/Orders(1)/Validate",
                                                  "/Lines(OrderId=1,No=2)",
                                                  "/Orders(1)/Lines",
                                                  "/Orders(1)/changeKey",
                                                  "/Folders(1)",
                                                  "/Folders(9)",
                                                  "/Docs/saveFile",
                                                  "/Docs/renameFile",
                                                  "/Docs/removeFile",
                                                  "/Docs/removeFileVersion",
                                                  "/Docs/hasFileVersion(File=@f,Version=@v)"};

}  // namespace

// Each input covers too many edges for entropic scheduling to pay here
// (fuzz/support/README.md).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  tavric_fuzz::default_flags(argc, argv, {"-entropic=0"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static const auto methods =
      std::array{velid_webdata_catalog::refusal::Method::Post, velid_webdata_catalog::refusal::Method::Patch,
                 velid_webdata_catalog::refusal::Method::Put, velid_webdata_catalog::refusal::Method::Delete};
  const auto in = write_rig::split(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string_view extra = in.line;
  const std::string_view body = in.body;
  // The catalog and the engine over it are the same for every input, and
  // the engine holds nothing of a request it answered: both are made once.
  // The tables are fresh for each input: the store starts again from the
  // seeded snapshot, versions and all.
  static const auto c = catalog();
  static const auto rig = write_rig::seeded(c, kSets, seed);
  static const auto seeded_tables = rig.mem->snapshot();
  *rig.mem = store::MemStore::from_snapshot(*seeded_tables);

  const std::uint8_t choice = data[2] % 4;
  std::string target = kTargets[data[1] % kTargets.size()];
  if (choice != 3) target += extra;
  odata::engine::Request request = odata::engine::Request::get(target);
  request.method = methods[data[0] % methods.size()];
  request.content_type = "application/json";
  if (!body.empty()) request.body = std::string(body);
  if (choice == 1) request.if_match = "*";
  if (choice == 2) request.if_match = "W/\"1\"";
  if (choice == 3) request.if_match = std::string(extra);
  if ((data[0] & 0x10U) != 0) request.prefer = "return=representation";

  const std::string before = write_rig::tables(*rig.mem, kSets);
  if ((data[0] & 0x20U) != 0) {
    odata::engine::Request created = odata::engine::Request::get("/Codes");
    created.method = velid_webdata_catalog::refusal::Method::Post;
    created.content_type = "application/json";
    created.body = R"j({"Id":7,"Code":"zz"})j";
    request.target = "$1" + std::string(choice != 3 ? extra : std::string_view());
    odata::engine::AtomicAnswer group;
    write_rig::answer([&] {
      group = (*rig.engine).handle_atomic({created, request});
      return odata::engine::Response{};
    });
    write_rig::check(group.responses.size() == 2);
    for (const auto& r : group.responses) write_rig::check(r.status >= 200 && r.status <= 599);
    if (!group.committed) write_rig::check(write_rig::tables(*rig.mem, kSets) == before);
    return 0;
  }
  const odata::engine::Response out = write_rig::answer([&] { return (*rig.engine).handle(request); });
  write_rig::check(out.status >= 200 && out.status <= 599);
  // A refused write changes nothing.
  if (out.status >= 400) write_rig::check(write_rig::tables(*rig.mem, kSets) == before);
  return 0;
}
