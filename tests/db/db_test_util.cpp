#include "db/db_test_util.hpp"

#include <fmt/format.h>

namespace dbtest {
namespace {

// Turns each run of spaces, newlines, tabs and carriage returns into one space and drops runs at
// both ends. For example, "  CREATE\n\tINDEX x " becomes "CREATE INDEX x". A trailing run only
// sets the flag, and nothing follows to write it.
std::string collapse(const std::string& sql) {
  std::string out;
  bool space = false;
  for (char ch : sql) {
    if (ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r') {
      space = true;
      continue;
    }
    // The space is written just before the next visible character, and only once output has begun,
    // so leading white space leaves nothing behind.
    if (space && !out.empty()) out += ' ';
    space = false;
    out += ch;
  }
  return out;
}

}  // namespace

std::string schema_dump(db::Connection& c) {
  std::string out;
  // The LIKE yields 1 or 0 per table, read below with i64. Names matching 'sqlite_%' are left out;
  // in LIKE, _ matches any one character.
  auto tables = c.prepare(
      "SELECT name, sql LIKE '%AUTOINCREMENT%' FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name");
  while (tables.step()) {
    const std::string t = tables.text(0);
    out += "table " + t + (tables.i64(1) ? " autoincrement" : "") + "\n";
    // pk is 0 for a column outside the primary key, otherwise its 1-based place in the key, so a
    // two-column key prints PK1 and PK2. notnull is quoted because it is a keyword.
    auto cols = c.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid");
    cols.bind(1, t);
    while (cols.step()) {
      // dflt_value is the default's SQL text, so a text default is printed with its quotes and a
      // NULL default prints nothing.
      out += fmt::format("  {} {}{}{}{}\n", cols.text(0), cols.text(1), cols.i64(2) ? " NOT NULL" : "",
                         cols.is_null(3) ? "" : " DEFAULT " + cols.text(3),
                         cols.i64(4) ? fmt::format(" PK{}", cols.i64(4)) : "");
    }
    // Ordering by id then seq keeps the columns of a multi-column foreign key together, in key
    // order.
    auto fks = c.prepare("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?) ORDER BY id, seq");
    fks.bind(1, t);
    while (fks.step()) {
      out += fmt::format("  fk {} -> {}({}) ON DELETE {}\n", fks.text(0), fks.text(1), fks.text(2), fks.text(3));
    }
    // Only indexes with origin 'u' (made by a UNIQUE constraint) are printed. They are shown by
    // their comma-joined columns, not their generated names, and ordered by that list.
    auto uniq = c.prepare(
        "SELECT il.name, (SELECT group_concat(name, ',') FROM pragma_index_info(il.name)) FROM pragma_index_list(?) il "
        "WHERE il.origin = 'u' ORDER BY 2");
    uniq.bind(1, t);
    while (uniq.step()) out += fmt::format("  unique ({})\n", uniq.text(1));
  }
  // Indexes whose sql is NULL are the automatic ones behind constraints, already covered per
  // table, so only named indexes appear here.
  auto idx = c.prepare(
      "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
  while (idx.step()) out += fmt::format("index {} on {}: {}\n", idx.text(0), idx.text(1), collapse(idx.text(2)));
  auto trg = c.prepare("SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name");
  while (trg.step()) out += fmt::format("trigger {} on {}: {}\n", trg.text(0), trg.text(1), collapse(trg.text(2)));
  return out;
}

// Plain concatenation; dir and name are not checked or escaped.
std::string url_in(const std::string& dir, const std::string& name) { return "sqlite://" + dir + "/" + name; }

db::PoolPtr open_plain(const std::string& path) { return db::Pool::open({.path = path}); }

// A missing row yields -1, so an absent generation row is told apart from a value of 0.
int64_t generation(db::Connection& c) { return c.query_i64("SELECT value FROM config_generation WHERE id = 1").value_or(-1); }

}  // namespace dbtest

#include "db/scripts.hpp"

namespace dbtest {

// The run order is not numeric: the list has no entries for 12, 14 or 16, and 29 comes before 28.
void build_older_schema(db::Connection& c, int first_missing) {
  using namespace db::scripts;
  const std::pair<int, std::string_view> order[] = {
      {1, k001},  {2, k002},  {3, k003},  {4, k004},  {5, k005},  {6, k006},  {7, k007},  {8, k008},  {9, k009},
      {10, k010}, {11, k011}, {13, k013}, {15, k015}, {17, k017}, {18, k018}, {19, k019}, {20, k020}, {21, k021},
      {22, k022}, {23, k023}, {24, k024}, {25, k025}, {26, k026}, {27, k027}, {29, k029}, {28, k028}, {30, k030},
      {31, k031}, {32, k032}, {33, k033}, {34, k034}, {35, k035}, {36, k036}, {37, k037}, {38, k038}};
  for (const auto& [n, sql] : order) {
    // The loop stops at the first entry at or above the cutoff. With 29 it stops at the 29 entry,
    // so 28, listed after it, is not run either; with 30, both 29 and 28 run.
    if (n >= first_missing) break;
    c.exec(sql);
  }
}

// A row holding 1, 'off' and '' reads "1|off|". A NULL column reads "NULL", so an empty text and a
// NULL stay distinct.
std::vector<std::string> rows(db::Connection& c, const std::string& sql) {
  std::vector<std::string> out;
  auto st = c.prepare(sql);
  while (st.step()) {
    std::string line;
    for (int i = 0; i < st.columns(); ++i) {
      if (i) line += "|";
      line += st.is_null(i) ? "NULL" : st.text(i);
    }
    out.push_back(line);
  }
  return out;
}

}  // namespace dbtest
