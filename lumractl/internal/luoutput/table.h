// Tables of the listing commands: a border on all four sides, "│" between columns and at
// the crossings, "─" for lines, titles in upper case with a line under them, number
// columns aligned right and text columns left.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lumractl::luoutput {

struct TableColumn {
    std::string title;  // as the record names it ("dg_id"); shown as "DG ID"
    bool numeric = false;
};

struct Table {
    std::vector<TableColumn> columns;
    std::vector<std::vector<std::string>> rows;
};

// row_char_limit: a longer cell is broken into lines at blanks (0 = no limit); row_lines:
// a line between rows.
void PrintTable(const Table& table, std::size_t row_char_limit, bool row_lines);
std::string table_text(const Table& table, std::size_t row_char_limit, bool row_lines);

}  // namespace lumractl::luoutput
