// Decimal arithmetic beside Boost.Multiprecision's cpp_dec_float at the same
// 28 significant digits (the type a C++ user would otherwise reach for), and
// building and copying a large plan. Run by hand:
// build/release/bench/webdata_ir_bench. The ratios are printed at the end
// (other / ours: above 1 means ours is faster), medians of rounds that
// alternate the two sides, in wall and thread CPU time.
#include <benchmark/benchmark.h>

#include <boost/multiprecision/cpp_dec_float.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "velid-webdata/ir/decimal.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/plan_copy.h"

namespace {

using velid_webdata_ir::decimal::Decimal;
// The same precision as ours: 28 significant decimal digits.
using Boost28 = boost::multiprecision::number<boost::multiprecision::cpp_dec_float<28>>;

// Operands with a few places and a full spread of magnitudes, as prices and
// quantities look.
std::vector<std::string> operand_texts() {
  std::vector<std::string> out;
  out.reserve(64);
  for (int i = 0; i < 64; ++i) {
    out.push_back(std::to_string(1000 + i * 7919 % 100000) + "." + std::to_string(10 + i % 89));
  }
  return out;
}

std::vector<Decimal> ours() {
  std::vector<Decimal> v;
  for (const auto& t : operand_texts()) v.push_back(*Decimal::from_str(t));
  return v;
}

std::vector<Boost28> theirs() {
  std::vector<Boost28> v;
  for (const auto& t : operand_texts()) v.emplace_back(t);
  return v;
}

template <class Op>
void run_ours(benchmark::State& state, Op op) {
  const auto v = ours();
  std::size_t i = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    auto r = op(v[i & 63], v[(i + 17) & 63]);
    benchmark::DoNotOptimize(r);
    ++i;
  }
}

template <class Op>
void run_theirs(benchmark::State& state, Op op) {
  const auto v = theirs();
  std::size_t i = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    Boost28 r = op(v[i & 63], v[(i + 17) & 63]);
    benchmark::DoNotOptimize(r);
    ++i;
  }
}

void BM_DecimalAdd(benchmark::State& s) {
  run_ours(s, [](auto& a, auto& b) { return checked_add(a, b); });
}
void BM_DecimalMul(benchmark::State& s) {
  run_ours(s, [](auto& a, auto& b) { return checked_mul(a, b); });
}
void BM_DecimalDiv(benchmark::State& s) {
  run_ours(s, [](auto& a, auto& b) { return checked_div(a, b); });
}
void BM_Boost28Add(benchmark::State& s) {
  run_theirs(s, [](auto& a, auto& b) { return Boost28(a + b); });
}
void BM_Boost28Mul(benchmark::State& s) {
  run_theirs(s, [](auto& a, auto& b) { return Boost28(a * b); });
}
void BM_Boost28Div(benchmark::State& s) {
  run_theirs(s, [](auto& a, auto& b) { return Boost28(a / b); });
}

BENCHMARK(BM_DecimalAdd);
BENCHMARK(BM_Boost28Add);
BENCHMARK(BM_DecimalMul);
BENCHMARK(BM_Boost28Mul);
BENCHMARK(BM_DecimalDiv);
BENCHMARK(BM_Boost28Div);

// A 1,000-node plan: 333 chains of Scan -> Filter -> Project under one Union.
velid_webdata_ir::plan::Plan build_plan(velid_webdata_ir::id::PlanId* root) {
  using namespace velid_webdata_ir;
  plan::Plan plan;
  const source::SourceRef source{"orders", source::BackendId{"mem"}};
  std::vector<id::PlanId> chains;
  for (int i = 0; i < 333; ++i) {
    const id::PlanId scan = *plan.add(plan::node::Scan{source});
    const id::ExprId f = *plan.expr(expr::Field{std::nullopt, {"amount"}});
    const id::ExprId v = *plan.expr(expr::Literal{value::Value::int64(i)});
    const id::ExprId cmp = *plan.expr(expr::Compare{expr::CompareOp::Gt, std::nullopt, f, v});
    const id::PlanId filter = *plan.add(plan::node::Filter{scan, cmp});
    const id::ExprId item = *plan.expr(expr::Field{std::nullopt, {"id"}});
    chains.push_back(*plan.add(plan::node::Project{filter, {plan::NamedExpr{"id", item}}}));
  }
  *root = *plan.add(plan::node::Union{chains});
  return plan;
}

void BM_PlanBuild1000(benchmark::State& state) {
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    velid_webdata_ir::id::PlanId root;
    auto plan = build_plan(&root);
    benchmark::DoNotOptimize(plan.size());
  }
}
BENCHMARK(BM_PlanBuild1000);

void BM_PlanCopy1000(benchmark::State& state) {
  velid_webdata_ir::id::PlanId root;
  const auto source = build_plan(&root);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    velid_webdata_ir::plan::Plan target;
    velid_webdata_ir::plan::VarMap vars;
    auto copy = velid_webdata_ir::plan::copy_plan(target, &source, root, vars);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_PlanCopy1000);

void BM_PlanCopySubtreeInPlace1000(benchmark::State& state) {
  velid_webdata_ir::id::PlanId root;
  const auto source = build_plan(&root);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    state.PauseTiming();
    auto plan = source;
    state.ResumeTiming();
    auto copy = velid_webdata_ir::plan::copy_subtree(plan, root);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_PlanCopySubtreeInPlace1000);

double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct PerOp {
  double wall_ns;
  double cpu_ns;
};

// Nanoseconds per call of f (wall and this thread's CPU), over enough calls
// to be steady.
template <class F>
PerOp ns_per_op(F f) {
  constexpr int kN = 500000;
  const double c0 = thread_cpu_ns();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kN; ++i) f(i);
  const auto t1 = std::chrono::steady_clock::now();
  const double c1 = thread_cpu_ns();
  return {std::chrono::duration<double, std::nano>(t1 - t0).count() / kN, (c1 - c0) / kN};
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print_ratios() {
  const auto a = ours();
  const auto b = theirs();
  // The sides alternate round by round, so a machine that slows down
  // mid-run weighs on both alike.
  constexpr int kRounds = 7;
  auto ratio = [&](const char* name, auto our_op, auto their_op) {
    std::vector<double> ours_wall, ours_cpu, theirs_wall, theirs_cpu;
    for (int round = 0; round < kRounds; ++round) {
      const PerOp o = ns_per_op([&](int i) {
        auto r = our_op(a[i & 63], a[(i + 17) & 63]);
        benchmark::DoNotOptimize(r);
      });
      const PerOp t = ns_per_op([&](int i) {
        Boost28 r = their_op(b[i & 63], b[(i + 17) & 63]);
        benchmark::DoNotOptimize(r);
      });
      ours_wall.push_back(o.wall_ns);
      ours_cpu.push_back(o.cpu_ns);
      theirs_wall.push_back(t.wall_ns);
      theirs_cpu.push_back(t.cpu_ns);
    }
    const double ow = median_of(ours_wall), oc = median_of(ours_cpu);
    const double tw = median_of(theirs_wall), tc = median_of(theirs_cpu);
    std::printf(
        "%-4s median of %d rounds: ours %7.2f ns (cpu %7.2f)  cpp_dec_float<28> %7.2f ns (cpu %7.2f)"
        "  ratio %5.2fx (cpu %5.2fx)\n",
        name, kRounds, ow, oc, tw, tc, tw / ow, tc / oc);
  };
  ratio(
      "add", [](auto& x, auto& y) { return checked_add(x, y); }, [](auto& x, auto& y) { return Boost28(x + y); });
  ratio(
      "mul", [](auto& x, auto& y) { return checked_mul(x, y); }, [](auto& x, auto& y) { return Boost28(x * y); });
  ratio(
      "div", [](auto& x, auto& y) { return checked_div(x, y); }, [](auto& x, auto& y) { return Boost28(x / y); });
}

}  // namespace

int main(int argc, char** argv) {
  bool filtered = false;
  for (int i = 1; i < argc; ++i) filtered = filtered || std::string(argv[i]).starts_with("--benchmark_filter");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!filtered) print_ratios();
  return 0;
}
