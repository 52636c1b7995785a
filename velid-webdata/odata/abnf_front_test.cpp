// The OASIS OData ABNF test cases of resource paths and query strings
// (testdata/abnf_front_cases.tsv, written by tools/gen_abnf_front_cases.py;
// source and licence in testdata/ABNF_SOURCE.md), read by the path and
// query-option parsers over a catalog made from the file's Constraints.
// A positive case parses, or is refused as not implemented (501); a negative
// case is refused as a bad request (400) or a missing resource (404). Every
// case that behaves otherwise is listed in testdata/abnf_front_exclusions.tsv
// with its reason, and a listed case that conforms fails the test too, so the
// list stays exact.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/tsv.h"
#include "velid-webdata/odata/expand.h"
#include "velid-webdata/odata/path.h"
#include "velid-webdata/odata/query.h"

namespace velid_webdata_odata {
namespace {

namespace cat = velid_webdata_catalog::entity_set;
using cat::EdmType;
using cat::EntitySet;
using cat::Navigation;
using cat::Property;
using velid_webdata_catalog::service_catalog::ServiceCatalog;

constexpr std::uint16_t kExpandLimit = 8;

// The query-option cases name no resource; they are read against this set.
constexpr std::string_view kOptionSet = "Customers";

// The file names sets, properties and navigations but declares no types. Every
// set here has the key ID, the file's primitive properties and every
// navigation the file names, each leading back to the set it starts from (so
// `$levels` repeats any of them). People and Employees are keyed by text,
// OrderItems by OrderID and ItemID. No complex types, singletons or bound
// operations are declared.
ServiceCatalog abnf_catalog() {
  const char* sets[] = {"Categories", "Countries", "Customers", "Employees", "LeaveRequests",      "Orders",
                        "OrderItems", "People",    "Products",  "Sales",     "SalesOrganizations", "Suppliers"};
  const char* single[] = {"Category",  "Continent", "Country", "Countries",    "CountrySet", "Currency", "Customer",
                          "Customers", "Manager",   "Product", "ProductGroup", "Supplier",   "Time"};
  const char* many[] = {"DirectReports", "Items", "Orders", "Products", "Sales"};
  const char* props[] = {"AccountRepresentative", "Age",  "Amount", "BirthDate", "City",
                         "CompanyName",           "Name", "Price",  "Quantity",  "Rating",
                         "ReleaseDate",           "Title"};
  ServiceCatalog c;
  for (const char* name : sets) {
    EntitySet s = EntitySet::make(name, {"virtual"});
    const std::string_view n = name;
    if (n == "OrderItems") {
      s.properties = {Property::required("OrderID", EdmType::int32()), Property::required("ItemID", EdmType::string())};
      s.key = {"OrderID", "ItemID"};
    } else {
      const bool text_key = n == "People" || n == "Employees";
      s.properties = {Property::required("ID", text_key ? EdmType::string() : EdmType::int32())};
      s.key = {"ID"};
    }
    for (const char* p : props) s.properties.push_back(Property::make(p, EdmType::string()));
    for (const char* nav : single)
      s.navigations.push_back(Navigation{nav, name, {}, cat::kUnresolved, false, std::nullopt});
    for (const char* nav : many)
      s.navigations.push_back(Navigation{nav, name, {}, cat::kUnresolved, true, std::nullopt});
    c.add(std::move(s));
  }
  auto resolved = std::move(c).resolve();
  EXPECT_TRUE(resolved.has_value());
  return std::move(*resolved);
}

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

std::vector<std::vector<std::string>> read_tsv(const std::string& name) {
  auto rows = test_support::read_tsv(std::string(TAVRIC_TEST_DATA_DIR) + "/" + name);
  EXPECT_FALSE(rows.empty()) << name;
  return rows;
}

// Every $select of the tree, as the lowering will read it.
std::expected<void, error::ODataError> check_selects(const query::Query& q) {
  if (q.select) {
    if (auto items = query::parse_select(*q.select); !items) return std::unexpected(std::move(items.error()));
  }
  for (const query::ExpandItem& item : q.expand) {
    if (auto ok = check_selects(item.query); !ok) return ok;
  }
  return {};
}

std::expected<void, error::ODataError> read_case(const ServiceCatalog& catalog, std::string_view rule,
                                                 std::string_view input) {
  if (rule == "resourcePath") {
    auto target = path::parse_path(input, catalog);
    if (!target) return std::unexpected(std::move(target.error()));
    return {};
  }
  auto parsed = query::parse_query(input, kExpandLimit);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (auto ok = expand::resolve(catalog, kOptionSet, parsed->query, 1, kExpandLimit); !ok) return ok;
  return check_selects(parsed->query);
}

TEST(AbnfFrontCases, PathsAndQueryStringsConformOrAreListedExclusions) {
  const ServiceCatalog catalog = abnf_catalog();
  const auto cases = read_tsv("abnf_front_cases.tsv");
  ASSERT_EQ(cases.size(), 170u);
  std::map<std::string, std::string> exclusions;  // input -> reason
  for (const auto& row : read_tsv("abnf_front_exclusions.tsv")) {
    ASSERT_EQ(row.size(), 2u) << row[0];
    ASSERT_FALSE(row[1].empty()) << "an exclusion needs its reason: " << row[0];
    exclusions[unescape(row[0])] = row[1];
  }
  std::map<std::string, bool> seen;
  for (const auto& row : cases) {
    ASSERT_EQ(row.size(), 4u);
    const std::string& rule = row[0];
    const bool negative = row[1] != "-";
    const std::string input = unescape(row[3]);
    const auto result = read_case(catalog, rule, input);
    const int status = result ? 0 : result.error().status();
    const bool conforms = negative ? status == 400 || status == 404 : status == 0 || status == 501;
    const std::string outcome = result ? "accepted" : std::to_string(status) + " " + result.error().to_json();
    const bool listed = exclusions.contains(input);
    if (listed) seen[input] = true;
    EXPECT_NE(conforms, listed) << (listed ? "listed as an exclusion but conforms: " : "diverges: ") << rule << " "
                                << row[2] << (negative ? " (negative)" : "") << "\n  input: " << input << "\n  "
                                << outcome;
  }
  for (const auto& [input, reason] : exclusions) {
    EXPECT_TRUE(seen.contains(input)) << "exclusion names no case: " << input;
  }
}

}  // namespace
}  // namespace velid_webdata_odata
