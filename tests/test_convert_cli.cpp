// SPDX-License-Identifier: GPL-3.0-or-later
// nisaru-convert end to end: the built program run on files in a scratch
// directory, its exit code, its messages on standard error (in UTF-8 under
// a UTF-8 locale) and the log it leaves.  The program's path is the first
// argument.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/test_bytes.h"

extern char** environ;

namespace {

std::string Program;

// A message with an encoded subject, a JIS body line with CR LF, and a
// last line without LF; and the log that it gives.
const std::string kMail =
    "From - Mon Jan  1 00:00:00 2024\n"
    "Subject: =?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?=\n"
    "\n"
    "\x1b$B$3$s$K$A$O\x1b(B\r\n"
    "last line without LF";
const std::string kLog =
    "From - Mon Jan  1 00:00:00 2024\r\n"
    "Subject: \x83\x65\x83\x58\x83\x67\r\n"  // テスト
    "\r\n"
    "\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd\r\n"  // こんにちは
    "last line without LF\r\n";

bool Present(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Where the child's standard streams come from and go to.
struct Streams {
    std::string inPath = "/dev/null";
    std::optional<std::string> inBytes;  // fed through a pipe instead
    std::string outPath;                 // empty: captured
    bool errTerminal = false;            // standard error is a terminal
    std::string lang = "C.UTF-8";        // the locale, installed or not
};

void ChildFail(const char* what) {
    std::fprintf(stderr, "test child: %s: %s\n", what, std::strerror(errno));
    _exit(127);
}

void Redirect(const std::string& path, int flags, int target) {
    int fd = open(path.c_str(), flags, 0666);
    if (fd < 0 || dup2(fd, target) < 0) ChildFail(path.c_str());
    close(fd);
}

class Cli : public testing::Test {
protected:
    std::string dir;      // the program's working directory
    std::string capture;  // its captured output, apart from dir

    static std::string MakeTemp(const char* name) {
        std::string templ = std::filesystem::temp_directory_path() / name;
        if (!mkdtemp(templ.data())) ADD_FAILURE() << std::strerror(errno);
        return templ;
    }

    void SetUp() override {
        ASSERT_FALSE(Program.empty()) << "the path of nisaru-convert is the first argument";
        dir = MakeTemp("nisaru-cli-XXXXXX");
        capture = MakeTemp("nisaru-cli-out-XXXXXX");
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        std::filesystem::remove_all(capture);
    }

    std::string Path(const std::string& name) const { return dir + "/" + name; }

    Result Run(const std::vector<std::string>& args, const Streams& io = {}) {
        const std::string outFile = io.outPath.empty() ? capture + "/out" : io.outPath;
        const std::string errFile = capture + "/err";
        // The Japanese texts come out in UTF-8, the system's reasons in English.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view v = *e;
            if (!v.starts_with("LANG=") && !v.starts_with("LC_") && !v.starts_with("LANGUAGE=")) env.emplace_back(v);
        }
        env.emplace_back("LANG=" + io.lang);
        std::vector<char*> argv{Program.data()}, envp;
        std::vector<std::string> argCopy = args;
        for (auto& a : argCopy) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        int feed[2] = {-1, -1};
        if (io.inBytes && pipe(feed) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
        int terminal = -1;
        std::string terminalName;
        if (io.errTerminal) {
            terminal = posix_openpt(O_RDWR | O_NOCTTY);
            if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
                ADD_FAILURE() << "no pseudo terminal: " << std::strerror(errno);
                return {};
            }
            terminalName = ptsname(terminal);
        }
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0) ChildFail("chdir");
            if (io.inBytes) {
                dup2(feed[0], STDIN_FILENO);
                close(feed[0]);
                close(feed[1]);
            } else {
                Redirect(io.inPath, O_RDONLY, STDIN_FILENO);
            }
            Redirect(outFile, O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO);
            if (io.errTerminal) {
                close(terminal);
                Redirect(terminalName, O_RDWR | O_NOCTTY, STDERR_FILENO);
            } else {
                Redirect(errFile, O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO);
            }
            execve(Program.c_str(), argv.data(), envp.data());
            ChildFail(Program.c_str());
        }
        if (io.inBytes) {
            close(feed[0]);
            // Small inputs fit the pipe; the child reads them after the close.
            EXPECT_EQ(write(feed[1], io.inBytes->data(), io.inBytes->size()), static_cast<ssize_t>(io.inBytes->size()));
            close(feed[1]);
        }
        Result r;
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) {
            ADD_FAILURE() << "cannot run " << Program;
            return r;
        }
        if (WIFEXITED(status))
            r.exitCode = WEXITSTATUS(status);
        else
            ADD_FAILURE() << "ended by signal " << WTERMSIG(status);
        if (io.outPath.empty()) r.out = ReadAll(outFile);
        if (io.errTerminal) {
            // What the terminal holds; reading past it fails once the child is gone.
            fcntl(terminal, F_SETFL, O_NONBLOCK);
            char buffer[4096];
            ssize_t n;
            while ((n = read(terminal, buffer, sizeof buffer)) > 0) r.err.append(buffer, static_cast<std::size_t>(n));
            close(terminal);
        } else {
            r.err = ReadAll(errFile);
        }
        return r;
    }
};

// ---------------------------------------------------------------------------
// Runs that fail: exit code 1, the message, and what is left on disk.

struct FailureCase {
    const char* why;
    std::function<void(const std::string& dir)> setup;
    std::vector<std::string> args;
    std::vector<std::string> messages;  // each must appear on standard error
    // Files afterwards: name and content, or no content when it must not exist.
    std::vector<std::pair<std::string, std::optional<std::string>>> files;
    std::string outPath = "";  // standard output, empty: captured (must stay empty)
};

void MakeMail(const std::string& d) { WriteAll(d + "/mail", kMail); }

// A mail whose log is several write blocks long.
std::string LargeMail() {
    std::string mail = "From - x\n\n";
    for (int k = 0; k < 20000; ++k) mail += "line " + std::to_string(k) + "\n";
    return mail;
}

const std::string kSameFile = "実行を中断しました。違うファイル名でもう一度実行して下さい。";

const std::vector<FailureCase>& FailureCases() {
    static const std::vector<FailureCase> cases = {
        {"a missing mail file creates no log",
         [](const std::string&) {},
         {"nomail", "log"},
         {"nisaru-convert: ファイル nomail を開けません。 (open: No such file or directory)\n"},
         {{"log", std::nullopt}}},
        {"a directory as the mail file",
         [](const std::string& d) { std::filesystem::create_directory(d + "/maildir"); },
         {"maildir", "log"},
         {"ファイル maildir を開けません。", "Is a directory"},
         {{"log", std::nullopt}}},
        {"a mail file name that is no UTF-8 is shown escaped",
         [](const std::string&) {},
         {"\xff.mail", "log"},
         {"ファイル \\xFF.mail を開けません。"},
         {{"log", std::nullopt}}},
        {"an existing log is left alone without --append",
         [](const std::string& d) {
             MakeMail(d);
             WriteAll(d + "/log", "old\x1a" "end");
         },
         {"mail", "log"},
         {"log は既に存在します。", "--append"},
         {{"log", "old\x1a" "end"}}},
        {"an existing empty log counts as existing",
         [](const std::string& d) {
             MakeMail(d);
             WriteAll(d + "/log", "");
         },
         {"mail", "log"},
         {"log は既に存在します。"},
         {{"log", ""}}},
        {"mail and log under one name",
         MakeMail,
         {"--append", "mail", "mail"},
         {kSameFile},
         {{"mail", kMail}}},
        {"mail and log under two spellings of one name",
         MakeMail,
         {"--append", "mail", "./mail"},
         {kSameFile},
         {{"mail", kMail}}},
        {"the log a hard link to the mail",
         [](const std::string& d) {
             MakeMail(d);
             std::filesystem::create_hard_link(d + "/mail", d + "/log");
         },
         {"--append", "mail", "log"},
         {kSameFile},
         {{"mail", kMail}}},
        {"the log a symbolic link to the mail",
         [](const std::string& d) {
             MakeMail(d);
             std::filesystem::create_symlink("mail", d + "/log");
         },
         {"--append", "mail", "log"},
         {kSameFile},
         {{"mail", kMail}}},
        {"the mail a symbolic link to the log",
         [](const std::string& d) {
             WriteAll(d + "/log", kMail);
             std::filesystem::create_symlink("log", d + "/mail");
         },
         {"--append", "mail", "log"},
         {kSameFile},
         {{"log", kMail}}},
        {"the log in a missing directory",
         MakeMail,
         {"mail", "nodir/log"},
         {"ファイル nodir/log を作成出来ません。 (create: No such file or directory)"},
         {}},
        {"the log below a file, which is no directory",
         MakeMail,
         {"mail", "mail/log"},
         {"ファイル mail/log を作成出来ません。", "Not a directory"},
         {{"mail", kMail}}},
        {"a dangling link as the log is not followed",
         [](const std::string& d) {
             MakeMail(d);
             std::filesystem::create_symlink("target", d + "/log");
         },
         {"mail", "log"},
         {"ファイル log を作成出来ません。", "File exists"},
         {{"target", std::nullopt}}},
        {"--append to a directory",
         [](const std::string& d) {
             MakeMail(d);
             std::filesystem::create_directory(d + "/logdir");
         },
         {"--append", "mail", "logdir"},
         {"ファイル logdir を作成出来ません。", "Is a directory"},
         {}},
        {"a full disk when the last block is written",
         MakeMail,
         {"mail", "-"},
         {"ファイル <stdout> に書き込めません。 (write: No space left on device)"},
         {},
         "/dev/full"},
        {"a full disk in the middle of the run",
         [](const std::string& d) { WriteAll(d + "/mail", LargeMail()); },
         {"mail", "-"},
         {"ファイル <stdout> に書き込めません。 (write: No space left on device)"},
         {},
         "/dev/full"},
        {"a device as the log is named in the message",
         MakeMail,
         {"mail", "/dev/full"},
         {"ファイル /dev/full に書き込めません。 (write: No space left on device)"},
         {}},
        {"an unknown option",
         MakeMail,
         {"--bogus", "mail", "log"},
         {"unknown option --bogus", "Usage: nisaru-convert"},
         {{"log", std::nullopt}}},
        {"a single dash option is unknown too",
         MakeMail,
         {"-a", "mail", "log"},
         {"unknown option -a"},
         {{"log", std::nullopt}}},
        {"too many arguments",
         MakeMail,
         {"mail", "log", "more"},
         {"too many arguments"},
         {{"log", std::nullopt}}},
        {"no mail file named", [](const std::string&) {}, {}, {"Usage: nisaru-convert"}, {}},
        {"an encoding it does not write", MakeMail, {"--to=euc-jp", "mail", "log"},
         {"--to takes shift_jis or utf-8"}, {{"log", std::nullopt}}},
        {"a number of threads that is none", MakeMail, {"--jobs", "0", "mail", "log"},
         {"--jobs needs a number of threads, 1 or more"}, {{"log", std::nullopt}}},
        {"a number of threads that is no number", MakeMail, {"--jobs=4x", "mail", "log"},
         {"--jobs needs a number of threads, 1 or more"}, {{"log", std::nullopt}}},
        {"--jobs at the end, without its number", MakeMail, {"mail", "log", "--jobs"},
         {"--jobs needs a number of threads, 1 or more"}, {{"log", std::nullopt}}},
    };
    return cases;
}

TEST_F(Cli, FailuresExitWithOneAndSayWhy) {
    for (const auto& c : FailureCases()) {
        SCOPED_TRACE(c.why);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        c.setup(dir);
        Streams io;
        io.outPath = c.outPath;
        Result r = Run(c.args, io);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        for (const auto& m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << "missing: " << m << "\nstderr: " << r.err;
        for (const auto& [name, content] : c.files) {
            if (!content) {
                EXPECT_FALSE(Present(Path(name))) << name << " must not exist";
            } else {
                EXPECT_TRUE(BytesEqual(*content, ReadAll(Path(name)))) << name;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Runs that succeed.

TEST_F(Cli, ConvertsIntoANewLogSilently) {
    MakeMail(dir);
    Result r = Run({"mail", "log"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(BytesEqual(kLog, ReadAll(Path("log"))));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "") << "standard error is no terminal: no progress line";
}

TEST_F(Cli, StandardStreams) {
    struct Case {
        const char* why;
        std::vector<std::string> args;
        Streams io;
        std::optional<std::string> logFile;  // the log in "log", or on standard output
    };
    WriteAll(Path("mail"), kMail);
    Streams fromFile;
    fromFile.inPath = Path("mail");
    Streams fromPipe;
    fromPipe.inBytes = kMail;
    const Case cases[] = {
        {"no log named writes standard output", {"mail"}, {}, std::nullopt},
        {"a dash as the log writes standard output", {"mail", "-"}, {}, std::nullopt},
        {"a dash as the mail reads standard input from a file", {"-", "-"}, fromFile, std::nullopt},
        {"standard input from a pipe has no size", {"-"}, fromPipe, std::nullopt},
        {"standard input into a named log", {"--quiet", "-", "log"}, fromPipe, "log"},
        {"after -- a leading dash is a name", {"--", "-mail", "log"}, {}, "log"},
    };
    std::filesystem::copy_file(Path("mail"), Path("-mail"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::filesystem::remove(Path("log"));
        Result r = Run(c.args, c.io);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(BytesEqual(kLog, c.logFile ? ReadAll(Path(*c.logFile)) : r.out));
        if (c.logFile) {
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST_F(Cli, DevicesAreWrittenWithoutAppend) {
    MakeMail(dir);
    Result named = Run({"mail", "/dev/null"});
    EXPECT_EQ(named.exitCode, 0) << named.err;
    EXPECT_EQ(named.err, "");
    // Standard input is /dev/null as well: one device on both ends is no
    // file that the run could destroy.
    Streams io;
    io.outPath = "/dev/null";
    Result both = Run({"-", "-"}, io);
    EXPECT_EQ(both.exitCode, 0) << both.err;
    EXPECT_EQ(both.err, "");
}

TEST_F(Cli, AnEmptyMailGivesAnEmptyLog) {
    WriteAll(Path("mail"), "");
    Result r = Run({"mail", "log"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(Present(Path("log")));
    EXPECT_EQ(ReadAll(Path("log")), "");
}

TEST_F(Cli, AppendFollowsTheEndOfFileMarkRule) {
    struct Case {
        const char* why;
        std::optional<std::string> old;  // no content: there is no log yet
        std::string expected;
    } const cases[] = {
        {"no mark: the new lines follow the old content", "old\r\n", "old\r\n" + kLog},
        {"a mark near the end goes with what follows it", "old\r\n\x1a" "junk\x1a", "old\r\n" + kLog},
        {"a mark further back than 128 bytes stays", "old\x1a" + std::string(200, 'a'),
         "old\x1a" + std::string(200, 'a') + kLog},
        {"no log yet: it is created", std::nullopt, kLog},
    };
    MakeMail(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::filesystem::remove(Path("log"));
        if (c.old) WriteAll(Path("log"), *c.old);
        Result r = Run({"--append", "mail", "log"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(BytesEqual(c.expected, ReadAll(Path("log"))));
    }
}

// The log's own lines may hold 0x1A: a decoded encoded word, or a trail
// byte that wraps (ESC $ B 0x21 0xFA).  Appending must keep every byte.
TEST_F(Cli, AppendKeepsTheLogsOwn0x1ABytes) {
    WriteAll(Path("mail"), "From - a\nSubject: =?ISO-2022-JP?B?Gg==?= x\n\nbody \x1b$B!\xfa\x1b(B end\n");
    Result first = Run({"mail", "log"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const std::string log = ReadAll(Path("log"));
    ASSERT_EQ(log, "From - a\r\nSubject: \x1a x\r\n\r\nbody \x81\x1a end\r\n");
    Result again = Run({"--append", "mail", "log"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_TRUE(BytesEqual(log + log, ReadAll(Path("log"))));
}

// --to=utf-8: the same lines in UTF-8, CR LF kept, and appended to alike.
TEST_F(Cli, Utf8LogAndItsAppend) {
    const std::string utf8Log =
        "From - Mon Jan  1 00:00:00 2024\r\n"
        "Subject: テスト\r\n"
        "\r\n"
        "こんにちは\r\n"
        "last line without LF\r\n";
    MakeMail(dir);
    for (const char* to : {"--to=utf-8", "--to=UTF8"}) {
        SCOPED_TRACE(to);
        std::filesystem::remove(Path("log"));
        Result first = Run({to, "mail", "log"});
        EXPECT_EQ(first.exitCode, 0) << first.err;
        EXPECT_TRUE(BytesEqual(utf8Log, ReadAll(Path("log"))));
        Result again = Run({"--append", "--to", "utf-8", "mail", "log"});
        EXPECT_EQ(again.exitCode, 0) << again.err;
        EXPECT_TRUE(BytesEqual(utf8Log + utf8Log, ReadAll(Path("log"))));
    }
    std::filesystem::remove(Path("log"));
    Result sjis = Run({"--to=shift_jis", "mail", "log"});
    EXPECT_EQ(sjis.exitCode, 0) << sjis.err;
    EXPECT_TRUE(BytesEqual(kLog, ReadAll(Path("log"))));
}

TEST_F(Cli, HelpAndVersion) {
    Result help = Run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: nisaru-convert [--append] [--quiet] [--jobs N] [--to=ENCODING] MAIL [LOG]\n")) << help.out;
    EXPECT_EQ(help.err, "");
    // In Japanese under a Japanese locale, installed or not; a wrong
    // command line shows the same text on standard error.
    Streams japanese;
    japanese.lang = "ja_JP.UTF-8";
    Result ja = Run({"--help"}, japanese);
    EXPECT_EQ(ja.exitCode, 0);
    EXPECT_TRUE(ja.out.starts_with("使い方: nisaru-convert [--append] [--quiet] [--jobs N] [--to=ENCODING] MAIL [LOG]\n"))
        << ja.out;
    Result wrong = Run({"--bogus"}, japanese);
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_NE(wrong.err.find("使い方: nisaru-convert"), std::string::npos) << wrong.err;
    Result version = Run({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(version.out.starts_with("nisaru-convert ") && version.out.ends_with("\n")) << version.out;
    EXPECT_EQ(version.err, "");
}

TEST_F(Cli, ProgressLineOnlyOnATerminalAndNotWithQuiet) {
    const std::string mail = LargeMail() + "From - second\n\nmore\n";
    WriteAll(Path("mail"), mail);
    Streams io;
    io.errTerminal = true;
    Result shown = Run({"mail", "log"}, io);
    EXPECT_EQ(shown.exitCode, 0);
    // The line ends with what the run did: messages, bytes, time (the
    // terminal turns the LF into CR LF).
    const std::string summary = "2 messages, " + std::to_string(mail.size()) + " bytes read, " +
                                std::to_string(std::filesystem::file_size(Path("log"))) + " bytes written, ";
    EXPECT_NE(shown.err.find("\r" + summary), std::string::npos) << shown.err;
    EXPECT_TRUE(shown.err.ends_with(" s\x1b[K\r\n")) << Hex(shown.err);
    std::filesystem::remove(Path("log"));
    Result quiet = Run({"--quiet", "mail", "log"}, io);
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.err, "") << Hex(quiet.err);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no program; running them does.
    if (argc == 2) Program = std::filesystem::absolute(argv[1]);
    return RUN_ALL_TESTS();
}
