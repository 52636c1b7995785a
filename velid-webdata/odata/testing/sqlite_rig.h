// What the tests that race the engine against SQLite's in-memory engine
// share: the database, statements run on it, and the engine's answer to a
// GET on a virtual-time runtime. A test's SetUp calls this SetUp first, then
// fills both sides and sets `engine_`.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "platform/runtime/runtime.h"
#include "velid-webdata/odata/engine.h"

namespace velid_webdata_odata::engine::sqlite_rig {

class SqliteRig : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  void TearDown() override { sqlite3_close(db_); }

  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
  }

  Response get(const std::string& target) {
    Response out;
    rt_.block_on([&]() -> platform::runtime::Task<void> {
      out = engine_->get(target);
      co_return;
    }());
    return out;
  }

  platform::runtime::Runtime rt_ = platform::runtime::Runtime::virtual_time();
  std::shared_ptr<const Engine> engine_;
  sqlite3* db_ = nullptr;
};

}  // namespace velid_webdata_odata::engine::sqlite_rig
