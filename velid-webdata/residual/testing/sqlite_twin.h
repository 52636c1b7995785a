// SQLite's in-memory engine as the twin of the evaluator's operators: the
// same generated rows loaded into both, each result printed in one form so
// that rows compare as texts. Numbers print as integers when they are whole
// int64 values and with 12 significant digits otherwise, so a decimal 1.5
// and SQLite's REAL 1.5 meet.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "velid-webdata/ir/decimal.h"
#include "velid-webdata/ir/value.h"

namespace velid_webdata_residual::testing {

using TextRows = std::vector<std::vector<std::string>>;

inline std::string show_double(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.12g", d);
  return buf;
}

// A value in the twin's printed form.
inline std::string twin_text(const velid_webdata_ir::value::Value& v) {
  using K = velid_webdata_ir::value::Value::Kind;
  switch (v.kind()) {
    case K::Null: return "null";
    case K::Int64: return std::to_string(v.as_int64());
    case K::Double: return show_double(v.as_double());
    case K::Decimal: return show_double(velid_webdata_ir::decimal::to_f64(v.as_decimal()));
    case K::String: return "'" + std::string(v.as_string().view()) + "'";
    case K::Boolean: return v.as_bool() ? "1" : "0";
    default: return "?";
  }
}

inline std::string sql_literal(std::string_view s) {
  std::string out = "'";
  for (const char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

inline std::string sql_value(const velid_webdata_ir::value::Value& v) {
  using K = velid_webdata_ir::value::Value::Kind;
  if (v.is_null()) return "NULL";
  if (v.kind() == K::String) return sql_literal(v.as_string().view());
  if (v.kind() == K::Int64) return std::to_string(v.as_int64());
  if (v.kind() == K::Double) return show_double(v.as_double());
  return "NULL";
}

class Sqlite {
 public:
  Sqlite() { EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  ~Sqlite() { sqlite3_close(db_); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << error;
    sqlite3_free(error);
  }
  // Loads `rows` as table `name` with the column definitions `cols` ("Id INTEGER", ...).
  void load(const std::string& name, const std::vector<std::string>& cols,
            const std::vector<std::vector<velid_webdata_ir::value::Value>>& rows) {
    std::string create = "CREATE TABLE " + name + "(";
    for (const auto& c : cols) create += (&c == &cols.front() ? "" : ", ") + c;
    exec(create + ")");
    exec("BEGIN");
    for (const auto& row : rows) {
      std::string values;
      for (const auto& v : row) values += (values.empty() ? "" : ", ") + sql_value(v);
      exec("INSERT INTO " + name + " VALUES (" + values + ")");
    }
    exec("COMMIT");
  }
  TextRows query(const std::string& sql) {
    TextRows out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_NULL: row.emplace_back("null"); break;
          case SQLITE_INTEGER: row.push_back(std::to_string(sqlite3_column_int64(st, c))); break;
          case SQLITE_FLOAT: row.push_back(show_double(sqlite3_column_double(st, c))); break;
          default: row.push_back("'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c))) + "'");
        }
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace velid_webdata_residual::testing
