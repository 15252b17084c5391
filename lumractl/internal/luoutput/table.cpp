/*
 * Lays a table out as text in memory, and PrintTable then writes that text to the output stream in
 * one go. The layout takes two passes, because a column's width is known only after its title and
 * every wrapped cell have been measured. The first pass wraps the cells and widens the columns;
 * the second draws borders, titles and rows with the final widths. Widths count code points, not
 * bytes, throughout.
 */
#include "internal/luoutput/table.h"

#include <algorithm>
#include <cctype>

#include "internal/luoutput/streams.h"

namespace lumractl::luoutput {
namespace {

// Display width in code points: the cells are ASCII apart from a few symbols.
std::size_t width_of(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the three bytes of
        // "│" count as one.
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::string title_text(const std::string& title) {
    std::string out;
    for (char c : title)
        out += c == '_' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Breaks text into lines of at most limit characters at blanks; a longer word stays whole.
std::vector<std::string> wrap(const std::string& text, std::size_t limit) {
    if (limit == 0 || width_of(text) <= limit) return {text};
    std::vector<std::string> lines;
    std::string line;
    std::size_t start = 0;
    // The bound includes the size itself, so a trailing blank yields one last empty word and the
    // loop ends at the break.
    while (start <= text.size()) {
        std::size_t blank = text.find(' ', start);
        std::string word =
            text.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
        // The first word of a line is taken without a length check, which keeps an overlong word
        // whole. With limit 5, "aa bb cc" gives "aa bb" (2 + 1 + 2) and "cc".
        if (line.empty()) {
            line = word;
        } else if (width_of(line) + 1 + width_of(word) <= limit) {
            line += " " + word;
        } else {
            lines.push_back(line);
            line = word;
        }
        if (blank == std::string::npos) break;
        start = blank + 1;
    }
    lines.push_back(line);
    return lines;
}

std::string pad(const std::string& s, std::size_t width, char align) {
    std::size_t w = width_of(s);
    // The test keeps the unsigned subtraction from wrapping when the text is wider than the
    // column.
    std::size_t fill = width > w ? width - w : 0;
    if (align == 'r') return std::string(fill, ' ') + s;
    if (align == 'c') return std::string(fill / 2, ' ') + s + std::string(fill - fill / 2, ' ');
    return s + std::string(fill, ' ');
}

}  // namespace

std::string table_text(const Table& table, std::size_t row_char_limit, bool row_lines) {
    const std::size_t ncols = table.columns.size();
    std::vector<std::string> titles;
    for (std::size_t c = 0; c < ncols; ++c) {
        std::string t = title_text(table.columns[c].title);
        // From four rows on, the first title carries the row count. It is added before the widths
        // are measured, so the column makes room for it.
        if (c == 0 && table.rows.size() > 3) t += " (" + std::to_string(table.rows.size()) + ") ";
        titles.push_back(t);
    }
    // Each row becomes one or more physical lines of wrapped cells.
    std::vector<std::vector<std::vector<std::string>>> cells;
    std::vector<std::size_t> widths(ncols, 0);
    for (std::size_t c = 0; c < ncols; ++c) widths[c] = width_of(titles[c]);
    for (const auto& row : table.rows) {
        std::vector<std::vector<std::string>> wrapped;
        for (std::size_t c = 0; c < ncols; ++c) {
            // A row shorter than the column list gets blank cells; surplus cells are not drawn.
            wrapped.push_back(wrap(c < row.size() ? row[c] : std::string(), row_char_limit));
            for (const auto& l : wrapped.back()) widths[c] = std::max(widths[c], width_of(l));
        }
        cells.push_back(std::move(wrapped));
    }
    // One string serves as top, title, row and bottom line. The extra 2 covers the blanks beside
    // each cell.
    std::string border = "\u2502";
    for (std::size_t c = 0; c < ncols; ++c) {
        for (std::size_t i = 0; i < widths[c] + 2; ++i) border += "\u2500";
        border += "\u2502";
    }
    border += "\n";

    std::string out = border;
    out += "\u2502";
    for (std::size_t c = 0; c < ncols; ++c) out += " " + pad(titles[c], widths[c], 'c') + " \u2502";
    out += "\n" + border;
    for (std::size_t r = 0; r < cells.size(); ++r) {
        // The tallest cell sets the row's height, and shorter cells are filled up with blank
        // lines.
        std::size_t height = 1;
        for (const auto& cell : cells[r]) height = std::max(height, cell.size());
        for (std::size_t l = 0; l < height; ++l) {
            out += "\u2502";
            for (std::size_t c = 0; c < ncols; ++c) {
                const auto& cell = cells[r][c];
                std::string text = l < cell.size() ? cell[l] : std::string();
                out += " " + pad(text, widths[c], table.columns[c].numeric ? 'r' : 'l') + " \u2502";
            }
            out += "\n";
        }
        if (row_lines && r + 1 < cells.size()) out += border;
    }
    out += border;
    return out;
}

void PrintTable(const Table& table, std::size_t row_char_limit, bool row_lines) {
    out() << table_text(table, row_char_limit, row_lines) << std::flush;
}

}  // namespace lumractl::luoutput
