// `parse_filter_into` beside the parser anyone would write first: a plain
// recursive descent over string tokens that builds a heap tree of nodes, each
// owning its text and its children. Both read the same three texts: a 1 KB
// mixed filter, a 10,000-item `in` list and a 64-deep parenthesis nest. The
// plain parser checks no literal and builds no typed node, so it is the floor
// of what reading these texts costs, not a parser with the same duties.
//
// Each iteration also releases what it built (the arena, the tree), since a
// request pays for that too. Allocations are counted through the global operator new and printed per
// parse; after the runs the throughput ratio of each pair is printed (goal:
// at least 1.5).
#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/allocation_count/allocation_count.h"
#include "velid-webdata/ir/arena.h"
#include "velid-webdata/odata_query/query.h"

namespace {

namespace oq = velid_webdata_odata_query;
using velid_webdata_ir::arena::ExprArena;

// ---- the texts ----------------------------------------------------------

// Comparisons, arithmetic, calls, a lambda, an `in` list and the literal
// forms requests carry, repeated to just over 1 KB.
std::string mixed_text() {
  const std::string clause =
      "(Price gt 5.5 and startswith(Name,'Ab') and Created lt 2024-01-02T03:04:05Z) or "
      "(Qty mul 2 add 1 le 40 and Id in (1,-2,30) and Name ne 'x''y' and "
      "Ref eq 01234567-89ab-cdef-0123-456789abcdef and Tags/any(t: t eq 'red')) or "
      "(not (Day ge 2024-01-02) and length(Name) sub 3 gt -1 and Rate div 4 ne 1e10) or ";
  std::string s;
  while (s.size() < 1024) s += clause;
  s += "true";
  return s;
}

std::string list_text() {
  std::string s = "Id in (";
  for (int i = 1; i <= 10000; ++i) {
    if (i > 1) s += ',';
    s += std::to_string(i);
  }
  s += ')';
  return s;
}

std::string nest_text() { return std::string(64, '(') + "Price gt 5" + std::string(64, ')'); }

struct Text {
  const char* name;
  std::string text;
};

const std::vector<Text>& texts() {
  static const std::vector<Text> t = {
      {"mixed_1k", mixed_text()}, {"in_list_10000", list_text()}, {"nest_64", nest_text()}};
  return t;
}

// ---- the plain parser ---------------------------------------------------

namespace plain {

enum class Kind { Word, Number, String, Punct };

struct Token {
  Kind kind;
  std::string text;
};

struct Node {
  std::string op;
  std::string text;
  std::vector<std::unique_ptr<Node>> kids;
};
using NodePtr = std::unique_ptr<Node>;

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.'; }
// Numbers, dates, times and GUIDs are one run of these.
bool number_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '+' || c == ':';
}

bool lex(std::string_view s, std::vector<Token>& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ') {
      ++i;
    } else if (c == '\'') {
      std::string text;
      ++i;
      for (;;) {
        if (i >= s.size()) return false;
        if (s[i] == '\'') {
          if (i + 1 < s.size() && s[i + 1] == '\'') {
            text += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        text += s[i++];
      }
      out.push_back({Kind::String, std::move(text)});
    } else if (std::isdigit(static_cast<unsigned char>(c)) != 0 ||
               (c == '-' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) != 0)) {
      const std::size_t start = i++;
      while (i < s.size() && number_char(s[i])) ++i;
      out.push_back({Kind::Number, std::string(s.substr(start, i - start))});
    } else if (word_char(c)) {
      const std::size_t start = i;
      while (i < s.size() && word_char(s[i])) ++i;
      out.push_back({Kind::Word, std::string(s.substr(start, i - start))});
    } else if (c == '(' || c == ')' || c == ',' || c == '/' || c == ':') {
      out.push_back({Kind::Punct, std::string(1, c)});
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

class Parser {
 public:
  explicit Parser(const std::vector<Token>& tokens) : tokens_(tokens) {}

  NodePtr parse() {
    NodePtr e = expr();
    return e && pos_ == tokens_.size() ? std::move(e) : nullptr;
  }

 private:
  bool is(std::string_view text) const { return pos_ < tokens_.size() && tokens_[pos_].text == text; }
  bool accept(std::string_view text) {
    if (!is(text)) return false;
    ++pos_;
    return true;
  }
  static NodePtr make(std::string op, NodePtr a, NodePtr b) {
    auto n = std::make_unique<Node>();
    n->op = std::move(op);
    n->kids.push_back(std::move(a));
    if (b) n->kids.push_back(std::move(b));
    return n;
  }

  NodePtr expr() { return or_expr(); }

  NodePtr or_expr() {
    NodePtr l = and_expr();
    while (l && accept("or")) {
      NodePtr r = and_expr();
      if (!r) return nullptr;
      l = make("or", std::move(l), std::move(r));
    }
    return l;
  }

  NodePtr and_expr() {
    NodePtr l = compare();
    while (l && accept("and")) {
      NodePtr r = compare();
      if (!r) return nullptr;
      l = make("and", std::move(l), std::move(r));
    }
    return l;
  }

  NodePtr compare() {
    NodePtr l = additive();
    if (!l) return nullptr;
    for (const char* op : {"eq", "ne", "gt", "ge", "lt", "le", "has"}) {
      if (accept(op)) {
        NodePtr r = additive();
        return r ? make(op, std::move(l), std::move(r)) : nullptr;
      }
    }
    if (accept("in")) {
      if (!accept("(")) return nullptr;
      auto n = make("in", std::move(l), nullptr);
      do {
        NodePtr item = expr();
        if (!item) return nullptr;
        n->kids.push_back(std::move(item));
      } while (accept(","));
      return accept(")") ? std::move(n) : nullptr;
    }
    return l;
  }

  NodePtr additive() {
    NodePtr l = multiplicative();
    while (l && (is("add") || is("sub"))) {
      std::string op = tokens_[pos_++].text;
      NodePtr r = multiplicative();
      if (!r) return nullptr;
      l = make(std::move(op), std::move(l), std::move(r));
    }
    return l;
  }

  NodePtr multiplicative() {
    NodePtr l = unary();
    while (l && (is("mul") || is("div") || is("mod"))) {
      std::string op = tokens_[pos_++].text;
      NodePtr r = unary();
      if (!r) return nullptr;
      l = make(std::move(op), std::move(l), std::move(r));
    }
    return l;
  }

  NodePtr unary() {
    if (accept("not")) {
      NodePtr e = unary();
      return e ? make("not", std::move(e), nullptr) : nullptr;
    }
    return primary();
  }

  NodePtr primary() {
    if (pos_ >= tokens_.size()) return nullptr;
    const Token& t = tokens_[pos_];
    if (t.kind == Kind::Punct) {
      if (!accept("(")) return nullptr;
      NodePtr e = expr();
      return e && accept(")") ? std::move(e) : nullptr;
    }
    ++pos_;
    auto n = std::make_unique<Node>();
    n->text = t.text;
    if (t.kind != Kind::Word) {
      n->op = t.kind == Kind::String ? "string" : "number";
      return n;
    }
    if (accept("(")) {
      n->op = "call";
      if (!accept(")")) {
        do {
          NodePtr arg = expr();
          if (!arg) return nullptr;
          n->kids.push_back(std::move(arg));
        } while (accept(","));
        if (!accept(")")) return nullptr;
      }
      return n;
    }
    n->op = "path";
    while (accept("/")) {
      if (pos_ >= tokens_.size() || tokens_[pos_].kind != Kind::Word) return nullptr;
      const std::string& segment = tokens_[pos_++].text;
      if ((segment == "any" || segment == "all") && accept("(")) {
        auto lambda = make(segment, std::move(n), nullptr);
        if (pos_ >= tokens_.size()) return nullptr;
        lambda->text = tokens_[pos_++].text;
        if (!accept(":")) return nullptr;
        NodePtr body = expr();
        if (!body || !accept(")")) return nullptr;
        lambda->kids.push_back(std::move(body));
        return lambda;
      }
      n->text += '/';
      n->text += segment;
    }
    return n;
  }

  const std::vector<Token>& tokens_;
  std::size_t pos_ = 0;
};

NodePtr parse(std::string_view text) {
  std::vector<Token> tokens;
  if (!lex(text, tokens)) return nullptr;
  return Parser(tokens).parse();
}

}  // namespace plain

// ---- the benchmarks -----------------------------------------------------

void set_counters(benchmark::State& state, std::size_t allocations, const std::string& text) {
  state.counters["allocs_per_parse"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

[[maybe_unused]] void bench_velid(benchmark::State& state, const std::string* text) {
  const oq::Options options = oq::Options::defaults();
  std::size_t allocations = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    const std::size_t before = allocations_so_far();
    ExprArena arena = ExprArena::with_max_depth(options.max_depth);
    auto root = oq::parse_filter_into(arena, *text, options);
    allocations += allocations_so_far() - before;
    if (!root) {
      state.SkipWithError(root.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(root->value);
  }
  set_counters(state, allocations, *text);
}

[[maybe_unused]] void bench_plain(benchmark::State& state, const std::string* text) {
  std::size_t allocations = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    const std::size_t before = allocations_so_far();
    plain::NodePtr tree = plain::parse(*text);
    allocations += allocations_so_far() - before;
    if (!tree) {
      state.SkipWithError("the plain parser refused the text");
      return;
    }
    benchmark::DoNotOptimize(tree.get());
  }
  set_counters(state, allocations, *text);
}

// Keeps each run's time per iteration so the pairs' ratios print at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (!r.error_occurred) seconds_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return seconds_; }

 private:
  std::map<std::string, double> seconds_;
};

// The library keeps the registered benchmarks for the life of the program; the
// static analyzer cannot see that and reports a leak in its header, where no
// NOLINT reaches, so it is not shown this function's body (the two runners
// are marked maybe-unused for the same reason).
void register_pairs() {
#ifndef __clang_analyzer__
  for (const Text& t : texts()) {
    benchmark::RegisterBenchmark((std::string("velid/") + t.name).c_str(), bench_velid, &t.text);
    benchmark::RegisterBenchmark((std::string("plain/") + t.name).c_str(), bench_plain, &t.text);
  }
#endif
}

}  // namespace

int main(int argc, char** argv) {
  register_pairs();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\nthroughput of parse_filter_into over the plain parser (goal: at least 1.5)\n");
  for (const Text& t : texts()) {
    const auto velid = reporter.times().find(std::string("velid/") + t.name);
    const auto base = reporter.times().find(std::string("plain/") + t.name);
    if (velid == reporter.times().end() || base == reporter.times().end()) continue;
    std::printf("  %-14s %.2fx\n", t.name, base->second / velid->second);
  }
  return 0;
}
