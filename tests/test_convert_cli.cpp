// SPDX-License-Identifier: GPL-3.0-or-later
// nisaru-convert end to end: the built program run on files in a scratch
// directory, its exit code, its messages on standard error (in UTF-8 under
// a UTF-8 locale) and the log it leaves.  The program's path is the first
// argument.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/test_bytes.h"
#include "tests/test_compress.h"
#include "tests/test_locales.h"
#include "tests/test_texts.h"

// POSIX leaves the declaration to the program. Run copies this list for the child, so what main
// sets with setenv (TZ) reaches nisaru-convert as well.
extern char** environ;

namespace {

// Made absolute by main, because the children change into the scratch directory before they
// execute it. It is empty when no path was given, and SetUp then stops the test.
std::string Program;

// A message with an encoded subject, a JIS body line with CR LF, and a
// last line without LF; and the log that it gives.
const std::string kMail =
    "From - Mon Jan  1 00:00:00 2024\n"
    "Subject: =?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?=\n"
    "\n"
    "\x1b$B$3$s$K$A$O\x1b(B\r\n"
    "last line without LF";
// The same bytes by another route: the JIS pair 0x25 0x46 (テ) becomes 0x83 0x65, since row 0x25
// gives the lead byte 0x83 and 0x46 + 0x1F = 0x65. The line that had CR LF in the mail keeps one
// CR, and the last line gains the CR LF it lacked.
const std::string kLog =
    "From - Mon Jan  1 00:00:00 2024\r\n"
    "Subject: \x83\x65\x83\x58\x83\x67\r\n"  // テスト
    "\r\n"
    "\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd\r\n"  // こんにちは
    "last line without LF\r\n";

// Asks about the name itself and does not follow a link, so a dangling symbolic link counts as
// present. The checks that a file must not exist need this: a link left behind would otherwise
// pass as nothing.
bool Present(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

// exitCode keeps -1 when the program could not be run or ended by a signal, so such a run cannot
// match an expected 0 or 1.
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
    // XDG_CONFIG_DIRS; empty: the test's two folders of system settings.
    std::string configDirs;
    std::vector<std::string> env;  // more of the environment, NAME=VALUE
    std::string program;           // another program to run than Program
};

// For use between fork and exec. _exit leaves out the exit handlers and stream buffers that the
// child inherited from the test program, which would otherwise run or be printed twice. The code
// 127 differs from the 0 and 1 that the tests expect, and the message goes to whatever standard
// error is at that moment.
void ChildFail(const char* what) {
    std::fprintf(stderr, "test child: %s: %s\n", what, std::strerror(errno));
    _exit(127);
}

// Child side only, since a failure ends the process. The mode 0666 matters just for calls with
// O_CREAT and is cut down by the umask.
void Redirect(const std::string& path, int flags, int target) {
    int fd = open(path.c_str(), flags, 0666);
    if (fd < 0 || dup2(fd, target) < 0) ChildFail(path.c_str());
    close(fd);
}

class Cli : public testing::Test {
protected:
    // The failure cases empty this directory between their runs, so nothing that has to outlive a
    // run belongs here.
    std::string dir;      // the program's working directory
    // Holds standard output and error of the last run and the settings folder. Kept apart so that
    // the tests can list or delete dir without meeting these files.
    std::string capture;  // its captured output, apart from dir

    void SetUp() override {
        ASSERT_FALSE(Program.empty()) << "the path of nisaru-convert is the first argument";
        dir = MakeTempDir("nisaru-cli-XXXXXX");
        capture = MakeTempDir("nisaru-cli-out-XXXXXX");
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        std::filesystem::remove_all(capture);
    }

    std::string Path(const std::string& name) const { return dir + "/" + name; }
    // The settings file of the runs, and the system's of the folders in
    // XDG_CONFIG_DIRS (1 first).
    std::string SettingsFile() const { return capture + "/config/nisaru/nisaru.conf"; }
    std::string SystemFolder(int k) const { return capture + "/system" + std::to_string(k); }
    void WriteSystemSettings(int k, const std::string& text) const {
        std::filesystem::create_directories(SystemFolder(k) + "/nisaru");
        WriteAll(SystemFolder(k) + "/nisaru/nisaru.conf", text);
    }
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
                !v.starts_with("XDG_CONFIG_HOME=") && !v.starts_with("XDG_CONFIG_DIRS=") && !v.starts_with("LOCPATH="))
                env.emplace_back(v);
        }
        env.emplace_back("LANG=" + io.lang);
        env.emplace_back("XDG_CONFIG_HOME=" + capture + "/config");
        env.emplace_back("XDG_CONFIG_DIRS=" +
                         (io.configDirs.empty() ? SystemFolder(1) + ":" + SystemFolder(2) : io.configDirs));
        if (!io.locales.empty()) env.emplace_back("LOCPATH=" + io.locales);
        env.insert(env.end(), io.env.begin(), io.env.end());
        std::string program = io.program.empty() ? Program : io.program;
        std::vector<char*> argv{program.data()}, envp;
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
            execve(program.c_str(), argv.data(), envp.data());
            ChildFail(program.c_str());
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
    // Printed as the trace of a failing case, so it states the rule that the case checks.
    const char* why;
    // Puts the files in place before the run and receives the fresh scratch directory, which is
    // the child's working directory too.
    std::function<void(const std::string& dir)> setup;
    std::vector<std::string> args;
    // Searched as substrings, so a case can give the whole line with its reason or only the
    // telling part, such as "--append".
    std::vector<std::string> messages;  // each must appear on standard error
    // Files afterwards: name and content, or no content when it must not exist.
    std::vector<std::pair<std::string, std::optional<std::string>>> files;
    // Needed for /dev/full, where each write fails for lack of space. With a path here the
    // captured output is empty by construction.
    std::string outPath = "";  // standard output, empty: captured (must stay empty)
};

void MakeMail(const std::string& d) { WriteAll(d + "/mail", kMail); }

// A mail whose log is several write blocks long.
std::string LargeMail() {
    // 10 bytes of head and 20000 lines: 120000 bytes for "line ", the LF and nothing else, plus
    // 88890 digits, gives 208900 bytes in one message.
    std::string mail = "From - x\n\n";
    for (int k = 0; k < 20000; ++k) mail += "line " + std::to_string(k) + "\n";
    return mail;
}

const std::string kSameFile = utf8::kUseAnotherName;
const std::string kExists = utf8::kExists;

const std::vector<FailureCase>& FailureCases() {
    // clang-format off
    static const std::vector<FailureCase> cases = {
        {"a missing mail file creates no log",
         [](const std::string&) {},
         {"nomail", "log"},
         {"nisaru-convert: " + FileText("nomail", utf8::kCannotOpen) + " (open: No such file or directory)\n"},
         {{"log", std::nullopt}}},
        {"a directory as the mail file",
         [](const std::string& d) { std::filesystem::create_directory(d + "/maildir"); },
         {"maildir", "log"},
         {FileText("maildir", utf8::kCannotOpen), "Is a directory", "(--output-dir)"},
         {{"log", std::nullopt}}},
        {"a mail file name that is no UTF-8 is shown escaped",
         [](const std::string&) {},
         {"\xff.mail", "log"},
         {FileText("\\xFF.mail", utf8::kCannotOpen)},
         {{"log", std::nullopt}}},
        {"an existing log is left alone without --append",
         [](const std::string& d) {
             MakeMail(d);
             WriteAll(d + "/log", "old\x1a" "end");
         },
         {"mail", "log"},
         {"log" + kExists, "--append"},
         {{"log", "old\x1a" "end"}}},
        {"an existing empty log counts as existing",
         [](const std::string& d) {
             MakeMail(d);
             WriteAll(d + "/log", "");
         },
         {"mail", "log"},
         {"log" + kExists},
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
         {FileText("nodir/log", utf8::kCannotCreate) + " (create: No such file or directory)"},
         {}},
        {"the log below a file, which is no directory",
         MakeMail,
         {"mail", "mail/log"},
         {FileText("mail/log", utf8::kCannotCreate), "Not a directory"},
         {{"mail", kMail}}},
        {"a dangling link as the log is not followed",
         [](const std::string& d) {
             MakeMail(d);
             std::filesystem::create_symlink("target", d + "/log");
         },
         {"mail", "log"},
         {FileText("log", utf8::kCannotCreate), "File exists"},
         {{"target", std::nullopt}}},
        {"a directory as the log says it is one",
         [](const std::string& d) {
             MakeMail(d);
             std::filesystem::create_directory(d + "/logdir");
         },
         {"mail", "logdir"},
         {FileText("logdir", utf8::kCannotCreate), "Is a directory"},
         {}},
        {"--append to a directory",
         [](const std::string& d) {
             MakeMail(d);
             std::filesystem::create_directory(d + "/logdir");
         },
         {"--append", "mail", "logdir"},
         {FileText("logdir", utf8::kCannotCreate), "Is a directory"},
         {}},
        {"a full disk when the last block is written",
         MakeMail,
         {"mail", "-"},
         {FileText("<stdout>", utf8::kCannotWrite) + " (write: No space left on device)"},
         {},
         "/dev/full"},
        {"a full disk in the middle of the run",
         [](const std::string& d) { WriteAll(d + "/mail", LargeMail()); },
         {"mail", "-"},
         {FileText("<stdout>", utf8::kCannotWrite) + " (write: No space left on device)"},
         {},
         "/dev/full"},
        {"a device as the log is named in the message",
         MakeMail,
         {"mail", "/dev/full"},
         {FileText("/dev/full", utf8::kCannotWrite) + " (write: No space left on device)"},
         {}},
        {"an unknown option",
         MakeMail,
         {"--bogus", "mail", "log"},
         {"unknown option --bogus", "Try 'nisaru-convert --help' for more information."},
         {{"log", std::nullopt}}},
        {"a single dash option is unknown too",
         MakeMail,
         {"-a", "mail", "log"},
         {"unknown option -a"},
         {{"log", std::nullopt}}},
        {"too many arguments",
         MakeMail,
         {"mail", "log", "more"},
         {"too many arguments", "--output-dir"},
         {{"log", std::nullopt}}},
        {"an existing log that is plainly a mail file, even with --append",
         [](const std::string& d) {
             MakeMail(d);
             WriteAll(d + "/Sent.mbox", "From someone@example.com Sat Jan  3 12:34:56 2004\nSubject: x\n\nbody\n");
         },
         {"--append", "mail", "Sent.mbox"},
         {FileText("Sent.mbox", utf8::kLooksLikeMail)},
         {{"Sent.mbox", "From someone@example.com Sat Jan  3 12:34:56 2004\nSubject: x\n\nbody\n"}}},
        {"an existing log that is a mailbox in CR LF, as Windows mail programs write them",
         [](const std::string& d) {
             MakeMail(d);
             WriteAll(d + "/Inbox.mbx", "From - x\r\nSubject: x\r\n\r\n\x1b$B$3$s\x1b(B\r\n");
         },
         {"--append", "mail", "Inbox.mbx"},
         {FileText("Inbox.mbx", utf8::kLooksLikeMail)},
         {{"Inbox.mbx", "From - x\r\nSubject: x\r\n\r\n\x1b$B$3$s\x1b(B\r\n"}}},
        {"an existing log that is a compressed mail file",
         [](const std::string& d) {
             MakeMail(d);
             WriteAll(d + "/Sent.gz", Compressed(Compression::Gzip, kMail));
         },
         {"--append", "mail", "Sent.gz"},
         {FileText("Sent.gz", utf8::kLooksLikeMail)},
         {{"Sent.gz", Compressed(Compression::Gzip, kMail)}}},
        {"a damaged compressed mail file",
         [](const std::string& d) { WriteAll(d + "/mail.gz", Compressed(Compression::Gzip, kMail).substr(0, 30)); },
         {"mail.gz", "log"},
         {FileText("mail.gz", utf8::kCannotRead) + " (gzip: the compressed data ends early)"},
         {{"log", ""}}},
        {"--output-dir does not read standard input", MakeMail, {"-d", "out", "-"},
         {"--output-dir reads files and folders, not standard input"}, {{"out", std::nullopt}}},
        {"--output-dir without its folder", MakeMail, {"mail", "--output-dir"},
         {"--output-dir needs a folder"}, {}},
        {"no mail file named", [](const std::string&) {}, {}, {"no mail file given"}, {}},
        {"--output-dir and no mail file", [](const std::string&) {}, {"-d", "out"}, {"no mail file given"},
         {{"out", std::nullopt}}},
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
    // clang-format on
    return cases;
}

TEST_F(Cli, FailuresExitWithOneAndSayWhy) {
    for (const auto& c : FailureCases()) {
        SCOPED_TRACE(c.why);
        // The cases reuse names such as mail and log, and a log left by one of them would be
        // refused in the next.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        c.setup(dir);
        Streams io;
        io.outPath = c.outPath;
        Result r = Run(c.args, io);
        EXPECT_EQ(r.exitCode, 1);
        // A failing run says what it has to say on standard error, so that a log sent to standard
        // output is not mixed with messages.
        EXPECT_EQ(r.out, "");
        for (const auto& m : c.messages)
            EXPECT_NE(r.err.find(m), std::string::npos) << "missing: " << m << "\nstderr: " << r.err;
        for (const auto& [name, content] : c.files) {
            // No content asks for the name to be absent; an empty string asks for content of zero
            // bytes. The two are kept apart because some failures come after the log was created.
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
    // The mail and log names are relative and rely on Run's chdir into dir.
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
        // Chooses where the log is looked for. When it names a file, standard output has to be
        // empty as well.
        std::optional<std::string> logFile;  // the log in "log", or on standard output
    };
    WriteAll(Path("mail"), kMail);
    Streams fromFile;
    // A file as standard input has a size that the program can ask for, while the pipe below has
    // none; both have to give the same log.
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
    // A copy whose name begins with a dash. Without "--" before it, "-mail" would be taken for an
    // option and refused as unknown.
    std::filesystem::copy_file(Path("mail"), Path("-mail"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Without --append an existing log is refused, so the one of the previous case has to go
        // first. remove does not mind a missing file.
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
    // The device exists, as a refused log would, but holds nothing that could be overwritten, so
    // no --append is asked for.
    Result named = Run({"mail", "/dev/null"});
    EXPECT_EQ(named.exitCode, 0) << named.err;
    EXPECT_EQ(named.err, "");
    // Standard input is /dev/null as well: one device on both ends is no
    // file that the run could destroy.
    Streams io;
    // Run gives /dev/null as standard input by default, so this makes input and output the same
    // device. The check for mail and log being one file must let it pass.
    io.outPath = "/dev/null";
    Result both = Run({"-", "-"}, io);
    EXPECT_EQ(both.exitCode, 0) << both.err;
    EXPECT_EQ(both.err, "");
}

TEST_F(Cli, AnEmptyMailGivesAnEmptyLog) {
    WriteAll(Path("mail"), "");
    Result r = Run({"mail", "log"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Checked before the content and fatal: the point is that a log of zero bytes is created, not
    // merely that there is nothing to read.
    ASSERT_TRUE(Present(Path("log")));
    EXPECT_EQ(ReadAll(Path("log")), "");
}

// A 0x1A within the last 128 bytes ends the old text. In the second case the old log has 11 bytes
// with marks at offsets 5 and 10; it is cut at the first of them, so "old" and its CR LF remain.
// In the third case the mark is at offset 3 of 204 bytes, before offset 76 where the last 128
// begin, and everything is kept.
TEST_F(Cli, AppendFollowsTheEndOfFileMarkRule) {
    // clang-format off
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
    // clang-format on
    MakeMail(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::filesystem::remove(Path("log"));
        // Written only when the case has an old log, so that the last case meets a free name and
        // shows that --append also creates.
        if (c.old) WriteAll(Path("log"), *c.old);
        Result r = Run({"--append", "mail", "log"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(BytesEqual(c.expected, ReadAll(Path("log"))));
    }
}

void SetTime(const std::string& path, std::time_t when) {
    const struct utimbuf times { when, when };
    EXPECT_EQ(utime(path.c_str(), &times), 0) << path;
}

// --update: a log newer than its mail is left alone; an older one is made
// anew, in a file that takes its place (and its permissions) only when the
// run succeeds; one that another run holds is refused at once.
TEST_F(Cli, UpdateConvertsALogOlderThanItsMailAgain) {
    MakeMail(dir);
    SetTime(Path("mail"), 1700000000);
    Result made = Run({"--update", "mail", "log"});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    EXPECT_TRUE(BytesEqual(kLog, ReadAll(Path("log"))));

    WriteAll(Path("log"), "old\r\n");
    SetTime(Path("log"), 1700000001);
    Streams terminal;
    terminal.errTerminal = true;
    Result newer = Run({"--update", "mail", "log"}, terminal);
    EXPECT_EQ(newer.exitCode, 0) << newer.err;
    EXPECT_NE(newer.err.find("log is newer than the mail file: left as it is"), std::string::npos) << newer.err;
    EXPECT_EQ(ReadAll(Path("log")), "old\r\n");

    SetTime(Path("log"), 1699999999);
    ASSERT_EQ(chmod(Path("log").c_str(), 0600), 0);
    Result older = Run({"--update", "mail", "log"});
    EXPECT_EQ(older.exitCode, 0) << older.err;
    EXPECT_TRUE(BytesEqual(kLog, ReadAll(Path("log")))) << "made anew, not added to";
    struct stat st {};
    ASSERT_EQ(stat(Path("log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A run that fails leaves the old log whole, and nothing beside it.
    WriteAll(Path("mail"), Compressed(Compression::Gzip, LargeMail()).substr(0, 3000));
    WriteAll(Path("log"), "old\r\n");
    SetTime(Path("log"), 1000);
    Result failed = Run({"--update", "mail", "log"});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_NE(failed.err.find("gzip: the compressed data ends early"), std::string::npos) << failed.err;
    EXPECT_EQ(ReadAll(Path("log")), "old\r\n");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 2u);

    // Another run holds the log: this one ends at once.
    MakeMail(dir);
    const int holder = open(Path("log").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX), 0) << std::strerror(errno);
    Result held = Run({"--update", "mail", "log"});
    close(holder);
    EXPECT_EQ(held.exitCode, 1);
    EXPECT_NE(held.err.find(FileText("log", utf8::kInUse)), std::string::npos) << held.err;
    EXPECT_EQ(ReadAll(Path("log")), "old\r\n");

    Result both = Run({"--update", "--append", "mail", "log"});
    EXPECT_EQ(both.exitCode, 1);
    EXPECT_NE(both.err.find("--update replaces a log, --append adds to it"), std::string::npos) << both.err;
}

// The log's own lines may hold 0x1A: a decoded encoded word, or a trail
// byte that wraps (ESC $ B 0x21 0xFA).  Appending must keep every byte.
TEST_F(Cli, AppendKeepsTheLogsOwn0x1ABytes) {
    // "Gg==" is the single byte 0x1A in base64. In the body the JIS pair 0x21 0xFA gives the lead
    // 0x81 and the trail 0xFA + 0x20 = 0x11A, of which the low byte 0x1A remains.
    WriteAll(Path("mail"), "From - a\nSubject: =?ISO-2022-JP?B?Gg==?= x\n\nbody \x1b$B!\xfa\x1b(B end\n");
    Result first = Run({"mail", "log"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const std::string log = ReadAll(Path("log"));
    // Fatal, because the doubling below proves nothing unless both 0x1A bytes are really in the
    // log. The whole log has 39 bytes, so both lie within the 128 bytes where a mark is looked
    // for.
    ASSERT_EQ(log, "From - a\r\nSubject: \x1a x\r\n\r\nbody \x81\x1a end\r\n");
    Result again = Run({"--append", "mail", "log"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    // The old log has to be there twice in full; a cut at either 0x1A would make it shorter.
    EXPECT_TRUE(BytesEqual(log + log, ReadAll(Path("log"))));
}

// A log of ours is appended to, whatever mail it is of and in either
// reading: its text was converted and its parts after the first dropped.
TEST_F(Cli, EveryLogOfOursIsAppendedTo) {
    const std::string multipart =
        "From - a\r\nSubject: =?ISO-2022-JP?B?GyRCJEIbKEI=?=\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
        "--b\r\nContent-Type: text/plain; charset=iso-2022-jp\r\n\r\n\x1b$B$3$s\x1b(B\r\n--b\r\n"
        "Content-Type: text/plain\r\n\r\nsecond\r\n--b--\r\n";
    // Raw JIS in a part said to be UTF-8 reaches the decode mode's log as
    // it is, among the converted text of the rest.
    const std::string mislabelled =
        "From - a\r\nSubject: =?ISO-2022-JP?B?GyRCJEIbKEI=?=\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
        "abc \x1b$B$3\x1b(B\r\n";
    for (const std::string& mail : {kMail, multipart, mislabelled})
        for (const char* reading : {"--decode=no", "--decode"})
            for (const char* to : {"--to=shift_jis", "--to=utf-8"}) {
                SCOPED_TRACE(std::string(reading) + " " + to + "\n" + mail);
                WriteAll(Path("mail"), mail);
                std::filesystem::remove(Path("log"));
                ASSERT_EQ(Run({reading, to, "mail", "log"}).exitCode, 0);
                const std::string log = ReadAll(Path("log"));
                Result again = Run({reading, to, "--append", "mail", "log"});
                EXPECT_EQ(again.exitCode, 0) << again.err;
                EXPECT_TRUE(BytesEqual(log + log, ReadAll(Path("log"))));
            }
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
    // Two spellings of one encoding: case and hyphen make no difference.
    for (const char* to : {"--to=utf-8", "--to=UTF8"}) {
        SCOPED_TRACE(to);
        std::filesystem::remove(Path("log"));
        Result first = Run({to, "mail", "log"});
        EXPECT_EQ(first.exitCode, 0) << first.err;
        EXPECT_TRUE(BytesEqual(utf8Log, ReadAll(Path("log"))));
        // Gives the value as a separate argument, so both forms of the option are covered. It also
        // shows that a UTF-8 log accepts UTF-8 lines.
        Result again = Run({"--append", "--to", "utf-8", "mail", "log"});
        EXPECT_EQ(again.exitCode, 0) << again.err;
        EXPECT_TRUE(BytesEqual(utf8Log + utf8Log, ReadAll(Path("log"))));
    }
    std::filesystem::remove(Path("log"));
    // Naming the default encoding gives the same bytes as naming none.
    Result sjis = Run({"--to=shift_jis", "mail", "log"});
    EXPECT_EQ(sjis.exitCode, 0) << sjis.err;
    EXPECT_TRUE(BytesEqual(kLog, ReadAll(Path("log"))));
}

TEST_F(Cli, HelpAndVersion) {
    Result help = Run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(
        help.out.starts_with("Usage: nisaru-convert [--append] [--update] [--quiet] [--jobs N]\n"
                             "                      [--to=ENCODING] [--decode] MAIL [LOG]\n"))
        << help.out;
    for (const char* line :
         {"\n  LOG               the log file; omitted or - writes standard output\n",
          "\n  --decode          reads each message as a mail reader does", "\n  --help, -h        this text\n",
          "\n  --version, -V     the version and the licence\n", "\n  encoding = shift_jis | utf-8\n",
          "\n  --keep-deleted    the decode mode also shows the messages that Thunderbird\n",
          "\n  headers = reader | all | FIELD,FIELD...\n"})
        EXPECT_NE(help.out.find(line), std::string::npos) << line << "\n" << help.out;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(Run({"-h"}).out, help.out);
    // In Japanese under a Japanese locale, installed or not; a wrong
    // command line is named on one line, and where the help is, in
    // Japanese too.
    Streams japanese;
    japanese.lang = "ja_JP.UTF-8";
    Result ja = Run({"--help"}, japanese);
    EXPECT_EQ(ja.exitCode, 0);
    EXPECT_TRUE(ja.out.starts_with("使い方: nisaru-convert [--append] [--update] [--quiet] [--jobs N]\n")) << ja.out;
    EXPECT_NE(ja.out.find("\n  --version, -V     バージョンとライセンスを表示する\n"), std::string::npos) << ja.out;
    Result wrong = Run({"--bogus", "mail"});
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_EQ(wrong.err, "nisaru-convert: unknown option --bogus\nTry 'nisaru-convert --help' for more information.\n");
    Result wrongJa = Run({"--bogus"}, japanese);
    EXPECT_EQ(wrongJa.exitCode, 1);
    EXPECT_EQ(wrongJa.err,
              "nisaru-convert: 不明なオプションです: --bogus\n詳しくは 'nisaru-convert --help' を実行してください。\n");
    // As GNU programs give it: the program, the package and the version,
    // the copyright, the licence and no warranty.
    Result version = Run({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(version.out.starts_with("nisaru-convert (Nisaru) ")) << version.out;
    for (const char* line : {"\nCopyright (C) 2026-2027 The Nisaru developers\n",
                             "\nLicense GPLv3+: GNU GPL version 3 or later <https://gnu.org/licenses/gpl.html>.\n",
                             "\nThere is NO WARRANTY, to the extent permitted by law.\n"})
        EXPECT_NE(version.out.find(line), std::string::npos) << line << "\n" << version.out;
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(Run({"-V"}).out, version.out);
}

// The decode mode is a module of its own, loaded for --decode alone: the
// loader's own account of the files it opens (LD_DEBUG) names none of its
// libraries for --version and a run by the byte rules, on one thread and on
// several, and all of them for --decode.
TEST_F(Cli, OnlyTheDecodeModeLoadsGmimeAndItsLibraries) {
    WriteAll(Path("mail"), kMail);
    const std::vector<std::string> libraries = {"nisaru-decode.so", "libgmime-3.0.so", "libglib-2.0.so", "libxml2.so",
                                                "libicuuc.so"};
    Streams traced;
    traced.env = {"LD_DEBUG=files"};
    // A line "file=NAME [0];  needed by ..." for each file loaded, NAME a
    // path for a module opened by its path.
    const auto loads = [](const Result& r, const std::string& library) {
        for (std::size_t at = r.err.find("file="); at != std::string::npos; at = r.err.find("file=", at + 1)) {
            const std::string name = r.err.substr(at + 5, r.err.find(' ', at) - at - 5);
            if (name.starts_with(library) || name.find("/" + library) != std::string::npos) return true;
        }
        return false;
    };
    const std::vector<std::vector<std::string>> byteRules = {
        {"--version"}, {"mail", "log"}, {"--jobs", "4", "mail", "-"}};
    for (const auto& args : byteRules) {
        const Result r = Run(args, traced);
        EXPECT_EQ(r.exitCode, 0) << args[0];
        ASSERT_TRUE(loads(r, "libc.so")) << "LD_DEBUG shows no file loaded:\n" << r.err;
        for (const auto& library : libraries) EXPECT_FALSE(loads(r, library)) << args[0] << " loads " << library;
    }
    const Result decoded = Run({"--decode", "mail", "decoded"}, traced);
    EXPECT_EQ(decoded.exitCode, 0) << decoded.err;
    for (const auto& library : libraries) EXPECT_TRUE(loads(decoded, library)) << library;
    EXPECT_NE(ReadAll(Path("decoded")).find("Subject: \x83\x65\x83\x58\x83\x67\r\n"), std::string::npos);
}

// A program whose module is missing says so and names the package that
// brings it; its byte rules need no module.  One whose module cannot be
// loaded names the packages of the libraries it needs.
TEST_F(Cli, ADecodeModeThatIsMissingIsNamedWithItsPackage) {
    WriteAll(Path("mail"), kMail);
    Streams alone;
    alone.program = capture + "/nisaru-convert";
    std::filesystem::copy_file(Program, alone.program);
    const Result decode = Run({"--decode", "mail", "decoded"}, alone);
    EXPECT_EQ(decode.exitCode, 1);
    EXPECT_NE(decode.err.find(utf8::kCannotStart), std::string::npos) << decode.err;
    EXPECT_NE(decode.err.find("the decode mode (--decode) is not installed: it comes with the Debian package "
                              "nisaru-convert"),
              std::string::npos)
        << decode.err;
    EXPECT_NE(decode.err.find("nisaru-decode.so"), std::string::npos) << decode.err;
    EXPECT_FALSE(Present(Path("decoded")));
    const Result rules = Run({"mail", "log"}, alone);
    EXPECT_EQ(rules.exitCode, 0) << rules.err;
    EXPECT_EQ(ReadAll(Path("log")), kLog);
    // A module that is there but cannot be loaded, as one whose libraries
    // are missing: the packages of those are named, with the loader's
    // reason.
    WriteAll(capture + "/nisaru-decode.so", "not a shared object\n");
    const Result broken = Run({"--decode", "mail", "decoded"}, alone);
    EXPECT_EQ(broken.exitCode, 1);
    EXPECT_NE(broken.err.find("the decode mode (--decode) cannot be loaded: it needs GMime 3 and libxml2, the Debian "
                              "packages libgmime-3.0-0 and libxml2"),
              std::string::npos)
        << broken.err;
    EXPECT_NE(broken.err.find(capture + "/nisaru-decode.so"), std::string::npos) << broken.err;
    EXPECT_FALSE(Present(Path("decoded")));
}

TEST_F(Cli, ProgressLineOnlyOnATerminalAndNotWithQuiet) {
    // A second separator line makes it two messages, and 20 more bytes make it 208920, long enough
    // to be several blocks of work.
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
    // The CR in front takes the cursor back to the start of the line, so the summary writes over
    // the progress shown there. The time taken is not predictable and is left out of the search.
    EXPECT_NE(shown.err.find("\r" + summary), std::string::npos) << shown.err;
    // ESC [K clears what a longer progress text left to the right of the summary.
    EXPECT_TRUE(shown.err.ends_with(" s\x1b[K\r\n")) << Hex(shown.err);
    std::filesystem::remove(Path("log"));
    // Still on a terminal, so the silence comes from --quiet alone.
    Result quiet = Run({"--quiet", "mail", "log"}, io);
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.err, "") << Hex(quiet.err);
}

// The summary says what each reading leaves: by the byte rules, how many
// messages hold text left encoded, naming --decode (the log the same as
// without a summary); in the decode mode, how many deleted messages of
// Thunderbird's it left out, which --keep-deleted shows.  The header
// fields the decode mode writes come from --headers or the settings file.
TEST_F(Cli, TheSummaryNamesWhatEachReadingLeaves) {
    const std::string mail =
        "From - a\nSubject: plain\nContent-Type: text/plain; charset=ISO-2022-JP\n\nplain\n"
        "From - b\nSubject: base64\nContent-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: base64\n\n"
        "5pys5paHCg==\n"
        "From - c\nSubject: =?UTF-8?B?5Lu25ZCN?=\n\nbody\n"
        "From - d\nX-Mozilla-Status: 0009\nSubject: deleted\nX-Mailer: m\nContent-Type: text/plain;\n"
        " charset=\"utf-8\"\n\ntext\n"
        "From - e\nSubject: =?ISO-2022-JP?B?GyRCN29MPhsoQg==?=\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
        "--b\nContent-Type: text/plain\n\ntext\n--b\nContent-Type: application/pdf\n"
        "Content-Transfer-Encoding: base64\n\nAAAA\n--b--\n";
    WriteAll(Path("mail"), mail);
    Streams io;
    io.errTerminal = true;
    Result rules = Run({"mail", "log"}, io);
    EXPECT_EQ(rules.exitCode, 0) << rules.err;
    EXPECT_TRUE(
        rules.err.ends_with(" s\x1b[K\r\n3 messages hold text left encoded (Base64, quoted-printable, a charset\r\n"
                            "other than ISO-2022-JP, encoded words): --decode reads them as a mail reader does\r\n"))
        << rules.err;
    const std::string log = ReadAll(Path("log"));
    std::filesystem::remove(Path("log"));
    ASSERT_EQ(Run({"mail", "log"}).exitCode, 0);
    EXPECT_TRUE(BytesEqual(log, ReadAll(Path("log")))) << "the same log without the summary";
    std::filesystem::remove(Path("log"));

    Result decoded = Run({"--decode", "--to=utf-8", "mail", "log"}, io);
    EXPECT_EQ(decoded.exitCode, 0) << decoded.err;
    EXPECT_TRUE(decoded.err.ends_with(" s\x1b[K\r\n1 deleted message left out (--keep-deleted shows it)\r\n"))
        << decoded.err;
    EXPECT_EQ(ReadAll(Path("log")).find("deleted"), std::string::npos);
    std::filesystem::remove(Path("log"));

    WriteSettings("headers = subject, X-Mailer\nkeep-deleted = yes\n");
    Result kept = Run({"--decode", "--to=utf-8", "mail", "-"});
    EXPECT_EQ(kept.exitCode, 0) << kept.err;
    EXPECT_NE(kept.out.find("From - d\r\nSubject: deleted\r\nX-Mailer: m\r\n\r\ntext\r\n"), std::string::npos)
        << kept.out;
    Result every = Run({"--decode", "--to=utf-8", "--headers=all", "--keep-deleted=no", "mail", "-"});
    EXPECT_EQ(every.out.find("From - d"), std::string::npos) << "the command line wins";
    EXPECT_NE(every.out.find("From - b\r\nSubject: base64\r\nContent-Type: text/plain; charset=UTF-8\r\n"),
              std::string::npos)
        << every.out;
    Result reader = Run({"--decode", "--to=utf-8", "--headers=reader", "mail", "-"});
    EXPECT_NE(reader.out.find("From - b\r\nSubject: base64\r\n\r\n本文\r\n"), std::string::npos) << reader.out;
    for (const char* wrong : {"--headers=", "--headers=Subject,,To", "--headers=Subject:"}) {
        Result refused = Run({"--decode", wrong, "mail", "-"});
        EXPECT_EQ(refused.exitCode, 1) << wrong;
        EXPECT_NE(refused.err.find("--headers takes reader, all or field names set apart by commas"), std::string::npos)
            << refused.err;
    }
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
    // The counts are bytes of the mail and of the log in Shift-JIS, not characters.
    EXPECT_NE(summary.err.find("\rメッセージ 1 件、読み込み " + std::to_string(kMail.size()) + " バイト、書き込み " +
                               std::to_string(kLog.size()) + " バイト、"),
              std::string::npos)
        << summary.err;
    // The next message is compared in full, and on a terminal its LF would come back as CR LF.
    io.errTerminal = false;
    // Uses the log that the first run left, which is Shift-JIS with Japanese text in it, so UTF-8
    // lines must be refused.
    Result refused = Run({"--append", "--to=utf-8", "mail", "log"}, io);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err,
              "nisaru-convert: log は Shift_JIS で書かれているため、UTF-8 の行は追加しません"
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

// The lowest level is the built-in default (Shift-JIS), then the settings file, then the command
// line. For "encoding = utf-8" with --to=shift_jis the result is therefore kLog.
TEST_F(Cli, SettingsGiveTheDefaultsAndTheCommandLineWins) {
    struct Case {
        const char* why;
        // Empty means that no file is written at all, not that an empty one is.
        std::string settings;
        std::vector<std::string> options;
        // A reference to kLog or kUtf8Log, which both live as long as the program.
        const std::string& log;
    } const cases[] = {
        {"no settings file: Shift-JIS", "", {}, kLog},
        {"encoding = utf-8", "encoding = utf-8\n", {}, kUtf8Log},
        {"comments, blank lines, CR LF and blanks anywhere",
         "# my settings\r\n\n   \t\nencoding=UTF-8   # for less\r\ndecode = no\n",
         {},
         kUtf8Log},
        {"the command line wins", "encoding = utf-8\n", {"--to=shift_jis"}, kLog},
        {"the last line of a key wins", "encoding = utf-8\nencoding = shift_jis", {}, kLog},
        {"decode = yes is taken, and --decode=no undoes it", "decode = yes\n", {"--decode=no"}, kLog},
    };
    MakeMail(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Removes the settings of the previous case, which would otherwise still hold where a case
        // wants no file.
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
    WriteSettings("encoding = utf-8\n");
    chmod(SettingsFile().c_str(), 0);
    if (access(SettingsFile().c_str(), R_OK) != 0) {  // root reads it all the same
        Result unreadable = Run({"mail", "log"});
        EXPECT_EQ(unreadable.exitCode, 1);
        EXPECT_EQ(unreadable.err,
                  "nisaru-convert: " + FileText(SettingsFile(), utf8::kCannotRead) + " (open: Permission denied)\n");
    }
    EXPECT_EQ(Run({"--help"}).exitCode, 0);
}

// Only a regular file of at most 64 KiB is a settings file, read as it
// stands: anything else is refused with its name (exit code 1), before it
// is read, so that a pipe does not wait and a device does not fill memory.
TEST_F(Cli, ASettingsFileIsASmallRegularFile) {
    const std::string sixtyFour = std::string(64 * 1024 - 18, '#') + "\nencoding = utf-8\n";
    ASSERT_EQ(sixtyFour.size(), 64u * 1024);
    struct Case {
        const char* why;
        std::function<void(const std::string& path)> make;
        std::string message;  // what the error begins with behind "nisaru-convert: FILE"; empty: taken, a UTF-8 log
    } const cases[] = {
        {"a named pipe", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
         ": a settings file must be a regular file\n"},
        {"a device that never ends",
         [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); },
         ": a settings file must be a regular file\n"},
        {"a folder", [](const std::string& path) { std::filesystem::create_directory(path); },
         ": a settings file must be a regular file\n"},
        {"one byte more than 64 KiB", [&](const std::string& path) { WriteAll(path, sixtyFour + "\n"); },
         ": a settings file holds at most 64 KiB\n"},
        {"64 KiB exactly", [&](const std::string& path) { WriteAll(path, sixtyFour); }, ""},
        {"compressed: not decompressed, so its first line is none",
         [](const std::string& path) { WriteAll(path, Compressed(Compression::Gzip, "encoding = utf-8\n")); }, ":1: "},
        {"a UTF-8 byte-order mark at its start",
         [](const std::string& path) {
             WriteAll(path,
                      "\xEF\xBB\xBF"
                      "encoding = utf-8\n");
         },
         ""},
        {"a byte-order mark later is part of a line",
         [](const std::string& path) {
             WriteAll(path,
                      "\n\xEF\xBB\xBF"
                      "encoding = utf-8\n");
         },
         ":2: unknown setting \xEF\xBB\xBF"
         "encoding\n"},
    };
    MakeMail(dir);
    for (const bool system : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.why) + (system ? ", the system's" : ", the user's"));
            std::filesystem::remove_all(capture + "/config");
            std::filesystem::remove_all(SystemFolder(1));
            const std::string path = system ? SystemFolder(1) + "/nisaru/nisaru.conf" : SettingsFile();
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            c.make(path);
            std::filesystem::remove(Path("log"));
            Result r = Run({"mail", "log"});
            if (c.message.empty()) {
                EXPECT_EQ(r.exitCode, 0) << r.err;
                EXPECT_TRUE(BytesEqual(kUtf8Log, ReadAll(Path("log"))));
            } else {
                EXPECT_EQ(r.exitCode, 1);
                EXPECT_TRUE(r.err.starts_with("nisaru-convert: " + path + c.message)) << r.err;
                EXPECT_FALSE(Present(Path("log")));
            }
            // --version reads no further than it must either.
            EXPECT_EQ(Run({"--version"}).exitCode, 0);
        }
    }
}

// The system's settings files, one in each folder of XDG_CONFIG_DIRS, are
// read before the user's: the user's file, and then the command line, win;
// of the system's, the first folder's.
TEST_F(Cli, SystemSettingsComeFirst) {
    struct Case {
        const char* why;
        std::string first, second, user;  // empty: no file
        std::vector<std::string> options;
        const std::string& log;
        std::string configDirs = "";
    } const cases[] = {
        {"a system file alone", "", "encoding = utf-8\n", "", {}, kUtf8Log},
        {"the user's file wins", "encoding = utf-8\n", "", "encoding = shift_jis\n", {}, kLog},
        {"the first folder's file wins", "encoding = shift_jis\n", "encoding = utf-8\n", "", {}, kLog},
        {"the user's file sets what it says, the rest stays", "encoding = utf-8\n", "", "decode = no\n", {}, kUtf8Log},
        {"the command line wins", "encoding = utf-8\n", "", "", {"--to=shift_jis"}, kLog},
        {"a relative folder is none", "", "", "", {}, kLog, "system2"},
    };
    MakeMail(dir);
    // A relative folder would be read in the mail's folder.
    std::filesystem::create_directories(Path("system2/nisaru"));
    WriteAll(Path("system2/nisaru/nisaru.conf"), "encoding = utf-8\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::filesystem::remove_all(capture + "/config");
        std::filesystem::remove_all(SystemFolder(1));
        std::filesystem::remove_all(SystemFolder(2));
        if (!c.first.empty()) WriteSystemSettings(1, c.first);
        if (!c.second.empty()) WriteSystemSettings(2, c.second);
        if (!c.user.empty()) WriteSettings(c.user);
        std::filesystem::remove(Path("log"));
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"mail", "log"});
        Streams io;
        io.configDirs = c.configDirs;
        Result r = Run(args, io);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(BytesEqual(c.log, ReadAll(Path("log"))));
    }
    // A wrong line of a system file names that file.
    WriteSystemSettings(2, "\ncolour = blue\n");
    Result wrong = Run({"mail", "log"});
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_EQ(wrong.err, "nisaru-convert: " + SystemFolder(2) + "/nisaru/nisaru.conf:2: unknown setting colour\n");
}

// ---------------------------------------------------------------------------
// Appending in the log's own encoding only.

TEST_F(Cli, AppendIsRefusedInTheOtherEncoding) {
    // Three characters whose lead byte 0x83 cannot begin a UTF-8 character, so these bytes are
    // plainly not UTF-8.
    const std::string kana = "\x83\x65\x83\x58\x83\x67\r\n";  // テスト in Shift-JIS
    struct Case {
        const char* why;
        // The bytes D2 B0 D9 are a close call: D2 B0 forms a whole UTF-8 character, but D9 begins
        // one and is followed by CR, so the line as a whole is not UTF-8. A UTF-8 log that ends in
        // E3 81 is only short of its last byte and still counts as UTF-8.
        std::string old;
        std::vector<std::string> options;
        // On the 64 KiB limit: the 6 bytes of kana and CR LF, 70000 letters and CR LF make 70010
        // bytes, so the last 65536 begin at offset 4474, past the kana, and the log counts as
        // ASCII. The cut character: 9 + 65531 + 3 = 65543 bytes, so the last 65536 begin at offset
        // 7, at the second byte of ト. Those two stray bytes must not make the log Shift-JIS.
        std::string refusal;  // empty: appended
    } const cases[] = {
        {"a Shift-JIS log, lines in UTF-8",
         kana,
         {"--to=utf-8"},
         "log holds Shift-JIS text; UTF-8 lines are not added to it (--to=shift_jis adds Shift-JIS)"},
        {"a UTF-8 log, lines in Shift-JIS",
         "テスト\r\n",
         {},
         "log holds UTF-8 text; Shift-JIS lines are not added to it (--to=utf-8 adds UTF-8)"},
        {"a Shift-JIS log whose bytes begin UTF-8 sequences",
         "\xd2\xb0\xd9\r\n",
         {"--to=utf-8"},
         "log holds Shift-JIS text"},
        {"a Shift-JIS log, Shift-JIS lines", kana, {}, ""},
        {"a UTF-8 log, UTF-8 lines", "テスト\r\n", {"--to=utf-8"}, ""},
        {"an ASCII log takes UTF-8", "old\r\n", {"--to=utf-8"}, ""},
        {"an ASCII log takes Shift-JIS", "old\r\n", {}, ""},
        {"only the last 64 KiB count", kana + std::string(70000, 'a') + "\r\n", {"--to=utf-8"}, ""},
        {"a UTF-8 character cut by the 64 KiB is no Shift-JIS",
         "テスト" + std::string(65536 - 5, 'a') + "テ",
         {},
         "log holds UTF-8"},
        {"a UTF-8 log cut inside a character at its end", "テスト\r\n\xe3\x81", {}, "log holds UTF-8"},
    };
    MakeMail(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        WriteAll(Path("log"), c.old);
        std::vector<std::string> args = c.options;
        // Adds the names behind the options, and --append for all cases, so a refusal is never
        // about the log merely existing.
        args.insert(args.end(), {"--append", "mail", "log"});
        Result r = Run(args);
        if (c.refusal.empty()) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            // The expected lines follow from the option given, since the old content alone does
            // not tell in the ASCII cases.
            const bool utf8 = std::find(c.options.begin(), c.options.end(), "--to=utf-8") != c.options.end();
            EXPECT_TRUE(BytesEqual(c.old + (utf8 ? kUtf8Log : kLog), ReadAll(Path("log"))));
        } else {
            EXPECT_EQ(r.exitCode, 1);
            // The case's text is only the beginning of the message where it stops early, hence a
            // search and not a comparison.
            EXPECT_NE(r.err.find("nisaru-convert: " + c.refusal), std::string::npos) << r.err;
            EXPECT_TRUE(BytesEqual(c.old, ReadAll(Path("log")))) << "nothing is written";
        }
    }
    // The settings file's encoding is refused the same way.
    WriteAll(Path("log"), kana);
    // The encoding comes from the settings this time and no --to is given. The log was just set
    // back to the Shift-JIS line.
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
        // The exact bytes the terminal receives, CR LF included. In the EUC-JP case each JIS byte
        // has its high bit set: 0x25 0x46 (テ) becomes 0xA5 0xC6.
        std::string shown;
    } const cases[] = {
        {"a UTF-8 locale: UTF-8", "C.UTF-8", {}, kUtf8Log},
        {"the C locale: UTF-8, as every text", "C", {}, kUtf8Log},
        {"--to names the encoding all the same", "C.UTF-8", {"--to=shift_jis"}, kLog},
        {"an EUC-JP locale: EUC-JP",
         "ja_JP.EUC-JP",
         {},
         "From - Mon Jan  1 00:00:00 2024\r\nSubject: \xa5\xc6\xa5\xb9\xa5\xc8\r\n\r\n"
         "\xa4\xb3\xa4\xf3\xa4\xcb\xa4\xc1\xa4\xcf\r\nlast line without LF\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Streams io;
        io.outTerminal = true;
        io.lang = c.lang;
        // Unlike the language of the messages, converting to EUC-JP is tested with a locale that
        // really exists, made for the test and found through LOCPATH.
        if (c.lang == "ja_JP.EUC-JP") {
            // Where it cannot be made only this case is left out; the others have run or will run.
            if (JapaneseLocales().empty()) {
                std::cout << "skipped: localedef cannot make ja_JP.EUC-JP here (package locales)\n";
                continue;
            }
            io.locales = JapaneseLocales();
        }
        std::vector<std::string> args = c.options;
        // No log is named, so the lines go to standard output, which is the terminal here.
        args.push_back("mail");
        Result r = Run(args, io);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(BytesEqual(c.shown, r.out));
    }
}

// The Shift-JIS: half-width katakana and kanji whose bytes begin
// UTF-8 sequences are read as CP932, line by line.
TEST_F(Cli, Utf8LogReadsShiftJisLinesAsCp932) {
    // The traps: E1 83 82, the kanji 痺 with the first byte of れ, is a well-formed UTF-8 character,
    // and so is D2 B0 in the second line. Taken piece by piece they would come out wrong, so the
    // line as a whole has to decide.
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
    // The fault comes once the worker waits in its read of standard input
    // (the kernel shows each thread's system call and its first argument
    // in /proc: read is call 0, standard input descriptor 0): the program
    // is set up by then, its handlers in place and its threads started.
    // Other threads read pipes of their own (the one that takes signals).
    const auto reading = [pid] {
        std::error_code ignored;
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
            std::ifstream syscall(task.path() / "syscall");
            std::string call;
            if (std::getline(syscall, call) && call.starts_with("0 0x0 ")) return true;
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

// ---------------------------------------------------------------------------
// Compressed mail files.

TEST_F(Cli, CompressedMailFilesGiveTheLogOfTheirContent) {
    // Goes through the whole list of kinds, so a kind added there is tested here without a change.
    for (const auto& c : kCompressions) {
        SCOPED_TRACE(c.name);
        const std::string packed = Compressed(c.kind, kMail);
        // Told by the bytes, not by the name.
        WriteAll(Path("mail"), packed);
        std::filesystem::remove(Path("log"));
        Streams terminal;
        // The summary with the byte counts is shown on a terminal only.
        terminal.errTerminal = true;
        Result r = Run({"mail", "log"}, terminal);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(BytesEqual(kLog, ReadAll(Path("log"))));
        // The progress and the summary count the compressed bytes.
        EXPECT_NE(r.err.find("1 message, " + std::to_string(packed.size()) + " bytes read, "), std::string::npos)
            << r.err;
        // From a pipe as well.
        Streams pipe;
        // A pipe cannot be read twice or wound back, so the kind has to be found from the first
        // bytes while they are kept for unpacking.
        pipe.inBytes = packed;
        Result piped = Run({"-"}, pipe);
        EXPECT_EQ(piped.exitCode, 0) << piped.err;
        EXPECT_TRUE(BytesEqual(kLog, piped.out));
    }
}

// Standard input from a pipe, compressed or not, in both readings: the
// log of what it holds, and the note on a terminal where that is no mail.
TEST_F(Cli, APipeIsReadDecompressedAndLookedAt) {
    const std::string binary("SQLite format 3\0\x01\x02\nmore\n", 24);
    for (const char* reading : {"--decode=no", "--decode"})
        for (const std::string& input : {kMail, binary}) {
            WriteAll(Path("plain"), input);
            std::filesystem::remove(Path("plain.log"));
            ASSERT_EQ(Run({reading, "plain", "plain.log"}).exitCode, 0);
            const std::string expected = ReadAll(Path("plain.log"));
            for (const auto& c : kCompressions) {
                SCOPED_TRACE(std::string(reading) + " " + c.name + (input == kMail ? " mail" : " no mail"));
                std::filesystem::remove(Path("log"));
                Streams io;
                io.inBytes = Compressed(c.kind, input);
                io.errTerminal = true;
                Result r = Run({reading, "-", "log"}, io);
                EXPECT_EQ(r.exitCode, 0) << r.err;
                EXPECT_TRUE(BytesEqual(expected, ReadAll(Path("log"))));
                EXPECT_EQ(r.err.find("no message header found: is this a mail file?") != std::string::npos,
                          input == binary)
                    << r.err;
            }
        }
}

TEST_F(Cli, ADamagedStreamKeepsTheWholeLinesBeforeIt) {
    // Several write blocks long, so that a good part of the text can be unpacked before the
    // damage.
    const std::string mail = LargeMail();
    const std::string packed = Compressed(Compression::Xz, mail);
    // Three quarters of the compressed data: enough to yield lines, and sure to end early.
    WriteAll(Path("mail.xz"), packed.substr(0, packed.size() * 3 / 4));
    WriteAll(Path("mail"), mail);
    // The log of the undamaged mail, to compare with. Fatal, since the checks below rest on it.
    ASSERT_EQ(Run({"mail", "whole"}).exitCode, 0);
    const std::string whole = ReadAll(Path("whole"));
    Result r = Run({"mail.xz", "log"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(FileText("mail.xz", utf8::kCannotRead) + " (xz: "), std::string::npos) << r.err;
    const std::string log = ReadAll(Path("log"));
    // Together these make the log a real part of the whole: not empty, shorter, ended at a line,
    // and equal to the beginning of the full log byte for byte.
    EXPECT_GT(log.size(), 0u);
    EXPECT_LT(log.size(), whole.size());
    EXPECT_TRUE(log.ends_with("\r\n"));
    EXPECT_TRUE(BytesEqual(whole.substr(0, log.size()), log));
}

TEST_F(Cli, AFileThatDoesNotLookLikeMailIsConvertedWithAWarning) {
    // The length is given because the text holds a zero byte, where the string would otherwise
    // stop: 15 letters, 3 control bytes, LF, and "more" with LF make 24.
    const std::string binary("SQLite format 3\0\x01\x02\nmore\n", 24);
    WriteAll(Path("places.sqlite"), binary);
    Streams terminal;
    terminal.errTerminal = true;
    Result r = Run({"places.sqlite", "log"}, terminal);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The warning does not change the conversion: both lines gain a CR, so 24 bytes become 26, and
    // the zero byte is kept.
    EXPECT_EQ(ReadAll(Path("log")), std::string("SQLite format 3\0\x01\x02\r\nmore\r\n", 26));
    EXPECT_NE(r.err.find("no message header found: is this a mail file?"), std::string::npos) << r.err;
    MakeMail(dir);
    // The counterpart: real mail brings no such note. It goes into log2 because log exists by now.
    Result mail = Run({"mail", "log2"}, terminal);
    EXPECT_EQ(mail.err.find("is this a mail file"), std::string::npos) << mail.err;
}

// Standard input that is a file is looked at itself: a file named "-" in
// the working directory has nothing to do with the run, and a FIFO of that
// name is not opened (the run would wait there for a writer).
TEST_F(Cli, StandardInputIsLookedAtItselfNotAFileNamedDash) {
    const std::string binary("SQLite format 3\0\x01\x02\nmore\n", 24);
    struct Case {
        const char* why;
        std::string input;
        std::optional<std::string> dash;  // what ./- holds; none: it is a FIFO
        // Whether the note about a missing header must appear. It follows from what is on standard
        // input and never from what "./-" holds.
        bool note;
    };
    const Case cases[] = {
        {"mail on standard input, ./- no mail", kMail, binary, false},
        {"no mail on standard input, ./- mail", binary, kMail, true},
        {"mail on standard input, ./- a FIFO", kMail, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The kind of "-" changes from case to case, and mkfifo fails on a name that exists.
        std::filesystem::remove(Path("-"));
        std::filesystem::remove(Path("log"));
        WriteAll(Path("input"), c.input);
        std::thread writer;
        if (c.dash) {
            WriteAll(Path("-"), *c.dash);
        } else {
            ASSERT_EQ(mkfifo(Path("-").c_str(), 0600), 0) << std::strerror(errno);
            // Whoever opens the FIFO to read gets bytes that are no mail, and
            // then its end.
            writer = std::thread([&] {
                // Waits here until somebody opens the FIFO for reading. If the program did so by
                // mistake, it would get bytes without a header and show the note that this case
                // forbids.
                const int fd = open(Path("-").c_str(), O_WRONLY);
                ASSERT_GE(fd, 0) << std::strerror(errno);
                EXPECT_EQ(write(fd, binary.data(), binary.size()), static_cast<ssize_t>(binary.size()));
                close(fd);
            });
        }
        Streams io;
        io.inPath = Path("input");
        // The note is looked for on a terminal, in the cases that expect it and in those that do
        // not.
        io.errTerminal = true;
        Result r = Run({"-", "log"}, io);
        // True in the FIFO case only. A thread that is still joinable when its object goes away
        // would end the test program.
        if (writer.joinable()) {
            // A reader of the test's own, for a writer that the run left waiting.
            const int reader = open(Path("-").c_str(), O_RDONLY | O_NONBLOCK);
            EXPECT_GE(reader, 0) << std::strerror(errno);
            // The reader stays open until the thread is done. Closed before that, the writer's
            // bytes would meet a pipe without a reader, and SIGPIPE would end the tests.
            writer.join();
            close(reader);
        }
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(ReadAll(Path("log")),
                  c.input == kMail ? kLog : std::string("SQLite format 3\0\x01\x02\r\nmore\r\n", 26));
        // Compares two truth values, so a note that is missing and one too many both fail.
        EXPECT_EQ(r.err.find("no message header found: is this a mail file?") != std::string::npos, c.note) << r.err;
    }
}

// ---------------------------------------------------------------------------
// Many mail files and folders into a folder of logs.

const std::string kTbInbox =
    "From - Mon Jan  1 00:00:00 2024\nSubject: =?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?=\n\n\x1b$B$3$s$K$A$O\x1b(B\n"
    "From - Tue Jan  2 00:00:00 2024\nSubject: second\n\nsecond body\n";
const std::string kTbArchives = "From - Wed Jan  3 00:00:00 2024\nSubject: archived\n\nold\n";
// The quoted ">From here" is body text and begins no message, so this mailbox counts as two.
const std::string kTb2003 =
    "From a@example.com Thu Jan  1 00:00:00 2003\nSubject: classic\n\n>From here\n\n"
    "From b@example.com Fri Jan  2 00:00:00 2003\nSubject: two\n\ntwo\n";
const std::string kTbSent = "From - Thu Jan  4 00:00:00 2024\nSubject: sent\n\n\x1b$B$3$s\x1b(B\n";
// Ends without LF, like the last line of a mailbox that is still being written to; its log gains
// the CR LF.
const std::string kTbDrafts = "From - Fri Jan  5 00:00:00 2024\nSubject: draft\n\nunfinished";
const std::string kMaildirFirst = "Subject: =?iso-2022-jp?B?GyRCJEIbKEI=?=\n\nno line end";  // in new/, delivered first
const std::string kMaildirSecond = "From: c@example.com\nSubject: read\n\n\x1b$B$3\x1b(B\n";
const std::string kMaildirSent = "Subject: mine\n\nmine\n";
// The files are called 1, 2 and 10. In the order of the letters 10 would come before 2, so the log
// shows whether they are sorted as numbers.
const std::string kMh[] = {"Subject: one\n\n1\n", "Subject: two\n\n2\n", "Subject: ten\n\n10\n"};
// The separator line of a message file dated 1073133296 (TZ=UTC).
const std::string kSeparator = "From - Sat Jan 03 12:34:56 2004\n";

// Messages in Maildir and MH folders have no separator line of their own, and the one in the log
// takes its date from the file's time. The time is set after the writing, which would change it,
// so that the expected line is a constant.
void MakeMessageFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteAll(path, bytes);
    const struct utimbuf times { 1073133296, 1073133296 };
    EXPECT_EQ(utime(path.c_str(), &times), 0) << path;
}

// Exports of one message a file: .eml files in the order of their dates,
// one without a Date field at its modification time (2004-01-03 12:34:56
// UTC), against the order of their names; Apple Mail's messages without
// their length lines and property lists, one .partial.emlx cut short of
// the length it gives.
const std::string kEmlNew = "Date: Tue, 02 Jan 2024 09:00:00 +0900\nSubject: new\n\nnew\n";
const std::string kEmlOld = "Subject: =?ISO-2022-JP?B?GyRCJEIbKEI=?=\nDate: Thu, 1 Jan 2004 00:00:00 GMT\n\nold\n";
const std::string kEmlUndated = "Subject: undated\n\nundated";
const std::string kEmlFolded = "Date:\n Sat, 3 Jan 2004 13:00:00 +0100 (CET)\nSubject: folded\n\nfolded\n";
const std::string kAppleExport = "From a@example.com Sat Jan  3 12:34:56 2004\nSubject: exported\n\nexported\n";
const std::string kEmlx = "Date: Fri, 2 Jan 2004 00:00:00 +0000\nSubject: emlx\n\n\x1b$B$3\x1b(B\n";
const std::string kEmlxPartial = "Date: Sat, 3 Jan 2004 00:00:00 +0000\nSubject: partial\n\nattachments beside\n";
const std::string kPlist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict/></plist>\n";
const std::string kTbMaildir = "Subject: stored one a file\n\nmaildir store\n";

// A Thunderbird profile with .sbd and .msf beside the mailboxes, two of
// them compressed, the files of a profile that are not mail; a second
// profile whose folders use Thunderbird's maildir store (cur/ and tmp/,
// no new/); a Maildir with a Maildir++ folder; an MH folder; a folder of
// .eml files; Apple Mail's export and its own store; a file that is not
// mail.
void MakeMailTree(const std::string& d) {
    const std::string local = d + "/profile/Mail/Local Folders/";
    std::filesystem::create_directories(local + "Archives.sbd");
    WriteAll(d + "/profile/prefs.js", "// Mozilla User Preferences\nuser_pref(\"a\", 1);\n");
    WriteAll(d + "/profile/places.sqlite", std::string("SQLite format 3\0\0\0", 18));
    WriteAll(d + "/profile/session.json", "{\"version\": [\"sessionrestore\", 1]}\n");
    WriteAll(d + "/profile/Mail/popstate.dat", "# POP3 State File\n*pop.example.com user\n");
    WriteAll(local + "Inbox", kTbInbox);
    WriteAll(local + "Inbox.msf", "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n< <(a=c)> // (f=iso-8859-1)\n");
    WriteAll(local + "Trash", "");
    WriteAll(local + "Archives", kTbArchives);
    WriteAll(local + "Archives.msf", "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n");
    WriteAll(local + "Archives.sbd/2003", kTb2003);
    WriteAll(local + "Archives.sbd/2003.msf", "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n");
    WriteAll(local + "Sent.gz", Compressed(Compression::Gzip, kTbSent));
    WriteAll(local + "Drafts.zst", Compressed(Compression::Zstd, kTbDrafts));
    MakeMessageFile(d + "/Maildir/new/1700000001.M1P1.host", kMaildirFirst);
    MakeMessageFile(d + "/Maildir/cur/1700000002.M2P2.host:2,S", kMaildirSecond);
    MakeMessageFile(d + "/Maildir/tmp/1700000003.M3P3.host", "Subject: being delivered\n");
    WriteAll(d + "/Maildir/dovecot-uidlist", "3 V1700000000 N3\n");
    MakeMessageFile(d + "/Maildir/.Sent/cur/1700000004.M4P4.host:2,S", kMaildirSent);
    std::filesystem::create_directories(d + "/Maildir/.Sent/new");
    MakeMessageFile(d + "/mh/inbox/1", kMh[0]);
    MakeMessageFile(d + "/mh/inbox/2", kMh[1]);
    MakeMessageFile(d + "/mh/inbox/10", kMh[2]);
    WriteAll(d + "/mh/inbox/.mh_sequences", "unseen: 10\n");
    WriteAll(d + "/notes.txt", "remember the milk\n");
    const std::string local2 = d + "/profile2/Mail/Local Folders/";
    MakeMessageFile(local2 + "Inbox/cur/1700000005.eml", kTbMaildir);
    std::filesystem::create_directories(local2 + "Inbox/tmp");
    WriteAll(local2 + "Inbox.msf", "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n");
    WriteAll(local2 + "Archives", kTbArchives);
    MakeMessageFile(d + "/exports/a.eml", kEmlNew);
    MakeMessageFile(d + "/exports/b.EML", kEmlOld);
    MakeMessageFile(d + "/exports/c.eml", kEmlUndated);
    MakeMessageFile(d + "/exports/d.eml", kEmlFolded);
    std::filesystem::create_directories(d + "/Apple/Inbox.mbox");
    WriteAll(d + "/Apple/Inbox.mbox/mbox", kAppleExport);
    WriteAll(d + "/Apple/Inbox.mbox/table_of_contents", std::string("\0\0\0\x01toc", 7));
    WriteAll(d + "/Apple/Inbox.mbox/Info.plist", kPlist);
    MakeMessageFile(d + "/Apple/V10/Messages/12.emlx", std::to_string(kEmlx.size()) + "\n" + kEmlx + kPlist);
    MakeMessageFile(d + "/Apple/V10/Messages/13.partial.emlx",
                    std::to_string(kEmlxPartial.size() + 500) + "      \n" + kEmlxPartial);
}

// The logs that the tree gives, by their paths below the output folder,
// and the mail that each is the log of.  Each of several inputs keeps its
// name as a folder of its own.
const std::map<std::string, std::string>& TreeMail() {
    static const std::map<std::string, std::string> mail = {
        {"profile/Mail/Local Folders/Inbox.log", kTbInbox},
        {"profile/Mail/Local Folders/Archives.log", kTbArchives},
        {"profile/Mail/Local Folders/Archives/2003.log", kTb2003},
        {"profile/Mail/Local Folders/Sent.log", kTbSent},
        {"profile/Mail/Local Folders/Drafts.log", kTbDrafts},
        {"profile2/Mail/Local Folders/Inbox.log", kSeparator + kTbMaildir},
        {"profile2/Mail/Local Folders/Archives.log", kTbArchives},
        {"Maildir.log", kSeparator + kMaildirFirst + "\n" + kSeparator + kMaildirSecond},
        {"Maildir/.Sent.log", kSeparator + kMaildirSent},
        {"inbox.log", kSeparator + kMh[0] + kSeparator + kMh[1] + kSeparator + kMh[2]},
        {"exports.log",
         kSeparator + kEmlOld + kSeparator + kEmlFolded + kSeparator + kEmlUndated + "\n" + kSeparator + kEmlNew},
        {"Apple/Inbox.log", kAppleExport},
        {"Apple/V10/Messages.log", kSeparator + kEmlx + kSeparator + kEmlxPartial},
    };
    return mail;
}
constexpr int kTreeMessages = 2 + 1 + 2 + 1 + 1 + 1 + 1 + 2 + 1 + 3 + 4 + 1 + 2;
constexpr int kTreeSkipped = 14;
// Two spellings of one input are one input.
const std::vector<std::string> kTreeArgs = {"profile", "profile2",  "Maildir",   "mh/inbox", "exports",
                                            "Apple",   "notes.txt", "./Maildir", "profile/"};

// Every file below folder, by its path below it.
std::map<std::string, std::string> FilesBelow(const std::string& folder) {
    // Folders do not appear, so two results are equal when they have the same files with the same
    // bytes.
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        if (e.is_regular_file()) files[std::filesystem::relative(e.path(), folder).string()] = ReadAll(e.path());
    return files;
}

class Mailboxes : public Cli {
protected:
    // The log of each mailbox as the two-name form writes it.
    std::map<std::string, std::string> SingleLogs() {
        // Works in capture, so the tree and the output folder in dir stay as the run under test
        // left them. The file names do not matter here; the content comes from TreeMail.
        std::map<std::string, std::string> logs;
        for (const auto& [name, mail] : TreeMail()) {
            WriteAll(capture + "/single.mail", mail);
            // The same log name serves all mailboxes and would be refused from the second one on.
            std::filesystem::remove(capture + "/single.log");
            Result r = Run({capture + "/single.mail", capture + "/single.log"});
            EXPECT_EQ(r.exitCode, 0) << r.err;
            logs[name] = ReadAll(capture + "/single.log");
        }
        return logs;
    }
};

TEST_F(Mailboxes, AWholeTreeGivesTheLogsOfSingleConversions) {
    MakeMailTree(dir);
    std::vector<std::string> args = {"--output-dir", "out"};
    args.insert(args.end(), kTreeArgs.begin(), kTreeArgs.end());
    Result r = Run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Off a terminal only what the user named and was not converted is said.
    EXPECT_EQ(r.err, "nisaru-convert: notes.txt: skipped (no message header found: is this a mail file?)\n");
    const auto logs = FilesBelow(Path("out"));
    const auto expected = SingleLogs();
    ASSERT_EQ(logs.size(), expected.size());
    for (const auto& [name, log] : expected) {
        SCOPED_TRACE(name);
        ASSERT_EQ(logs.count(name), 1u);
        EXPECT_TRUE(BytesEqual(log, logs.at(name)));
    }
    // On one processor, one conversion after the other, the same logs.
    std::vector<std::string> oneArgs = {"-d", "one", "--jobs", "1"};
    oneArgs.insert(oneArgs.end(), kTreeArgs.begin(), kTreeArgs.end());
    Result one = Run(oneArgs);
    EXPECT_EQ(one.exitCode, 0) << one.err;
    EXPECT_EQ(FilesBelow(Path("one")), logs);
    // One input alone, given twice: its logs right under the output folder.
    Result alone = Run({"-d", "alone", "profile", "./profile"});
    EXPECT_EQ(alone.exitCode, 0) << alone.err;
    const auto aloneLogs = FilesBelow(Path("alone"));
    EXPECT_EQ(aloneLogs.size(), 5u);
    for (const auto& [name, log] : aloneLogs) EXPECT_TRUE(BytesEqual(logs.at("profile/" + name), log)) << name;
}

TEST_F(Mailboxes, ATerminalSeesTheSkippedFilesAndTheSummary) {
    MakeMailTree(dir);
    std::vector<std::string> args = {"-d", "out"};
    args.insert(args.end(), kTreeArgs.begin(), kTreeArgs.end());
    Streams terminal;
    terminal.errTerminal = true;
    Result r = Run(args, terminal);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::int64_t read = 0, written = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Path("out")))
        if (e.is_regular_file()) written += static_cast<std::int64_t>(e.file_size());
    for (const char* name :
         {"profile/Mail/Local Folders/Inbox", "profile/Mail/Local Folders/Archives",
          "profile/Mail/Local Folders/Archives.sbd/2003", "profile/Mail/Local Folders/Sent.gz",
          "profile/Mail/Local Folders/Drafts.zst", "profile2/Mail/Local Folders/Inbox/cur/1700000005.eml",
          "profile2/Mail/Local Folders/Archives", "Maildir/new/1700000001.M1P1.host",
          "Maildir/cur/1700000002.M2P2.host:2,S", "Maildir/.Sent/cur/1700000004.M4P4.host:2,S", "mh/inbox/1",
          "mh/inbox/2", "mh/inbox/10", "exports/a.eml", "exports/b.EML", "exports/c.eml", "exports/d.eml",
          "Apple/Inbox.mbox/mbox"})
        read += static_cast<std::int64_t>(std::filesystem::file_size(Path(name)));
    // Of Apple Mail's messages, what is read: the plist is not.
    read += static_cast<std::int64_t>(std::to_string(kEmlx.size()).size() + 1 + kEmlx.size() +
                                      std::filesystem::file_size(Path("Apple/V10/Messages/13.partial.emlx")));
    const std::string summary = "13 files converted, " + std::to_string(kTreeSkipped) + " skipped, 0 failed; " +
                                std::to_string(kTreeMessages) + " messages, " + std::to_string(read) + " bytes read, " +
                                std::to_string(written) + " bytes written, ";
    EXPECT_NE(r.err.find(summary), std::string::npos) << r.err;
    for (const char* skipped :
         {"profile/Mail/Local Folders/Inbox.msf: skipped (not a mail file)",
          "profile/Mail/Local Folders/Trash: skipped (empty)", "profile/places.sqlite: skipped (not a mail file)",
          "Maildir/dovecot-uidlist: skipped (not a mail file)", "mh/inbox/.mh_sequences: skipped (not a mail file)",
          "Apple/Inbox.mbox/Info.plist: skipped (not a mail file)",
          "notes.txt: skipped (no message header found: is this a mail file?)"})
        EXPECT_NE(r.err.find(std::string("nisaru-convert: ") + skipped + "\r\n"), std::string::npos) << skipped;
}

TEST_F(Mailboxes, ExistingLogsAreRefusedOneByOneUnlessAppended) {
    MakeMailTree(dir);
    ASSERT_EQ(Run({"-d", "out", "profile", "Maildir"}).exitCode, 0);
    const auto first = FilesBelow(Path("out"));
    // A mailbox that is new since: converted although the others fail.
    WriteAll(Path("profile/Mail/Local Folders/New"), kTbArchives);
    Result again = Run({"-d", "out", "profile", "Maildir"});
    EXPECT_EQ(again.exitCode, 1);
    for (const auto& [name, log] : first) {
        SCOPED_TRACE(name);
        const std::string refused = "nisaru-convert: out/" + name + kExists + " (--append)\n";
        EXPECT_NE(again.err.find(refused), std::string::npos) << again.err;
        EXPECT_TRUE(BytesEqual(log, ReadAll(Path("out/" + name))));
    }
    const std::string newLog = ReadAll(Path("out/profile/Mail/Local Folders/New.log"));
    EXPECT_TRUE(BytesEqual(first.at("profile/Mail/Local Folders/Archives.log"), newLog));

    Result appended = Run({"-d", "out", "--append", "profile", "Maildir"});
    EXPECT_EQ(appended.exitCode, 0) << appended.err;
    EXPECT_EQ(appended.err, "");
    for (const auto& [name, log] : first) EXPECT_TRUE(BytesEqual(log + log, ReadAll(Path("out/" + name)))) << name;
}

// --update on the logs of a tree: those newer than their mailboxes are
// left alone, the others made anew (for a folder, its newest message file
// counts); a log that a failed run left behind is never up to date.
TEST_F(Mailboxes, UpdateConvertsOnlyWhatChanged) {
    MakeMailTree(dir);
    std::vector<std::string> args = {"-d", "out"};
    args.insert(args.end(), kTreeArgs.begin(), kTreeArgs.end());
    ASSERT_EQ(Run(args).exitCode, 0);
    // Every mailbox older than its log (the message files are from 2004),
    // but for two: a mail file changed since, a message delivered since.
    SetTime(Path("profile/Mail/Local Folders/Inbox"), 2000000000);
    MakeMessageFile(Path("Maildir/new/1700000006.M6P6.host"), kMaildirSent);
    SetTime(Path("Maildir/new/1700000006.M6P6.host"), 2000000000);
    std::vector<std::string> update = {"--update"};
    update.insert(update.end(), args.begin(), args.end());
    Streams terminal;
    terminal.errTerminal = true;
    Result r = Run(update, terminal);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("2 files converted, 11 up to date, " + std::to_string(kTreeSkipped) +
                         " skipped, 0 failed; 5 messages"),
              std::string::npos)
        << r.err;
    // One that another run is writing is not taken for up to date.
    const int holder = open(Path("out/inbox.log").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX), 0) << std::strerror(errno);
    Result held = Run(update);
    close(holder);
    EXPECT_EQ(held.exitCode, 1);
    EXPECT_NE(held.err.find(FileText("out/inbox.log", utf8::kInUse)), std::string::npos) << held.err;
    // The logs of a run anew, none doubled.
    std::vector<std::string> fresh = {"-d", "fresh"};
    fresh.insert(fresh.end(), kTreeArgs.begin(), kTreeArgs.end());
    ASSERT_EQ(Run(fresh).exitCode, 0);
    EXPECT_EQ(FilesBelow(Path("out")), FilesBelow(Path("fresh")));
    // A message moved into a folder keeps its own time, and one removed
    // leaves none: the times of the folders they are listed from tell.  The
    // Maildir and the Inbox, whose files are of the future, are converted
    // each time.
    std::filesystem::rename(Path("Maildir/cur/1700000002.M2P2.host:2,S"),
                            Path("Maildir/.Sent/cur/1700000002.M2P2.host:2,S"));
    Result moved = Run(update, terminal);
    EXPECT_NE(moved.err.find("3 files converted, 10 up to date"), std::string::npos) << moved.err;
    std::filesystem::remove(Path("Maildir/.Sent/cur/1700000004.M4P4.host:2,S"));
    Result removed = Run(update, terminal);
    EXPECT_NE(removed.err.find("3 files converted, 10 up to date"), std::string::npos) << removed.err;
    std::filesystem::remove_all(Path("fresh"));
    ASSERT_EQ(Run(fresh).exitCode, 0);
    EXPECT_EQ(FilesBelow(Path("out")), FilesBelow(Path("fresh")));

    // A failed conversion's log is given the time 0.
    const std::string packed = Compressed(Compression::Xz, LargeMail());
    std::filesystem::create_directories(Path("cut"));
    WriteAll(Path("cut/Inbox"), packed.substr(0, packed.size() / 2));
    Result cut = Run({"-d", "cutout", "cut"});
    EXPECT_EQ(cut.exitCode, 1);
    struct stat st {};
    ASSERT_EQ(stat(Path("cutout/Inbox.log").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
    EXPECT_EQ(st.st_mtime, 0);
}

// Links inside the output folder are not followed: no log lands outside
// it, none is written through a link to its target.
TEST_F(Mailboxes, LinksInTheOutputFolderAreRefused) {
    MakeMailTree(dir);
    std::filesystem::create_directories(Path("elsewhere"));
    std::filesystem::create_directories(Path("out"));
    WriteAll(Path("elsewhere/target"), "mine\n");
    std::filesystem::create_directory_symlink("../elsewhere", Path("out/profile"));
    std::filesystem::create_symlink("../elsewhere/target", Path("out/inbox.log"));
    for (const char* append : {"--quiet", "--append"}) {
        SCOPED_TRACE(append);
        Result r = Run({"-d", "out", append, "profile", "mh/inbox", "Maildir"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("nisaru-convert: " + FileText("out/profile", utf8::kCannotCreate) +
                             " (create: a symbolic link, not followed)\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("nisaru-convert: " + FileText("out/inbox.log", utf8::kCannotCreate) +
                             " (open: a symbolic link, not followed)\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(FilesBelow(Path("elsewhere")), (std::map<std::string, std::string>{{"target", "mine\n"}}));
        EXPECT_TRUE(std::filesystem::exists(Path("out/Maildir.log")));
        std::filesystem::remove(Path("out/Maildir.log"));
        std::filesystem::remove_all(Path("out/Maildir"));
    }
}

TEST_F(Mailboxes, FailuresAreListedAndTheOthersConverted) {
    std::filesystem::create_directories(Path("a"));
    std::filesystem::create_directories(Path("b"));
    WriteAll(Path("a/Inbox"), kTbInbox);
    WriteAll(Path("b/Inbox.gz"), Compressed(Compression::Gzip, kTbArchives));
    const std::string damaged = Compressed(Compression::Bzip2, kTbSent);
    WriteAll(Path("b/Broken"), damaged.substr(0, damaged.size() - 8));
    Result r = Run({"-d", "out", "a/Inbox", "b/Inbox.gz", "b/Broken", "missing"});
    EXPECT_EQ(r.exitCode, 1);
    // Two mail files for one log: the first has it.
    EXPECT_NE(
        r.err.find("nisaru-convert: " + FileText("b/Inbox.gz", utf8::kLogNameTaken) + " (out/Inbox.log, a/Inbox)\n"),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("nisaru-convert: " + FileText("missing", utf8::kCannotOpen) +
                         " (stat: No such file or directory)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("nisaru-convert: " + FileText("b/Broken", utf8::kCannotRead) +
                         " (bzip2: the compressed data ends early)\n"),
              std::string::npos)
        << r.err;
    WriteAll(Path("single"), kTbInbox);
    ASSERT_EQ(Run({"single", "single.log"}).exitCode, 0);
    EXPECT_TRUE(BytesEqual(ReadAll(Path("single.log")), ReadAll(Path("out/Inbox.log"))));
}

// Logs into the folder of the mail files: beside them, and on the next run
// appended to, not taken for mail.
TEST_F(Mailboxes, LogsBesideTheMailFilesAreNoMail) {
    std::filesystem::create_directories(Path("Mail"));
    WriteAll(Path("Mail/Inbox"), kTbInbox);
    WriteAll(Path("Mail/Sent.gz"), Compressed(Compression::Gzip, kTbSent));
    WriteAll(Path("single"), kTbInbox);
    ASSERT_EQ(Run({"single", "single.log"}).exitCode, 0);
    const std::string log = ReadAll(Path("single.log"));
    // Input and output folder are the same, so the new logs appear among the files that the next
    // run searches.
    Result first = Run({"-d", "Mail", "Mail"});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_TRUE(BytesEqual(log, ReadAll(Path("Mail/Inbox.log"))));
    EXPECT_TRUE(std::filesystem::exists(Path("Mail/Sent.log")));
    Streams terminal;
    terminal.errTerminal = true;
    // A log begins with a separator line and headers just like a mailbox, so it has to be told
    // from mail in another way. --append is needed because the logs of the first run exist.
    Result again = Run({"-d", "Mail", "--append", "Mail"}, terminal);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.err.find("Mail/Inbox.log: skipped (a log)"), std::string::npos) << again.err;
    // Twice the log and no more: the second run added the lines of Inbox, not those of its own
    // log.
    EXPECT_TRUE(BytesEqual(log + log, ReadAll(Path("Mail/Inbox.log"))));
    EXPECT_FALSE(std::filesystem::exists(Path("Mail/Inbox.log.log")));
}

// SIGTERM to nisaru-convert ends the conversions under way with it, and no
// child goes on alone.  Orphans would come to this process (a subreaper).
TEST_F(Mailboxes, AnEndingSignalEndsTheChildrenToo) {
    constexpr int kFiles = 2000;
    std::filesystem::create_directories(Path("many"));
    for (int k = 0; k < kFiles; ++k) WriteAll(Path("many/" + std::to_string(k)), kTbArchives);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) ChildFail("chdir");
        Redirect(capture + "/err", O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO);
        execl(Program.c_str(), Program.c_str(), "-d", "out", "--jobs", "1", "many", static_cast<char*>(nullptr));
        ChildFail(Program.c_str());
    }
    ASSERT_GT(pid, 0);
    auto logs = [&] {
        std::error_code error;
        std::size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(Path("out"), error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error))
            ++n;
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (logs() == 0 && std::chrono::steady_clock::now() < deadline) usleep(1000);
    ASSERT_GT(logs(), 0u) << "the run did not begin";
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a conversion went on without nisaru-convert";
    EXPECT_EQ(errno, ECHILD);
    EXPECT_LT(logs(), static_cast<std::size_t>(kFiles));
    while (waitpid(-1, nullptr, 0) > 0) {}
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    // Each log is whole, or said to be incomplete and dated 0 for --update.
    const std::string said = ReadAll(capture + "/err");
    WriteAll(capture + "/single.mail", kTbArchives);
    ASSERT_EQ(Run({capture + "/single.mail", capture + "/single.log"}).exitCode, 0);
    const std::string whole = ReadAll(capture + "/single.log");
    for (const auto& e : std::filesystem::directory_iterator(Path("out"))) {
        const std::string log = "out/" + e.path().filename().string();
        if (BytesEqual(whole, ReadAll(e.path()))) continue;
        EXPECT_NE(said.find("nisaru-convert: " + log + ": left incomplete"), std::string::npos) << log << "\n" << said;
        struct stat st {};
        EXPECT_EQ(stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 0) << log;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Takes the options of GoogleTest out of argv first, so that what remains is the program's
    // path alone and the count of 2 below holds.
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no program; running them does.
    if (argc == 2) Program = std::filesystem::absolute(argv[1]);
    // The separator lines of a folder's messages carry their time in UTC.
    setenv("TZ", "UTC", 1);
    // Comes after the path and the time zone are set, since the tests read Program and hand the
    // environment on to each run.
    return RUN_ALL_TESTS();
}