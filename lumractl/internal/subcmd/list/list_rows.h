// How every listing reports its rows: sorted by one key, then a JSON array of records or a
// table (with a line on the error stream when there is nothing to list).
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/cli/command.h"
#include "internal/luoutput/command_result.h"
#include "internal/luoutput/go_json.h"
#include "internal/luoutput/streams.h"
#include "internal/luoutput/table.h"

namespace lumractl::subcmd::list {

template <typename Row>
struct RowFormat {
    const char* none_text = "";  // "No PDs can be listed"
    std::vector<luoutput::TableColumn> columns;
    // Sets the row's keys, in the order the record shows them.
    std::function<void(const Row&, luoutput::Json&)> record;
    std::function<std::vector<std::string>(const Row&)> cells;
    // The cell whose longest text is where cells break into lines; empty: none break.
    std::function<const std::string&(const Row&)> wrap_cell;
};

template <typename Row>
luoutput::Json rows_json(const std::vector<Row>& rows, const RowFormat<Row>& format) {
    luoutput::Json json = luoutput::Json::array();
    for (const Row& r : rows) {
        luoutput::Json e = luoutput::Json::object();
        format.record(r, e);
        json.push_back(std::move(e));
    }
    return json;
}

template <typename Row>
void print_rows(const std::vector<Row>& rows, const RowFormat<Row>& format) {
    if (rows.empty()) {
        luoutput::err() << format.none_text << "\n";
        return;
    }
    luoutput::Table table;
    table.columns = format.columns;
    std::size_t limit = 0;
    for (const Row& r : rows) {
        if (format.wrap_cell) limit = std::max(limit, format.wrap_cell(r).size());
        table.rows.push_back(format.cells(r));
    }
    luoutput::PrintTable(table, limit, false);
}

// Orders the rows by key (rows of one key keep the order they came in) and reports them.
template <typename Row, typename Key>
void output_rows(cli::Command& cmd, std::vector<Row> rows, Key key, RowFormat<Row> format) {
    std::stable_sort(rows.begin(), rows.end(),
                     [&key](const Row& a, const Row& b) { return key(a) < key(b); });
    luoutput::Json json = rows_json(rows, format);
    luoutput::OutputCommandResult(
        cmd, {},
        luoutput::ResultView{std::move(json), [rows = std::move(rows), format = std::move(format)](
                                                  cli::Command&) { print_rows(rows, format); }});
}

// Whether id is among those named.
inline bool named(const std::vector<std::int32_t>& ids, std::int32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Whether a drive on node passes the NUMA filter (negative: every node does).
inline bool on_numa_node(std::int32_t filter, std::int32_t node) {
    return filter < 0 || node == filter;
}

}  // namespace lumractl::subcmd::list
