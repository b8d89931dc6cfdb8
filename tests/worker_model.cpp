// SPDX-License-Identifier: GPL-3.0-or-later
#include "worker_model.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "engine/nisaru.h"
#include "header_model.h"
#include "platform/queue.h"

namespace {

// Computes a reference log from a mail one byte at a time, and supplies the memory files, queue
// draining and failing reads used when the real worker runs. ModelConvert cuts the mail into
// lines, tracks message separators, headers and multipart boundaries, and converts the lines it
// keeps. For a worker run, OpenWorkerFiles comes first and TakeLog last, because TakeLog reads the
// log and then closes both descriptors. System call failures end in Die.
std::string UpperCopy(std::string_view line) {
    std::string upper(line);
    for (char& b : upper)
        if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    return upper;
}

// keyword: 0-based position of BOUNDARY=" in the line.
std::string BoundaryValue(const std::string& line, std::size_t keyword) {
    const long p = static_cast<long>(keyword) + 1;  // 1-based, as the rules count
    // One less than what follows the opening quote, so the line's last character, normally the
    // closing quote, is left off. For boundary="ab"; the size is 14 and p is 1, so length is 3 and
    // takes ab" before the quote is erased, giving --ab.
    const long length = static_cast<long>(line.size()) - p - 10;
    std::string boundary = "--";
    if (length > 0) boundary += line.substr(static_cast<std::size_t>(p + 10 - 1), static_cast<std::size_t>(length));
    std::size_t quote = boundary.find('"');
    if (quote != std::string::npos) boundary.erase(quote, 1);
    return boundary;
}

}  // namespace

std::string ModelConvert(std::string_view mail, ModelCounts* counts, bool utf8) {
    ModelCounts unused;
    ModelCounts& count = counts ? *counts : unused;
    bool firstLine = true;
    bool classic = false;    // the first line begins "From " but not "From - "
    bool afterEmpty = true;  // the line before was empty, or there was none
    bool inHeader = true;
    bool alternativeSeen = false;
    std::string boundary;
    int boundaryCount = 0;
    std::string log;
    std::size_t at = 0;
    while (at < mail.size()) {
        std::string line;
        for (;;) {
            char byte = mail[at++];
            // CR and 0x1A vanish wherever they stand, so a line holding nothing else counts as
            // empty.
            if (byte != '\n' && byte != '\r' && byte != '\x1a') line += byte;
            if (byte == '\n' || at == mail.size()) break;
        }
        const bool from = line.compare(0, 5, "From ") == 0;
        const bool fromDash = line.compare(0, 7, "From - ") == 0;
        if (firstLine) classic = from && !fromDash;
        // The first line fixes the style for the whole mail. As afterEmpty starts true, a classic
        // first line is itself a separator.
        const bool separator = classic ? afterEmpty && from : fromDash;
        if (separator || firstLine) ++count.messages;
        if (separator && classic && !firstLine) ++count.classicSeparators;
        firstLine = false;
        afterEmpty = line.empty();
        if (separator) {
            inHeader = true;
            alternativeSeen = false;
            boundary.clear();
            boundaryCount = 0;
            ++count.separators;
        } else if (line.empty()) {
            inHeader = false;
        } else if (line == boundary) {
            ++boundaryCount;
        }
        // The second boundary line and what follows are dropped until a separator resets the
        // count; separators are still recognised because they are tested earlier.
        if (boundaryCount >= 2) {
            ++count.droppedLines;
            continue;
        }
        // Only ASCII letters change and the length stays the same, so a position found here also
        // fits line, whose boundary keeps its case.
        const std::string upper = UpperCopy(line);
        if (upper.find("MULTIPART/ALTERNATIVE") != std::string::npos) alternativeSeen = true;
        const std::size_t keyword = upper.find("BOUNDARY=\"");
        if (inHeader) {
            if (keyword != std::string::npos) {
                boundary = BoundaryValue(line, keyword);
                ++count.headerBoundaries;
            }
            line = ModelDecodeHeader(line);
        } else if (alternativeSeen && boundaryCount == 1 && keyword != std::string::npos) {
            boundary = BoundaryValue(line, keyword);
            alternativeSeen = false;
            boundaryCount = 0;
            ++count.nestedBoundaries;
        }
        log += utf8 ? JisLineToUtf8(line) : JisLineToSjis(line);
        log += "\r\n";
    }
    // Overwritten on each call, while the other counts add up if the caller reuses the struct.
    count.classic = classic;
    return log;
}

std::vector<std::int64_t> LineEnds(std::string_view mail) {
    std::vector<std::int64_t> ends;
    // For "ab\ncd" the ends are 3 and 5; an empty mail has none.
    for (std::size_t k = 0; k < mail.size(); ++k)
        if (mail[k] == '\n') ends.push_back(static_cast<std::int64_t>(k) + 1);
    if (!mail.empty() && mail.back() != '\n') ends.push_back(static_cast<std::int64_t>(mail.size()));
    return ends;
}

void Die(const char* what) {
    std::perror(what);
    std::abort();
}

int MemoryFile(std::string_view bytes) {
    int fd = memfd_create("nisaru-test", MFD_CLOEXEC);
    if (fd < 0) Die("memfd_create");
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes is fatal too, since done would not advance and the loop would not
        // end.
        if (n <= 0) Die("write to memory file");
        done += static_cast<std::size_t>(n);
    }
    if (lseek(fd, 0, SEEK_SET) != 0) Die("lseek");
    return fd;
}

std::string MemoryFileContent(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) Die("fstat");
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    for (std::size_t done = 0; done < bytes.size();) {
        // pread takes its own offset, so the descriptor's position neither matters nor moves.
        ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Die("pread from memory file");
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

WorkerFiles OpenWorkerFiles(std::string_view mail) {
    const WorkerFiles files{MemoryFile(mail), MemoryFile("")};
    InputAdopt(MailFile, files.mail, "mail");
    OutputAdopt(LogFile, files.log, "log");
    MailSize.store(static_cast<std::int64_t>(mail.size()));
    BytesRead.store(0);
    Finished.store(false);
    return files;
}

std::string TakeLog(WorkerFiles files) {
    std::string log = MemoryFileContent(files.log);
    close(files.mail);
    close(files.log);
    return log;
}

void DrainQueue() {
    QMSG qmsg;
    int waitMs;
    while (QueueTake(&qmsg, false, &waitMs)) {}
}

std::int64_t FailingOffset = -1;
ssize_t FailingPread(int fd, void* buffer, std::size_t count, off_t offset) {
    // The range is half-open: with FailingOffset 100, 50 bytes read at 50 succeed, but 51 fail.
    if (offset <= FailingOffset && FailingOffset < offset + static_cast<off_t>(count)) return errno = EIO, -1;
    return RealFileSys.pread(fd, buffer, count, offset);
}
