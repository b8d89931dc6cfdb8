// SPDX-License-Identifier: GPL-3.0-or-later
// nisaru in a terminal, driven as a user drives it: the built program on a
// pseudo-terminal (names typed with completion, Ctrl-C pressed, the line
// hung up) and through pipes (answers on standard input, signals sent),
// with its exit code, what it shows and the log it leaves, along the paths
// of a run: a dialog cancelled, a missing mail file, an existing log
// refused or appended to, success, and an abort confirmed or refused.
// The program's path is the first argument.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/test_bytes.h"
#include "tests/test_texts.h"

extern char** environ;

namespace {

std::string Program;

// A message with an encoded subject and a JIS body line, and its log.
const std::string kMail =
    "From - Mon Jan  1 00:00:00 2024\n"
    "Subject: =?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?=\n"
    "\n"
    "\x1b$B$3$s$K$A$O\x1b(B\n";
const std::string kLog =
    "From - Mon Jan  1 00:00:00 2024\r\n"
    "Subject: \x83\x65\x83\x58\x83\x67\r\n"  // テスト
    "\r\n"
    "\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd\r\n";  // こんにちは

// A mail that takes seconds: empty lines cost the most per byte.  Its log
// is the head followed by kBigLines times CR LF.
constexpr long kBlockLines = 1 << 19;
constexpr long kBigLines = 128 * kBlockLines;  // 64 MiB of mail
const std::string kBigHead = "From - x\r\n\r\n";

// What the program shows, in UTF-8 under the UTF-8 locale of the runs.
const std::string kMailPrompt = PromptText(utf8::kMailDialogTitle);
const std::string kLogPrompt = PromptText(utf8::kLogDialogTitle);
const std::string kWaitText = utf8::kWaitText;
const std::string kAbortQuestion = BoxText(utf8::kAbortCaption, utf8::kAbortQuestion);
const std::string kYes = utf8::kYes;
const std::string kNo = utf8::kNo;
const std::string kYesNo = "(" + kYes + "/" + kNo + ") ";
const std::string kSuccess = BoxText(utf8::kEndCaption, utf8::kSuccess);
const std::string kRefused = BoxText(utf8::kErrorCaption, utf8::kUseAnotherName);
// The abort button's label on the status line.
const std::string kAbortHint = std::string("  Ctrl-C: ") + utf8::kAbortLabel;
const std::string kEnter = "[Enter] ";
// Ctrl-U, readline's key that clears the line: the log prompt proposes a name.
const std::string kClearLine = "\x15";

using Clock = std::chrono::steady_clock;
// Generous: the 64 MiB mail takes a minute under ThreadSanitizer on two busy cores.
constexpr std::chrono::seconds kPatience{240};

// How the big mail's log came out: "full", "partial" (a head of the full
// log, as an abort leaves it) or where it goes wrong.
std::string BigLogState(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "missing";
    std::string head(kBigHead.size(), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    if (head != kBigHead.substr(0, head.size())) return "wrong head: " + Hex(head);
    if (head.size() < kBigHead.size()) return "partial";
    static const char kLine[] = "\r\n";
    std::vector<char> block(1 << 20);
    long long at = 0;
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
        for (std::streamsize k = 0; k < in.gcount(); ++k, ++at)
            if (block[static_cast<std::size_t>(k)] != kLine[at % 2])
                return "wrong byte at offset " + std::to_string(at + static_cast<long long>(kBigHead.size()));
    }
    if (at == kBigLines * 2) return "full";
    return at < kBigLines * 2 ? "partial" : "too long";
}

[[noreturn]] void ChildFail(const char* what) {
    std::fprintf(stderr, "test child: %s: %s\n", what, std::strerror(errno));
    _exit(127);
}

// One run of the program.  On a terminal, input and output share the
// pseudo-terminal's master side; with pipes, the answers go into standard
// input and standard output and error come back through one pipe.
struct Session {
    pid_t pid = -1;
    int input = -1;   // what the user types
    int output = -1;  // what the program shows
    std::string shown;
    std::size_t seen = 0;  // Expect looks behind this
    int status = -1;

    // Reads what the program shows until part turns up behind what earlier
    // calls have seen; false when it ends or the patience runs out first.
    bool Expect(std::string_view part) {
        const auto deadline = Clock::now() + kPatience;
        for (;;) {
            std::size_t at = shown.find(part, seen);
            if (at != std::string::npos) {
                seen = at + part.size();
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || !ReadSome(static_cast<int>(left))) {
                ADD_FAILURE() << "never shown: \"" << part << "\"\nshown so far:\n" << shown;
                return false;
            }
        }
    }

    void Type(std::string_view keys) {
        EXPECT_EQ(write(input, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())) << std::strerror(errno);
    }

    void CloseInput() {
        if (input != output) close(input);
        input = -1;
    }

    bool Running() { return status == -1 && waitpid(pid, &status, WNOHANG) == 0; }

    // Waits for the end and reads the rest; the exit code, or -1 after a
    // signal or when the program does not end.
    int Finish() {
        const auto deadline = Clock::now() + kPatience;
        while (Running() && Clock::now() < deadline)
            if (!ReadSome(50)) poll(nullptr, 0, 10);
        if (Running()) {
            ADD_FAILURE() << "the program does not end; shown:\n" << shown;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        while (ReadSome(0)) {}
        if (input >= 0 && input != output) close(input);
        if (output >= 0) close(output);
        input = output = -1;
        if (!WIFEXITED(status)) {
            ADD_FAILURE() << "ended by signal " << WTERMSIG(status) << "; shown:\n" << shown;
            return -1;
        }
        return WEXITSTATUS(status);
    }

    // False at the end of the output or when nothing came in time (at
    // once when the output is closed).
    bool ReadSome(int waitMs) {
        if (output < 0) return false;
        pollfd p{output, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0) return false;
        char buffer[4096];
        ssize_t n = read(output, buffer, sizeof buffer);
        if (n <= 0) return false;  // a terminal whose program has gone says EIO
        shown.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
};

class Console : public testing::Test {
protected:
    static std::string bigDir;  // holds the big mail for the whole suite
    std::string dir;            // the program's working directory and HOME

    static void SetUpTestSuite() {
        bigDir = MakeTempDir("nisaru-console-big-XXXXXX");
        std::ofstream out(bigDir + "/big.mail", std::ios::binary);
        out << "From - x\n\n";
        const std::string lines(kBlockLines, '\n');
        for (long k = 0; k < kBigLines; k += kBlockLines)
            out.write(lines.data(), static_cast<std::streamsize>(lines.size()));
        ASSERT_TRUE(out.good()) << "cannot write the big mail";
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(bigDir); }

    void SetUp() override {
        ASSERT_FALSE(Program.empty()) << "the path of nisaru is the first argument";
        dir = MakeTempDir("nisaru-console-XXXXXX");
        WriteAll(Path("small.mail"), kMail);
        std::filesystem::create_directory(Path("sub"));
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string Path(const std::string& name) const { return dir + "/" + name; }
    static std::string BigMail() { return bigDir + "/big.mail"; }

    // The log as a named pipe, "out.log", open for reading before the run,
    // so that the program's open does not wait: the run waits on it once
    // the pipe is full, until DrainLog reads it.  Returns the reading end.
    int LogPipe() {
        const std::string path = Path("out.log");
        std::filesystem::remove(path);
        if (mkfifo(path.c_str(), 0600) != 0) return -1;
        return open(path.c_str(), O_RDONLY | O_NONBLOCK);
    }
    // What the program writes to the pipe, to its end (the program closes
    // it as it ends); then the pipe is a file holding it, for BigLogState.
    void DrainLog(int reader) {
        fcntl(reader, F_SETFL, 0);
        std::string log;
        std::vector<char> block(1 << 16);
        for (ssize_t n; (n = read(reader, block.data(), block.size())) > 0;)
            log.append(block.data(), static_cast<std::size_t>(n));
        close(reader);
        std::filesystem::remove(Path("out.log"));
        WriteAll(Path("out.log"), log);
    }

    // The child's environment: the terminal backend whatever the display,
    // a UTF-8 locale with the system's reasons in English, no user's
    // readline settings, HOME in the scratch directory (and so the
    // settings file, which is not there).
    std::vector<std::string> Environment() const {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view v = *e;
            if (v.starts_with("LANG=") || v.starts_with("LC_") || v.starts_with("LANGUAGE=") ||
                v.starts_with("NISARU_UI=") || v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") ||
                v.starts_with("HOME=") || v.starts_with("INPUTRC=") || v.starts_with("TERM=") ||
                v.starts_with("XDG_CONFIG_HOME=") || v.starts_with("XDG_CONFIG_DIRS="))
                continue;
            env.emplace_back(v);
        }
        for (const char* e : {"NISARU_UI=console", "INPUTRC=/dev/null", "TERM=xterm"}) env.emplace_back(e);
        env.push_back("LANG=" + lang);
        env.push_back("HOME=" + dir);
        env.push_back("XDG_CONFIG_DIRS=" + dir + "/system-config");
        return env;
    }
    std::string lang = "C.UTF-8";

    [[noreturn]] void Exec(const std::vector<std::string>& args) const {
        if (chdir(dir.c_str()) != 0) ChildFail("chdir");
        std::vector<std::string> env = Environment();
        std::vector<std::string> argCopy = args;
        std::vector<char*> argv{Program.data()}, envp;
        for (auto& a : argCopy) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        execve(Program.c_str(), argv.data(), envp.data());
        ChildFail(Program.c_str());
    }

    Session OnTerminal(const std::vector<std::string>& args) const {
        Session s;
        winsize size{};
        size.ws_row = 30;
        size.ws_col = 120;
        int master = -1;
        s.pid = forkpty(&master, nullptr, nullptr, &size);
        if (s.pid == 0) Exec(args);
        EXPECT_GE(s.pid, 0) << "forkpty: " << std::strerror(errno);
        s.input = s.output = master;
        return s;
    }

    // With pipes; the input is written at once and, unless keepOpen,
    // standard input is closed behind it.
    Session ThroughPipes(const std::vector<std::string>& args, const std::string& typed, bool keepOpen = false) const {
        int in[2], out[2];
        EXPECT_EQ(pipe(in), 0);
        EXPECT_EQ(pipe(out), 0);
        Session s;
        s.pid = fork();
        if (s.pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
            Exec(args);
        }
        close(in[0]);
        close(out[1]);
        s.input = in[1];
        s.output = out[0];
        s.Type(typed);
        if (!keepOpen) s.CloseInput();
        return s;
    }
};

std::string Console::bigDir;

// ---------------------------------------------------------------------------
// Answers through pipes: every path that the answers decide.

struct PipeCase {
    const char* why;
    std::vector<std::string> args;
    std::optional<std::string> oldLog;  // out.log before the run
    std::string typed;                  // standard input, closed behind it
    int exitCode;
    std::vector<std::string> shown;  // each appears, in this order
    std::vector<std::string> notShown;
    std::optional<std::string> log;  // out.log afterwards; none: must not exist
};

const std::string kOld = "old line\r\n";

const std::vector<PipeCase>& PipeCases() {
    // clang-format off
    static const std::vector<PipeCase> cases = {
        {"mail given, a new log: converted and reported",
         {"small.mail"}, std::nullopt, "out.log\n", 0,
         {kLogPrompt + "out.log\n", kWaitText + "\n", kSuccess + "\n"}, {kMailPrompt}, kLog},
        {"both names from the dialogs, relative to the current directory",
         {}, std::nullopt, "small.mail\nout.log\n", 0,
         {kMailPrompt + "small.mail\n", kLogPrompt + "out.log\n", kSuccess}, {}, kLog},
        {"~ in an answer is the home directory, blanks around it are dropped",
         {}, std::nullopt, "  ~/small.mail \r\n~/out.log\n", 0, {kSuccess}, {}, kLog},
        {"a directory as the answer: said so and asked again",
         {"small.mail"}, std::nullopt, "sub\nout.log\n", 0,
         {kLogPrompt + "sub\n", "/sub: Is a directory\n", kLogPrompt + "out.log\n", kSuccess}, {}, kLog},
        {"mail dialog answered empty: cancelled before anything is opened",
         {}, std::nullopt, "\n", 0, {kMailPrompt}, {kLogPrompt}, std::nullopt},
        {"mail dialog at the end of input: cancelled",
         {}, std::nullopt, "", 0, {kMailPrompt}, {kLogPrompt}, std::nullopt},
        {"log dialog answered empty: cancelled, no log created",
         {"small.mail"}, std::nullopt, "\n", 0, {kLogPrompt}, {kWaitText}, std::nullopt},
        {"a missing mail file: the error with the name as given, no log dialog",
         {"missing.mail"}, std::nullopt, "out.log\n", 1,
         {BoxText(utf8::kErrorCaption, FileText("missing.mail", utf8::kCannotOpen)) + "\n"}, {kLogPrompt},
         std::nullopt},
        {"a missing mail file from the dialog is shown with its full path",
         {}, std::nullopt, "missing.mail\n", 1, {"/missing.mail" + std::string(utf8::kCannotOpen)}, {kLogPrompt},
         std::nullopt},
        {"an existing log, answered n: refused, the log left alone",
         {"small.mail"}, kOld, "out.log\nn\n", 1,
         {"/out.log" + std::string(utf8::kExists) + utf8::kAppendQuestion + "\n", kYesNo + "n\n", kRefused},
         {kWaitText}, kOld},
        {"an existing log, answered いいえ: refused",
         {"small.mail"}, kOld, "out.log\n" + kNo + "\n", 1, {kRefused}, {kWaitText}, kOld},
        {"an existing log, answered はい: appended",
         {"small.mail"}, kOld, "out.log\n" + kYes + "\n", 0, {kYesNo + kYes + "\n", kSuccess}, {}, kOld + kLog},
        {"an existing log, answered YES in capitals: appended",
         {"small.mail"}, kOld, "out.log\nYES\n", 0, {kSuccess}, {}, kOld + kLog},
        {"other answers, the empty one too, are asked again",
         {"small.mail"}, kOld, "out.log\nmaybe\n\ny\n", 0,
         {kYesNo + "maybe\n" + kYesNo + "\n" + kYesNo + "y\n", kSuccess}, {}, kOld + kLog},
        {"the end of input at the question answers No",
         {"small.mail"}, kOld, "out.log\n", 1, {kYesNo + "\n", kRefused}, {kWaitText}, kOld},
    };
    // clang-format on
    return cases;
}

TEST_F(Console, AnswersFromPipesDecideThePath) {
    for (const auto& c : PipeCases()) {
        SCOPED_TRACE(c.why);
        std::filesystem::remove(Path("out.log"));
        if (c.oldLog) WriteAll(Path("out.log"), *c.oldLog);
        Session s = ThroughPipes(c.args, c.typed);
        EXPECT_EQ(s.Finish(), c.exitCode) << s.shown;
        std::size_t at = 0;
        for (const auto& part : c.shown) {
            std::size_t found = s.shown.find(part, at);
            EXPECT_NE(found, std::string::npos) << "not shown (in order): \"" << part << "\"\nshown:\n" << s.shown;
            if (found != std::string::npos) at = found + part.size();
        }
        for (const auto& part : c.notShown) EXPECT_EQ(s.shown.find(part), std::string::npos) << "shown: " << part;
        // Output that is no terminal gets no status line drawn in place.
        EXPECT_EQ(s.shown.find_first_of("\r\x1b"), std::string::npos) << s.shown;
        if (c.log)
            EXPECT_TRUE(BytesEqual(*c.log, ReadAll(Path("out.log"))));
        else
            EXPECT_FALSE(std::filesystem::exists(Path("out.log"))) << "out.log must not exist";
    }
}

// --help in the language of the locale, also one that is not installed;
// a mail file of that name is given as ./--help.
TEST_F(Console, HelpInTheLocalesLanguage) {
    const struct {
        const char* lang;
        const char* begins;
    } cases[] = {
        {"C.UTF-8", "Usage: nisaru [--to=ENCODING] [--decode] [MAIL]\n"},
        {"en_US.UTF-8", "Usage: nisaru [--to=ENCODING] [--decode] [MAIL]\n"},
        {"ja_JP.UTF-8", "使い方: nisaru [--to=ENCODING] [--decode] [MAIL]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        lang = c.lang;
        Session s = ThroughPipes({"--help"}, "");
        EXPECT_EQ(s.Finish(), 0) << s.shown;
        EXPECT_TRUE(s.shown.starts_with(c.begins)) << s.shown;
        EXPECT_NE(s.shown.find("nisaru-convert(1)"), std::string::npos) << s.shown;
    }
    lang = "C.UTF-8";
    // A wrong command line: one line naming it, one saying where the help is.
    Session wrong = ThroughPipes({"--bogus"}, "");
    EXPECT_EQ(wrong.Finish(), 1) << wrong.shown;
    EXPECT_EQ(wrong.shown, "nisaru: unknown option --bogus\nTry 'nisaru --help' for more information.\n");
    Session named = ThroughPipes({"./--help"}, "");
    EXPECT_EQ(named.Finish(), 1) << named.shown;
    EXPECT_NE(named.shown.find(FileText("./--help", utf8::kCannotOpen)), std::string::npos) << named.shown;
}

// The log's encoding from --to or from the settings file; a settings file
// that is wrong, or a log in the other encoding, is an error box before any
// question, and nothing is written.
TEST_F(Console, EncodingFromTheCommandLineOrTheSettings) {
    const std::string settings = Path(".config/nisaru/nisaru.conf");
    const std::string utf8Log = "From - Mon Jan  1 00:00:00 2024\r\nSubject: テスト\r\n\r\nこんにちは\r\n";
    // clang-format off
    struct Case {
        const char* why;
        std::vector<std::string> args;
        std::string settings;               // empty: none
        std::optional<std::string> oldLog;  // out.log before the run
        int exitCode;
        std::string shown;
        std::string log;  // out.log afterwards
    } const cases[] = {
        {"--to=utf-8", {"--to=utf-8", "small.mail"}, "", std::nullopt, 0, kSuccess, utf8Log},
        {"encoding = utf-8 in the settings", {"small.mail"}, "encoding = utf-8\n", std::nullopt, 0, kSuccess, utf8Log},
        {"the command line wins", {"--to=shift_jis", "small.mail"}, "encoding = utf-8\n", std::nullopt, 0, kSuccess,
         kLog},
        {"a wrong settings file", {"small.mail"}, "colour = blue\n", std::nullopt, 1,
         BoxText(utf8::kErrorCaption, settings + ":1: unknown setting colour\n"), ""},
        {"a Shift-JIS log and UTF-8 lines", {"--to=utf-8", "small.mail"}, "", kLog, 1,
         BoxText(utf8::kErrorCaption, Path("out.log") + " holds Shift-JIS text; UTF-8 lines are not added to it (to "
                                      "add Shift-JIS lines, clear the check box for UTF-8 in the log dialog)"),
         kLog},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::filesystem::remove_all(Path(".config"));
        if (!c.settings.empty()) {
            std::filesystem::create_directories(Path(".config/nisaru"));
            WriteAll(settings, c.settings);
        }
        std::filesystem::remove(Path("out.log"));
        if (c.oldLog) WriteAll(Path("out.log"), *c.oldLog);
        Session s = ThroughPipes(c.args, "out.log\ny\n");
        EXPECT_EQ(s.Finish(), c.exitCode) << s.shown;
        EXPECT_NE(s.shown.find(c.shown), std::string::npos) << s.shown;
        EXPECT_EQ(s.shown.find(utf8::kAppendQuestion), std::string::npos) << "asked to append: " << s.shown;
        if (c.log.empty())
            EXPECT_FALSE(std::filesystem::exists(Path("out.log")));
        else
            EXPECT_TRUE(BytesEqual(c.log, ReadAll(Path("out.log"))));
    }
}

// Signals to a run fed by pipes.  SIGTERM ends it as a confirmed abort
// does; a Ctrl-C with no answer left to read aborts, one with an answer
// waiting is asked about.  The log is a pipe, read only once the signal
// has been sent: the run waits on it there, however fast it converts.
TEST_F(Console, SignalsDuringAPipedRun) {
    struct Case {
        const char* why;
        int signal;
        const char* answer;  // written after the question; null: input closed at the start
        const char* logState;
    };
    const Case cases[] = {
        {"SIGTERM: the log closed with what was converted", SIGTERM, nullptr, "partial"},
        {"SIGHUP: the same", SIGHUP, nullptr, "partial"},
        {"SIGINT, nothing left to answer: aborted", SIGINT, nullptr, "partial"},
        {"SIGINT, answered n: the conversion goes on to the end", SIGINT, "n\n", "full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const int reader = LogPipe();
        ASSERT_GE(reader, 0) << std::strerror(errno);
        // The pipe is there already: added to (y).
        Session s = ThroughPipes({BigMail()}, "out.log\ny\n", c.answer != nullptr);
        ASSERT_TRUE(s.Expect(kWaitText));
        kill(s.pid, c.signal);
        EXPECT_TRUE(s.Expect(kAbortQuestion));
        if (c.answer) {
            s.Type(c.answer);
            s.CloseInput();
        }
        DrainLog(reader);
        if (c.answer) {
            EXPECT_TRUE(s.Expect(kSuccess));
        }
        EXPECT_EQ(s.Finish(), 0);
        EXPECT_EQ(BigLogState(Path("out.log")), c.logState);
        if (!c.answer) {
            EXPECT_EQ(s.shown.find(kSuccess), std::string::npos);
        }
    }
}

// ---------------------------------------------------------------------------
// On a terminal.

// The status line is redrawn in place; the question that Ctrl-C brings
// starts on a line of its own, and the answer decides.  The log is a named
// pipe read only once the question is answered: the run waits on it there,
// so that it cannot end while the question is open, however fast it
// converts.
TEST_F(Console, CtrlCOnTheTerminalAsksAndTheAnswerDecides) {
    struct Case {
        const char* why;
        std::string answer;
        const char* logState;
    };
    const Case cases[] = {
        {"いいえ: the conversion goes on, success waits for Enter", kNo + "\r", "full"},
        {"y: aborted", "y\r", "partial"},
        {"a second Ctrl-C: aborted", "\x03", "partial"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const int reader = LogPipe();
        ASSERT_GE(reader, 0) << std::strerror(errno);
        Session s = OnTerminal({BigMail()});
        ASSERT_TRUE(s.Expect(kLogPrompt));
        s.Type(kClearLine + "out.log\r");
        // The pipe is there already: added to.
        ASSERT_TRUE(s.Expect(kYesNo));
        s.Type(kYes + "\r");
        ASSERT_TRUE(s.Expect("\r" + kWaitText + " ["));
        ASSERT_TRUE(s.Expect("%" + kAbortHint));
        s.Type("\x03");
        ASSERT_TRUE(s.Expect(kAbortQuestion));
        const std::size_t question = s.seen - kAbortQuestion.size();
        EXPECT_EQ(s.shown.substr(question - 5, 5), "\x1b[K\r\n") << "the status line is ended before the question";
        ASSERT_TRUE(s.Expect(kYesNo));
        s.Type(c.answer);
        std::thread drain([&] { DrainLog(reader); });
        if (std::string(c.logState) == "full") {
            EXPECT_TRUE(s.Expect("\r" + kWaitText)) << "the status line comes back";
            EXPECT_TRUE(s.Expect("100%"));
            EXPECT_TRUE(s.Expect("\n" + kSuccess + "\r\n"));
            EXPECT_TRUE(s.Expect(kEnter));
            EXPECT_TRUE(s.Running()) << "the box waits for Enter";
            s.Type("\r");
        }
        EXPECT_EQ(s.Finish(), 0);
        drain.join();
        EXPECT_EQ(BigLogState(Path("out.log")), c.logState);
    }
}

// The log prompt's check boxes: lines above it, set by the settings file,
// toggled by F2 and F3 (as xterm and rxvt send them), shown again after
// each key; what they say is the run's reading and is remembered in the
// settings file.  Through pipes they are not shown and stay as they are.
TEST_F(Console, TheLogPromptOffersTheReadings) {
    const std::string settings = Path(".config/nisaru/nisaru.conf");
    const std::string utf8Log = "From - Mon Jan  1 00:00:00 2024\r\nSubject: テスト\r\n\r\nこんにちは\r\n";
    const std::string decodeLine = std::string(" [ ] ") + utf8::kDecodeCheck + "\r\n";
    {
        SCOPED_TRACE("F3 twice and again: UTF-8, remembered beside the other lines");
        std::filesystem::create_directories(Path(".config/nisaru"));
        WriteAll(settings, "# mine\ndecode = no\n");
        Session s = OnTerminal({"small.mail"});
        ASSERT_TRUE(s.Expect("F2" + decodeLine + "F3 [ ] " + utf8::kUtf8Check + "\r\n"));
        ASSERT_TRUE(s.Expect(kLogPrompt));
        for (const char* key : {"\x1bOR", "\x1b[13~", "\x1bOR"}) s.Type(key);
        ASSERT_TRUE(s.Expect(std::string("F3 [x] ") + utf8::kUtf8Check));
        ASSERT_TRUE(s.Expect(std::string("F3 [ ] ") + utf8::kUtf8Check));
        ASSERT_TRUE(s.Expect(std::string("F3 [x] ") + utf8::kUtf8Check + "\r\n"));
        ASSERT_TRUE(s.Expect(kLogPrompt));
        s.Type(kClearLine + "out.log\r");
        ASSERT_TRUE(s.Expect(kSuccess));
        ASSERT_TRUE(s.Expect(kEnter));
        s.Type("\r");
        EXPECT_EQ(s.Finish(), 0);
        EXPECT_TRUE(BytesEqual(utf8Log, ReadAll(Path("out.log"))));
        EXPECT_TRUE(BytesEqual("# mine\ndecode = no\nencoding = utf-8\n", ReadAll(settings)));
    }
    {
        SCOPED_TRACE("through pipes: not shown, as the settings say, nothing written");
        std::filesystem::remove(Path("out.log"));
        Session s = ThroughPipes({"small.mail"}, "out.log\n");
        EXPECT_EQ(s.Finish(), 0) << s.shown;
        EXPECT_EQ(s.shown.find(utf8::kUtf8Check), std::string::npos) << s.shown;
        EXPECT_TRUE(BytesEqual(utf8Log, ReadAll(Path("out.log"))));
        EXPECT_TRUE(BytesEqual("# mine\ndecode = no\nencoding = utf-8\n", ReadAll(settings)));
    }
    std::filesystem::remove_all(Path(".config"));
}

// Names are edited with readline: completion of a file name, and Ctrl-C at
// a prompt cancels the dialog.
TEST_F(Console, FileNamesOnTheTerminal) {
    {
        SCOPED_TRACE("completed names are taken");
        Session s = OnTerminal({});
        ASSERT_TRUE(s.Expect(kMailPrompt));
        s.Type("sma\t");
        ASSERT_TRUE(s.Expect("ll.mail"));
        s.Type("\r");
        ASSERT_TRUE(s.Expect(kLogPrompt));
        s.Type(kClearLine + "su\t");
        ASSERT_TRUE(s.Expect("b/"));
        s.Type("out.log\r");
        ASSERT_TRUE(s.Expect(kSuccess));
        ASSERT_TRUE(s.Expect(kEnter));
        s.Type("\r");
        EXPECT_EQ(s.Finish(), 0);
        EXPECT_TRUE(BytesEqual(kLog, ReadAll(Path("sub/out.log"))));
    }
    {
        SCOPED_TRACE("Ctrl-C at the log prompt cancels; no log is created");
        Session s = OnTerminal({"small.mail"});
        ASSERT_TRUE(s.Expect(kLogPrompt));
        s.Type(kClearLine + "half");
        ASSERT_TRUE(s.Expect("half"));
        s.Type("\x03");
        EXPECT_EQ(s.Finish(), 0);
        EXPECT_FALSE(std::filesystem::exists(Path("half")));
        EXPECT_EQ(s.shown.find(kWaitText), std::string::npos);
    }
    {
        SCOPED_TRACE("an error box waits for Enter");
        Session s = OnTerminal({"missing.mail"});
        ASSERT_TRUE(s.Expect(BoxText(utf8::kErrorCaption, FileText("missing.mail", utf8::kCannotOpen)) + "\r\n"));
        ASSERT_TRUE(s.Expect(kEnter));
        EXPECT_TRUE(s.Running());
        s.Type("\r");
        EXPECT_EQ(s.Finish(), 1);
    }
}

// The log prompt proposes the mail file's name with .log, in its folder,
// as text to edit: Enter takes it, and it can be changed like any answer.
TEST_F(Console, TheLogPromptProposesTheMailsNameWithLog) {
    const struct {
        const char* why;
        const char* keys;
        const char* log;
    } cases[] = {
        {"Enter takes the proposal", "\r", "small.mail.log"},
        {"the proposal edited: three characters rubbed out, three typed", "\x7f\x7f\x7ftxt\r", "small.mail.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Session s = OnTerminal({"small.mail"});
        ASSERT_TRUE(s.Expect(kLogPrompt + Path("small.mail.log")));
        s.Type(c.keys);
        ASSERT_TRUE(s.Expect(kSuccess));
        ASSERT_TRUE(s.Expect(kEnter));
        s.Type("\r");
        EXPECT_EQ(s.Finish(), 0);
        EXPECT_TRUE(BytesEqual(kLog, ReadAll(Path(c.log))));
    }
}

// A mail of unknown size (a named pipe): the status line says how much has
// been read, never a percentage of a size it does not know.
TEST_F(Console, AMailOfUnknownSizeShowsTheBytesRead) {
    const std::string fifo = Path("pipe.mail");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    Session s = OnTerminal({fifo});
    const int writer = open(fifo.c_str(), O_WRONLY);  // waits for the program's open
    ASSERT_GE(writer, 0) << std::strerror(errno);
    ASSERT_TRUE(s.Expect(kLogPrompt));
    s.Type(kClearLine + "out.log\r");
    ASSERT_TRUE(s.Expect("\r" + kWaitText + " ["));
    const std::string head = kMail + "From - second\n\n";
    ASSERT_EQ(write(writer, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    EXPECT_TRUE(s.Expect("\r" + kWaitText + " 0.0 MB read" + kAbortHint));
    close(writer);
    ASSERT_TRUE(s.Expect(kSuccess));
    ASSERT_TRUE(s.Expect(kEnter));
    s.Type("\r");
    EXPECT_EQ(s.Finish(), 0);
    EXPECT_EQ(s.shown.find("100%"), std::string::npos) << s.shown;
    EXPECT_TRUE(BytesEqual(kLog + "From - second\r\n\r\n", ReadAll(Path("out.log"))));
}

// A terminal that goes away (a dropped ssh connection) ends the run as a
// confirmed abort does: the log keeps what was converted, exit code 0.
// The log is a pipe read only after the hang-up, so that the run is still
// converting then.
TEST_F(Console, HangUpClosesTheLog) {
    const int reader = LogPipe();
    ASSERT_GE(reader, 0) << std::strerror(errno);
    Session s = OnTerminal({BigMail()});
    ASSERT_TRUE(s.Expect(kLogPrompt));
    s.Type(kClearLine + "out.log\r");
    ASSERT_TRUE(s.Expect(kYesNo));
    s.Type(kYes + "\r");
    ASSERT_TRUE(s.Expect("%"));
    close(s.output);
    s.input = s.output = -1;  // Finish reads nothing more
    std::thread drain([&] { DrainLog(reader); });
    EXPECT_EQ(s.Finish(), 0);
    drain.join();
    EXPECT_EQ(BigLogState(Path("out.log")), "partial");
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The children run in their own directory.
    if (argc > 1) Program = std::filesystem::absolute(argv[1]);
    return RUN_ALL_TESTS();
}
