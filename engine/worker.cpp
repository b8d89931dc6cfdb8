// The conversion worker: cuts the mail file into lines, follows messages
// and MIME parts, and writes each message's header and first part to the
// log file in Shift-JIS, every line ending in CR LF.
//
// A line ends at LF; CR and 0x1A are dropped wherever they stand.  Two
// kinds of mail file, told apart by their first line: where it begins with
// "From " but not with "From - ", the file separates its messages the
// classic way, and a line beginning with "From " starts a message when it
// is the first line or follows an empty line.  In every other file a line
// beginning with the seven bytes "From - " starts a message wherever it
// stands.  A message starts with its header; the first empty line starts
// the body.  Of a multipart message everything
// from its second boundary line on is dropped; when the message or its
// first part is multipart/alternative, a boundary parameter in the body
// after the first boundary line takes over, so that only the first part of
// the nested multipart is kept.  The file is read in large blocks; the
// lines, the counts and the notifications are those of reading it byte by
// byte: every byte counts in BytesRead before its line's WM_PROGRESS.
#include <bit>
#include <cstring>
#include <memory>

#include "engine/nisaru.h"

InputFile MailFile;
OutputFile LogFile;
std::atomic<std::int64_t> MailSize{0};
std::atomic<std::int64_t> BytesRead{0};
std::atomic<bool> Finished{false};
std::atomic<std::int64_t> MessagesRead{0};
HWND hwndFrame = NULLHANDLE;

namespace {

constexpr std::size_t kReadBlock = 1 << 20;
constexpr std::string_view kSeparator = "From - ";
constexpr std::string_view kClassicSeparator = "From ";
constexpr std::size_t npos = std::string_view::npos;

// Whether a line holds "/A" or "/a", noted while its end is searched: the
// alternative mark is looked for only then ("/" alone is common in JIS
// two-byte text).  A line cut from several pieces (a CR inside, or a block
// edge) gets it always, since dropped bytes join others.
constexpr unsigned kHasSlashA = 1;

enum class Dialect { Undecided, FromDash, Classic };

// The state of the message being read.
struct WorkerState {
    Dialect Kind = Dialect::Undecided;  // decided by the first line
    bool AfterEmpty = true;             // the line before was empty, or there was none
    std::int64_t Messages = 0;          // separator lines, and the lines before the first
    bool InHeader = true;
    bool AlternativeSeen = false;
    std::string Boundary;       // "--" and the boundary value
    std::int32_t BoundaryCount = 0;
    std::string header;         // a header line being decoded
    std::string out;            // the converted line and its CR LF
};

// Compares n bytes with an upper-case keyword, folding only a..z.
bool FoldedEqual(const char* p, const char* keyword, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        char key = keyword[k];
        bool same = key >= 'A' && key <= 'Z' ? (p[k] | 0x20) == (key | 0x20) : p[k] == key;
        if (!same) return false;
    }
    return true;
}

// Whether the line holds "MULTIPART/ALTERNATIVE", letters in any case;
// found through its "/".
bool HasAlternativeMark(std::string_view line) {
    constexpr std::size_t kBefore = 9, kAfter = 11;  // MULTIPART, ALTERNATIVE
    if (line.size() < kBefore + 1 + kAfter) return false;
    const char* const first = line.data() + kBefore;
    const char* const last = line.data() + line.size() - kAfter - 1;
    for (const char* p = first; p <= last;) {
        const void* slash = std::memchr(p, '/', static_cast<std::size_t>(last - p) + 1);
        if (!slash) return false;
        p = static_cast<const char*>(slash);
        if (FoldedEqual(p - kBefore, "MULTIPART", kBefore) && FoldedEqual(p + 1, "ALTERNATIVE", kAfter)) return true;
        ++p;
    }
    return false;
}

// Position of the first BOUNDARY=" (letters in any case, then a double
// quote), found through its "=", or npos.
std::size_t FindBoundaryKeyword(std::string_view line) {
    constexpr std::size_t kWord = 8;  // BOUNDARY
    if (line.size() < kWord + 2) return npos;
    const char* const base = line.data();
    const char* const last = base + line.size() - 2;  // the "=" needs a byte behind it
    for (const char* p = base + kWord; p <= last;) {
        const void* eq = std::memchr(p, '=', static_cast<std::size_t>(last - p) + 1);
        if (!eq) return npos;
        p = static_cast<const char*>(eq);
        if (p[1] == '"' && FoldedEqual(p - kWord, "BOUNDARY", kWord)) return static_cast<std::size_t>(p - kWord - base);
        ++p;
    }
    return npos;
}

// The boundary value is everything behind the opening quote but the line's
// last byte (the closing quote where the line ends with it); the first
// double quote left in it is removed.
void TakeBoundary(WorkerState& st, std::string_view line, std::size_t keyword) {
    constexpr std::size_t kKeyword = 10;  // BOUNDARY="
    std::size_t start = keyword + kKeyword;
    std::size_t length = line.size() > start + 1 ? line.size() - start - 1 : 0;
    st.Boundary.assign("--");
    st.Boundary.append(line.substr(start, length));
    std::size_t quote = st.Boundary.find('"');
    if (quote != npos) st.Boundary.erase(quote, 1);
}

// Writes the line's Shift-JIS form and CR LF straight into the log's
// buffer; lines longer than the buffer go the long way.
void WriteLine(WorkerState& st, std::string_view line) {
    if (char* o = OutputReserve(LogFile, line.size() + kJisSlack + 2)) {
        std::size_t n = JisLineToSjisInto(line, o);
        o[n] = '\r';
        o[n + 1] = '\n';
        OutputCommit(LogFile, n + 2);
        return;
    }
    st.out = JisLineToSjis(line);
    st.out += "\r\n";
    OutputWrite(LogFile, st.out.data(), st.out.size());
}

bool BeginsWith(std::string_view line, std::string_view head) {
    return line.size() >= head.size() && std::memcmp(line.data(), head.data(), head.size()) == 0;
}

bool IsSeparator(const WorkerState& st, std::string_view line) {
    if (st.Kind == Dialect::Classic) return st.AfterEmpty && BeginsWith(line, kClassicSeparator);
    return BeginsWith(line, kSeparator);
}

void ConvertLine(WorkerState& st, std::string_view line, unsigned seen) {
    const bool first = st.Kind == Dialect::Undecided;
    if (first)
        st.Kind = BeginsWith(line, kClassicSeparator) && !BeginsWith(line, kSeparator) ? Dialect::Classic
                                                                                      : Dialect::FromDash;
    const bool separator = IsSeparator(st, line);
    st.AfterEmpty = line.empty();
    // Lines ahead of the first separator make a message of their own.
    if (separator || first) ++st.Messages;
    if (separator) {
        st.InHeader = true;
        st.AlternativeSeen = false;
        st.Boundary.clear();
        st.BoundaryCount = 0;
    } else if (line.empty()) {
        st.InHeader = false;
    } else if (line == st.Boundary) {
        ++st.BoundaryCount;
    }
    if (st.BoundaryCount >= 2) return;

    if ((seen & kHasSlashA) && HasAlternativeMark(line)) st.AlternativeSeen = true;
    if (st.InHeader) {
        std::size_t keyword = FindBoundaryKeyword(line);
        if (keyword != npos) TakeBoundary(st, line, keyword);
        // Only a line with "=?" can hold an encoded word.
        if (line.find("=?") != std::string_view::npos) {
            st.header.assign(line);
            DecodeHeaderLine(st.header);
            WriteLine(st, st.header);
            return;
        }
    } else if (st.AlternativeSeen && st.BoundaryCount == 1) {
        std::size_t keyword = FindBoundaryKeyword(line);
        if (keyword != npos) {
            TakeBoundary(st, line, keyword);
            st.AlternativeSeen = false;
            st.BoundaryCount = 0;
        }
    }
    WriteLine(st, line);
}

// The next LF, CR or 0x1A in [p, end), or end, sixteen bytes at a time;
// adds kHasSlashA to seen when "/A" or "/a" begins before it.
const char* FindLineByte(const char* p, const char* end, unsigned& seen) {
    static_assert(std::endian::native == std::endian::little, "byte order of the mask scan");
    using Bytes = unsigned char __attribute__((vector_size(16)));
    Bytes slashA{};
    const char* stop = nullptr;
    // Each step also looks at the byte behind each byte, so it needs 17.
    while (end - p >= 17) {
        Bytes v, next;
        std::memcpy(&v, p, sizeof v);
        std::memcpy(&next, p + 1, sizeof next);
        Bytes hit = reinterpret_cast<Bytes>((v == '\n') | (v == '\r') | (v == 0x1A));
        Bytes f = reinterpret_cast<Bytes>((v == '/') & ((next | 0x20) == 'a'));
        std::uint64_t half[2];
        std::memcpy(half, &hit, sizeof half);
        if (half[0] | half[1]) {
            // Only the bytes before the hit belong to this line.
            unsigned at = half[0] ? std::countr_zero(half[0]) >> 3 : 8 + (std::countr_zero(half[1]) >> 3);
            const Bytes lane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
            slashA |= f & reinterpret_cast<Bytes>(lane < static_cast<unsigned char>(at));
            stop = p + at;
            break;
        }
        slashA |= f;
        p += 16;
    }
    std::uint64_t folded[2];
    std::memcpy(folded, &slashA, sizeof folded);
    if (folded[0] | folded[1]) seen |= kHasSlashA;
    if (stop) return stop;
    // The last bytes of the block, one by one; a pair cut by the block's
    // end is caught by the flag of a line in pieces.
    for (; p < end && *p != '\n' && *p != '\r' && *p != 0x1A; ++p)
        if (*p == '/' && end - p >= 2 && (p[1] | 0x20) == 'a') seen |= kHasSlashA;
    return p;
}

}  // namespace

void ConvertWorker(std::uintptr_t /*unused*/) {
    FileBlock block = NewFileBlock(kReadBlock);
    WorkerState st;
    std::int64_t count = BytesRead.load(std::memory_order_relaxed);
    // The line being cut: while it is one piece of the current block it is
    // only viewed (first); once it has two pieces or outlives its block it
    // is copied into carry.
    std::string_view first;
    std::string carry;
    bool copied = false;
    bool started = false;  // bytes of the line have been read
    unsigned seen = 0;     // kHasSlashA when the line holds "/A"

    auto addPiece = [&](const char* from, const char* to) {
        if (from == to) return;
        if (!copied && first.empty()) {
            first = std::string_view(from, static_cast<std::size_t>(to - from));
            return;
        }
        if (!copied) {
            carry.assign(first);
            copied = true;
            seen = kHasSlashA;
        }
        carry.append(from, to);
    };
    auto endLine = [&]() {
        BytesRead.store(count, std::memory_order_relaxed);
        WinPostMsg(hwndFrame, WM_PROGRESS, nullptr, nullptr);
        ConvertLine(st, copied ? std::string_view(carry) : first, seen);
        seen = 0;
        first = {};
        carry.clear();
        copied = false;
        started = false;
    };

    for (;;) {
        std::size_t got = InputRead(MailFile, block.get(), kReadBlock);
        if (got == 0) break;
        const char* p = block.get();
        const char* const end = p + got;
        const char* counted = p;
        while (p < end) {
            // Of the lines dropped at the end of a message (attachments,
            // mostly) only a separator matters, and such a line begins
            // with "F" once any CR and 0x1A in front are dropped; of the
            // others only whether they are empty, which one that begins
            // with neither is when its first byte is the LF.
            if (st.BoundaryCount >= 2 && !started && *p != 'F' && *p != '\r' && *p != 0x1A) {
                if (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
                    st.AfterEmpty = lf == p;
                    p = static_cast<const char*>(lf) + 1;
                    count += p - counted;
                    counted = p;
                    BytesRead.store(count, std::memory_order_relaxed);
                    WinPostMsg(hwndFrame, WM_PROGRESS, nullptr, nullptr);
                    continue;
                }
            }
            const char* stop = FindLineByte(p, end, seen);
            addPiece(p, stop);
            started = true;
            if (stop == end) break;
            // CR LF: the CR is dropped and the LF ends the line.
            if (*stop == '\r' && end - stop >= 2 && stop[1] == '\n') ++stop;
            p = stop + 1;
            if (*stop == '\n') {
                count += p - counted;
                counted = p;
                endLine();
                if (LogFile.error) break;
            }
        }
        if (LogFile.error) break;
        count += end - counted;
        if (!copied && !first.empty()) {
            carry.assign(first);
            copied = true;
            seen = kHasSlashA;
        }
    }
    // The last line needs no LF; after a failed read the line is incomplete
    // and is not written.
    if (started && !MailFile.error && !LogFile.error) endLine();
    BytesRead.store(count, std::memory_order_relaxed);
    MessagesRead.store(st.Messages, std::memory_order_relaxed);
    Finished.store(true, std::memory_order_release);
    WinPostMsg(hwndFrame, WM_QUIT, nullptr, nullptr);
}
