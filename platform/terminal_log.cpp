// SPDX-License-Identifier: GPL-3.0-or-later
// The log on a terminal in the locale's encoding: a pipe, and a thread
// that converts what comes out of it.
#include "platform/terminal_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/text.h"
#include "platform/thread.h"

namespace {

// The pipe and the terminal; the thread's alone while it runs.
struct TerminalLogState {
    iconv_t converter = reinterpret_cast<iconv_t>(-1);
    InputFile fromLog;  // the pipe's read end
    OutputFile shown;   // the terminal
    int toThread = -1;  // the pipe's write end
    TID thread = 0;
};
TerminalLogState Shown;

// Reads the pipe to its end; what is cut by a piece's end waits for the
// next piece.  After a failed write the pipe is still read, so that the
// log's writes never wait for a terminal that takes nothing.
void ShowLog(std::uintptr_t /*unused*/) {
    constexpr std::size_t kPiece = 64 * 1024;
    std::string pending, converted;
    auto piece = NewFileBlock(kPiece);
    for (;;) {
        const std::size_t got = InputRead(Shown.fromLog, piece.get(), kPiece);
        const bool end = got == 0;
        pending.append(piece.get(), got);
        pending.erase(0, IconvAppend(Shown.converter, pending, "?", !end, converted));
        OutputWrite(Shown.shown, converted.data(), converted.size());
        converted.clear();
        if (end) return;
    }
}

}  // namespace

bool TerminalLogStart(int terminal, const char* codeset, int& logFd) {
    Shown.converter = iconv_open((std::string(codeset) + "//TRANSLIT").c_str(), "UTF-8");
    if (Shown.converter == reinterpret_cast<iconv_t>(-1)) return false;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    InputAdopt(Shown.fromLog, ends[0], "<pipe>");
    OutputAdopt(Shown.shown, terminal, "<stdout>");
    Shown.toThread = ends[1];
    if (DosCreateThread(&Shown.thread, ShowLog, 0, 0, 65536) != NO_ERROR) return false;
    logFd = ends[1];
    return true;
}

FileFailure TerminalLogFinish() {
    FileSys.close(Shown.toThread);
    DosWaitThread(Shown.thread);
    OutputClose(Shown.shown);
    FileSys.close(Shown.fromLog.fd);
    iconv_close(Shown.converter);
    return Shown.shown;
}
