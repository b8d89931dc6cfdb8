// SPDX-License-Identifier: GPL-3.0-or-later
// The window program on the Qt backend, on Qt's offscreen platform.
//
// The program runs whole: each case forks a child that calls the program's
// entry point (shell/main.cpp built with main renamed NisaruMain) while a
// driver timer answers its dialogs as a user would; DosExit ends the child
// and its exit code comes back through waitpid.  The parent compares the
// dialogs seen, the exit code and the log file.  The progress window's
// geometry, painting, slider and dialog dispatching are checked in a child
// with the window alone; its assertions are reported through its exit code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QFileDialog>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QTreeView>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/nisaru.h"
#include "platform/backend.h"
#include "platform/files.h"
#include "platform/queue.h"
#include "platform/text.h"
#include "resources/texts.h"
#include "shell/progress.h"
#include "test_bytes.h"
#include "tests/test_texts.h"

int NisaruMain(int argc, char** argv);

namespace {

namespace fs = std::filesystem;

// --- Fixture files -----------------------------------------------------------

// Messages whose log is known: an encoded-word subject (にほんご) and a JIS
// body line (あ), each with its number.
std::string MailText(int messages) {
    std::string mail;
    for (int i = 0; i < messages; ++i) {
        const std::string n = std::to_string(i);
        mail += "From - " + n + "\nSubject: =?ISO-2022-JP?B?GyRCJEskWyRzJDQbKEI=?= " + n + "\n\nbody \x1b$B$\"\x1b(B " +
                n + "\n";
    }
    return mail;
}

std::string LogText(int messages) {
    std::string log;
    for (int i = 0; i < messages; ++i) {
        const std::string n = std::to_string(i);
        log += "From - " + n + "\r\nSubject: \x82\xc9\x82\xd9\x82\xf1\x82\xb2 " + n + "\r\n\r\nbody \x82\xa0 " + n +
               "\r\n";
    }
    return log;
}

constexpr int kMessages = 4000;  // about 300 KB of mail

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const fs::path& path) {
    std::string bytes;
    return ReadWholeFile(path.string(), bytes) ? bytes : std::string();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// --- Children -------------------------------------------------------------

struct ChildEnd {
    bool timedOut = false;
    int exitCode = -1;  // -1: ended by a signal
};

// Runs body in a child process that ends with _exit or DosExit.
ChildEnd RunChild(const std::function<void()>& body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(99);  // the body's end without an exit of its own
    }
    ChildEnd end;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            end.timedOut = true;
            return end;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status)) end.exitCode = WEXITSTATUS(status);
    return end;
}

// The offscreen platform says so for each window operation it lacks.
void DropOffscreenNotes(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (!text.startsWith("This plugin does not support")) qt_message_output(type, context, text);
}

// The child's Qt runs offscreen, with its runtime files in dir; the
// system's reasons come in English; its settings file would be in dir.
void UseOffscreenQt(const fs::path& dir) {
    setenv("LANG", "C.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("LANGUAGE");
    qInstallMessageHandler(DropOffscreenNotes);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir / "system-config").c_str(), 1);
    unsetenv("NISARU_UI");
    PmUseBackend("qt");
}

QWidget* NativeOf(HWND hwnd) {
    PmWindow* w = PmFindWindow(hwnd);
    return w ? static_cast<QWidget*>(w->native) : nullptr;
}

// --- The driver: a user answering the dialogs ------------------------------

// What the user meets next and how they answer.  seen is "file: " + title
// for a file dialog, "box: " + caption + ": " + text for a message box, or
// kPressAbort, which the user does as soon as the window shows the button.
struct Step {
    std::string seen;
    std::string answer;  // file dialog: the path, empty to cancel; box: a button's label
};

const std::string kPressAbort = std::string("press ") + utf8::kAbortLabel;

std::vector<Step> Plan;
std::size_t NextStep = 0;
int TranscriptFd = -1;

// One line per dialog met, written at once: the child ends with _exit.
void Record(const QString& line) {
    const QByteArray bytes = (line + "\n").toUtf8();
    if (write(TranscriptFd, bytes.constData(), static_cast<std::size_t>(bytes.size())) < 0) _exit(98);
}

// How the dialog stands: marks appear where it is not as the program wants it.
QString Describe(QWidget* dialog) {
    QString line;
    if (auto* chooser = qobject_cast<QFileDialog*>(dialog)) {
        line = "file: " + chooser->windowTitle();
        // What it proposes, and where.
        if (auto* name = chooser->findChild<QLineEdit*>("fileNameEdit"); name && !name->text().isEmpty())
            line += " [proposes " + name->text() + " in " + chooser->directory().absolutePath() + "]";
        // Its check boxes, as they are set.
        for (QCheckBox* box : chooser->findChildren<QCheckBox*>())
            line += (box->isChecked() ? " [x] " : " [ ] ") + box->text();
    } else if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
        line = "box: " + box->windowTitle() + ": " + QString(box->text()).replace('\n', " | ");
        if (box->icon() != QMessageBox::NoIcon) line += " [icon]";
        if (box->defaultButton() && box->defaultButton()->text() == utf8::kNo)
            line += QString(" [Return answers ") + utf8::kNo + "]";
        // Escape, like closing the box, must not say Yes.
        const QString escape = box->escapeButton() ? box->escapeButton()->text() : "nothing";
        if (escape != utf8::kNo && escape != "OK") line += " [Escape answers " + escape + "]";
    } else {
        line = "other: " + dialog->windowTitle();
    }
    if (dialog->windowModality() != Qt::ApplicationModal) line += " [not application-modal]";
    if (dialog->parentWidget() != NativeOf(hwndFrame)) line += " [not owned by the frame]";
    return line;
}

// An answer that takes what a file dialog proposes; one that presses Return
// in a message box.
const std::string kProposed = "as proposed";
const std::string kReturn = "Return";

// A file dialog's answer may begin with "click LABEL;", once for each check
// box that the user clicks first.
void Answer(QWidget* dialog, QString answer) {
    if (auto* chooser = qobject_cast<QFileDialog*>(dialog)) {
        while (answer.startsWith("click ") && answer.contains(';')) {
            const QString label = answer.mid(6, answer.indexOf(';') - 6);
            answer = answer.mid(answer.indexOf(';') + 1);
            bool clicked = false;
            for (QCheckBox* box : chooser->findChildren<QCheckBox*>())
                if (box->text() == label) {
                    box->click();
                    clicked = true;
                }
            if (!clicked) Record("no check box " + label);
        }
        // Typed into the name field, as a user would, and confirmed.
        auto* name = chooser->findChild<QLineEdit*>("fileNameEdit");
        if (answer.isEmpty() || !name) {
            if (!name) Record("no file name field");
            chooser->reject();
        } else {
            if (answer != QString::fromStdString(kProposed)) name->setText(answer);
            static_cast<QDialog*>(chooser)->accept();
        }
        return;
    }
    if (auto* box = qobject_cast<QMessageBox*>(dialog); box && answer == QString::fromStdString(kReturn)) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(box, &press);
        return;
    }
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
        for (QAbstractButton* button : box->buttons())
            if (button->text() == answer) {
                button->click();
                return;
            }
        Record("no button " + answer);
    }
    static_cast<QDialog*>(dialog)->reject();
}

QPushButton* AbortButton() {
    QWidget* client = NativeOf(hwndClient);
    return client ? client->findChild<QPushButton*>() : nullptr;
}

// Marks a dialog as answered; one that an answer did not close is closed
// after a generous while, so that the run ends and the transcript shows why.
bool AlreadyAnswered(QWidget* dialog) {
    const QVariant answered = dialog->property("answeredAt");
    if (!answered.isValid()) {
        dialog->setProperty("answeredAt", QDateTime::currentMSecsSinceEpoch());
        return false;
    }
    if (QDateTime::currentMSecsSinceEpoch() - answered.toLongLong() > 20000) {
        Record("not closed by the answer: " + Describe(dialog));
        dialog->setProperty("answeredAt", QDateTime::currentMSecsSinceEpoch());
        static_cast<QDialog*>(dialog)->reject();
    }
    return true;
}

void DriveOnce() {
    QWidget* dialog = QApplication::activeModalWidget();
    if (dialog && (!dialog->isVisible() || AlreadyAnswered(dialog))) return;
    if (NextStep == Plan.size()) {
        if (dialog) {
            Record("unexpected " + Describe(dialog));
            static_cast<QDialog*>(dialog)->reject();
        }
        return;
    }
    const Step& step = Plan[NextStep];
    if (dialog) {
        ++NextStep;
        Record(Describe(dialog));
        // From the event loop, not from this timer: an answer that opens a
        // dialog of its own would hold the timer up.
        const QString answer = QString::fromStdString(step.answer);
        QTimer::singleShot(0, dialog, [dialog, answer] { Answer(dialog, answer); });
    } else if (step.seen == kPressAbort) {
        QPushButton* button = AbortButton();
        if (button && button->isVisible()) {
            ++NextStep;
            Record(QString::fromStdString(kPressAbort));
            button->click();
        }
    }
}

// Called by the QApplication constructor inside the program's WinInitialize.
void StartDriver() {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, DriveOnce);
    timer->start(10);
}

// The mail file read in small pieces with a pause, so that a run lasts
// long enough for the abort button to be pressed.
ssize_t SlowRead(int fd, void* buffer, std::size_t count) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return RealFileSys.read(fd, buffer, std::min<std::size_t>(count, 256));
}

// --- The program's runs ---------------------------------------------------

enum class LogAfter {
    Absent,       // no log file was created
    Unchanged,    // the log that existed before is as it was
    Whole,        // the whole conversion after what the log held before
    ShortPrefix,  // a part of the whole conversion, shorter than it
    WholeUtf8,    // the whole conversion, in UTF-8
};

struct FlowCase {
    const char* why;
    std::vector<std::string> args;  // {mail}, {log} and {dir} stand for the paths
    std::vector<Step> steps;
    int exitCode;
    LogAfter log;
    const char* oldLog = nullptr;  // the log file's content before the run
    const char* kept = "";         // what of oldLog the log starts with afterwards
    bool slowReads = false;
    const char* logName = "out.log";      // where the log is
    const char* settings = nullptr;       // the user's settings file before the run; null: none
    const char* settingsAfter = nullptr;  // and after it (a choice changed in the log dialog); null: as before
};

std::string Expand(std::string text, const fs::path& dir) {
    const std::pair<std::string, std::string> names[] = {
        {"{mail}", (dir / "mail file.mbx").string()},
        {"{log}", (dir / "out.log").string()},
        {"{dir}", dir.string()},
    };
    for (const auto& [name, value] : names)
        for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
    return text;
}

const std::string kMailDialog = std::string("file: ") + utf8::kMailDialogTitle;
const std::string kLogChecks = std::string(" [ ] ") + utf8::kDecodeCheck + " [ ] " + utf8::kUtf8Check;
const std::string kLogDialog =
    std::string("file: ") + utf8::kLogDialogTitle + " [proposes mail file.mbx.log in {dir}]" + kLogChecks;
const std::string kSuccessBox = "box: " + BoxText(utf8::kEndCaption, utf8::kSuccess);
const std::string kAbortBox =
    "box: " + BoxText(utf8::kAbortCaption, utf8::kAbortQuestion) + " [Return answers " + utf8::kNo + "]";
const std::string kAppendBox =
    "box: " + BoxText(utf8::kConfirmCaption, "{log}" + std::string(utf8::kExists)) + utf8::kAppendQuestion;
// An error box: its text, " | " where a line ends.
std::string ErrorBox(const std::string& text) { return "box: " + BoxText(utf8::kErrorCaption, text); }
const std::string kYes = utf8::kYes;
const std::string kNo = utf8::kNo;

const FlowCase kFlows[] = {
    {"cancelling the mail dialog ends at once with 0", {}, {{kMailDialog, ""}}, 0, LogAfter::Absent},
    {"cancelling the log dialog ends with 0 and creates no log",
     {},
     {{kMailDialog, "{mail}"}, {kLogDialog, ""}},
     0,
     LogAfter::Absent},
    {"the mail from the dialog, a new log: the whole conversion and the success box",
     {},
     {{kMailDialog, "{mail}"}, {kLogDialog, "{log}"}, {kSuccessBox, "OK"}},
     0,
     LogAfter::Whole},
    {"one argument, spaces and all, is the mail file: no mail dialog",
     {"{mail}"},
     {{kLogDialog, "{log}"}, {kSuccessBox, "OK"}},
     0,
     LogAfter::Whole},
    {"a missing mail file on the command line: the open error with its path, 1, no log dialog",
     {"{dir}/missing.mbx"},
     {{ErrorBox(FileText("{dir}/missing.mbx", utf8::kCannotOpen) + " | (open: No such file or directory)"), "OK"}},
     1,
     LogAfter::Absent},
    {"a log that cannot be created: the create error with its path and 1",
     {"{mail}"},
     {{kLogDialog, "{dir}/no such dir/out.log"},
      {ErrorBox(FileText("{dir}/no such dir/out.log", utf8::kCannotCreate) + " | (create: No such file or directory)"),
       "OK"}},
     1,
     LogAfter::Absent},
    {"an existing log and No: the refusal box, 1, the log unchanged",
     {"{mail}"},
     {{kLogDialog, "{log}"}, {kAppendBox, kNo}, {ErrorBox(utf8::kUseAnotherName), "OK"}},
     1,
     LogAfter::Unchanged,
     "old line\r\n\x1atail"},
    {"an existing log and Yes: appended after the old lines, the 0x1A and what follows it cut",
     {"{mail}"},
     {{kLogDialog, "{log}"}, {kAppendBox, kYes}, {kSuccessBox, "OK"}},
     0,
     LogAfter::Whole,
     "old line\r\n\x1atail",
     "old line\r\n"},
    {"abort confirmed: 0 without the success box, the log a part of the conversion",
     {"{mail}"},
     {{kLogDialog, "{log}"}, {kPressAbort, ""}, {kAbortBox, kYes}},
     0,
     LogAfter::ShortPrefix,
     nullptr,
     "",
     true},
    {"abort declined: the conversion goes on to the success box",
     {"{mail}"},
     {{kLogDialog, "{log}"}, {kPressAbort, ""}, {kAbortBox, kNo}, {kSuccessBox, "OK"}},
     0,
     LogAfter::Whole,
     nullptr,
     "",
     true},
    {"Return at the abort question says No: the conversion goes on",
     {"{mail}"},
     {{kLogDialog, "{log}"}, {kPressAbort, ""}, {kAbortBox, kReturn}, {kSuccessBox, "OK"}},
     0,
     LogAfter::Whole,
     nullptr,
     "",
     true},
    {"the proposed log taken as it stands: the mail's name with .log, beside it",
     {"{mail}"},
     {{kLogDialog, kProposed}, {kSuccessBox, "OK"}},
     0,
     LogAfter::Whole,
     nullptr,
     "",
     false,
     "mail file.mbx.log"},
    {"UTF-8 checked in the log dialog: a UTF-8 log, remembered in the settings file, whose other lines stay",
     {"{mail}"},
     {{kLogDialog, std::string("click ") + utf8::kUtf8Check + ";{log}"}, {kSuccessBox, "OK"}},
     0,
     LogAfter::WholeUtf8,
     nullptr,
     "",
     false,
     "out.log",
     "# mine\ndecode = no   # as it was\nencoding = shift_jis # for the old viewer\n",
     "# mine\ndecode = no   # as it was\nencoding = utf-8 # for the old viewer\n"},
    {"the boxes as the settings file sets them; unchanged, the file is not written",
     {"{mail}"},
     {{std::string("file: ") + utf8::kLogDialogTitle + " [proposes mail file.mbx.log in {dir}] [ ] " +
           utf8::kDecodeCheck + " [x] " + utf8::kUtf8Check,
       "{log}"},
      {kSuccessBox, "OK"}},
     0,
     LogAfter::WholeUtf8,
     nullptr,
     "",
     false,
     "out.log",
     "encoding=UTF-8"},
    {"the command line sets the boxes too; a box cleared is remembered where the file had no line for it",
     {"--to=utf-8", "{mail}"},
     {{std::string("file: ") + utf8::kLogDialogTitle + " [proposes mail file.mbx.log in {dir}] [ ] " +
           utf8::kDecodeCheck + " [x] " + utf8::kUtf8Check,
       std::string("click ") + utf8::kUtf8Check + ";{log}"},
      {kSuccessBox, "OK"}},
     0,
     LogAfter::Whole,
     nullptr,
     "",
     false,
     "out.log",
     "decode = no",
     "decode = no\nencoding = shift_jis\n"},
    {"the encoding refusal tells a window user to change the box, not to give --to",
     {"{mail}"},
     {{kLogDialog, std::string("click ") + utf8::kUtf8Check + ";{log}"},
      {ErrorBox(
           "{log} holds Shift-JIS text; UTF-8 lines are not added to it (to add Shift-JIS lines, clear the check box "
           "for UTF-8 in the log dialog)"),
       "OK"}},
     1,
     LogAfter::Unchanged,
     "old line \x82\xa0\r\n",  // Shift-JIS text
     "",
     false,
     "out.log",
     nullptr,
     "encoding = utf-8\n"},
};

void PrintTo(const FlowCase& c, std::ostream* out) { *out << c.why; }

class ProgramFlow : public testing::TestWithParam<FlowCase> {
protected:
    void SetUp() override {
        dir_ = MakeTempDir("nisaru-gui-XXXXXX");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_P(ProgramFlow, EndsAsTheUserChose) {
    const FlowCase& c = GetParam();
    const fs::path mail = dir_ / "mail file.mbx";
    const fs::path log = dir_ / c.logName;
    const fs::path transcript = dir_ / "dialogs.txt";
    WriteFile(mail, MailText(kMessages));
    if (c.oldLog) WriteFile(log, c.oldLog);
    const fs::path settings = dir_ / "config/nisaru/nisaru.conf";
    if (c.settings) {
        fs::create_directories(settings.parent_path());
        WriteFile(settings, c.settings);
    }

    std::vector<std::string> args{"nisaru"};
    for (const std::string& a : c.args) args.push_back(Expand(a, dir_));
    std::vector<Step> plan;
    std::vector<std::string> expected;
    for (const Step& s : c.steps) {
        plan.push_back({Expand(s.seen, dir_), Expand(s.answer, dir_)});
        expected.push_back(plan.back().seen);
    }

    const ChildEnd end = RunChild([&] {
        UseOffscreenQt(dir_);
        TranscriptFd = ::open(transcript.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        Plan = plan;
        if (c.slowReads) FileSys.read = SlowRead;
        qAddPreRoutine(StartDriver);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        NisaruMain(static_cast<int>(args.size()), argv.data());
    });

    std::vector<std::string> seen;
    std::istringstream lines(ReadFile(transcript));
    for (std::string line; std::getline(lines, line);) seen.push_back(line);
    SCOPED_TRACE(c.why);
    ASSERT_FALSE(end.timedOut) << "the program did not end; dialogs seen:\n" << ReadFile(transcript);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(end.exitCode, c.exitCode);

    const std::string whole = LogText(kMessages);
    switch (c.log) {
        case LogAfter::Absent: EXPECT_FALSE(fs::exists(log)); break;
        case LogAfter::Unchanged: EXPECT_TRUE(BytesEqual(c.oldLog, ReadFile(log))); break;
        case LogAfter::Whole: EXPECT_TRUE(BytesEqual(std::string(c.kept) + whole, ReadFile(log))); break;
        case LogAfter::WholeUtf8:
            EXPECT_TRUE(BytesEqual(IconvRead("CP932", whole).value_or("(iconv)"), ReadFile(log)));
            break;
        case LogAfter::ShortPrefix: {
            const std::string got = ReadFile(log);
            EXPECT_LT(got.size(), whole.size()) << "the abort came too late to be seen";
            EXPECT_TRUE(BytesEqual(whole.substr(0, got.size()), got));
            break;
        }
    }
    // The settings file keeps its lines; a choice changed in the dialog
    // changes its value alone.
    if (const char* after = c.settingsAfter ? c.settingsAfter : c.settings)
        EXPECT_TRUE(BytesEqual(after, ReadFile(settings)));
    else
        EXPECT_FALSE(fs::exists(settings));
}

INSTANTIATE_TEST_SUITE_P(Gui, ProgramFlow, testing::ValuesIn(kFlows));

// --- The progress window alone ------------------------------------------------

class ProgressWindow : public testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTempDir("nisaru-gui-XXXXXX");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs checks in a child with the window shown as the program shows it.
    void InShownWindow(const std::function<void()>& checks) {
        const ChildEnd end = RunChild([&] {
            UseOffscreenQt(dir_);
            const HAB hab = WinInitialize(0);
            WinCreateMsgQueue(hab, 0);
            SliderSteps = 255;
            SliderPos = 0;
            SliderData = SLDCDATA{sizeof(SLDCDATA), 255, 0, 0, 0};
            CreateProgressWindow(hab);
            EXPECT_FALSE(NativeOf(hwndFrame)->isVisible()) << "the frame shows before it has a size";
            ShowProgressWindow();
            checks();
            _exit(testing::Test::HasFailure() ? 1 : 0);
        });
        ASSERT_FALSE(end.timedOut);
        EXPECT_EQ(end.exitCode, 0) << "the child's failures are printed above";
    }
    fs::path dir_;
};

bool Near(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) < 24;
}

// Sets the counters and delivers one progress notification.
void Progress(std::int64_t read, std::int64_t size) {
    MailSize.store(size);
    BytesRead.store(read);
    ClientWndProc(hwndClient, WM_PROGRESS, nullptr, nullptr);
}

// The file dialog shows a file's name, size, type and date whole.
TEST_F(ProgressWindow, FileDialogColumnsShowWhatTheyHold) {
    for (const char* name : {"inbox.mail", "a-mail-file-with-a-rather-long-name-2026.mbox", "ログ.txt"})
        std::ofstream(dir_ / name) << std::string(52'000'000 / 1000, 'x');
    InShownWindow([this] {
        int checked = 0;
        QTimer::singleShot(0, [&] {
            auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            auto* view = chooser ? chooser->findChild<QTreeView*>(QStringLiteral("treeView")) : nullptr;
            if (!view) {
                ADD_FAILURE() << "no file dialog with its list of files";
                if (chooser) chooser->reject();
                return;
            }
            const auto rowsShown = [view] { return view->model()->rowCount(view->rootIndex()) == 3; };
            for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                 !rowsShown() && std::chrono::steady_clock::now() < deadline;)
                QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            QApplication::processEvents();
            for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row)
                for (int column = 0; column < view->model()->columnCount(view->rootIndex()); ++column) {
                    const QString text = view->model()->index(row, column, view->rootIndex()).data().toString();
                    EXPECT_LE(view->fontMetrics().horizontalAdvance(text), view->columnWidth(column))
                        << "row " << row << ", column " << column << ": " << text.toStdString();
                    ++checked;
                }
            chooser->reject();
        });
        FILEDLG dialog{};
        dialog.cbSize = sizeof dialog;
        dialog.fl = FDS_OPEN_DIALOG | FDS_ENABLEFILELB;
        const std::string start = (dir_ / "inbox.mail").string();
        std::memcpy(dialog.szFullFile, start.c_str(), start.size() + 1);
        WinFileDlg(HWND_DESKTOP, hwndFrame, &dialog);
        EXPECT_EQ(checked, 12) << "three files of four columns";
    });
}

// The record's check boxes stand under the file name field, in its column,
// drawn whole and set as the record says; what the user clicks comes back
// in the record when the dialog is accepted, and nothing when cancelled.
TEST_F(ProgressWindow, FileDialogCheckBoxesUnderTheFileName) {
    InShownWindow([this] {
        for (const bool accept : {true, false}) {
            SCOPED_TRACE(accept ? "accepted" : "cancelled");
            QTimer::singleShot(0, [&] {
                auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
                auto* name = chooser ? chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")) : nullptr;
                const QList<QCheckBox*> boxes = chooser ? chooser->findChildren<QCheckBox*>() : QList<QCheckBox*>();
                if (!name || boxes.size() != 2) {
                    ADD_FAILURE() << "no file dialog with a name field and two check boxes";
                    if (chooser) chooser->reject();
                    return;
                }
                QApplication::processEvents();
                const QImage shot = chooser->grab().toImage();
                int bottom = name->mapTo(chooser, QPoint(0, name->height())).y();
                for (int k = 0; k < 2; ++k) {
                    QCheckBox* box = boxes[k];
                    SCOPED_TRACE(box->text().toStdString());
                    EXPECT_EQ(box->text(), k == 0 ? utf8::kDecodeCheck : utf8::kUtf8Check);
                    EXPECT_EQ(box->isChecked(), k == 1) << "as the record sets it";
                    const QRect at(box->mapTo(chooser, QPoint(0, 0)), box->size());
                    EXPECT_TRUE(box->isVisible());
                    EXPECT_GE(at.top(), bottom) << "under the name field and the box above it";
                    EXPECT_EQ(at.left(), name->mapTo(chooser, QPoint(0, 0)).x()) << "in the name field's column";
                    EXPECT_GE(at.width(), box->sizeHint().width()) << "its text cut";
                    EXPECT_TRUE(chooser->rect().contains(at));
                    // Drawn: more than one colour where it stands.
                    const QImage part = shot.copy(at);
                    bool drawn = false;
                    for (int y = 0; y < part.height() && !drawn; ++y)
                        for (int x = 0; x < part.width() && !drawn; ++x) drawn = part.pixel(x, y) != part.pixel(0, 0);
                    EXPECT_TRUE(drawn) << "nothing drawn in the check box";
                    bottom = at.bottom();
                }
                boxes[0]->click();
                boxes[1]->click();
                if (accept) {
                    name->setText(QString::fromStdString((dir_ / "out.log").string()));
                    static_cast<QDialog*>(chooser)->accept();
                } else {
                    chooser->reject();
                }
            });
            FDCHECK checks[] = {{kDecodeCheck, FALSE}, {kUtf8Check, TRUE}};
            FILEDLG dialog{};
            dialog.cbSize = sizeof dialog;
            dialog.fl = FDS_SAVEAS_DIALOG | FDS_ENABLEFILELB;
            dialog.paChecks = checks;
            dialog.cChecks = 2;
            WinFileDlg(HWND_DESKTOP, hwndFrame, &dialog);
            EXPECT_EQ(dialog.lReturn, accept ? DID_OK : DID_CANCEL);
            EXPECT_EQ(checks[0].fChecked, accept ? TRUE : FALSE);
            EXPECT_EQ(checks[1].fChecked, accept ? FALSE : TRUE);
        }
    });
}

TEST_F(ProgressWindow, StandsWherePmPlacesItWithTheClientInside) {
    InShownWindow([] {
        QWidget* frame = NativeOf(hwndFrame);
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        // 300 x 150 with its lower left corner at (100, 100) from the screen's;
        // the client is what the 4-pixel border and the 20-pixel title leave.
        EXPECT_TRUE(frame->isVisible());
        EXPECT_EQ(frame->geometry(), QRect(104, screen.height() - 100 - 150 + 24, 292, 122));
        EXPECT_EQ(frame->minimumSize(), frame->maximumSize()) << "the frame can be resized";
        EXPECT_EQ(frame->windowTitle(), "Nisaru2.04PM");
        EXPECT_TRUE(frame->windowFlags() & Qt::WindowMinimizeButtonHint);
        EXPECT_FALSE(frame->windowFlags() & Qt::WindowMaximizeButtonHint);
        RECTL rect;
        WinQueryWindowRect(hwndClient, &rect);
        EXPECT_EQ(std::vector<LONG>({rect.xLeft, rect.yBottom, rect.xRight, rect.yTop}),
                  std::vector<LONG>({0, 0, 292, 122}));
        // Children from the client's lower left: the button at (200, 10), the
        // slider at (0, 40) with its 20-pixel shaft centred in its 30 pixels.
        QPushButton* button = AbortButton();
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), utf8::kAbortLabel);
        EXPECT_EQ(button->geometry(), QRect(200, 122 - 40, 80, 30));
        auto* bar = NativeOf(hwndClient)->findChild<QProgressBar*>();
        ASSERT_NE(bar, nullptr);
        EXPECT_TRUE(bar->isVisible());
        EXPECT_FALSE(bar->isTextVisible());
        EXPECT_EQ(bar->geometry(), QRect(0, 122 - 70 + 5, 292, 20));
        EXPECT_EQ(QFontInfo(QApplication::font()).family(), "Noto Sans CJK JP");
    });
}

TEST_F(ProgressWindow, PaintsTheTextBandOnPaleGreyAndFillsTheBarUpToTheArm) {
    InShownWindow([] {
        QWidget* client = NativeOf(hwndClient);
        auto* bar = client->findChild<QProgressBar*>();
        const QRgb paleGrey = qRgb(204, 204, 204);

        // 100 of 400 bytes is 63.75 of 255: the arm goes to 63.
        Progress(100, 400);
        EXPECT_EQ(SliderPos, 63);
        EXPECT_EQ(bar->value(), 63);
        EXPECT_EQ(bar->maximum(), 255);
        const QImage quarter = client->grab().toImage();
        ASSERT_EQ(quarter.size(), QSize(292, 122));
        // Pale grey everywhere but in the text band (10 to 40 pixels below the
        // top) and the controls; the text black and centred in the band.
        int left = 292, right = -1;
        for (int y = 0; y < 52; ++y)
            for (int x = 0; x < 292; ++x) {
                const QRgb pixel = quarter.pixel(x, y);
                if (y < 10 || y >= 40) {
                    ASSERT_TRUE(Near(pixel, paleGrey)) << "at " << x << "," << y;
                } else if (qGray(pixel) < 96) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
            }
        // The text's advance centred: its ink starts at the left edge of its
        // first character and ends inside the last one (a full stop).
        ASSERT_GE(right, 0) << "no text in the band";
        const int advance = QFontMetrics(QApplication::font()).horizontalAdvance(QString::fromUtf8(utf8::kWaitText));
        EXPECT_NEAR(left, (292 - advance) / 2, 3) << "the text is not centred";
        EXPECT_LT(right, left + advance);
        EXPECT_GT(right, left + advance * 13 / 14) << "the text ends early";

        // Filled at a tenth of the shaft, empty at nine tenths; full at the end.
        const int shaftMiddle = 122 - 70 + 15;
        EXPECT_FALSE(Near(quarter.pixel(29, shaftMiddle), quarter.pixel(262, shaftMiddle)));
        Progress(400, 400);
        EXPECT_EQ(SliderPos, 255);
        EXPECT_EQ(bar->value(), bar->maximum());
        const QImage full = client->grab().toImage();
        EXPECT_TRUE(Near(full.pixel(262, shaftMiddle), quarter.pixel(29, shaftMiddle)));
    });
}

// A mail of unknown size (a pipe) has no position: the bar shows that the
// run goes on, and the slider's text how much has been read.
TEST_F(ProgressWindow, AMailOfUnknownSizeMakesABusyBar) {
    InShownWindow([] {
        auto* bar = NativeOf(hwndClient)->findChild<QProgressBar*>();
        Progress(2'500'000, 0);
        EXPECT_EQ(SliderPos, -1);
        EXPECT_EQ(bar->minimum(), 0);
        EXPECT_EQ(bar->maximum(), 0) << "no busy bar";
        EXPECT_EQ(TextToUtf8(PmFindWindow(hwndSlider)->text), "2.5 MB read");
        Progress(100, 400);
        EXPECT_EQ(bar->maximum(), 255) << "a known size shows its part again";
        EXPECT_EQ(bar->value(), 63);
    });
}

// Where fontconfig knows no font that holds Japanese, the window says so
// once on standard error, naming the package to install.
TEST_F(ProgressWindow, NoJapaneseFontIsSaidOnce) {
    fs::create_directory(dir_ / "fonts");
    WriteFile(dir_ / "fonts.conf",
              "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
              "<fontconfig><dir>" +
                  (dir_ / "fonts").string() + "</dir><cachedir>" + (dir_ / "cache").string() +
                  "</cachedir></fontconfig>\n");
    const fs::path errors = dir_ / "stderr";
    const ChildEnd end = RunChild([&] {
        const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(98);
        UseOffscreenQt(dir_);
        setenv("FONTCONFIG_FILE", (dir_ / "fonts.conf").c_str(), 1);
        const HAB hab = WinInitialize(0);
        WinTerminate(hab);
        _exit(0);
    });
    ASSERT_FALSE(end.timedOut);
    EXPECT_EQ(end.exitCode, 0);
    const std::string said = ReadFile(errors);
    const std::string line =
        "nisaru: no font with Japanese characters is installed, so the window's texts cannot be shown; "
        "install fonts-noto-cjk (or another package that provides fonts-japanese-gothic)\n";
    const std::size_t at = said.find(line);
    EXPECT_NE(at, std::string::npos) << said;
    EXPECT_EQ(said.find(line, at + 1), std::string::npos) << "said more than once:\n" << said;
}

TEST_F(ProgressWindow, ButtonAndWindowCloseEndTheMessageLoop) {
    InShownWindow([] {
        QMSG message;
        AbortButton()->click();
        EXPECT_FALSE(WinGetMsg(1, &message, NULLHANDLE, 0, 0));
        EXPECT_EQ(message.msg, WM_QUIT);
        // Closing through the window manager is PM's WM_CLOSE: the loop
        // ends, and the window stays until the program takes it down.
        NativeOf(hwndFrame)->close();
        EXPECT_TRUE(NativeOf(hwndFrame)->isVisible());
        EXPECT_FALSE(WinGetMsg(1, &message, NULLHANDLE, 0, 0));
        EXPECT_EQ(message.msg, WM_QUIT);
    });
}

TEST_F(ProgressWindow, MovesOnDuringAMessageBoxWhileWmQuitWaits) {
    InShownWindow([] {
        auto* bar = NativeOf(hwndClient)->findChild<QProgressBar*>();
        MailSize.store(400);
        BytesRead.store(100);
        WinPostMsg(hwndFrame, WM_QUIT, nullptr, nullptr);
        // A notification already queued whose wake was taken before the box.
        WinPostMsg(hwndFrame, WM_PROGRESS, nullptr, nullptr);
        QueueClearWake();
        // The box's own loop runs the checks: each waits for the bar to show
        // what it waits for, up to a deadline that a sanitizer build on a
        // busy machine keeps within.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int shownBeforeWorker = -1, shownAtEnd = -1;
        std::thread worker;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            const bool late = std::chrono::steady_clock::now() > deadline;
            if (!worker.joinable()) {
                if (bar->value() != 63 && !late) return;
                shownBeforeWorker = bar->value();
                // Two notifications 5 ms apart: the second is held back and
                // must still arrive while the box is open.
                worker = std::thread([] {
                    BytesRead.store(200);
                    WinPostMsg(hwndFrame, WM_PROGRESS, nullptr, nullptr);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    BytesRead.store(300);
                    WinPostMsg(hwndFrame, WM_PROGRESS, nullptr, nullptr);
                });
                return;
            }
            if (bar->value() != 191 && !late) return;
            shownAtEnd = bar->value();
            watch.stop();
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                box->buttons().front()->click();
            else
                ADD_FAILURE() << "the message box is not open";
        });
        watch.start(1);
        WinMessageBox(HWND_DESKTOP, hwndClient, "?", "?", 0, MB_OK);
        worker.join();
        EXPECT_EQ(shownBeforeWorker, 63) << "the notification queued before the box was not shown during it";
        EXPECT_EQ(shownAtEnd, 191) << "the held-back notification did not arrive during the box";
        QMSG message;
        EXPECT_FALSE(WinGetMsg(1, &message, NULLHANDLE, 0, 0)) << "WM_QUIT was lost during the box";
    });
}

}  // namespace
