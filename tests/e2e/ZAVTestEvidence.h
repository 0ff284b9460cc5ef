#pragma once

// What a failed test that ran the server leaves behind: its storage folder (the log file) and
// its console, written there as console.txt, both under the tests' storage folder in the build
// tree, with the folder and the server's port printed. A test that passed leaves nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zav {

inline void KeepEvidenceOrRemove(const std::string& storage, uint16_t port,
                                 const std::vector<std::string>& console) {
    if (storage.empty()) {
        return;
    }
    if (!testing::Test::HasFailure()) {
        std::error_code ignored;
        std::filesystem::remove_all(storage, ignored);
        return;
    }
    std::ofstream out(storage + "/console.txt", std::ios::binary);
    for (const auto& line : console) {
        out << line << '\n';
    }
    std::printf("evidence of the server on port %u: log and console kept in %s\n",
                static_cast<unsigned>(port), storage.c_str());
}

} // namespace zav
