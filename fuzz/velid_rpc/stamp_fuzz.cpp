// Taking the clock stamp out of status details given as lines: even lines
// are keys, odd lines values (the lists may differ in length). The result is
// the first stamp value that parses, and only plain pairs remain.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velid/rpc/hlc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velid::rpc::hlc::RpcStatus s;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  for (std::size_t i = 0; start <= in.size(); ++i) {
    std::size_t end = in.find('\n', start);
    if (end == std::string_view::npos) end = in.size();
    (i % 2 == 0 ? s.detail_keys : s.detail_values).emplace_back(in.substr(start, end - start));
    start = end + 1;
  }
  std::optional<std::uint64_t> want;
  bool stamped = false;
  const std::size_t n = std::min(s.detail_keys.size(), s.detail_values.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (s.detail_keys[i] != velid::rpc::hlc::kKey) continue;
    stamped = true;
    if (!want) want = velid::rpc::hlc::parse_stamp(s.detail_values[i]);
  }
  const auto got = velid::rpc::hlc::take_status(s);
  if (got != want) std::abort();
  if (stamped && s.detail_keys.size() != s.detail_values.size()) std::abort();
  if (std::find(s.detail_keys.begin(), s.detail_keys.end(), velid::rpc::hlc::kKey) != s.detail_keys.end()) {
    std::abort();
  }
  return 0;
}
