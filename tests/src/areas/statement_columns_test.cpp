// Each area's statements against its table: the SELECT list must name the table's columns in the
// table's order, since the rows are scanned by position.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "areas/builtin.h"

namespace areas {
namespace {

bool isWord(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The items of the statement's SELECT list, split at the commas outside brackets and quotes, up
// to the FROM at the same level.
std::vector<std::string> selectItems(std::string_view sql) {
  std::vector<std::string> items;
  size_t at = lower(sql).find("select ");
  if (at == std::string_view::npos) return items;
  at += 7;
  int depth = 0;
  bool quoted = false;
  std::string item;
  for (size_t i = at; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quoted) {
      quoted = c != '\'';
    } else if (c == '\'') {
      quoted = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (depth == 0 && c == ',') {
      items.push_back(std::move(item));
      item.clear();
      continue;
    } else if (depth == 0 && lower(sql.substr(i, 6)) == " from ") {
      break;
    }
    item += c;
  }
  items.push_back(std::move(item));
  return items;
}

// The name an item gives its column: the alias after AS, else the last name of the expression
// (`b.stats_reset` names stats_reset).
std::string columnName(std::string item) {
  while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.pop_back();
  size_t end = item.size();
  size_t begin = end;
  while (begin > 0 && isWord(item[begin - 1])) --begin;
  return item.substr(begin, end - begin);
}

std::vector<std::string> selectColumns(std::string_view sql) {
  std::vector<std::string> out;
  for (std::string& item : selectItems(sql)) out.push_back(columnName(std::move(item)));
  return out;
}

std::vector<const Declared*> allAreas() {
  std::vector<const Declared*> out;
  for (auto d : CoreAreas()) out.push_back(&d());
  for (auto d : ExtendedAreas()) out.push_back(&d());
  return out;
}

TEST(StatementColumns, EveryStatementSelectsItsTablesColumnsInOrder) {
  for (const Declared* d : allAreas()) {
    // An area that reads rows by position says from which statements.
    EXPECT_EQ(d->StatementColumns().empty(), !d->ReadsByPosition()) << d->settings().area;
    for (const auto& c : d->StatementColumns()) {
      EXPECT_EQ(selectColumns(c.statement.sql), c.columns)
          << d->settings().area << ", " << c.statement.form << ":\n"
          << c.statement.sql;
    }
  }
}

// The check itself: two columns swapped in a statement's text are seen.
TEST(StatementColumns, TwoSwappedColumnsAreSeen) {
  for (const Declared* d : allAreas()) {
    for (const auto& c : d->StatementColumns()) {
      const std::string sql(c.statement.sql);
      auto items = selectItems(sql);
      ASSERT_GE(items.size(), 2u) << d->settings().area;
      // The last two items of a different name, swapped in place.
      size_t a = items.size() - 2, b = items.size() - 1;
      std::string swapped = sql;
      const size_t pa = swapped.find(items[a]);
      const size_t pb = swapped.find(items[b], pa + items[a].size());
      ASSERT_NE(pa, std::string::npos);
      ASSERT_NE(pb, std::string::npos);
      swapped.replace(pb, items[b].size(), items[a]);
      swapped.replace(pa, items[a].size(), items[b]);
      EXPECT_NE(selectColumns(swapped), c.columns)
          << d->settings().area << ", " << c.statement.form << ":\n"
          << swapped;
    }
  }
}

TEST(StatementColumns, TheReaderNamesEachItemsColumn) {
  const struct {
    const char* sql;
    std::vector<std::string> want;
  } cases[] = {
      {"SELECT a, b.c, COALESCE(d, 'x, y') as e FROM t", {"a", "c", "e"}},
      {"SELECT COALESCE(EXTRACT(EPOCH FROM w), 0) as w, x::text AS y FROM t", {"w", "y"}},
      {"SELECT (SELECT 1 FROM u) AS inner_one, z FROM t WHERE q IN ('a', 'b')", {"inner_one", "z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(selectColumns(c.sql), c.want) << c.sql;
}

}  // namespace
}  // namespace areas
