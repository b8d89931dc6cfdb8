// SPDX-License-Identifier: GPL-3.0-or-later
// nisaru-convert end to end: the built program run on files in a scratch
// directory, its exit code, its messages on standard error (in UTF-8 under
// a UTF-8 locale) and the log it leaves.  The program's path is the first
// argument.
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/test_bytes.h"
#include "tests/test_locales.h"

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
    bool errTerminal = false;            // standard error is a terminal (or else
    bool outTerminal = false;            // standard output is one, in raw mode)
    std::string lang = "C.UTF-8";        // the locale, installed or not
    std::string locales;                 // LOCPATH, where the locale is made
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
    // The settings file of the runs.
    std::string SettingsFile() const { return capture + "/config/nisaru/nisaru.conf"; }
    void WriteSettings(const std::string& text) const {
        std::filesystem::create_directories(capture + "/config/nisaru");
        WriteAll(SettingsFile(), text);
    }

    Result Run(const std::vector<std::string>& args, const Streams& io = {}) {
        const std::string outFile = io.outPath.empty() ? capture + "/out" : io.outPath;
        const std::string errFile = capture + "/err";
        // The Japanese texts come out in UTF-8, the system's reasons in
        // English; the settings file is the test's.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view v = *e;
            if (!v.starts_with("LANG=") && !v.starts_with("LC_") && !v.starts_with("LANGUAGE=") &&
                !v.starts_with("XDG_CONFIG_HOME=") && !v.starts_with("LOCPATH="))
                env.emplace_back(v);
        }
        env.emplace_back("LANG=" + io.lang);
        env.emplace_back("XDG_CONFIG_HOME=" + capture + "/config");
        if (!io.locales.empty()) env.emplace_back("LOCPATH=" + io.locales);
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
        if (io.errTerminal || io.outTerminal) {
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
            if (io.outTerminal) {
                // Raw, so that the log's bytes arrive as they are written.
                close(terminal);
                Redirect(terminalName, O_RDWR | O_NOCTTY, STDOUT_FILENO);
                termios raw{};
                tcgetattr(STDOUT_FILENO, &raw);
                cfmakeraw(&raw);
                tcsetattr(STDOUT_FILENO, TCSANOW, &raw);
            } else {
                Redirect(outFile, O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO);
            }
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
        std::string shown;
        if (terminal >= 0) {
            // What the terminal holds; reading past it fails once the child is gone.
            fcntl(terminal, F_SETFL, O_NONBLOCK);
            char buffer[4096];
            ssize_t n;
            while ((n = read(terminal, buffer, sizeof buffer)) > 0) shown.append(buffer, static_cast<std::size_t>(n));
            close(terminal);
        }
        if (io.outTerminal)
            r.out = shown;
        else if (io.outPath.empty())
            r.out = ReadAll(outFile);
        r.err = io.errTerminal ? shown : ReadAll(errFile);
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
        {"mail and log under one name: said so",
         MakeMail,
         {"--append", "mail", "mail"},
         {"The log mail is the mail file itself.", kSameFile},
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
        {"a directory as the log says it is one",
         [](const std::string& d) {
             MakeMail(d);
             std::filesystem::create_directory(d + "/logdir");
         },
         {"mail", "logdir"},
         {"ファイル logdir を作成出来ません。", "Is a directory"},
         {}},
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
        {"a switch with a value", MakeMail, {"--append=yes", "mail", "log"}, {"--append takes no value"},
         {{"log", std::nullopt}}},
        {"a switch of the settings file with a value it does not take", MakeMail, {"--decode=maybe", "mail", "log"},
         {"--decode takes yes or no"}, {{"log", std::nullopt}}},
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
    EXPECT_TRUE(help.out.starts_with("Usage: nisaru-convert [--append] [--quiet] [--jobs N] [--to=ENCODING]\n"
                                     "                      [--decode] MAIL [LOG]\n"))
        << help.out;
    for (const char* line : {"\n  LOG            the log file; omitted or - writes standard output\n",
                             "\n  --decode       reads each message as a mail reader does",
                             "\n  --version      the version\n", "\n  encoding = shift_jis | utf-8\n"})
        EXPECT_NE(help.out.find(line), std::string::npos) << line << "\n" << help.out;
    EXPECT_EQ(help.err, "");
    // In Japanese under a Japanese locale, installed or not; a wrong
    // command line says so in Japanese and shows the same text on
    // standard error.
    Streams japanese;
    japanese.lang = "ja_JP.UTF-8";
    Result ja = Run({"--help"}, japanese);
    EXPECT_EQ(ja.exitCode, 0);
    EXPECT_TRUE(ja.out.starts_with("使い方: nisaru-convert [--append] [--quiet] [--jobs N] [--to=ENCODING]\n"))
        << ja.out;
    EXPECT_NE(ja.out.find("\n  --version      バージョンを表示する\n"), std::string::npos) << ja.out;
    Result wrong = Run({"--bogus"}, japanese);
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_TRUE(wrong.err.starts_with("nisaru-convert: 不明なオプションです: --bogus\n使い方: nisaru-convert"))
        << wrong.err;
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

// The program's own messages in Japanese under a Japanese locale: the
// summary and the refusal of the other encoding.
TEST_F(Cli, OwnMessagesInJapanese) {
    MakeMail(dir);
    Streams io;
    io.lang = "ja_JP.UTF-8";
    io.errTerminal = true;
    Result summary = Run({"mail", "log"}, io);
    EXPECT_EQ(summary.exitCode, 0);
    EXPECT_NE(summary.err.find("\rメッセージ 1 件、読み込み " + std::to_string(kMail.size()) + " バイト、書き込み " +
                               std::to_string(kLog.size()) + " バイト、"),
              std::string::npos)
        << summary.err;
    io.errTerminal = false;
    Result refused = Run({"--append", "--to=utf-8", "mail", "log"}, io);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, "nisaru-convert: log は Shift_JIS で書かれているため、UTF-8 の行は追加しません"
                           "（Shift_JIS で追加するには --to=shift_jis を指定してください）\n");
}

// ---------------------------------------------------------------------------
// The settings file, under the command line.

const std::string kUtf8Log =
    "From - Mon Jan  1 00:00:00 2024\r\n"
    "Subject: テスト\r\n"
    "\r\n"
    "こんにちは\r\n"
    "last line without LF\r\n";

TEST_F(Cli, SettingsGiveTheDefaultsAndTheCommandLineWins) {
    struct Case {
        const char* why;
        std::string settings;
        std::vector<std::string> options;
        const std::string& log;
    } const cases[] = {
        {"no settings file: Shift-JIS", "", {}, kLog},
        {"encoding = utf-8", "encoding = utf-8\n", {}, kUtf8Log},
        {"comments, blank lines, CR LF and blanks anywhere",
         "# my settings\r\n\n   \t\nencoding=UTF-8   # for less\r\ndecode = no\n", {}, kUtf8Log},
        {"the command line wins", "encoding = utf-8\n", {"--to=shift_jis"}, kLog},
        {"the last line of a key wins", "encoding = utf-8\nencoding = shift_jis", {}, kLog},
        {"decode = yes is taken, and --decode=no undoes it", "decode = yes\n", {"--decode=no"}, kLog},
    };
    MakeMail(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::filesystem::remove_all(capture + "/config");
        if (!c.settings.empty()) WriteSettings(c.settings);
        std::filesystem::remove(Path("log"));
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"mail", "log"});
        Result r = Run(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(BytesEqual(c.log, ReadAll(Path("log"))));
    }
}

// A line that is wrong is an error that names the file and the line: exit
// code 1, no log.  Under a Japanese locale the error is Japanese.
TEST_F(Cli, ASettingThatIsWrongIsAnError) {
    struct Case {
        const char* why;
        std::string settings;
        std::string message;  // behind "nisaru-convert: FILE"
        std::string lang = "C.UTF-8";
    } const cases[] = {
        {"no =", "# fine\nencoding utf-8\n", ":2: not a setting: it is written key = value\n"},
        {"a key that no program knows", "colour = blue\n", ":1: unknown setting colour\n"},
        {"an option that is no setting", "jobs = 4\n", ":1: unknown setting jobs\n"},
        {"an encoding that is none", "\n\nencoding = latin1\n", ":3: encoding takes shift_jis or utf-8\n"},
        {"decode takes yes or no", "decode = 1\n", ":1: decode takes yes or no\n"},
        {"in Japanese", "encoding = euc-jp\n", ":1: encoding には shift_jis か utf-8 を指定してください\n",
         "ja_JP.UTF-8"},
    };
    MakeMail(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        WriteSettings(c.settings);
        Streams io;
        io.lang = c.lang;
        Result r = Run({"--to=utf-8", "mail", "log"}, io);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "nisaru-convert: " + SettingsFile() + c.message);
        EXPECT_FALSE(Present(Path("log")));
    }
    // One that cannot be read says why; --help still works.
    std::filesystem::remove_all(capture + "/config");
    std::filesystem::create_directories(SettingsFile());
    Result unreadable = Run({"mail", "log"});
    EXPECT_EQ(unreadable.exitCode, 1);
    EXPECT_EQ(unreadable.err,
              "nisaru-convert: ファイル " + SettingsFile() + " を読めません。 (open: Is a directory)\n");
    EXPECT_EQ(Run({"--help"}).exitCode, 0);
}

// ---------------------------------------------------------------------------
// Appending in the log's own encoding only.

TEST_F(Cli, AppendIsRefusedInTheOtherEncoding) {
    const std::string kana = "\x83\x65\x83\x58\x83\x67\r\n";  // テスト in Shift-JIS
    struct Case {
        const char* why;
        std::string old;
        std::vector<std::string> options;
        std::string refusal;  // empty: appended
    } const cases[] = {
        {"a Shift-JIS log, lines in UTF-8", kana, {"--to=utf-8"},
         "log holds Shift-JIS text; UTF-8 lines are not added to it (--to=shift_jis adds Shift-JIS)"},
        {"a UTF-8 log, lines in Shift-JIS", "テスト\r\n", {},
         "log holds UTF-8 text; Shift-JIS lines are not added to it (--to=utf-8 adds UTF-8)"},
        {"a Shift-JIS log whose bytes begin UTF-8 sequences", "\xd2\xb0\xd9\r\n", {"--to=utf-8"},
         "log holds Shift-JIS text"},
        {"a Shift-JIS log, Shift-JIS lines", kana, {}, ""},
        {"a UTF-8 log, UTF-8 lines", "テスト\r\n", {"--to=utf-8"}, ""},
        {"an ASCII log takes UTF-8", "old\r\n", {"--to=utf-8"}, ""},
        {"an ASCII log takes Shift-JIS", "old\r\n", {}, ""},
        {"only the last 64 KiB count", kana + std::string(70000, 'a') + "\r\n", {"--to=utf-8"}, ""},
        {"a UTF-8 character cut by the 64 KiB is no Shift-JIS", "テスト" + std::string(65536 - 5, 'a') + "テ", {},
         "log holds UTF-8"},
        {"a UTF-8 log cut inside a character at its end", "テスト\r\n\xe3\x81", {}, "log holds UTF-8"},
    };
    MakeMail(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        WriteAll(Path("log"), c.old);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--append", "mail", "log"});
        Result r = Run(args);
        if (c.refusal.empty()) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            const bool utf8 = std::find(c.options.begin(), c.options.end(), "--to=utf-8") != c.options.end();
            EXPECT_TRUE(BytesEqual(c.old + (utf8 ? kUtf8Log : kLog), ReadAll(Path("log"))));
        } else {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_NE(r.err.find("nisaru-convert: " + c.refusal), std::string::npos) << r.err;
            EXPECT_TRUE(BytesEqual(c.old, ReadAll(Path("log")))) << "nothing is written";
        }
    }
    // The settings file's encoding is refused the same way.
    WriteAll(Path("log"), kana);
    WriteSettings("encoding = utf-8\n");
    Result bySettings = Run({"--append", "mail", "log"});
    EXPECT_EQ(bySettings.exitCode, 1);
    EXPECT_NE(bySettings.err.find("log holds Shift-JIS text"), std::string::npos) << bySettings.err;
}

// ---------------------------------------------------------------------------
// A log on a terminal, read there, in the locale's encoding.

TEST_F(Cli, ALogOnATerminalComesInTheLocalesEncoding) {
    MakeMail(dir);
    struct Case {
        const char* why;
        std::string lang;
        std::vector<std::string> options;
        std::string shown;
    } const cases[] = {
        {"a UTF-8 locale: UTF-8", "C.UTF-8", {}, kUtf8Log},
        {"the C locale: UTF-8, as every text", "C", {}, kUtf8Log},
        {"--to names the encoding all the same", "C.UTF-8", {"--to=shift_jis"}, kLog},
        {"an EUC-JP locale: EUC-JP", "ja_JP.EUC-JP", {},
         "From - Mon Jan  1 00:00:00 2024\r\nSubject: \xa5\xc6\xa5\xb9\xa5\xc8\r\n\r\n"
         "\xa4\xb3\xa4\xf3\xa4\xcb\xa4\xc1\xa4\xcf\r\nlast line without LF\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Streams io;
        io.outTerminal = true;
        io.lang = c.lang;
        if (c.lang == "ja_JP.EUC-JP") {
            if (JapaneseLocales().empty()) {
                std::cout << "skipped: localedef cannot make ja_JP.EUC-JP here (package locales)\n";
                continue;
            }
            io.locales = JapaneseLocales();
        }
        std::vector<std::string> args = c.options;
        args.push_back("mail");
        Result r = Run(args, io);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(BytesEqual(c.shown, r.out));
    }
}

// The Shift-JIS: half-width katakana and kanji whose bytes begin
// UTF-8 sequences are read as CP932, line by line.
TEST_F(Cli, Utf8LogReadsShiftJisLinesAsCp932) {
    WriteAll(Path("mail"), "From - x\nSubject: x\n\n\x8e\xe8\x82\xaa\xe1\x83\x82\xea\x82\xe9\x81\x42\n\xd2\xb0\xd9\n");
    Result r = Run({"--to=utf-8", "mail", "log"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(BytesEqual("From - x\r\nSubject: x\r\n\r\n手が痺れる。\r\nﾒｰﾙ\r\n", ReadAll(Path("log"))));
}

// A processor fault ends the program with its own name on standard error.
TEST_F(Cli, AFaultSignalNamesTheProgram) {
    // Standard input a pipe that stays open: the program waits in its read.
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    const std::string err = capture + "/fault";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(feed[0], STDIN_FILENO);
        close(feed[1]);
        Redirect("/dev/null", O_WRONLY, STDOUT_FILENO);
        Redirect(err, O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO);
        execl(Program.c_str(), Program.c_str(), "--quiet", "-", static_cast<char*>(nullptr));
        ChildFail(Program.c_str());
    }
    close(feed[0]);
    // The fault comes once the worker waits in its read of the pipe (the
    // kernel shows where each thread waits in /proc): the program is set
    // up by then, its handlers in place.
    const auto reading = [pid] {
        std::error_code ignored;
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
            std::ifstream wchan(task.path() / "wchan");
            std::string where;
            if (std::getline(wchan, where) && (where.ends_with("pipe_read") || where == "pipe_wait")) return true;
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!reading() && std::chrono::steady_clock::now() < deadline) usleep(1000);
    kill(pid, SIGSEGV);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(feed[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(ReadAll(err), "nisaru-convert: memory fault\n");
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no program; running them does.
    if (argc == 2) Program = std::filesystem::absolute(argv[1]);
    return RUN_ALL_TESTS();
}
