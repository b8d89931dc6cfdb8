// SPDX-License-Identifier: GPL-3.0-or-later
// The terminal backend, for runs without a display (over ssh, in a text
// console, with pipes).  What it gives each PM element:
//   progress window  one status line: the client's text, a bar and the
//                    percentage of the slider (where its arm has no position,
//                    its text: the bytes read), the button as "Ctrl-C: ..."
//                    hint; redrawn in place at most four times a second, and
//                    only where the output is a terminal (otherwise the text
//                    is printed once)
//   file dialog      a prompt with the dialog's title; on a terminal GNU
//                    readline with line editing and file-name completion,
//                    the name the dialog proposes standing on the line, else
//                    one line of standard input; an empty answer or the end
//                    of input cancels, a relative name is made absolute;
//                    its check boxes are lines above the prompt, toggled by
//                    F2, F3, ... on a terminal (through a pipe they stay)
//   message box      caption and text; MB_YESNO reads はい/いいえ (or y/n,
//                    yes/no) and asks again on anything else, the end of
//                    input answering No; MB_OK waits for Enter on a terminal
//   abort button     Ctrl-C (SIGINT) presses it
//   failure box      its text on standard error
// Output goes to standard error, or to the terminal itself when standard
// error is redirected while standard input is a terminal; answers always
// come from standard input, so that a pipe can give them.  Signals reach the
// main thread through a self-pipe; while a prompt waits, posted messages
// keep being dispatched, so the worker goes on and WM_QUIT stays queued.
//
// Signals.  Ctrl-C during the run presses the abort button; at the question
// that follows a second Ctrl-C answers Yes.  At a file prompt it cancels,
// at a question before the run it answers No, at an MB_OK box it dismisses.
// SIGTERM and SIGHUP stop the run the way a confirmed abort does (PmStop in
// backend.h): the button is pressed, and every prompt from then on takes
// the answer that ends the run at once, so the shell's own shutdown closes
// the log with what was produced.  All three end a blocking open of the
// main thread (a pipe with no other end) with EINTR.
//
// Implements every entry of PmBackend but endPaint and fillRect: the
// client's painting is only its text, which drawText collects for the
// status line, so there is nothing to fill and no painting to end.
#include <fcntl.h>
#include <poll.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <readline/tilde.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>

#include "platform/backend.h"
#include "platform/queue.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "resources/texts.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kRedrawInterval{250};
constexpr int kMaxBar = 50;

// The terminal and the output that the prompts and the status line go to.
struct TerminalState {
    FILE* out = stderr;
    bool outIsOwn = false;       // out is the terminal opened by name, closed at the end
    bool outIsTerminal = false;  // the status line is redrawn in place
    bool inIsTerminal = false;   // answers through readline, and MB_OK waits for Enter
};
TerminalState Terminal;

// The status line: the progress window's parts, as the core created them,
// and what the line shows of them.
struct StatusLineState {
    HWND frame = NULLHANDLE;
    HWND client = NULLHANDLE;
    HWND slider = NULLHANDLE;
    HWND button = NULLHANDLE;
    std::string paintedText;   // what the client draws during one paint
    bool dirty = false;        // the line no longer shows the windows' state
    bool shown = false;        // a status line stands on the screen, unfinished
    bool textPrinted = false;  // output is no terminal: the text went out once
    Clock::time_point lastDraw;
};
StatusLineState Status;

// The signals taken from the signal pipe and not yet acted on.
struct SignalState {
    int interrupts = 0;               // Ctrl-Cs
    bool pressedByInterrupt = false;  // the question now due was raised by Ctrl-C
};
SignalState Signals;

// The readline prompt now open, and what it ended with.
struct PromptState {
    bool open = false;
    bool done = false;
    bool atEnd = false;
    std::string proposed;  // the editable text the line starts with
    std::string line;
    FILEDLG* checks = nullptr;  // the file prompt's check boxes, which its keys toggle
};
PromptState Prompt;

// The keys that toggle the check boxes of a file prompt, and the escape
// sequences that terminals send for them (xterm and its kind, rxvt, the
// Linux console).
struct CheckKey {
    const char* name;
    const char* sequences[3];
};
constexpr CheckKey kCheckKeys[] = {
    {"F2", {"\\eOQ", "\\e[12~", "\\e[[B"}},
    {"F3", {"\\eOR", "\\e[13~", "\\e[[C"}},
};

// Standard input when it is no terminal: bytes read past the last answer.
struct StdinState {
    std::string ahead;
    bool ended = false;
};
StdinState Stdin;

// Writes to the user.  A message that cannot be written (the terminal went
// away) has nowhere else to go, so the result is not examined.
void Write(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), Terminal.out);
    std::fflush(Terminal.out);
}

// A system text (Shift-JIS with marked file names) on a line of its own.
void Say(std::string_view text) { Write(TextToLocale(text) + "\n"); }

// Columns that the text takes on the terminal; the byte count of its
// longest head that fits into maxCols goes to *fitting.
int Columns(std::string_view s, int maxCols, std::size_t* fitting) {
    std::mbstate_t state{};
    int cols = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        wchar_t wc;
        std::size_t n = std::mbrtowc(&wc, s.data() + i, s.size() - i, &state);
        int w = 1;
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
            state = std::mbstate_t{};
            n = 1;
        } else {
            if (n == 0) n = 1;
            w = std::max(0, wcwidth(wc));
        }
        if (cols + w > maxCols) break;
        cols += w;
        i += n;
    }
    if (fitting) *fitting = i;
    return cols;
}

int TerminalWidth() {
    winsize ws{};
    if (ioctl(fileno(Terminal.out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

bool Shown(const PmWindow* w) { return w && w->visible && w->cx > 0 && w->cy > 0; }

// The client's text as it draws it now.
std::string ClientText() {
    Status.paintedText.clear();
    if (PmFindWindow(Status.client)) PmPaintWindow(Status.client);
    return TextToLocale(Status.paintedText);
}

// The status line for a terminal of the given width: the text, the bar
// with the percentage, the button's hint.  The last three columns stay
// free for the ^C that the terminal echoes behind it (which the next
// redraw covers); at the last column the echo would wrap.  What does not
// fit goes: the hint first, then the bar, then the end of the text.
std::string StatusLine(const std::string& text, int width) {
    const PmWindow* slider = PmFindWindow(Status.slider);
    const PmWindow* button = PmFindWindow(Status.button);
    const int room = std::max(0, width - 3);
    std::size_t textBytes;
    const int textCols = Columns(text, room, &textBytes);
    std::string line = text.substr(0, textBytes);
    int left = room - textCols;

    std::string hint;
    if (button && button->visible) hint = "  Ctrl-C: " + TextToLocale(button->text);
    const int hintCols = Columns(hint, INT_MAX, nullptr);

    if (slider && slider->visible && slider->sliderArm < 0) {
        // No position (a mail of unknown size): what the slider says, the
        // bytes read, in place of the bar and the percentage.
        const std::string said = " " + TextToLocale(slider->text);
        const int saidCols = Columns(said, INT_MAX, nullptr);
        if (left < saidCols) return line;
        return left - saidCols >= hintCols ? line + said + hint : line + said;
    }

    if (slider && slider->visible && slider->sliderIncrements > 0) {
        const int scale = slider->sliderIncrements;
        // An arm past the scale (a file that grew) shows a full bar.
        const int arm = std::clamp(slider->sliderArm, 0, scale);
        char percent[16];
        std::snprintf(percent, sizeof percent, " %3d%%", arm * 100 / scale);
        constexpr int kFrame = 3;  // " [" and "]"
        constexpr int kMinBar = 10;
        if (left - hintCols < kFrame + kMinBar + 5) {
            hint.clear();
            if (left < kFrame + kMinBar + 5) return left >= 5 ? line + percent : line;
        }
        const int bar = std::min(kMaxBar, left - kFrame - 5 - (hint.empty() ? 0 : hintCols));
        const int filled = bar * arm / scale;
        line += " [" + std::string(filled, '#') + std::string(bar - filled, '-') + "]" + percent;
        return line + hint;
    }
    return left >= hintCols ? line + hint : line;
}

// Brings the status line up to date: redrawn in place on a terminal,
// otherwise the text once, when the window is first shown.
void DrawLine() {
    Status.dirty = false;
    Status.lastDraw = Clock::now();
    if (!Shown(PmFindWindow(Status.frame))) return;
    if (!Terminal.outIsTerminal) {
        if (!Status.textPrinted) Write(ClientText() + "\n");
        Status.textPrinted = true;
        return;
    }
    Write("\r" + StatusLine(ClientText(), TerminalWidth()) + "\x1b[K");
    Status.shown = true;
}

// Ends the status line so that the next output starts on a line of its
// own; with refresh it shows the latest state first (and covers a ^C that
// the terminal echoed into it), also where the line that an earlier box
// ended has not been drawn again since: so a box always follows the state
// it speaks of.  The line is drawn anew later.  Output that is no terminal
// gets the text here when the worker ended before the loop first waited,
// where the text is otherwise printed.
void FinishLine(bool refresh) {
    if (refresh && (Status.shown || Status.dirty || !Terminal.outIsTerminal)) DrawLine();
    if (!Status.shown) return;
    Write("\n");
    Status.shown = false;
    Status.dirty = true;
}

// Takes what the signal handler sent.
void TakeSignals() {
    while (const int sig = SignalTake()) {
        switch (sig) {
            case SIGINT: ++Signals.interrupts; break;
            case SIGTERM:
            case SIGHUP: PmStop(); break;
            case SIGWINCH:
                Status.dirty = true;
                if (Prompt.open) rl_resize_terminal();
                break;
            case SIGCONT:
                // Back from a stop: the shell may have reset the terminal
                // meanwhile, so readline sets it up again.
                Status.dirty = true;
                if (Prompt.open) {
                    rl_deprep_terminal();
                    rl_prep_terminal(1);
                    rl_forced_update_display();
                }
                break;
            default: break;
        }
    }
}

enum class Wake { Input, Interrupt, Stop };

// The wait of a prompt: dispatches the posted messages (WM_QUIT stays
// queued) until standard input is readable, a Ctrl-C or a stop comes.
Wake WaitModal() {
    for (;;) {
        if (PmStopping()) return Wake::Stop;
        if (Signals.interrupts > 0) {
            --Signals.interrupts;
            return Wake::Interrupt;
        }
        QueueClearWake();
        const int waitMs = PmDispatchModal();
        pollfd fds[3] = {{SignalPipeFd(), POLLIN, 0}, {QueueWakeFd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 3, waitMs) < 0 && errno != EINTR) return Wake::Input;  // the read then says what is wrong
        if (fds[0].revents & POLLIN) TakeSignals();
        if (fds[2].revents && !PmStopping() && Signals.interrupts == 0) return Wake::Input;
    }
}

enum class Answer { Line, End, Interrupt, Stop };

void OnReadlineLine(char* text) {
    Prompt.done = true;
    Prompt.atEnd = text == nullptr;
    Prompt.line = text ? text : "";
    std::free(text);
    rl_callback_handler_remove();
    Prompt.open = false;
}

// Puts the prompt's proposed answer on the line, as readline starts it.
int InsertProposed() {
    rl_insert_text(Prompt.proposed.c_str());
    return 0;
}

// One answer from the terminal through readline, with file-name completion
// for file prompts; a proposed answer stands on the line, to be edited.
Answer ReadTerminalLine(const std::string& prompt, bool fileName, const std::string& proposed, std::string& line) {
    rl_inhibit_completion = fileName ? 0 : 1;
    Prompt.done = false;
    Prompt.open = true;
    Prompt.proposed = proposed;
    rl_startup_hook = proposed.empty() ? nullptr : InsertProposed;
    rl_callback_handler_install(prompt.c_str(), OnReadlineLine);
    rl_startup_hook = nullptr;
    while (!Prompt.done) {
        const Wake wake = WaitModal();
        if (wake == Wake::Input) {
            rl_callback_read_char();
            continue;
        }
        // Cut short: what was typed is dropped and the terminal given back.
        if (wake == Wake::Interrupt) rl_echo_signal_char(SIGINT);
        rl_callback_sigcleanup();
        rl_free_line_state();
        rl_callback_handler_remove();
        Prompt.open = false;
        Write("\n");
        return wake == Wake::Interrupt ? Answer::Interrupt : Answer::Stop;
    }
    if (Prompt.atEnd) {
        Write("\n");
        return Answer::End;
    }
    line = Prompt.line;
    if (fileName && !line.empty()) add_history(line.c_str());
    return Answer::Line;
}

// One line of standard input that is no terminal; the answer is shown
// after the prompt, as a terminal would have echoed it.
Answer ReadPlainLine(const std::string& prompt, std::string& line) {
    Write(prompt);
    for (;;) {
        std::size_t lf = Stdin.ahead.find('\n');
        if (lf != std::string::npos || (Stdin.ended && !Stdin.ahead.empty())) {
            line = Stdin.ahead.substr(0, lf);
            Stdin.ahead.erase(0, lf == std::string::npos ? lf : lf + 1);
            Write(TextToLocale(PathText(line)) + "\n");
            return Answer::Line;
        }
        if (Stdin.ended) {
            Write("\n");
            return Answer::End;
        }
        const Wake wake = WaitModal();
        if (wake != Wake::Input) {
            Write("\n");
            return wake == Wake::Interrupt ? Answer::Interrupt : Answer::Stop;
        }
        char buffer[4096];
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0) {
            Stdin.ahead.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            Stdin.ended = true;
        } else if (errno != EINTR && errno != EAGAIN) {
            // Nothing more can be read: later questions take their answer
            // for the end of input.
            Write(std::string("\nnisaru: standard input: ") + std::strerror(errno));
            Stdin.ended = true;
        }
    }
}

// One answer to a prompt (in the locale's encoding), without its line end.
// On a terminal a proposed answer stands on the line to be edited; from a
// pipe the answer is what the pipe says.
Answer ReadAnswer(const std::string& prompt, bool fileName, std::string& line, const std::string& proposed = {}) {
    line.clear();
    if (PmStopping()) {
        Write(prompt + "\n");
        return Answer::Stop;
    }
    return Terminal.inIsTerminal ? ReadTerminalLine(prompt, fileName, proposed, line) : ReadPlainLine(prompt, line);
}

// Blanks and a CR around an answer are not meant: completion leaves a
// blank behind, a pasted line may carry them, a CR LF file its CR.
std::string Trimmed(const std::string& s) {
    const char* blanks = " \t\r";
    const std::size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// ~ and ~user as a shell would read them; a relative name is taken
// relative to the current directory.  When that cannot be found the name
// stays relative, which opening resolves the same way.
std::string FullPath(const std::string& answer) {
    std::string path = answer;
    if (path[0] == '~') {
        char* expanded = tilde_expand(path.c_str());
        path = expanded;
        std::free(expanded);
    }
    if (path[0] == '/') return path;
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) return path;
    std::string full = std::string(cwd) + "/" + path;
    std::free(cwd);
    return full;
}

// The check boxes of the open file prompt, a line each: its key, its state
// and its text.
void ShowChecks() {
    const FILEDLG* dialog = Prompt.checks;
    for (ULONG k = 0; dialog && k < dialog->cChecks && k < std::size(kCheckKeys); ++k)
        Write(std::string(kCheckKeys[k].name) + (dialog->paChecks[k].fChecked ? " [x] " : " [ ] ") +
              TextToLocale(dialog->paChecks[k].pszText ? dialog->paChecks[k].pszText : "") + "\n");
}

// A check box's key: it toggles, and the boxes are shown again above the
// prompt, as readline lists completions.
template <ULONG K>
int ToggleCheck(int /*count*/, int /*key*/) {
    if (!Prompt.checks || K >= Prompt.checks->cChecks) return 0;
    BOOL& checked = Prompt.checks->paChecks[K].fChecked;
    checked = checked ? FALSE : TRUE;
    rl_crlf();
    ShowChecks();
    rl_on_new_line();
    rl_redisplay();
    return 0;
}

void BindCheckKeys() {
    rl_command_func_t* const toggles[] = {ToggleCheck<0>, ToggleCheck<1>};
    static_assert(std::size(toggles) == std::size(kCheckKeys));
    for (std::size_t k = 0; k < std::size(kCheckKeys); ++k)
        for (const char* sequence : kCheckKeys[k].sequences) rl_bind_keyseq(sequence, toggles[k]);
}

bool Initialize() {
    Terminal.inIsTerminal = isatty(STDIN_FILENO) == 1;
    if (Terminal.inIsTerminal && isatty(STDERR_FILENO) != 1) {
        // Standard error is redirected, but the user types at a terminal:
        // the prompts and the status line go there.
        if (FILE* tty = std::fopen("/dev/tty", "we")) {
            Terminal.out = tty;
            Terminal.outIsOwn = true;
        }
    }
    // A dumb terminal (an editor's shell buffer) cannot redraw a line.
    const char* term = std::getenv("TERM");
    Terminal.outIsTerminal = isatty(fileno(Terminal.out)) == 1 && !(term && std::strcmp(term, "dumb") == 0);
    if (!SignalsCatchStops()) {
        std::fprintf(stderr, "nisaru: pipe: %s\n", std::strerror(errno));
        return false;
    }
    SignalCatch(SIGWINCH);
    SignalCatch(SIGCONT);
    if (Terminal.inIsTerminal) {
        rl_readline_name = "nisaru";
        rl_instream = stdin;
        rl_outstream = Terminal.out;
        rl_catch_signals = 0;  // signals come through the self-pipe
        rl_catch_sigwinch = 0;
        rl_change_environment = 0;
        // The whole answer is one file name, blanks included.
        rl_completer_word_break_characters = "";
        BindCheckKeys();
    }
    return true;
}

void Terminate() {
    FinishLine(false);
    if (Terminal.outIsOwn) std::fclose(Terminal.out);
    Terminal.out = stderr;
    Terminal.outIsOwn = false;
}

void CreateWindow(PmWindow& w) {
    switch (w.kind) {
        case PmKind::Frame: Status.frame = w.hwnd; break;
        case PmKind::Client:
            if (w.parent == Status.frame) Status.client = w.hwnd;
            break;
        case PmKind::Slider: Status.slider = w.hwnd; break;
        case PmKind::Button: Status.button = w.hwnd; break;
    }
    Status.dirty = true;
}

void DestroyWindow(PmWindow& w) {
    if (w.hwnd == Status.frame || w.hwnd == Status.client) FinishLine(false);
    for (HWND* h : {&Status.frame, &Status.client, &Status.slider, &Status.button})
        if (*h == w.hwnd) *h = NULLHANDLE;
}

void UpdateWindow(PmWindow& w, ULONG /*swpFlags*/) {
    if (w.hwnd == Status.frame && !Shown(&w)) FinishLine(false);
    Status.dirty = true;
}

void Invalidate(PmWindow& /*w*/) { Status.dirty = true; }

// A presentation space is the window it draws into.
HPS BeginPaint(PmWindow& w) { return w.hwnd; }

void DrawText(HPS hps, std::string_view text, const RECTL& /*rect*/, LONG /*fg*/, LONG /*bg*/, ULONG /*flags*/) {
    if (hps != Status.client) return;
    if (!Status.paintedText.empty()) Status.paintedText += ' ';
    Status.paintedText += text;
}

ULONG MessageBox(PmWindow* /*owner*/, std::string_view text, std::string_view caption, ULONG style) {
    FinishLine(true);
    Say(std::string(caption) + ": " + std::string(text));
    const bool byInterrupt = Signals.pressedByInterrupt;
    Signals.pressedByInterrupt = false;
    std::string line;
    if ((style & kMbButtonTypes) != MB_YESNO) {
        // Boxes with one button; on a terminal the user reads it first.
        if (Terminal.inIsTerminal) ReadAnswer("[Enter] ", false, line);
        return MBID_OK;
    }
    const std::string yes = TextToLocale(kYes);
    const std::string no = TextToLocale(kNo);
    const std::string prompt = "(" + yes + "/" + no + ") ";
    for (;;) {
        switch (ReadAnswer(prompt, false, line)) {
            case Answer::Line: {
                std::string a = Trimmed(line);
                for (char& c : a)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                if (a == yes || a == "y" || a == "yes") return MBID_YES;
                if (a == no || a == "n" || a == "no") return MBID_NO;
                break;  // asked again
            }
            case Answer::End:
                // No one is left to answer.  A Ctrl-C that raised this
                // question from a pipe stands: otherwise it could never abort.
                return byInterrupt && !Terminal.inIsTerminal ? MBID_YES : MBID_NO;
            case Answer::Interrupt:
            case Answer::Stop: return PmStopAnswer(style);
        }
    }
}

BOOL FileDialog(PmWindow* /*owner*/, FILEDLG& dialog) {
    FinishLine(true);
    dialog.lReturn = DID_CANCEL;
    const std::string prompt = TextToLocale(dialog.pszTitle ? dialog.pszTitle : "") + ": ";
    std::string proposed = dialog.szFullFile;
    // Through a pipe no key can toggle them: they stay as they are.
    Prompt.checks = Terminal.inIsTerminal && dialog.paChecks ? &dialog : nullptr;
    ShowChecks();
    struct ChecksClosed {
        ~ChecksClosed() { Prompt.checks = nullptr; }
    } closed;
    for (;;) {
        std::string line;
        if (ReadAnswer(prompt, true, line, proposed) != Answer::Line) return TRUE;
        proposed.clear();  // asked again: the answer given is in the history
        const std::string answer = Trimmed(line);
        if (answer.empty()) return TRUE;
        const std::string path = FullPath(answer);
        struct stat st;
        const char* problem = nullptr;
        if (path.size() >= sizeof dialog.szFullFile)
            problem = std::strerror(ENAMETOOLONG);
        else if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            problem = std::strerror(EISDIR);  // a dialog would open the directory; here it is asked again
        if (problem) {
            Write(TextToLocale(PathText(path)) + ": " + problem + "\n");
            continue;
        }
        std::memcpy(dialog.szFullFile, path.c_str(), path.size() + 1);
        dialog.lReturn = DID_OK;
        return TRUE;
    }
}

// Acts on the signals taken while the run is under way: a stop presses the
// button once, each Ctrl-C presses it.  True when it pressed.
bool PressForSignals() {
    if (PmStopping()) return PmPressForStop();
    if (Signals.interrupts == 0 || !PmAbortButton()) return false;
    --Signals.interrupts;
    Signals.pressedByInterrupt = true;
    PmPressButton(Status.button);
    return true;
}

void WaitForMessages(int waitMs) {
    if (PressForSignals()) return;
    if (Status.dirty) {
        const auto due = Status.lastDraw + kRedrawInterval - Clock::now();
        if (due <= Clock::duration::zero()) {
            DrawLine();
        } else {
            const int dueMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due).count());
            waitMs = waitMs < 0 ? dueMs : std::min(waitMs, dueMs);
        }
    }
    pollfd fds[2] = {{QueueWakeFd(), POLLIN, 0}, {SignalPipeFd(), POLLIN, 0}};
    if (poll(fds, 2, waitMs) < 0) return;  // interrupted: the caller comes back
    if (fds[0].revents & POLLIN) QueueClearWake();
    if (fds[1].revents & POLLIN) TakeSignals();
    PressForSignals();
}

void FailureBox(std::string_view text) {
    FinishLine(false);
    if (Prompt.open) rl_callback_handler_remove();  // the terminal as it was
    const std::string s = TextToLocale(text) + "\n";
    std::fwrite(s.data(), 1, s.size(), stderr);
}

}  // namespace

const PmBackend ConsoleBackend = {
    .name = "console",
    .initialize = Initialize,
    .terminate = Terminate,
    .createWindow = CreateWindow,
    .destroyWindow = DestroyWindow,
    .updateWindow = UpdateWindow,
    .invalidate = Invalidate,
    .beginPaint = BeginPaint,
    .drawText = DrawText,
    .messageBox = MessageBox,
    .fileDialog = FileDialog,
    .waitForMessages = WaitForMessages,
    .failureBox = FailureBox,
};
