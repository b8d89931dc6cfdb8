// SPDX-License-Identifier: GPL-3.0-or-later
// Byte strings in the tests: a comparison that says where two strings
// first differ and shows the bytes around that offset in hex, the reading
// and writing of a file as a whole, and the names of a folder's fixtures.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// "1b 24 42", at most limit bytes, with "..." when cut.
inline std::string Hex(std::string_view bytes, std::size_t limit = 64) {
    std::string text;
    char one[4];
    for (std::size_t k = 0; k < bytes.size() && k < limit; ++k) {
        std::snprintf(one, sizeof one, "%02x", static_cast<unsigned char>(bytes[k]));
        if (k) text += ' ';
        text += one;
    }
    if (bytes.size() > limit) text += " ...";
    return text;
}

inline testing::AssertionResult BytesEqual(std::string_view expected, std::string_view actual) {
    if (expected == actual) return testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    // Show a little of what came before the difference as well.
    std::size_t from = at > 8 ? at - 8 : 0;
    auto window = [&](std::string_view s) { return from < s.size() ? Hex(s.substr(from), 32) : std::string(); };
    return testing::AssertionFailure() << "first difference at offset " << at << " (expected " << expected.size()
                                       << " bytes, got " << actual.size() << ")\n  expected from offset " << from
                                       << ": " << window(expected) << "\n  actual   from offset " << from << ": "
                                       << window(actual);
}

// False when the file cannot be opened or read; errno then says why.
inline bool ReadWholeFile(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    bytes = all.str();
    return !in.bad();
}

// The file's bytes; a failure to read it fails the test.
inline std::string ReadAll(const std::string& path) {
    std::string bytes;
    EXPECT_TRUE(ReadWholeFile(path, bytes)) << path << ": " << std::strerror(errno);
    return bytes;
}

// Makes the file hold exactly these bytes; a failure fails the test.
inline void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good()) << path;
}

// The names, without their extension, of the files in folder that end in
// extension ("mail"), in order.
inline std::vector<std::string> FixtureNames(const std::string& folder, const std::string& extension) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().extension() == "." + extension) names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}
