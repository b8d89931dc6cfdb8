// SPDX-License-Identifier: GPL-3.0-or-later
// The mail generator that the benchmarks rely on: the same options give the
// same bytes, and what it writes goes through the converter by the mail
// rules.  Every byte counts in BytesRead, every message keeps its separator
// line and exactly one text part, no HTML part or attachment reaches the
// log, and CR LF line ends give the same log as LF.  The built-in text keeps
// the output the same on every machine.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/nisaru.h"
#include "tests/test_bytes.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Exit code of the program run with args; -1 when it cannot run or is killed.
int RunProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class Mailgen : public testing::Test {
protected:
    void SetUp() override {
        dir = MakeTempDir("nisaru-mailgen-XXXXXX");
        ASSERT_FALSE(dir.empty());
        // nisaru-convert reads no settings file of the user's.
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (dir + "/system-config").c_str(), 1);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Generates a mail file with the built-in text; its bytes.
    std::string Generate(const std::string& name, std::vector<std::string> options) {
        std::string path = dir + "/" + name;
        std::vector<std::string> args = {MAILGEN, "--builtin-text"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(path);
        EXPECT_EQ(RunProgram(args), 0) << "nisaru-mailgen for " << name;
        std::string bytes;
        EXPECT_TRUE(ReadWholeFile(path, bytes)) << path;
        return bytes;
    }

    std::string dir;
};

std::uint64_t Fnv1a(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3u;
    return h;
}

TEST_F(Mailgen, SameOptionsGiveTheSameBytes) {
    const std::vector<std::string> options = {"--seed", "5", "--size", "200K", "--kind", "mixed", "--crlf"};
    std::string first = Generate("first.mail", options);
    std::string second = Generate("second.mail", options);
    ASSERT_GE(first.size(), 200u << 10);
    EXPECT_TRUE(BytesEqual(first, second));

    std::string otherSeed = Generate("other.mail", {"--seed", "6", "--size", "200K", "--kind", "mixed", "--crlf"});
    EXPECT_NE(Fnv1a(first), Fnv1a(otherSeed)) << "the seed changes the messages";

    // Pinned, so that the output does not depend on the compiler or the
    // library (an unsequenced pair of random draws would show here).  It
    // changes when the generator is changed on purpose: then update it.
    std::string pinned = Generate("pinned.mail", {"--seed", "1", "--size", "64K", "--kind", "mixed"});
    EXPECT_EQ(Fnv1a(pinned), 0xceb19db5abe69be3u) << "size " << pinned.size();
}

std::vector<std::string_view> Lines(std::string_view bytes, std::string_view end) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t next = bytes.find(end, at);
        if (next == std::string_view::npos) next = bytes.size();
        lines.push_back(bytes.substr(at, next - at));
        at = next + end.size();
    }
    return lines;
}

std::size_t CountLines(const std::vector<std::string_view>& lines, std::string_view prefix) {
    std::size_t n = 0;
    for (std::string_view line : lines) n += line.substr(0, prefix.size()) == prefix;
    return n;
}

bool IsBase64Line(std::string_view line) {
    if (line.size() < 60) return false;
    for (unsigned char c : line)
        if (!std::isalnum(c) && c != '+' && c != '/' && c != '=') return false;
    return true;
}

// Whether every byte from 0x80 on is the lead byte of a Shift-JIS pair with
// a valid trail byte.
bool IsShiftJis(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        unsigned char lead = static_cast<unsigned char>(line[i]);
        if (lead < 0x80) continue;
        if (!((lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xEF)) || i + 1 >= line.size()) return false;
        unsigned char trail = static_cast<unsigned char>(line[++i]);
        if (trail < 0x40 || trail == 0x7F || trail > 0xFC) return false;
    }
    return true;
}

// Runs the worker in this process on mail, writing log, on three threads
// in pieces of 40 KB; BytesRead after it.
std::int64_t ConvertHere(const std::string& mail, const std::string& log) {
    EXPECT_TRUE(InputOpen(MailFile, mail)) << mail;
    EXPECT_TRUE(OutputCreate(LogFile, log)) << log;
    BytesRead.store(0);
    Finished.store(false);
    Options.threads = 3;
    Options.chunkBytes = 40000;
    ConvertWorker(0);
    EXPECT_TRUE(Finished.load());
    InputClose(MailFile);
    EXPECT_TRUE(OutputClose(LogFile));
    return BytesRead.load();
}

TEST_F(Mailgen, OutputConvertsByTheMailRules) {
    struct Row {
        const char* kind;
        const char* seed;
        const char* size;
        const char* reason;
    };
    const Row rows[] = {
        {"text", "11", "400K", "mostly plain text, some HTML alternatives and small attachments"},
        {"attachments", "12", "1M", "multipart/mixed with Base64 attachments, alternatives nested in it"},
        {"mixed", "13", "600K", "every shape, related nested in alternative included"},
    };
    // よろしくお願いいたします。 in Shift-JIS: the closing line of every text part.
    const std::string closing =
        "\x82\xe6\x82\xeb\x82\xb5\x82\xad\x82\xa8\x8a\xe8\x82\xa2\x82\xa2\x82\xbd\x82\xb5"
        "\x82\xdc\x82\xb7\x81\x42";
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.kind) + ": " + row.reason);
        std::string mails[2], logs[2];
        for (int crlf = 0; crlf < 2; ++crlf) {
            const std::string name = std::string(row.kind) + (crlf ? "-crlf" : "-lf");
            std::vector<std::string> options = {"--kind", row.kind, "--seed", row.seed, "--size", row.size};
            if (crlf) options.push_back("--crlf");
            const std::string& mail = mails[crlf] = Generate(name + ".mail", options);

            const std::string log = dir + "/" + name + ".log";
            EXPECT_EQ(RunProgram({CONVERT, "--quiet", "--jobs", "1", dir + "/" + name + ".mail", log}), 0) << name;
            ASSERT_TRUE(ReadWholeFile(log, logs[crlf])) << log;
            EXPECT_EQ(ConvertHere(dir + "/" + name + ".mail", log + ".here"), static_cast<std::int64_t>(mail.size()))
                << name << ": BytesRead counts every byte, CR and dropped lines included";
            std::string here;
            ASSERT_TRUE(ReadWholeFile(log + ".here", here));
            EXPECT_TRUE(BytesEqual(logs[crlf], here)) << name << ": one thread and three disagree";
        }
        EXPECT_TRUE(BytesEqual(logs[0], logs[1])) << "CR LF line ends give the LF log";

        const std::string& log = logs[0];
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
        const std::vector<std::string_view> logLines = Lines(log, "\r\n");
        const std::size_t messages = CountLines(Lines(mails[0], "\n"), "From - ");
        ASSERT_GT(messages, 3u);
        EXPECT_EQ(CountLines(logLines, "From - "), messages) << "every separator line is written";
        EXPECT_EQ(CountLines(logLines, "E-mail: "), messages) << "exactly one text part (one signature) per message";
        std::size_t closings = 0;
        for (std::size_t i = 0; i < logLines.size(); ++i) {
            std::string_view line = logLines[i];
            closings += line == closing;
            ASSERT_EQ(line.find_first_of("\r\n\x1b"), std::string_view::npos)
                << "log line " << i << " holds CR, LF or ESC: " << Hex(line);
            ASSERT_FALSE(IsBase64Line(line)) << "log line " << i << " is attachment data: " << line;
            ASSERT_NE(line, "<html>") << "log line " << i << ": an HTML part was written";
            ASSERT_TRUE(IsShiftJis(line)) << "log line " << i << ": " << Hex(line);
        }
        EXPECT_GE(closings, messages) << "the Japanese text arrives in Shift-JIS";
    }
}

// The UTF-8 log is the Shift-JIS log as iconv reads it: whole for
// generated mail, which is JIS and ASCII throughout, and line by line for
// the lines of a real mailbox whose Shift-JIS form is.
TEST_F(Mailgen, Utf8LogIsTheShiftJisLogAsIconvReadsIt) {
    Generate("mixed.mail", {"--kind", "mixed", "--seed", "21", "--size", "9M"});
    const std::string mailbox = std::string(NISARU_REAL_FIXTURES) + "/sisimai/mbox-0";
    for (const std::string& mail : {dir + "/mixed.mail", mailbox}) {
        SCOPED_TRACE(mail);
        const std::string sjisLog = dir + "/sjis.log", utf8Log = dir + "/utf8.log";
        fs::remove(sjisLog);
        fs::remove(utf8Log);
        ASSERT_EQ(RunProgram({CONVERT, "--quiet", mail, sjisLog}), 0);
        ASSERT_EQ(RunProgram({CONVERT, "--quiet", "--to=utf-8", mail, utf8Log}), 0);
        std::string sjis, utf8;
        ASSERT_TRUE(ReadWholeFile(sjisLog, sjis) && ReadWholeFile(utf8Log, utf8));
        const std::vector<std::string_view> sjisLines = Lines(sjis, "\r\n"), utf8Lines = Lines(utf8, "\r\n");
        ASSERT_EQ(sjisLines.size(), utf8Lines.size()) << "one line for one line";
        std::size_t compared = 0;
        for (std::size_t i = 0; i < sjisLines.size(); ++i) {
            if (!IsShiftJis(sjisLines[i])) continue;
            const std::optional<std::string> read = IconvRead("CP932", sjisLines[i]);
            if (!read) continue;
            ++compared;
            ASSERT_TRUE(BytesEqual(*read, utf8Lines[i])) << "line " << i << ": " << Hex(sjisLines[i]);
        }
        if (mail != mailbox) {
            EXPECT_EQ(compared, sjisLines.size()) << "generated mail is JIS and ASCII throughout";
        }
        EXPECT_GT(compared, sjisLines.size() * 9 / 10);
    }
}

}  // namespace
