// Encode and decode of one 20-field record: this serialiser's message (with
// its shared type definition) beside nlohmann's CBOR writer and reader on the
// same record. Run: build/release/bench/serial_bench
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/serial/message.h"

namespace {

namespace s = platform::serial;

// Ten integers, five texts, three floats, two flags, in wire order.
struct Record {
  static constexpr std::string_view kName = "bench.Record";
  static constexpr std::string_view kCppName = "bench::Record";
  std::array<int64_t, 10> ints{};
  std::array<std::string, 5> texts;
  std::array<double, 3> floats{};
  std::array<bool, 2> flags{};

  // Names and types in wire order: two flags, ten integers, three floats, five texts, 2 + 10 + 3 +
  // 5 = 20 fields, which is not the order of the members above. write_fields and read_fields
  // handle bare values in this same order, so a change to one must be made in all three.
  static s::Result<std::vector<s::FieldInfo>> field_list(const s::Registry&) {
    std::vector<s::FieldInfo> f;
    f.reserve(20);
    for (int i = 0; i < 2; ++i) f.push_back({"flag" + std::to_string(i), -1, {s::tid::boolean, false, false, {}}});
    for (int i = 0; i < 10; ++i) f.push_back({"int" + std::to_string(i), -1, {s::tid::varint64, false, false, {}}});
    for (int i = 0; i < 3; ++i) f.push_back({"real" + std::to_string(i), -1, {s::tid::float64, false, false, {}}});
    for (int i = 0; i < 5; ++i) f.push_back({"text" + std::to_string(i), -1, {s::tid::string, false, false, {}}});
    return f;
  }
  static s::Result<void> write_fields(const Record& r, s::WriteContext& ctx) {
    auto& out = ctx.out();
    for (bool b : r.flags) out.u8(b ? 1 : 0);
    for (int64_t v : r.ints) out.var_i64(v);
    for (double v : r.floats) out.f64(v);
    for (const auto& t : r.texts) {
      if (auto ok = out.text(t); !ok) return ok;
    }
    return {};
  }
  static s::Result<void> read_fields(s::ReadContext& ctx, Record& r) {
    auto& in = ctx.in();
    for (bool& b : r.flags) {
      auto v = in.u8();
      if (!v) return std::unexpected(v.error());
      // A flag takes a whole byte but may hold just 0 or 1; a byte of 2 is refused as invalid_data
      // instead of being read as true.
      if (*v > 1) return s::fail(s::ErrorKind::invalid_data, "invalid bool encoding");
      b = *v == 1;
    }
    for (int64_t& x : r.ints) {
      auto v = in.var_i64();
      if (!v) return std::unexpected(v.error());
      x = *v;
    }
    for (double& x : r.floats) {
      auto v = in.f64();
      if (!v) return std::unexpected(v.error());
      x = *v;
    }
    for (auto& t : r.texts) {
      // Fills the string already in the record, with UTF-8 checking as the context asks. A failure
      // here leaves the earlier fields of r overwritten.
      if (auto ok = in.text_into(t, ctx.validate_utf8()); !ok) return ok;
    }
    return {};
  }
  // Encoding and decoding below share one registry, so the bytes are in the record's own layout.
  // Answering with an error keeps a slower fallback from slipping into the figures unnoticed.
  static s::Result<void> read_compatible(s::ReadContext&, const s::Resolved&, Record&) {
    return s::fail(s::ErrorKind::unsupported, "benchmark record is read only in its own layout");
  }
};

Record sample() {
  Record r;
  // Spreads the integers over several varint lengths, one of them negative: i = 0 gives -5000, i =
  // 1 gives 995003 and i = 9 gives 8995027.
  for (std::size_t i = 0; i < r.ints.size(); ++i) r.ints[i] = static_cast<int64_t>(i * 1000003) - 5000;
  r.texts = {"node-7f3a", "studio", "eu-west", "ready", "velid.internal"};
  r.floats = {0.25, 1234.5, -3.75};
  r.flags = {true, false};
  return r;
}

const s::Registry& registry() {
  // Built on the first call and shared after that, so registration is paid once and not in each
  // iteration.
  static const s::Registry r = [] {
    s::Registry reg;
    if (!s::register_struct<Record>(reg)) std::abort();
    return reg;
  }();
  return r;
}

nlohmann::json to_json(const Record& r) {
  nlohmann::json j;
  // The first string key turns the null value into an object. Its keys are kept sorted, and these
  // names with their single digits sort into the same order as the wire fields.
  for (std::size_t i = 0; i < r.flags.size(); ++i) j["flag" + std::to_string(i)] = r.flags[i];
  for (std::size_t i = 0; i < r.ints.size(); ++i) j["int" + std::to_string(i)] = r.ints[i];
  for (std::size_t i = 0; i < r.floats.size(); ++i) j["real" + std::to_string(i)] = r.floats[i];
  for (std::size_t i = 0; i < r.texts.size(); ++i) j["text" + std::to_string(i)] = r.texts[i];
  return j;
}

Record from_json(const nlohmann::json& j) {
  Record r;
  for (std::size_t i = 0; i < r.flags.size(); ++i) r.flags[i] = j.at("flag" + std::to_string(i)).get<bool>();
  for (std::size_t i = 0; i < r.ints.size(); ++i) r.ints[i] = j.at("int" + std::to_string(i)).get<int64_t>();
  for (std::size_t i = 0; i < r.floats.size(); ++i) r.floats[i] = j.at("real" + std::to_string(i)).get<double>();
  for (std::size_t i = 0; i < r.texts.size(); ++i) r.texts[i] = j.at("text" + std::to_string(i)).get<std::string>();
  return r;
}

void BM_SerialEncode(benchmark::State& state) {
  const Record r = sample();
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the loop variable only counts iterations
  for (auto _ : state) benchmark::DoNotOptimize(s::encode(registry(), r));
}

void BM_SerialDecode(benchmark::State& state) {
  const auto bytes = *s::encode(registry(), sample());
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the loop variable only counts iterations
  for (auto _ : state) benchmark::DoNotOptimize(s::decode<Record>(registry(), bytes));
}

// Building the JSON tree is part of the timed loop, so both encoders start from a Record.
void BM_CborEncode(benchmark::State& state) {
  const Record r = sample();
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the loop variable only counts iterations
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::to_cbor(to_json(r)));
}

// The bytes are made once, outside the loop. Each iteration parses them and copies the values out,
// so both decoders end with a filled Record.
void BM_CborDecode(benchmark::State& state) {
  const auto bytes = nlohmann::json::to_cbor(to_json(sample()));
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the loop variable only counts iterations
  for (auto _ : state) benchmark::DoNotOptimize(from_json(nlohmann::json::from_cbor(bytes)));
}

BENCHMARK(BM_SerialEncode);
BENCHMARK(BM_CborEncode);
BENCHMARK(BM_SerialDecode);
BENCHMARK(BM_CborDecode);

}  // namespace

BENCHMARK_MAIN();
