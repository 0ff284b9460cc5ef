/*
 * Turns the results of load runs into a text table and a JSON file. Each run is a row of named
 * figures with a verdict and an optional note. PrintTable takes the rows of one scenario, formats
 * the cells first, then sizes the columns to fit, while WriteJson takes rows of any scenarios and
 * writes each with its own names. NaN stands for a figure without a value: a dash in the table,
 * null in the JSON.
 */
#pragma once

// Figures of the load tool: one row per run of a scenario, printed as one table per scenario
// and written as JSON for whoever tracks them over time.

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace zav::load {

// PrintTable matches figures to columns by position, so rows meant for one table must add the same
// names in the same order.
struct ZAVLoadRow {
    std::string Scenario;
    /// Column name and value, in the order the table shows them.
    std::vector<std::pair<std::string, double>> Figures;
    /// Whether every check of the run held (nothing lost, everything seen).
    bool Passed = true;
    std::string Note;

    void Add(std::string name, double value) { Figures.emplace_back(std::move(name), value); }
};

// NaN is tested first since it fails every comparison. Whole numbers print without decimals, and
// the 1e15 bound keeps the cast within long long. Otherwise 250.7 becomes "251" and 2.5 becomes
// "2.500".
inline std::string FormatFigure(double value) {
    std::ostringstream out;
    if (std::isnan(value)) {
        out << "-";
    } else if (value == std::floor(value) && std::fabs(value) < 1e15) {
        out << static_cast<long long>(value);
    } else if (std::fabs(value) >= 100) {
        out << std::fixed << std::setprecision(0) << value;
    } else {
        out << std::fixed << std::setprecision(3) << value;
    }
    return out.str();
}

/// One table: the rows of one scenario, all sharing the first row's columns.
inline void PrintTable(std::ostream& out, const std::vector<ZAVLoadRow>& rows) {
    if (rows.empty()) {
        return;
    }
    std::vector<std::string> header;
    for (const auto& [name, value] : rows.front().Figures) {
        header.push_back(name);
    }
    header.push_back("ok");
    std::vector<std::vector<std::string>> cells;
    for (const auto& row : rows) {
        std::vector<std::string> line;
        for (const auto& [name, value] : row.Figures) {
            line.push_back(FormatFigure(value));
        }
        line.push_back(row.Passed ? "yes" : "NO");
        cells.push_back(std::move(line));
    }
    // Each column is as wide as its header or its longest cell, whichever is longer, so the
    // padding computed in printLine cannot go below zero.
    std::vector<size_t> widths(header.size());
    for (size_t i = 0; i < header.size(); ++i) {
        widths[i] = header[i].size();
        for (const auto& line : cells) {
            widths[i] = std::max(widths[i], i < line.size() ? line[i].size() : 0);
        }
    }
    auto printLine = [&](const std::vector<std::string>& line) {
        out << "|";
        for (size_t i = 0; i < widths.size(); ++i) {
            const std::string cell = i < line.size() ? line[i] : "";
            out << " " << std::string(widths[i] - cell.size(), ' ') << cell << " |";
        }
        out << "\n";
    };
    out << "\n" << rows.front().Scenario << "\n";
    printLine(header);
    out << "|";
    // A column takes its width plus two blanks; width + 1 dashes and the colon fill the same
    // space. In Markdown the trailing colon aligns the column right, as the padding does.
    for (size_t width : widths) {
        out << std::string(width + 1, '-') << ":|";
    }
    out << "\n";
    for (const auto& line : cells) {
        printLine(line);
    }
    for (const auto& row : rows) {
        if (!row.Note.empty()) {
            out << "  note: " << row.Note << "\n";
        }
    }
    out.flush();
}

inline std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

/// {"date": ..., "runs": [{"scenario": ..., "passed": ..., "note": ..., "figures": {...}}]}
inline bool WriteJson(const std::string& path, const std::string& date,
                      const std::vector<ZAVLoadRow>& rows) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "{\n  \"date\": " << JsonString(date) << ",\n  \"runs\": [";
    for (size_t r = 0; r < rows.size(); ++r) {
        const auto& row = rows[r];
        out << (r == 0 ? "\n" : ",\n") << "    {\"scenario\": " << JsonString(row.Scenario)
            << ", \"passed\": " << (row.Passed ? "true" : "false")
            << ", \"note\": " << JsonString(row.Note) << ", \"figures\": {";
        for (size_t i = 0; i < row.Figures.size(); ++i) {
            const double value = row.Figures[i].second;
            out << (i == 0 ? "" : ", ") << JsonString(row.Figures[i].first) << ": ";
            // JSON has no NaN literal.
            if (std::isnan(value)) {
                out << "null";
            } else {
                // Without std::fixed the precision counts significant digits, so 1234.5 is written
                // as 1234.5, with no padding zeros.
                out << std::setprecision(12) << value;
            }
        }
        out << "}}";
    }
    out << "\n  ]\n}\n";
    // A failed open or write leaves the stream in a failed state, which later output does not
    // clear, so one test here covers the steps above.
    return static_cast<bool>(out);
}

} // namespace zav::load
