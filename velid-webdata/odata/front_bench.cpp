// The resource path and query string of the host's read, parsed by the OData
// front, against Boost.URL parsing the same target into owned, percent-decoded
// path segments and query parameters. The front also checks the catalog and
// the option grammar, so it may not be slower than the plain split.
#include <benchmark/benchmark.h>

#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>  // Boost.URL compiled into this program
#include <boost/url/url_view.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-webdata/odata/path.h"
#include "velid-webdata/odata/query.h"

namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace odata = velid_webdata_odata;

constexpr std::string_view kTarget =
    "/CaptureSources?$filter=Kind%20eq%20%27display%27%20and%20Width%20gt%201000&$select=Id,Name,Kind,Width,Height&"
    "$orderby=Name%20desc&$top=32&$skip=0&$count=true";

velid_webdata_catalog::service_catalog::ServiceCatalog capture_sources() {
  velid_webdata_catalog::service_catalog::ServiceCatalog c;
  auto s = cat::EntitySet::make("CaptureSources", {"virtual"});
  s.properties = {
      cat::Property::required("Id", cat::EdmType::string()), cat::Property::make("Name", cat::EdmType::string()),
      cat::Property::make("Kind", cat::EdmType::string()), cat::Property::make("Width", cat::EdmType::int32()),
      cat::Property::make("Height", cat::EdmType::int32())};
  s.key = {"Id"};
  c.add(std::move(s));
  return c;
}

void BM_Front(benchmark::State& state) {
  const auto catalog = capture_sources();
  const std::size_t q = kTarget.find('?');
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    auto target = odata::path::parse_path(kTarget.substr(0, q), catalog);
    auto query = odata::query::parse_query(kTarget.substr(q + 1), 8);
    benchmark::DoNotOptimize(target);
    benchmark::DoNotOptimize(query);
  }
}
BENCHMARK(BM_Front);

void BM_BoostUrl(benchmark::State& state) {
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    auto u = boost::urls::parse_origin_form(kTarget);
    std::vector<std::string> segments;
    std::vector<std::pair<std::string, std::string>> params;
    for (auto seg : u->segments()) segments.push_back(seg);
    for (auto p : u->params()) params.emplace_back(p.key, p.value);
    benchmark::DoNotOptimize(segments);
    benchmark::DoNotOptimize(params);
  }
}
BENCHMARK(BM_BoostUrl);

}  // namespace
BENCHMARK_MAIN();
