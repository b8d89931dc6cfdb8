// SPDX-License-Identifier: GPL-3.0-or-later
// Byte strings in the tests: a comparison that says where two strings
// first differ and shows the bytes around that offset in hex, the reading
// and writing of a file as a whole, the names of a folder's fixtures, a
// folder of a test's own, and what iconv reads from bytes.
#pragma once

#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A new folder in the system's temporary folder, named by pattern (which
// ends in XXXXXX); empty, the test failed, where it cannot be made.
inline std::string MakeTempDir(const char* pattern) {
    std::string path = std::filesystem::temp_directory_path() / pattern;
    if (!mkdtemp(path.data())) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return {};
    }
    return path;
}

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

// What iconv reads from all of bytes in the charset from, written in to
// (UTF-8 unless said), or nothing where it stops short of their end, the
// offset where it stopped then in stoppedAt.  The descriptors are opened
// once; one that iconv cannot open fails the test.
inline std::optional<std::string> IconvRead(const char* from, std::string_view bytes, const char* to = "UTF-8",
                                            std::size_t* stoppedAt = nullptr) {
    static std::map<std::pair<std::string, std::string>, iconv_t> open;
    auto [at, added] = open.try_emplace({from, to});
    if (added) at->second = iconv_open(to, from);
    const iconv_t cd = at->second;
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv cannot convert " << from << " to " << to;
        return std::nullopt;
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string in(bytes), out(4 * bytes.size() + 16, '\0');
    char* inAt = in.data();
    char* outAt = out.data();
    std::size_t inLeft = in.size(), outLeft = out.size();
    if (iconv(cd, &inAt, &inLeft, &outAt, &outLeft) == static_cast<std::size_t>(-1) || inLeft != 0) {
        if (stoppedAt) *stoppedAt = in.size() - inLeft;
        return std::nullopt;
    }
    out.resize(out.size() - outLeft);
    return out;
}
