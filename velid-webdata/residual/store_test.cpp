#include "velid-webdata/residual/store.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <vector>

#include "platform/runtime/thread.h"

namespace velid_webdata_residual::store {
namespace {

using ir::capabilities::IsolationLevel;
using ir::collation::CaseMode;
using ir::source::ColumnDecl;
using ir::value::Value;

ir::source::SourceRef source(const char* name) { return {name, ir::source::BackendId{"mem"}}; }

ir::source::SourceInfo people_info() {
  const auto int64 = ir::types::Type::of(ir::types::ScalarType::Kind::Int64);
  const auto string = ir::types::Type::of(ir::types::ScalarType::Kind::String);
  return {{ColumnDecl::required("Id", int64), ColumnDecl::make("Name", string)}, {"Id"}};
}

Row person(std::int64_t id, const char* name) { return {Value::int64(id), Value::string(name)}; }

MemStore store_with(const std::vector<const char*>& names) {
  Snapshot s;
  for (const char* n : names)
    s = std::move(s).with_table(source(n), Table::make(people_info()).with_rows({person(1, "ann")}));
  return MemStore::from_snapshot(std::move(s));
}

// A transaction that appends one row to `name` and says it wrote it.
void write_to(MemTransaction& tx, const char* name, std::int64_t id) {
  auto t = tx.table_mut(source(name));
  ASSERT_TRUE(t);
  (*t)->rows_mut().push_back(person(id, "new"));
  tx.read(source(name));
  tx.wrote(source(name));
}

std::string failure_text(std::expected<void, ir::fragment::BackendError> r) {
  return r ? std::string() : r.error().to_string();
}

constexpr const char* kChangedA =
    "serialization failure: A@mem was changed by another transaction since this one began";

TEST(MemStore, ConcurrentWritersOfOneTableOneCommitPerRound) {
  const MemStore store = store_with({"A"});
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    // All eight begin on the same snapshot, then race to commit.
    std::vector<MemTransaction> txs;
    txs.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i) txs.push_back(store.begin_tx(IsolationLevel::Serializable));
    std::latch go(kThreads);
    std::vector<platform::runtime::Thread<std::string>> threads;
    threads.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i) {
      threads.push_back(platform::runtime::spawn_thread("store-writer", [&, i] {
        write_to(txs[static_cast<std::size_t>(i)], "A", 100 + i);
        go.arrive_and_wait();
        return failure_text(std::move(txs[static_cast<std::size_t>(i)]).commit());
      }));
    }
    int won = 0;
    for (auto& t : threads) {
      auto r = t.join();
      ASSERT_TRUE(r.has_value());
      const std::string& text = r.value();
      if (text.empty()) {
        ++won;
      } else {
        EXPECT_EQ(text, kChangedA);
      }
    }
    EXPECT_EQ(won, 1) << round;
    const Table* a = store.snapshot()->table(source("A"));
    EXPECT_EQ(a->version(), static_cast<std::uint64_t>(round + 1));
    EXPECT_EQ(a->rows().size(), static_cast<std::size_t>(round + 2));
  }
}

TEST(MemStore, ReadsAreValidatedToo) {
  {  // T1 read A, T2 wrote A and committed first: T1 fails
    const MemStore store = store_with({"A", "B"});
    MemTransaction t1 = store.begin_tx(IsolationLevel::ReadCommitted);
    MemTransaction t2 = store.begin_tx(IsolationLevel::ReadCommitted);
    t1.read(source("A"));
    write_to(t1, "B", 5);
    write_to(t2, "A", 6);
    EXPECT_EQ(failure_text(std::move(t2).commit()), "");
    EXPECT_EQ(failure_text(std::move(t1).commit()), kChangedA);
    EXPECT_EQ(store.rows(source("B")).size(), 1U);  // nothing of T1 published
  }
  {  // T1 first: both succeed
    const MemStore store = store_with({"A", "B"});
    MemTransaction t1 = store.begin_tx(IsolationLevel::Snapshot);
    MemTransaction t2 = store.begin_tx(IsolationLevel::Snapshot);
    t1.read(source("A"));
    write_to(t1, "B", 5);
    write_to(t2, "A", 6);
    EXPECT_EQ(failure_text(std::move(t1).commit()), "");
    EXPECT_EQ(failure_text(std::move(t2).commit()), "");
    EXPECT_EQ(store.snapshot()->table(source("A"))->version(), 1U);
    EXPECT_EQ(store.snapshot()->table(source("B"))->version(), 1U);
  }
}

TEST(MemStore, NewSourcesConflictWhenSomeoneElseMadeThem) {
  const MemStore store;
  MemTransaction reader = store.begin_tx(IsolationLevel::Serializable);
  reader.read(source("C"));
  MemTransaction maker = store.begin_tx(IsolationLevel::Serializable);
  maker.set_working(Snapshot(maker.working().tables()).with_table(source("C"), Table::make(people_info())));
  maker.wrote(source("C"));
  EXPECT_EQ(failure_text(std::move(maker).commit()), "");
  EXPECT_EQ(store.snapshot()->table(source("C"))->version(), 1U);
  EXPECT_EQ(failure_text(std::move(reader).commit()),
            "serialization failure: C@mem was changed by another transaction since this one began");
  // Absent at begin and at commit: no conflict.
  MemTransaction absent = store.begin_tx(IsolationLevel::Serializable);
  absent.read(source("D"));
  EXPECT_EQ(failure_text(std::move(absent).commit()), "");
}

TEST(MemStore, SnapshotsNeverSeeLaterOrPrivateChanges) {
  const MemStore store = store_with({"A"});
  const auto before = store.snapshot();
  MemTransaction tx = store.begin_tx(IsolationLevel::Serializable);
  write_to(tx, "A", 2);
  EXPECT_EQ(tx.working().table(source("A"))->rows().size(), 2U);  // its own write
  EXPECT_EQ(store.rows(source("A")).size(), 1U);                  // nobody else's
  EXPECT_TRUE(std::move(tx).rollback());
  EXPECT_EQ(store.snapshot(), before);  // rollback published nothing

  MemTransaction again = store.begin_tx(IsolationLevel::Serializable);
  write_to(again, "A", 3);
  ASSERT_TRUE(std::move(again).commit());
  EXPECT_EQ(before->table(source("A"))->rows().size(), 1U);
  EXPECT_EQ(store.rows(source("A")).size(), 2U);
}

TEST(MemStore, AbsentSources) {
  const MemStore store = store_with({"A"});
  EXPECT_TRUE(store.rows(source("Z")).empty());
  Snapshot s = *store.snapshot();
  EXPECT_EQ(s.scan(source("Z")).error().to_string(), "evaluation error: unknown entity set Z@mem");
  EXPECT_EQ(s.table_mut(source("Z")).error().to_string(), "evaluation error: unknown entity set Z@mem");
  const auto scanned = s.scan(source("A"));
  ASSERT_TRUE(scanned);
  EXPECT_FALSE(scanned->copied);
  const CatalogOf catalog(s);
  EXPECT_EQ(catalog.source(source("A"))->keys.size(), 1U);
  EXPECT_FALSE(catalog.source(source("Z")));
}

// A replaced row keeps the key index right for the table that changed and
// for a copy made before: the key that left is gone, the one that came is
// found, and the copy still finds its own rows.
TEST(Table, ReplacedRowsKeepTheKeyIndexRight) {
  Table t = Table::make(people_info()).with_rows({person(1, "a"), person(2, "b"), person(3, "c")});
  const auto positions = t.key_positions();
  ASSERT_TRUE(positions);
  const auto key = [&](std::int64_t id) { return **Table::norm_with(person(id, ""), *positions, {}); };
  using Found = std::vector<std::size_t>;
  ASSERT_EQ(*t.rows_with(*positions, {}, key(2)), Found{1});  // builds the index
  const Table before = t;
  t.replace_row(1, person(2, "renamed"));  // the key stays
  EXPECT_EQ(*t.rows_with(*positions, {}, key(2)), Found{1});
  EXPECT_EQ(t.rows()[1], person(2, "renamed"));
  t.replace_row(1, person(7, "moved"));  // the key changes
  EXPECT_EQ(*t.rows_with(*positions, {}, key(2)), Found{});
  EXPECT_EQ(*t.rows_with(*positions, {}, key(7)), Found{1});
  t.replace_row(0, person(7, "twin"));
  EXPECT_EQ(*t.rows_with(*positions, {}, key(7)), (Found{0, 1}));
  // The copy shares the index but not the rows.
  EXPECT_EQ(*before.rows_with(*positions, {}, key(2)), Found{1});
  EXPECT_EQ(*before.rows_with(*positions, {}, key(7)), Found{});
  EXPECT_EQ(before.rows()[1], person(2, "b"));
  // A key under a case mode that only the letter case of a renamed cell changes.
  Table named = Table::make(people_info()).with_rows({person(1, "ann")});
  const auto folded = [](const char* name) {
    return **Table::norm_with(person(0, name), {1}, {CaseMode::Insensitive});
  };
  ASSERT_EQ(*named.rows_with({1}, {CaseMode::Insensitive}, folded("ANN")), Found{0});
  named.replace_row(0, person(1, "Ann"));
  EXPECT_EQ(*named.rows_with({1}, {CaseMode::Insensitive}, folded("ann")), Found{0});
  named.replace_row(0, person(1, "bob"));
  EXPECT_EQ(*named.rows_with({1}, {CaseMode::Insensitive}, folded("ann")), Found{});
  EXPECT_EQ(*named.rows_with({1}, {CaseMode::Insensitive}, folded("BOB")), Found{0});
}

// Erased rows leave every key map built for the table, and each row that
// stays is found at its new place in each of them: the Id map, a
// case-insensitive Name map, and a key two rows share. A copy made before
// still finds its own rows where they were, and a transaction that erased
// rows and was rolled back leaves the store as it was.
TEST(Table, ErasedRowsKeepEveryKeyMapRight) {
  Rows rows;
  for (std::int64_t id = 0; id < 80; ++id) rows.push_back(person(id, id % 2 == 0 ? "Even" : "odd"));
  rows.push_back(person(5, "twin"));  // row 80 shares Id 5 with row 5
  Table t = Table::make(people_info()).with_rows(rows);
  const std::vector<std::size_t> id_col{0};
  const std::vector<std::size_t> name_col{1};
  const CaseModes folded{CaseMode::Insensitive};
  const auto id_key = [&](std::int64_t id) { return **Table::norm_with(person(id, ""), id_col, {}); };
  const auto name_key = [&](const char* name) { return **Table::norm_with(person(0, name), name_col, folded); };
  using Found = std::vector<std::size_t>;
  // Both maps are built before the erase.
  ASSERT_EQ(*t.rows_with(id_col, {}, id_key(5)), (Found{5, 80}));
  ASSERT_EQ(t.rows_with(name_col, folded, name_key("EVEN"))->size(), 40U);
  const Table before = t;

  const std::vector<std::size_t> gone{0, 5, 31, 32, 79};
  t.erase_rows(gone);
  Rows want = rows;
  for (auto g = gone.rbegin(); g != gone.rend(); ++g) want.erase(want.begin() + static_cast<std::ptrdiff_t>(*g));
  ASSERT_EQ(t.rows().to_rows(), want);
  Found even;
  Found odd;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::int64_t id = want[i][0].as_int64();
    SCOPED_TRACE(id);
    EXPECT_EQ(*t.rows_with(id_col, {}, id_key(id)), Found{i});
    if (id != 5) (id % 2 == 0 ? even : odd).push_back(i);
  }
  EXPECT_EQ(*t.rows_with(name_col, folded, name_key("even")), even);
  EXPECT_EQ(*t.rows_with(name_col, folded, name_key("ODD")), odd);
  EXPECT_EQ(*t.rows_with(name_col, folded, name_key("Twin")), Found{want.size() - 1});
  for (const std::int64_t id : {0, 31, 32, 79}) EXPECT_EQ(*t.rows_with(id_col, {}, id_key(id)), Found{}) << id;
  // The map carried over is the one a fresh build gives.
  const auto built = KeyMap::build(t, id_col, {});
  ASSERT_TRUE(built);
  for (std::int64_t id = 0; id < 81; ++id) EXPECT_EQ(built->get(id_key(id)), *t.rows_with(id_col, {}, id_key(id)));
  // The copy shares the index but not the erase.
  EXPECT_EQ(*before.rows_with(id_col, {}, id_key(5)), (Found{5, 80}));
  EXPECT_EQ(*before.rows_with(id_col, {}, id_key(79)), Found{79});
  EXPECT_EQ(before.rows().to_rows(), rows);

  // Rolled back: the published table and its lookups are as before.
  const MemStore store = MemStore::from_snapshot(Snapshot().with_table(source("P"), before));
  {
    MemTransaction tx = store.begin_tx(IsolationLevel::Serializable);
    auto mut = tx.table_mut(source("P"));
    ASSERT_TRUE(mut);
    (*mut)->erase_rows(gone);
    tx.wrote(source("P"));
    ASSERT_TRUE(std::move(tx).rollback());
  }
  const Table* kept = store.snapshot()->table(source("P"));
  EXPECT_EQ(kept->rows().to_rows(), rows);
  EXPECT_EQ(*kept->rows_with(id_col, {}, id_key(5)), (Found{5, 80}));
  EXPECT_EQ(*kept->rows_with(id_col, {}, id_key(31)), Found{31});
}

TEST(Table, KeysAndKeySets) {
  ir::source::SourceInfo info = people_info();
  const Table t = Table::make(info).with_rows({person(1, "a"), {Value::null(), Value::string("b")}, person(1, "c")});
  const auto positions = t.key_positions();
  ASSERT_TRUE(positions);
  EXPECT_EQ(*positions, std::vector<std::size_t>{0});
  const auto keys = t.key_set(*positions);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 1U);  // the null key is left out, the duplicate meets
  const auto one = Table::norm_with(person(1, "x"), *positions, {});
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(Table::key_matches(t.rows()[1], *positions, {}, **one), false);
  EXPECT_EQ(Table::key_matches(t.rows()[2], *positions, {}, **one), true);
  EXPECT_EQ(Table::key_of(t.rows()[2], {1, 0}), (Row{Value::string("c"), Value::int64(1)}));

  info.keys = {"Nope"};
  EXPECT_EQ(Table::make(info).key_positions().error().to_string(),
            "evaluation error: key column `Nope` is not a column");
  // A case mode makes keys of one text in another case meet.
  const auto folded = Table::norm_with(person(1, "ANN"), {1}, {CaseMode::Insensitive});
  const auto lower = Table::norm_with(person(1, "ann"), {1}, {CaseMode::Insensitive});
  EXPECT_EQ(**folded, **lower);
  EXPECT_NE(**Table::norm_with(person(1, "ANN"), {1}, {}), **lower);
}

// A kept order serves the rows it was made for, a copy's too, and never
// rows that changed since: those are ordered again.
TEST(Table, KeptOrdersFollowTheRowsTheyWereMadeFor) {
  using D = ir::plan::Direction;
  using N = ir::plan::NullsOrder;
  const Table t = Table::make(people_info())
                      .with_rows({person(3, "b"), person(1, "B"), person(2, "a"), {Value::int64(4), Value::null()}});
  const std::vector<OrderKey> by_id{{0, D::Asc, N::First, std::nullopt}};
  const Order first = t.order(t.rows().stamp(), by_id);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<std::size_t>{1, 2, 0, 3}));
  EXPECT_EQ(t.order(t.rows().stamp(), by_id), first) << "kept, not made again";
  struct Case {
    std::vector<OrderKey> keys;
    std::vector<std::size_t> order;
  };
  // Ties keep row order; nulls go by their null order in either direction.
  const Case cases[] = {
      {{{1, D::Asc, N::First, CaseMode::Sensitive}}, {3, 1, 2, 0}},
      {{{1, D::Desc, N::Last, CaseMode::Sensitive}}, {0, 2, 1, 3}},
      {{{1, D::Asc, N::Last, CaseMode::Insensitive}}, {2, 0, 1, 3}},
      {{{1, D::Desc, N::First, CaseMode::Insensitive}, {0, D::Desc, N::First, std::nullopt}}, {3, 0, 1, 2}},
  };
  for (const Case& c : cases) {
    const Order o = t.order(t.rows().stamp(), c.keys);
    ASSERT_TRUE(o) << c.keys.front().column;
    EXPECT_EQ(*o, c.order);
  }
  // Values that cannot be compared give no order: the evaluator's sort reports them.
  const Table mixed = Table::make(people_info()).with_rows({person(1, "a"), {Value::int64(2), Value::int64(7)}});
  EXPECT_EQ(mixed.order(mixed.rows().stamp(), {{1, D::Asc, N::First, CaseMode::Sensitive}}), nullptr);
  Table changed = t;
  changed.rows_mut().push_back(person(0, "z"));
  EXPECT_EQ(changed.order(t.rows().stamp(), by_id), nullptr) << "the rows it was made for are gone";
  const Order again = changed.order(changed.rows().stamp(), by_id);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::vector<std::size_t>{4, 1, 2, 0, 3}));
  changed.erase_rows(std::vector<std::size_t>{1});
  EXPECT_EQ(*changed.order(changed.rows().stamp(), by_id), (std::vector<std::size_t>{3, 1, 0, 2}));
  // The table the copy was made from keeps its own rows' order.
  EXPECT_EQ(*t.order(t.rows().stamp(), by_id), *first);
}

TEST(Table, RowsOfAnotherWidthAreAProgrammingFault) {
  EXPECT_DEATH((void)Table::make(people_info()).with_rows({person(1, "a"), {Value::int64(2)}}),
               "row 1 has 1 cells, expected 2");
}

TEST(KeyMap, SlotsKeepRowsAscending) {
  KeyMap m({0}, {});
  const cmp::KeyList k = **Table::norm_with(person(7, "x"), {0}, {});
  const cmp::KeyList other = **Table::norm_with(person(8, "x"), {0}, {});
  for (const std::size_t row : {5, 2, 9}) m.add(k, row);
  EXPECT_EQ(m.get(k), (std::vector<std::size_t>{2, 5, 9}));
  m.remove(k, 5);
  EXPECT_EQ(m.get(k), (std::vector<std::size_t>{2, 9}));
  m.add(other, 4);
  m.remove(other, 3);  // another row: unchanged
  EXPECT_EQ(m.get(other), std::vector<std::size_t>{4});
  m.remove(other, 4);
  EXPECT_TRUE(m.get(other).empty());

  const Table t =
      Table::make(people_info()).with_rows({person(3, "a"), {Value::null(), Value::string("b")}, person(3, "c")});
  const auto built = KeyMap::build(t, {0}, {});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->get(**Table::norm_with(person(3, ""), {0}, {})), (std::vector<std::size_t>{0, 2}));
}

}  // namespace
}  // namespace velid_webdata_residual::store
