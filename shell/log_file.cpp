// SPDX-License-Identifier: GPL-3.0-or-later
// The log's opening for both programs, and the look at the encoding of an
// existing log's text.
#include "shell/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>
#include <tuple>

#include "platform/robust.h"
#include "platform/text.h"
#include "resources/texts.h"
#include "shell/ending.h"

namespace {

// Decides whether a run may write its log at a path and opens LogFile there if so. OpenLogFile
// checks identity, then kind, then encoding, then asks the caller, and creates or appends only
// after that, so a refusal leaves the log as it was. The encoding is judged from at most the last
// kTailBytes, trimmed of cut characters. The remaining functions compare a log's time with its
// mail's, test its lock, and set its time to 0, which LogIsUpToDate can never find newer than any
// mail.
constexpr std::int64_t kTailBytes = 64 * 1024;

// The text without a UTF-8 sequence cut at either end: the tail may begin
// inside one (its continuation bytes, at most three), and a log ended by a
// failure may end inside one.
std::string_view WithoutCutSequences(std::string_view text, bool cutAtStart) {
    const auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
    for (int k = 0; cutAtStart && k < 3 && !text.empty() && continuation(text.front()); ++k) text.remove_prefix(1);
    std::size_t behind = 0;
    while (behind < 3 && behind < text.size() && continuation(text[text.size() - 1 - behind])) ++behind;
    // Nothing but continuation bytes, or no text at all: there is no lead byte to look at, and the
    // index below would wrap around.
    if (behind == text.size()) return text;
    const auto lead = static_cast<unsigned char>(text[text.size() - 1 - behind]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // An ending E3 81 has one byte behind a lead that asks for three, 3 > 2, so both go; E3 81 82
    // is complete, 3 > 3 fails, and stays. An ASCII last byte has length 1 and stays too.
    if (length > behind + 1) text.remove_suffix(behind + 1);
    return text;
}

std::string EncodingRefusal(const std::string& path, LogEncoding encoding, LogChoice choice) {
    // The encoding is the one the run wants to write, so each text names the other one as what the
    // log holds.
    const bool utf8 = encoding == LogEncoding::Utf8;
    const char* format =
        choice == LogChoice::CheckBox
            ? (utf8 ? Tr("%s holds Shift-JIS text; UTF-8 lines are not added to it (to add Shift-JIS lines, clear "
                         "the check box for UTF-8 in the log dialog)")
                    : Tr("%s holds UTF-8 text; Shift-JIS lines are not added to it (to add UTF-8 lines, check the "
                         "box for UTF-8 in the log dialog)"))
        : utf8 ? Tr("%s holds Shift-JIS text; UTF-8 lines are not added to it "
                    "(--to=shift_jis adds Shift-JIS)")
               : Tr("%s holds UTF-8 text; Shift-JIS lines are not added to it (--to=utf-8 adds UTF-8)");
    return LocaleTextWith(format, path);
}

}  // namespace

LogTextEncoding EncodingOfLog(const std::string& path) {
    struct stat st {};
    if (FileSys.stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return LogTextEncoding::Unknown;
    InputFile log;
    if (!InputOpen(log, path)) return LogTextEncoding::Unknown;
    const std::int64_t size = InputSize(log);
    // A log of 100000 bytes is read from 34464 on, a shorter one than 65536 from 0.
    const std::int64_t from = std::max<std::int64_t>(0, size - kTailBytes);
    std::string tail(static_cast<std::size_t>(size - from), '\0');
    const ssize_t got = PreadAll(FileSys.pread, log.fd, tail.data(), tail.size(), static_cast<off_t>(from));
    InputClose(log);
    if (got < 0 || log.error) return LogTextEncoding::Unknown;
    // Cut to what was really read, so that the zero bytes the buffer was filled with are not
    // judged. The front is trimmed only when the tail starts past the log's beginning.
    const std::string_view text =
        WithoutCutSequences(std::string_view(tail).substr(0, static_cast<std::size_t>(got)), from > 0);
    // True for an empty text as well, so an empty log takes either encoding.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return LogTextEncoding::Unknown;
    return IsUtf8(text) ? LogTextEncoding::Utf8 : LogTextEncoding::ShiftJis;
}

std::string MailIsLog(const std::string& path, const std::string& name) {
    // Converting a file into itself would make the log grow while it is read.
    if (!InputIsSameFileAs(MailFile, path)) return {};
    return LocaleTextWith(Tr("The log %s is the mail file itself."), name) + "\n" + kUseAnotherName;
}

std::string OpenLogFile(const std::string& path, LogEncoding encoding, AppendDecision askAppend, LogChoice choice) {
    if (std::string refusal = MailIsLog(path, path); !refusal.empty()) return refusal;
    // A new log has no text to clash with and nothing to protect, so it skips the encoding check
    // and the question.
    if (!OutputExists(path)) {
        if (!OutputCreate(LogFile, path)) return LogOpenMessage(path);
        return {};
    }
    // Reported before askAppend, so that nobody is asked about adding to a directory.
    if (struct stat st{}; FileSys.stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return FileMessage(path, kCannotCreate, {EISDIR, "open"});
    // Unknown matches neither pair below, which lets ASCII logs, empty ones and streams through.
    const LogTextEncoding held = EncodingOfLog(path);
    if ((held == LogTextEncoding::ShiftJis && encoding == LogEncoding::Utf8) ||
        (held == LogTextEncoding::Utf8 && encoding == LogEncoding::ShiftJis))
        return EncodingRefusal(path, encoding, choice);
    // Asked last, once nothing else speaks against the log.
    if (std::string refusal = askAppend(path, OutputIsStream(path)); !refusal.empty()) return refusal;
    if (!OutputAppend(LogFile, path)) return LogOpenMessage(path);
    return {};
}

bool LogIsUpToDate(const struct stat& log, const std::string& mail, const std::vector<std::string>& messages) {
    if (mail == "-") return false;
    const auto later = [](const timespec& a, const timespec& b) {
        return std::tie(a.tv_sec, a.tv_nsec) > std::tie(b.tv_sec, b.tv_nsec);
    };
    // A single mail file is compared by its own time, a folder by its messages and the folders
    // added below.
    std::vector<std::string> looked = messages.empty() ? std::vector<std::string>{mail} : messages;
    if (!messages.empty()) {
        std::set<std::string> folders{mail};
        // "m/cur/1" gives "m/cur"; the set keeps a folder with many messages from being looked at
        // more than once.
        for (const std::string& file : messages) folders.insert(file.substr(0, file.rfind('/')));
        // A Maildir's cur/ and new/ also when no message is left in them.
        for (const char* sub : {"/cur", "/new"})
            if (struct stat st{}; FileSys.stat((mail + sub).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                folders.insert(mail + sub);
        looked.insert(looked.end(), folders.begin(), folders.end());
    }
    timespec newest{0, 0};
    for (const std::string& path : looked) {
        struct stat st {};
        if (FileSys.stat(path.c_str(), &st) != 0) return false;
        if (later(st.st_mtim, newest)) newest = st.st_mtim;
    }
    // Strictly later: with equal times the mail may have changed after the log was written, so the
    // log counts as out of date.
    return later(log.st_mtim, newest);
}

bool LogInUse(const std::string& path) {
    const int fd = FileSys.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return false;
    // A shared lock is refused with EWOULDBLOCK only while another holds an exclusive one, so two
    // such looks do not disturb each other. Other errors count as not held. errno is read before
    // close can change it, and close gives up a lock that was obtained.
    const bool held = Restarted([&] { return FileSys.flock(fd, LOCK_SH | LOCK_NB); }) != 0 && errno == EWOULDBLOCK;
    FileSys.close(fd);
    return held;
}

bool LogMarkIncomplete(const std::string& path) {
    struct stat st {};
    if (FileSys.lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // The first entry leaves the access time alone, the second sets the modification time to 0.
    const timespec epoch[2] = {{0, UTIME_OMIT}, {0, 0}};
    return utimensat(AT_FDCWD, path.c_str(), epoch, AT_SYMLINK_NOFOLLOW) == 0;
}
