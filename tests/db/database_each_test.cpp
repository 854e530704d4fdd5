// Database::each, the streaming read the spot lists use.
#include <gtest/gtest.h>

#include "db/database.h"
#include "support/test_env.h"

namespace quorvel {
namespace {

// Three rows cover the value kinds a cursor can meet: text, REAL, a date column with and without a
// valid time, a blob, and NULL.
class DatabaseEachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Database::open(dir.path() / "t.db");
    ASSERT_TRUE(opened);
    db = std::move(*opened);
    ASSERT_TRUE(db->exec("CREATE TABLE t (id INTEGER, name TEXT, x REAL, at DATETIME, raw BLOB);"
                         "INSERT INTO t VALUES (1, 'a', 1.5, '2026-03-15 09:30:12', x'4142');"
                         "INSERT INTO t VALUES (2, NULL, NULL, 'not a time', NULL);"
                         "INSERT INTO t VALUES (3, 'c', 3, NULL, NULL);"));
  }
  // Declared before db, so the connection is closed before the folder object goes.
  testing::TempDir dir;
  std::unique_ptr<db::Database> db;
};

TEST_F(DatabaseEachTest, HandsEachRowAsColumnsAndStopsOnFalse) {
  std::vector<std::string> seen;
  // The callback gets one row at a time and its result decides whether reading goes on; the braces
  // hold the value bound to the placeholder.
  auto st = db->each("SELECT id, name, x, at, raw FROM t WHERE id >= ? ORDER BY id", {1}, [&](const db::RowCursor& r) {
    EXPECT_EQ(r.size(), 5u);
    EXPECT_TRUE(r.isDateColumn(3));
    EXPECT_FALSE(r.isDateColumn(1));
    if (r.int64(0) == 1) {
      EXPECT_EQ(r.text(1), "a");
      EXPECT_EQ(std::get<double>(r.value(2)), 1.5);
      EXPECT_EQ(r.text(3), "2026-03-15 09:30:12");                              // raw text
      EXPECT_EQ(std::get<std::string>(r.value(3)), "2026-03-15T09:30:12Z");    // as query() hands it
      EXPECT_EQ(std::get<db::Blob>(r.value(4)).bytes, "AB");
      EXPECT_EQ(r.text(4), "AB");
    } else {
      EXPECT_TRUE(r.isNull(1));
      // NULL reads as empty text, so isNull is the way to tell the two apart.
      EXPECT_EQ(r.text(1), "");
      EXPECT_TRUE(std::holds_alternative<std::monostate>(r.value(2)));
      // Text that is no time passes through unchanged even in a date column.
      EXPECT_EQ(std::get<std::string>(r.value(3)), "not a time");
    }
    seen.push_back(std::to_string(r.int64(0)));
    // True for row 1 and false for row 2, so row 3 is never handed over although it matches;
    // stopping early still counts as success.
    return r.int64(0) < 2;
  });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));

  // The statement was reset: the connection serves the next one.
  auto n = db->queryRow("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)->int64(0), 3);
}

TEST_F(DatabaseEachTest, StatementErrorsAreSQLitesText) {
  // The unknown column is found when the statement is prepared, before there is a row to hand
  // over.
  auto st = db->each("SELECT nope FROM t", {}, [](const db::RowCursor&) { return true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "no such column: nope");
}

}  // namespace
}  // namespace quorvel
