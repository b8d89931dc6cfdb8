// SPDX-License-Identifier: GPL-3.0-or-later
// The conversion engine's shared globals, its notifications, the options
// of a run and the procedures that the shell and the tests call: the
// worker and the line converters.  The main thread opens both files and
// sets the counters before the worker starts; the worker reaches the window
// only by posting.
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/pm.h"

// The open mail file (read by the worker in large blocks) and the open log
// file (written by the worker, closed by the main thread after the worker).
extern InputFile MailFile;
extern OutputFile LogFile;

// Byte counts, 64-bit so that mail files of 2 GiB and more count right.
// BytesRead has one writer, the worker; the window reads it with no order.
extern std::atomic<std::int64_t> MailSize;
extern std::atomic<std::int64_t> BytesRead;

// Messages met by the worker: separator lines, and one more when the mail
// file does not begin with one; complete once Finished is set.
extern std::atomic<std::int64_t> MessagesRead;

// Messages the decode mode left out: Thunderbird's deleted ones, unless
// Options.keepDeleted; complete once Finished is set.
extern std::atomic<std::int64_t> MessagesDeleted;

// Set by the worker (release) before its WM_QUIT, or by the main thread on a
// confirmed abort; read by the main thread (acquire) when its loop ends.
extern std::atomic<bool> Finished;

// Set by the worker before Finished when memory ran out: the log holds
// the lines converted before, and the run fails as out of memory once it
// is closed (RanOutOfMemory).
extern std::atomic<bool> WorkerOutOfMemory;

// The progress window's frame: target of both notifications.
extern HWND hwndFrame;

// Posted as lines are read, after their bytes are in BytesRead: on one
// thread for each line that the exact way reads and for the lines of each
// call of the block kernel (up to 512), on several for each buffer of
// lines written.  It carries nothing, the window reads BytesRead when it
// handles it; the posts of a run merge in the queue, so the window shows
// the same either way.
constexpr ULONG WM_PROGRESS = WM_USER + 1;

// The thread procedure: converts MailFile into LogFile from the current
// position to the end, then sets Finished and posts WM_QUIT.  It stops early
// when a read or a write fails; the file's error field then says why; or
// when memory runs out (WorkerOutOfMemory).
void ConvertWorker(std::uintptr_t unused);

// The log's encoding: Shift-JIS, as the window program writes it by
// default, or UTF-8 (--to=utf-8); lines end in CR LF in both.
enum class LogEncoding { ShiftJis, Utf8 };

// The header fields a mail reader shows.
constexpr std::string_view kReaderHeaderFields[] = {"Date", "From", "To", "Cc", "Reply-To", "Subject"};

// How the worker runs, set before it starts.
struct WorkerOptions {
    // How many threads to convert on: 0, as many as the processors the
    // process may run on (at most 8); 1 converts on the worker's own
    // thread, posting WM_PROGRESS as lines are read.  With more, the mail file
    // is cut into chunks of chunkBytes, each converted from the first line
    // in it that starts a message, and WM_PROGRESS follows each piece
    // written.
    int threads = 0;
    std::size_t chunkBytes = std::size_t{1} << 22;
    LogEncoding encoding = LogEncoding::ShiftJis;
    // The decode mode (--decode): each message read as a mail reader reads
    // it, in place of the byte rules.
    bool decode = false;
    // The header fields the decode mode writes (--headers), by name, letters
    // in any case, in the message's order: a reader's, or every one.
    std::vector<std::string> headerFields{std::begin(kReaderHeaderFields), std::end(kReaderHeaderFields)};
    bool everyHeaderField = false;
    // Whether the decode mode shows Thunderbird's deleted messages
    // (--keep-deleted).
    bool keepDeleted = false;
};
extern WorkerOptions Options;

// The stack ConvertWorker's thread is started with: 65,536 bytes by the
// byte rules.  In the decode mode GMime's parser, and the walks of what it
// parses, go deeper for each level of MIME nesting, down to the 1,024
// levels GMime reads (below them a part is its text): 4 MiB, taken as it
// is used.
inline ULONG WorkerStackBytes() { return Options.decode ? ULONG{4} << 20 : 65536; }

// One JIS X 0208 code to its Shift-JIS pair; empty when first is no row byte.
std::string JisPairToSjis(std::uint8_t first, std::uint8_t second);
// One ISO-2022-JP line to Shift-JIS.  The Append form adds to out; the
// Into form writes at out, which must have room for the line's length plus
// kJisSlack bytes, and returns the count written.
std::string JisLineToSjis(std::string_view line);
void AppendJisLineToSjis(std::string_view line, std::string& out);
constexpr std::size_t kJisSlack = 16;
std::size_t JisLineToSjisInto(std::string_view line, char* out);
// A line in pieces, to the same bytes (jis::ConvertPiece): twoByte carries
// the mode from piece to piece (false for the first), used says how much
// of the piece was taken; the rest begins the next.  The room at out is
// as for a line.
std::size_t JisPieceToSjisInto(std::string_view piece, bool last, bool& twoByte, std::size_t& used, char* out);
// One ISO-2022-JP line to UTF-8 by the same escape rules: each character
// as glibc's iconv reads the Shift-JIS that JisLineToSjis gives (U+FFFD
// where it reads none); the line's raw 8-bit text in single-byte mode kept
// as it stands where all of it is UTF-8, else read as CP932.
// The Into form writes at out, which must have room for
// kUtf8Room(line.size()) bytes (three for each byte of the line, and
// kJisSlack), and returns the count written.
constexpr std::size_t kUtf8Room(std::size_t lineSize) { return 3 * lineSize + kJisSlack; }
std::string JisLineToUtf8(std::string_view line);
std::size_t JisLineToUtf8Into(std::string_view line, char* out);
// The same for a line without bytes of 0x80 and above, which it does not
// look for.
std::size_t Jis7BitLineToUtf8Into(std::string_view line, char* out);
// Whether all of text is well-formed UTF-8, as the UTF-8 converter tells
// raw UTF-8 text.
bool IsUtf8(std::string_view text);

// Base64 value of one byte (0 for bytes outside the alphabet), and the
// in-place replacement of ISO-2022-JP B encoded words in one header line.
// The Into form writes the decoded line at out, which must have room for
// the line's length plus kJisSlack bytes (a group cut short by the line's
// end gives up to three bytes from one), and returns the count written.
// Whether the message rules drop one of the whole lines of text, the start
// of a mail file: a MIME part after a message's first.  No log holds such
// a line (the rules made it), a mailbox of multipart messages does.
bool RulesDropALine(std::string_view text);

std::uint8_t Base64Value(std::uint8_t byte);
void DecodeHeaderLine(std::string& line);
std::size_t DecodeHeaderLineInto(std::string_view line, char* out);
