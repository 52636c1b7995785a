// The resource path of a request (before "?") as a `Target`: the entity set
// addressed, the key of one entity, a chain of navigations, and a trailing
// $count, $ref, $value or property. Keys are not typed here: they travel as
// percent-encoded filter-like text ("LineNo%20eq%202%20and%20OrderId%20eq%207")
// that the lowering parses and types.
//
//   auto t = parse_path("/Items('a')/Children", catalog);
//   // t->related()->steps[0].name == "Children", t->related()->single == false
//
// Names match the catalog byte for byte; system segments are case-sensitive.
// Bound operations are recognised right after the set or its key, as the
// set offers them (catalog/ops.h) and resolved by ops/call.h.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "velid-webdata/catalog/ops.h"
#include "velid-webdata/catalog/service_catalog.h"
#include "velid-webdata/ir/shared_str.h"
#include "velid-webdata/odata/error.h"

namespace velid_webdata_odata::path {

using error::ODataError;
using velid_webdata_catalog::service_catalog::ServiceCatalog;
using velid_webdata_ir::shared_str::SharedStr;

// The built-in operations every keyed set has: the actions `Validate` (on
// the set or one entity) and `changeKey`, and the function `DeletePreview`
// (both on one entity); the file operations of a set that stores files;
// `Other` is any other operation of the set (an operation binding, or
// `listFiles`); its `op` tells which.
enum class Builtin : std::uint8_t {
  Validate,
  ChangeKey,
  DeletePreview,
  // The file actions of a set that stores files, bound to the set.
  SaveFile,
  RenameFile,
  RemoveFile,
  RemoveFileVersion,
  // The file functions, called with GET.
  ListFileVersions,
  GetFileVersion,
  HasFileVersion,
  Other,
};

struct Called {
  Builtin builtin = Builtin::Validate;
  std::string name;                   // the operation's own name, without a namespace
  std::optional<std::string> params;  // the text in parentheses after it, when given
  velid_webdata_catalog::ops::Op op;  // the operation as the set offers it

  static Called of(velid_webdata_catalog::ops::Op op, std::optional<std::string> params);
  friend bool operator==(const Called& a, const Called& b) {
    return a.builtin == b.builtin && a.name == b.name && a.params == b.params && a.op.kind.kind == b.op.kind.kind &&
           a.op.kind.binding == b.op.kind.binding && a.op.kind.file == b.op.kind.file && a.op.entity == b.op.entity &&
           a.op.function == b.op.function;
  }
};

// The key an navigation starts from: key text, or entries the write pipeline builds.
struct KeyEntries {
  std::vector<std::pair<SharedStr, std::uint64_t>> entries;
  friend bool operator==(const KeyEntries&, const KeyEntries&) = default;
};
using KeyRef = std::variant<std::string, KeyEntries>;

struct NavStep {
  std::optional<std::string> key;
  SharedStr name;
  friend bool operator==(const NavStep&, const NavStep&) = default;
};

struct Related {
  KeyRef from;
  std::string from_set;
  std::vector<NavStep> steps;
  std::string target_set;
  bool single = false;
  bool count = false;
  bool via_single_nav = false;
  friend bool operator==(const Related&, const Related&) = default;
};

struct Target;

struct Collection {
  std::string set;
};
struct Entity {
  std::string set;
  std::string key;
};
struct Operation {
  std::string set;
  Called call;
  std::optional<std::string> key;
};
struct Count {
  std::string set;
};
struct FilterEach {
  std::string set;
  std::string filter;  // raw, still percent-encoded
};
struct PropertyOf {
  std::unique_ptr<Target> target;
  SharedStr property;
  bool raw_value = false;
};
struct Ref {
  std::unique_ptr<Target> target;
};

struct Target {
  std::variant<Collection, Entity, Operation, Count, FilterEach, Related, PropertyOf, Ref> form;

  // The set finally addressed, looking through property and $ref boxes.
  std::string_view set() const;
  // True for one entity (through $ref boxes), false for properties and collections.
  bool is_single() const;
};

std::expected<Target, ODataError> parse_path(std::string_view raw, const ServiceCatalog& catalog);

// The navigation tail after an entity the caller already knows.
std::expected<Target, ODataError> parse_after(std::string_view text, std::string_view set, KeyRef key,
                                              const ServiceCatalog& catalog);

// A qualified name `A.B` (parts of letters, digits and `_`), optionally with
// "(...)": namespace, name and the argument text.
std::optional<std::tuple<std::string, std::string, std::string>> split_call(std::string_view text);

}  // namespace velid_webdata_odata::path
