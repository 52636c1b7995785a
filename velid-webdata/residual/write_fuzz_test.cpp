// Random write plans, valid and not, run through the store autocommit and
// inside transactions: a failed statement leaves the snapshot exactly as a
// copy taken before it, and whatever succeeds keeps every key whole and
// unique. Run under the sanitizers, the loop also checks memory safety.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/residual/testing/write_plans.h"
#include "velid-webdata/residual/write.h"

namespace velid_webdata_residual::write {
namespace {

namespace node = ir::plan::node;
using ir::id::PlanId;
using ir::plan::Returning;
using platform::runtime::Runtime;
using platform::runtime::Task;
using testing::PlanMaker;
using testing::ref;

// Draws every choice from one seeded generator, so a seed replays the same statements with the
// same standard library. Adding, removing or reordering a pick changes everything drawn after it.
class Fuzz {
 public:
  explicit Fuzz(std::uint32_t seed) : rng_(seed) {}

  // Uniform over 0 to n - 1; n must be at least 1.
  std::int64_t pick(std::int64_t n) { return std::uniform_int_distribution<std::int64_t>(0, n - 1)(rng_); }

  // Five of the nine draws are awkward on purpose: null, a string, the two ends of the 64-bit
  // range and a division by zero. The other four give small integers from 0 to 11, which often
  // meet existing keys.
  std::string literal() {
    switch (pick(9)) {
      case 0: return "null";
      case 1: return "'k" + std::to_string(pick(4)) + "'";
      case 2: return "9223372036854775807";
      case 3: return "-9223372036854775808";
      case 4: return "(div 1 0)";
      default: return std::to_string(pick(12));
    }
  }
  // The lower-case "k" differs only in case from the key column K; the other four names are those
  // of the test table.
  std::string column() {
    static const char* const kNames[] = {"K", "N", "S", "Z", "k"};
    return kNames[pick(5)];
  }
  // Column and literal are drawn independently, so a comparison can mix types, such as S with a
  // number. The divisor in the mod form is 1 to 3, never zero.
  std::string predicate() {
    switch (pick(5)) {
      case 0: return "true";
      case 1: return "(gt $" + column() + " " + literal() + ")";
      case 2: return "(isnull $N)";
      case 3: return "(eq (mod $K " + std::to_string(1 + pick(3)) + ") 0)";
      default: return "(lt $N " + literal() + ")";
    }
  }
  // The cast relies on the enumerators of Returning having the values 0, 1 and 2.
  Returning returning() { return static_cast<Returning>(pick(3)); }

  // Any statement; the builder must not abort on bad text, so expressions
  // are kept to forms the parser reads.
  PlanId build(PlanMaker& p) {
    // One statement in ten aims at a source the store was not given, to exercise failure on an
    // unknown target.
    const ir::source::SourceRef target = pick(10) == 0 ? ref("gone") : ref("f");
    const auto source = [&] {
      std::vector<std::string_view> cols;
      static const char* const kSpecs[] = {"K", "N", "S:s", "Z", "K:s"};
      const std::int64_t width = 1 + pick(3);
      std::vector<std::string> names;
      for (std::int64_t c = 0; c < width; ++c) {
        const char* spec = kSpecs[pick(5)];
        const std::string name = std::string(spec).substr(0, 1);
        // "K" and "K:s" share the name K, so a repeated name is skipped and the source may have
        // fewer columns than `width`. K may also be absent or typed as a string, which yields
        // inserts without a usable key.
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        names.push_back(name);
        cols.push_back(spec);
      }
      std::vector<std::vector<std::string>> rows;
      // Zero to four rows, so empty sources occur too. Integer cells come from 0 to 11, which
      // makes keys repeat both within one source and against stored rows.
      const std::int64_t n = pick(5);
      for (std::int64_t r = 0; r < n; ++r) {
        std::vector<std::string> row;
        for (std::size_t c = 0; c < cols.size(); ++c) {
          row.push_back(cols[c].ends_with(":s") ? (pick(4) == 0 ? "null" : "'s" + std::to_string(pick(3)) + "'")
                                                : (pick(5) == 0 ? "null" : std::to_string(pick(12))));
        }
        rows.push_back(std::move(row));
      }
      return p.values(cols, rows);
    };
    switch (pick(4)) {
      case 0: return p.add(node::Insert{target, source(), {}, returning()});
      case 1: {
        std::vector<ir::plan::NamedExpr> set;
        // Assignments and increments are drawn separately: an update may have both, even on the
        // same column, or neither. Either can hit K, so an update may move a row onto another
        // row's key.
        if (pick(2) == 0) set.push_back({column(), p.expr(pick(2) == 0 ? literal() : "(add $K 1)")});
        std::vector<ir::plan::AtomicIncrement> inc;
        // Adding INT64_MAX to any positive value overflows; the starting N of 5 is enough.
        if (pick(2) == 0) inc.push_back({pick(2) == 0 ? "N" : "K", pick(2) == 0 ? 1 : INT64_MAX});
        const ir::plan::Selector sel = pick(2) == 0 ? p.where(predicate()) : p.keys({{"K", literal()}});
        std::optional<ir::plan::Precondition> pre;
        if (pick(4) == 0) pre = ir::plan::Precondition{ir::plan::Precondition::Kind::If, p.expr(predicate()), {}};
        return p.add(node::Update{target, sel, std::move(set), std::move(inc), pre, returning()});
      }
      case 2: return p.add(node::Delete{target, pick(2) == 0 ? p.where(predicate()) : p.keys({{"K", literal()}}), {}});
      default: {
        // A third of the upserts match on S, although the table's declared key is K.
        std::vector<ir::plan::KeyField> key = {{pick(3) == 0 ? "S" : "K", std::nullopt}};
        return p.add(node::Upsert{target, source(), std::move(key), returning()});
      }
    }
  }

 private:
  std::mt19937 rng_;
};

// Whole, unique keys, or the text of what is wrong.
std::string key_fault(const store::Rows& rows) {
  std::set<std::int64_t> seen;
  for (const auto& r : rows) {
    if (r[0].is_null()) return "null key";
    if (!seen.insert(r[0].as_int64()).second) return "duplicate key " + std::to_string(r[0].as_int64());
  }
  return "";
}

TEST(WriteFuzz, FailuresLeaveTheSnapshotAsItWas) {
  Runtime rt;
  int failures = 0;
  int successes = 0;
  for (std::uint32_t seed = 1; seed <= 16; ++seed) {
    // One store serves all 200 statements of a seed, so later ones meet whatever rows earlier ones
    // left, starting from the single row (1, 5, null, 0).
    const store::MemStore store = store::MemStore::from_snapshot(
        store::Snapshot().with_table(ref("f"), store::Table::make(testing::info({"K!", "N", "S:s", "Z"}, {"K"}))
                                                   .with_rows({{ir::value::Value::int64(1), ir::value::Value::int64(5),
                                                                ir::value::Value(), ir::value::Value::int64(0)}})));
    Fuzz fuzz(seed);
    for (int k = 0; k < 200; ++k) {
      PlanMaker p;
      const PlanId root = fuzz.build(p);
      const bool in_tx = fuzz.pick(3) == 0;
      const std::string before = testing::show_rows(store.rows(ref("f")));
      const auto snap = store.snapshot();
      testing::Ran r;
      // The transaction is opened even when the statement will run autocommit, so the failure
      // checks can compare its working tables in both modes.
      auto tx = store.begin_tx(ir::capabilities::IsolationLevel::Serializable);
      const store::Snapshot::Map working = tx.working().tables();
      rt.block_on([&]() -> Task<void> {
        // A null transaction pointer selects autocommit.
        r = testing::execute(store, p.plan, root, {}, in_tx ? &tx : nullptr);
        co_return;
      }());
      if (!r.error.empty()) {
        ++failures;
        ASSERT_EQ(store.snapshot(), snap) << seed << "/" << k << ": " << r.error;
        // Comparing the rows as text as well catches a change made inside the tables of an
        // unchanged snapshot.
        ASSERT_EQ(testing::show_rows(store.rows(ref("f"))), before);
        ASSERT_EQ(tx.working().tables(), working);
        continue;
      }
      ++successes;
      if (in_tx) {
        // The working tables are checked before the commit, which consumes `tx`, so a bad key is
        // pinned on the statement and not on the install.
        ASSERT_EQ(key_fault(tx.working().table(ref("f"))->rows().to_rows()), "") << seed << "/" << k;
        // Nothing else has written to the store since the transaction began, so the commit has no
        // conflict to lose to.
        ASSERT_TRUE(std::move(tx).commit());
      }
      ASSERT_EQ(key_fault(store.rows(ref("f"))), "") << seed << "/" << k;
    }
  }
  // Of 3,200 statements, more than 200 must fail and more than 200 succeed; otherwise the
  // generator has drifted to one side and the checks of the other prove little.
  EXPECT_GT(failures, 200);
  EXPECT_GT(successes, 200);
}

}  // namespace
}  // namespace velid_webdata_residual::write
