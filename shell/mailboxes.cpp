// SPDX-License-Identifier: GPL-3.0-or-later
// The many-files conversion of nisaru-convert: the walk that finds the
// mailboxes and names their logs, the children that convert them, and
// what is said at the end.
//
// Why children: the engine converts one mail file per process, on its
// globals.  A child per log runs the very conversion of the two-name form
// on them; the parent, which starts no thread of its own, only walks,
// starts and collects.  The processors are shared out when a child starts:
// of those not in use, an equal part for each conversion still waiting, at
// least one, so that a few big files run on several threads each and many
// small ones one each, side by side.  A child's standard error is a pipe to
// the parent, which keeps what comes and says it, whole, at the end.
#include "shell/mailboxes.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <new>
#include <set>
#include <tuple>
#include <utility>

#include "engine/nisaru.h"
#include "platform/children.h"
#include "platform/folders.h"
#include "platform/text.h"
#include "resources/texts.h"
#include "shell/ending.h"
#include "shell/log_file.h"

std::string MessageLine(const std::string& text) {
    std::string line = "nisaru-convert: " + TextToLocale(text);
    std::replace(line.begin(), line.end(), '\n', ' ');
    return line + '\n';
}

void DrawStatusLine(const char* format, ...) {
    std::fputs("\r", stderr);
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputs("\x1b[K", stderr);
}

std::string CountsText(const MailboxCounts& counts, double seconds) {
    const char* format = TrPlural("%lld message, %lld bytes read, %lld bytes written, %.2f s",
                                  "%lld messages, %lld bytes read, %lld bytes written, %.2f s",
                                  static_cast<unsigned long>(counts.messages));
    const auto messages = static_cast<long long>(counts.messages);
    const auto read = static_cast<long long>(counts.bytesRead);
    const auto written = static_cast<long long>(counts.bytesWritten);
    std::string text(static_cast<std::size_t>(std::snprintf(nullptr, 0, format, messages, read, written, seconds)),
                     '\0');
    std::snprintf(text.data(), text.size() + 1, format, messages, read, written, seconds);
    return text;
}

// --- The walk ------------------------------------------------------------------

namespace {

// A file or folder not converted, and why (in English, as the summary is).
struct Skipped {
    std::string path;
    const char* why;
    bool named;  // given by itself: said always, not only on a terminal
};

struct Walk {
    std::string outputDir;
    struct stat outputStatus {};
    bool severalInputs = false;  // each input's logs under its own name
    std::vector<MailboxJob> jobs;
    std::vector<Skipped> skipped;
    std::vector<std::string> failures;             // message lines, as they go to standard error
    std::map<std::string, std::string> logOwners;  // the mail that each log is of, as it was found
    std::set<std::pair<dev_t, ino_t>> foldersSeen;
    std::set<std::pair<dev_t, ino_t>> mailSeen;  // the files and folders that have a job
};

// Why a file is skipped, translated when it is said.
constexpr const char* kNotMail = N_("not a mail file");
constexpr const char* kNoHeader = N_("no message header found: is this a mail file?");
constexpr const char* kEmpty = N_("empty");
constexpr const char* kNoMessages = N_("no messages");
constexpr const char* kNotAFile = N_("not a regular file or folder");
constexpr const char* kLinkedFolder = N_("a link to a folder, not followed");
constexpr const char* kALog = N_("a log");

bool IsFolder(const struct stat& st) { return S_ISDIR(st.st_mode); }
bool IsFile(const struct stat& st) { return S_ISREG(st.st_mode); }
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The last name of a path, "a" of "x/a/"; of "." or "/" that of where it leads.
std::string LastName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::string name = p.substr(p.rfind('/') + 1);
    if (name.empty() || name == "." || name == "..") {
        if (char* real = realpath(path.c_str(), nullptr)) {
            const std::string r = real;
            std::free(real);
            name = r.substr(r.rfind('/') + 1);
        }
    }
    return name.empty() || name == "." || name == ".." ? "mailbox" : name;
}

std::string Join(const std::string& folder, const std::string& name) {
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

void AddFailure(Walk& w, const std::string& text) { w.failures.push_back(MessageLine(text)); }

// A job for the log DIR/rel.log, unless another mail of this run has it.
// A mail reached twice (named and in a folder named, under two names) is
// converted once, into the log it was given first.
void AddJob(Walk& w, MailboxJob job, const std::string& rel, const struct stat& mail) {
    job.log = Join(w.outputDir, rel + ".log");
    const std::pair<dev_t, ino_t> file{mail.st_dev, mail.st_ino};
    if (w.mailSeen.count(file)) return;
    const auto [owner, fresh] = w.logOwners.emplace(job.log, job.mail);
    if (!fresh) {
        AddFailure(
            w, FileMessage(job.mail, kLogNameTaken) + " (" + PathText(job.log) + ", " + PathText(owner->second) + ")");
        return;
    }
    w.mailSeen.insert(file);
    w.jobs.push_back(std::move(job));
}

// A log beside the mail files (from a run into their own folder): its name
// ends in .log and its first line in CR LF, as the lines of mail files
// written on Unix never do.
bool IsLog(const std::string& path, std::string_view head) {
    const std::size_t lf = head.find('\n');
    return path.ends_with(".log") && lf != std::string_view::npos && lf > 0 && head[lf - 1] == '\r';
}

// A mail file, found in a folder walked or given by itself (then it needs
// only to look like mail at all).
void AddFile(Walk& w, const std::string& path, std::string rel, bool named) {
    std::string head;
    Compression kind = Compression::None;
    FileFailure failure;
    struct stat st {};
    if (!ReadHead(path, head, kind, failure) || !PathStatus(path, st, failure)) {
        AddFailure(w, FileMessage(path, kCannotRead, failure));
        return;
    }
    const char* why = head.empty()             ? kEmpty
                      : named                  ? (LooksLikeMail(head) ? nullptr : kNoHeader)
                      : !StartsAsMailbox(head) ? kNotMail
                      : IsLog(path, head)      ? kALog
                                               : nullptr;
    if (why) {
        w.skipped.push_back({path, why, named});
        return;
    }
    if (kind != Compression::None) rel.resize(rel.size() - CompressedSuffixLength(rel));
    AddJob(w, MailboxJob{path, {}, "", kind != Compression::None}, rel, st);
}

// The number a name begins with: a Maildir message's delivery time, an MH
// message's number.
std::int64_t LeadingNumber(const std::string& name) {
    std::int64_t t = 0;
    for (char c : name) {
        if (c < '0' || c > '9') break;
        t = t > (INT64_MAX - 9) / 10 ? INT64_MAX : t * 10 + (c - '0');
    }
    return t;
}

bool IsNumber(const std::string& name) {
    return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

bool EndsWithNoCase(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() &&
           std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// One message a file, as mail programs export them (.eml) and Apple Mail
// stores them (.emlx, .partial.emlx).
bool IsMessageFile(const FolderEntry& e) {
    return IsFile(e.status) && (EndsWithNoCase(e.name, ".eml") || EndsWithNoCase(e.name, ".emlx"));
}

// The seconds since 1970 of a date as mail header fields write it, "Tue,
// 1 Jul 2003 10:52:37 +0200" (also with a zone's name, or a year of two
// digits); false where the text is none.
bool ParseMailDate(std::string_view text, std::int64_t& seconds) {
    static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    static const std::pair<const char*, int> kZones[] = {
        {"ut", 0},     {"gmt", 0},    {"z", 0},      {"utc", 0},    {"est", -500}, {"edt", -400}, {"cst", -600},
        {"cdt", -500}, {"mst", -700}, {"mdt", -600}, {"pst", -800}, {"pdt", -700}, {"jst", 900}};
    std::vector<std::string> words;
    std::string word;
    for (char c : std::string(text) + ' ') {
        if (c == ' ' || c == '\t' || c == ',' || c == '(') {
            if (!word.empty()) words.push_back(word);
            word.clear();
            if (c == '(') break;  // a comment: "+0900 (JST)"
        } else {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    std::size_t at = 0;
    const auto number = [&](std::string_view w, int& n) {
        if (w.empty() || w.size() > 4 || w.find_first_not_of("0123456789") != std::string_view::npos) return false;
        n = std::stoi(std::string(w));
        return true;
    };
    if (at < words.size() && std::isalpha(static_cast<unsigned char>(words[at][0]))) ++at;  // the day's name
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (at + 4 > words.size() || !number(words[at], day)) return false;
    const auto month = std::find_if(std::begin(kMonths), std::end(kMonths),
                                    [&](const char* m) { return words[at + 1].starts_with(m); });
    if (month == std::end(kMonths) || !number(words[at + 2], year)) return false;
    if (words[at + 2].size() <= 2) year += year < 50 ? 2000 : 1900;
    if (words[at + 2].size() == 3) year += 1900;
    if (std::sscanf(words[at + 3].c_str(), "%2d:%2d:%2d", &hour, &minute, &second) < 2) return false;
    at += 4;
    int zone = 0;
    if (at < words.size()) {
        const std::string& z = words[at];
        if ((z[0] == '+' || z[0] == '-') && z.size() == 5 && number(z.substr(1), zone)) {
            if (z[0] == '-') zone = -zone;
        } else {
            for (const auto& [name, offset] : kZones)
                if (z == name) zone = offset;
        }
    }
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = static_cast<int>(month - std::begin(kMonths));
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    const std::int64_t utc = timegm(&t);
    seconds = utc - (zone / 100 * 3600 + zone % 100 * 60);
    return true;
}

// The value of a header field, the lines it is folded on joined; empty
// where the header at the start of head has none of that name.
std::string HeaderField(std::string_view head, std::string_view name) {
    std::string value;
    bool inField = false;
    while (!head.empty()) {
        std::string_view line = head.substr(0, head.find('\n'));
        head.remove_prefix(std::min(head.size(), line.size() + 1));
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) break;
        if (inField && (line[0] == ' ' || line[0] == '\t')) {
            value += line;
        } else {
            if (inField) break;
            inField = line.size() > name.size() && line[name.size()] == ':' &&
                      EndsWithNoCase(line.substr(0, name.size()), name);
            if (inField) value = line.substr(name.size() + 1);
        }
    }
    return value;
}

// When a message file was written, for the order of a folder of them: the
// time of its Date field, or where it has none, its modification time.
std::int64_t MessageTime(const std::string& path, const struct stat& st) {
    constexpr std::size_t kHeaderBytes = 64 * 1024;
    std::string head;
    Compression kind;
    FileFailure failure;
    std::int64_t seconds = st.st_mtime;
    // One that cannot be read fails when it is converted, and says why then.
    if (ReadHead(path, head, kind, failure, kHeaderBytes)) ParseMailDate(HeaderField(head, "date"), seconds);
    return seconds;
}

enum class FolderKind { Plain, Maildir, Mh, MessageFiles, AppleExport };

bool HasFolder(const std::vector<FolderEntry>& entries, const char* name) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const FolderEntry& e) { return e.name == name && IsFolder(e.status); });
}

// A Maildir has cur/ and new/ (Thunderbird's, cur/ and tmp/); a folder of
// message files .eml or .emlx; an Apple Mail export X.mbox its messages in
// the file mbox; an MH folder numbered files that are messages, where a
// Thunderbird folder's numbered files (Archives.sbd/2003) are mailboxes.
FolderKind KindOf(const std::string& path, const std::vector<FolderEntry>& entries) {
    if (HasFolder(entries, "cur") && (HasFolder(entries, "new") || HasFolder(entries, "tmp")))
        return FolderKind::Maildir;
    if (EndsWithNoCase(LastName(path), ".mbox") &&
        std::any_of(entries.begin(), entries.end(),
                    [](const FolderEntry& e) { return e.name == "mbox" && IsFile(e.status); }))
        return FolderKind::AppleExport;
    if (std::any_of(entries.begin(), entries.end(), IsMessageFile)) return FolderKind::MessageFiles;
    const FolderEntry* first = nullptr;
    bool sequences = false;
    for (const FolderEntry& e : entries) {
        sequences = sequences || e.name == ".mh_sequences";
        if (IsFile(e.status) && IsNumber(e.name) && (!first || LeadingNumber(e.name) < LeadingNumber(first->name)))
            first = &e;
    }
    if (!first) return FolderKind::Plain;
    if (sequences) return FolderKind::Mh;
    std::string head;
    Compression kind;
    FileFailure failure;
    return ReadHead(Join(path, first->name), head, kind, failure) && !StartsAsMailbox(head) ? FolderKind::Mh
                                                                                            : FolderKind::Plain;
}

// Whether the folder's entry is part of the mailbox that the folder is.
bool IsOwnEntry(FolderKind kind, const FolderEntry& e) {
    switch (kind) {
        case FolderKind::Maildir: return IsFolder(e.status) && (e.name == "cur" || e.name == "new" || e.name == "tmp");
        case FolderKind::Mh: return IsFile(e.status) && IsNumber(e.name);
        case FolderKind::MessageFiles: return IsMessageFile(e);
        case FolderKind::AppleExport: return IsFile(e.status) && e.name == "mbox";
        case FolderKind::Plain: break;
    }
    return false;
}

// The message files of a Maildir (cur/ and new/, in delivery order), of an
// MH folder (in number order) or of a folder of message files (in the
// order of their dates); false after a failure.
bool MessagesOf(Walk& w, const std::string& path, FolderKind kind, const std::vector<FolderEntry>& entries,
                std::vector<std::string>& messages) {
    struct Message {
        std::int64_t order;
        std::string name;
        std::string path;
    };
    std::vector<Message> found;
    if (kind == FolderKind::Mh) {
        for (const FolderEntry& e : entries)
            if (IsOwnEntry(kind, e)) found.push_back({LeadingNumber(e.name), e.name, Join(path, e.name)});
    } else if (kind == FolderKind::MessageFiles) {
        for (const FolderEntry& e : entries)
            if (IsOwnEntry(kind, e)) {
                const std::string file = Join(path, e.name);
                found.push_back({MessageTime(file, e.status), e.name, file});
            }
    } else {
        for (const char* sub : {"cur", "new"}) {
            if (!HasFolder(entries, sub)) continue;  // Thunderbird's has no new/
            std::vector<FolderEntry> files;
            FileFailure failure;
            const std::string folder = Join(path, sub);
            if (!FolderList(folder, files, failure)) {
                AddFailure(w, FileMessage(folder, kCannotOpen, failure));
                return false;
            }
            // Names that begin with a dot are not messages.
            for (const FolderEntry& e : files)
                if (IsFile(e.status) && !e.name.starts_with('.'))
                    found.push_back({LeadingNumber(e.name), e.name, Join(folder, e.name)});
        }
    }
    std::sort(found.begin(), found.end(),
              [](const Message& a, const Message& b) { return std::tie(a.order, a.name) < std::tie(b.order, b.name); });
    messages.clear();
    for (Message& m : found) messages.push_back(std::move(m.path));
    return true;
}

void WalkFolder(Walk& w, const std::string& path, std::string rel, bool named);

// What a folder's entry is, links to files followed.
void WalkEntry(Walk& w, const std::string& path, const std::string& prefix, const FolderEntry& e) {
    struct stat st = e.status;
    if (S_ISLNK(st.st_mode)) {
        FileFailure failure;
        if (!PathStatus(path, st, failure)) {
            AddFailure(w, FileMessage(path, kCannotOpen, failure));
            return;
        }
        if (IsFolder(st)) {
            w.skipped.push_back({path, kLinkedFolder, false});
            return;
        }
    }
    if (IsFolder(st)) {
        // Thunderbird keeps the folders inside X in X.sbd, beside X.
        std::string name = e.name;
        if (name.size() > 4 && name.ends_with(".sbd")) name.resize(name.size() - 4);
        WalkFolder(w, path, prefix + name, false);
    } else if (IsFile(st)) {
        AddFile(w, path, prefix + e.name, false);
    } else {
        w.skipped.push_back({path, kNotAFile, false});
    }
}

// A folder whose logs go to DIR/rel.  Of one named by the user, a mailbox
// F makes DIR/F.log, a plain folder's logs go to DIR itself, or where
// several inputs are given, to DIR/F.
void WalkFolder(Walk& w, const std::string& path, std::string rel, bool named) {
    struct stat st {};
    FileFailure failure;
    std::vector<FolderEntry> entries;
    if (!PathStatus(path, st, failure) || !FolderList(path, entries, failure)) {
        AddFailure(w, FileMessage(path, kCannotOpen, failure));
        return;
    }
    // The logs are not mail (unless the user names their folder), and a
    // folder is walked once.
    if ((!named && SameFile(st, w.outputStatus)) || !w.foldersSeen.insert({st.st_dev, st.st_ino}).second) return;
    const FolderKind kind = KindOf(path, entries);
    if (named) rel = kind == FolderKind::Plain && !w.severalInputs ? std::string() : LastName(path);
    // Apple Mail's X.mbox gives X.log, as Thunderbird's X.sbd gives X/.
    if (kind == FolderKind::AppleExport) rel.resize(rel.size() - std::string_view(".mbox").size());
    const std::string prefix = rel.empty() ? rel : rel + "/";
    if (kind == FolderKind::AppleExport) {
        AddFile(w, Join(path, "mbox"), rel, named);
    } else if (kind != FolderKind::Plain) {
        std::vector<std::string> messages;
        if (MessagesOf(w, path, kind, entries, messages)) {
            if (messages.empty())
                w.skipped.push_back({path, kNoMessages, named});
            else
                AddJob(w, MailboxJob{path, std::move(messages), "", true}, rel, st);
        }
        // The folders inside it (Maildir++, MH subfolders) go to F/, beside F.log.
    }
    for (const FolderEntry& e : entries)
        if (!IsOwnEntry(kind, e)) WalkEntry(w, Join(path, e.name), prefix, e);
}

void WalkInput(Walk& w, const std::string& input) {
    struct stat st {};
    FileFailure failure;
    if (!PathStatus(input, st, failure)) {
        AddFailure(w, FileMessage(input, kCannotOpen, failure));
        return;
    }
    if (IsFile(st)) {
        AddFile(w, input, LastName(input), true);
    } else if (!IsFolder(st)) {
        w.skipped.push_back({input, kNotAFile, true});
    } else {
        WalkFolder(w, input, "", true);
    }
}

// The inputs, each file or folder once however often and under whatever
// names it is given (x and ./x); one that cannot be looked at is kept, to
// fail with its reason.
std::vector<std::string> DistinctInputs(const std::vector<std::string>& inputs) {
    std::vector<std::string> distinct;
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const std::string& input : inputs) {
        struct stat st {};
        FileFailure failure;
        if (!PathStatus(input, st, failure) || seen.insert({st.st_dev, st.st_ino}).second) distinct.push_back(input);
    }
    return distinct;
}

// --- The children ----------------------------------------------------------------

// A child (platform/children.h) and the job it converts.
struct Child : ChildProcess {
    std::size_t job = 0;
    int threads = 1;
};

struct Outcome {
    bool ok = false;
    bool upToDate = false;  // --update: left alone
    std::string said;       // what the child wrote to its standard error
};

// The log of a child that failed, or that a signal ended (a fault, or the
// run's end passed on), may be cut inside what it converted: a log written
// since the child started, which no other run holds, and which the child
// did not mark itself (Fail), is said to be incomplete and given the time
// 0, so that --update converts it again.  One that it made and wrote
// nothing to is removed, as it would be refused by the next run.
std::string IncompleteLog(const Child& c, const std::string& log) {
    struct stat st {};
    if (lstat(log.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        std::tie(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) < std::tie(c.started.tv_sec, c.started.tv_nsec))
        return {};
    if (st.st_size == 0) {
        unlink(log.c_str());
        return {};
    }
    if (!LogMarkIncomplete(log)) return {};
    return MessageLine(LocaleTextWith(Tr("%s: left incomplete (--update converts it again)"), log));
}

int ProcessorsToShare(int asked) {
    if (asked > 0) return asked;
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
    return std::max(CPU_COUNT(&cpus), 1);
}

// Starts the job's child; false when it cannot be started (why says why).
bool StartChild(const MailboxJob& job, std::size_t index, MailboxCounts* counts, const std::vector<Child>& running,
                ConvertJob convert, Child& child, FileFailure& why) {
    const std::vector<ChildProcess> others(running.begin(), running.end());
    ChildProcess started;
    if (!ChildStart(
            [&] {
                Options.threads = job.threads;
                convert(job, counts[index]);
            },
            others, started, why))
        return false;
    child = Child{started, index, job.threads};
    return true;
}

// What a child that ended without saying why did.
std::string EndText(const std::string& mail, int status) {
    char text[64];
    if (WIFSIGNALED(status))
        std::snprintf(text, sizeof text, " (signal %d)", WTERMSIG(status));
    else
        std::snprintf(text, sizeof text, " (exit code %d)", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return MessageLine(FileMessage(mail, kCannotConvert) + text);
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int ConvertMailboxes(const MailboxRun& run, ConvertJob convert) {
    const auto started = std::chrono::steady_clock::now();
    Walk w;
    w.outputDir = run.outputDir;
    FileFailure failure;
    if (!FolderCreate(w.outputDir, failure) || !PathStatus(w.outputDir, w.outputStatus, failure)) {
        std::fputs(MessageLine(FileMessage(w.outputDir, kCannotCreate, failure)).c_str(), stderr);
        return 1;
    }
    const std::vector<std::string> inputs = DistinctInputs(run.inputs);
    w.severalInputs = inputs.size() > 1;
    for (const std::string& input : inputs) WalkInput(w, input);

    // The counts come back through memory shared with the children.
    const std::size_t jobs = w.jobs.size();
    MailboxCounts* counts = nullptr;
    if (jobs > 0) {
        void* shared =
            mmap(nullptr, jobs * sizeof(MailboxCounts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) {
            std::fputs(MessageLine(kCannotStart + ReasonLine({errno, "mmap"})).c_str(), stderr);
            return 1;
        }
        counts = new (shared) MailboxCounts[jobs];
    }

    const int processors = ProcessorsToShare(run.processors);
    std::vector<Outcome> outcomes(jobs);
    std::vector<Child> running;
    std::size_t next = 0, finished = 0;
    int inUse = 0;
    std::int64_t bytesRead = 0;
    std::size_t drawn = 0;
    auto drawProgress = [&] {
        drawn = finished;
        if (!run.terminal) return;
        DrawStatusLine(Tr("%zu/%zu files, %.1f MB read"), finished, jobs, static_cast<double>(bytesRead) / 1e6);
    };
    drawProgress();
    ChildrenCatchSignals();
    while (next < jobs || !running.empty()) {
        if (const int sig = ChildrenEndingSignal()) {
            ChildrenEndBy(std::vector<ChildProcess>(running.begin(), running.end()), sig);
            ChildrenRestoreSignals();
            if (run.terminal) std::fputs("\n", stderr);
            for (const Child& c : running) std::fputs(IncompleteLog(c, w.jobs[c.job].log).c_str(), stderr);
            raise(sig);
            return 1;
        }
        while (next < jobs && inUse < processors) {
            MailboxJob& job = w.jobs[next];
            const int free = processors - inUse;
            const int waiting = static_cast<int>(std::min<std::size_t>(jobs - next, INT_MAX));
            job.threads = job.oneThread ? 1 : std::max(1, free / std::min(waiting, free));
            FileFailure why;
            const std::size_t slash = job.log.rfind('/');
            Child child;
            std::string failedAt;
            struct stat log {};
            // One that another run is writing is left to the child, which says so.
            if (run.update && lstat(job.log.c_str(), &log) == 0 && S_ISREG(log.st_mode) &&
                LogIsUpToDate(log, job.mail, job.messages) && !LogInUse(job.log)) {
                outcomes[next].ok = outcomes[next].upToDate = true;
                ++finished;
            } else if (slash > w.outputDir.size() &&
                       !FolderCreateBelow(w.outputDir, job.log.substr(0, slash), why, failedAt)) {
                outcomes[next] = {false, false, MessageLine(FileMessage(failedAt, kCannotCreate, why))};
                ++finished;
            } else if (IsLink(job.log)) {
                // A log is never written through a link: it would land outside DIR.
                outcomes[next] = {false, false,
                                  MessageLine(FileMessage(job.log, kCannotCreate, {kFileLinked, "open"}))};
                ++finished;
            } else if (StartChild(job, next, counts, running, convert, child, why)) {
                running.push_back(child);
                inUse += child.threads;
            } else if ((why.error == EAGAIN || why.error == EMFILE || why.error == ENFILE) && !running.empty()) {
                break;  // once a child has ended
            } else {
                outcomes[next] = {false, false, MessageLine(FileMessage(job.mail, kCannotConvert) + ReasonLine(why))};
                ++finished;
            }
            ++next;
        }
        if (running.empty()) continue;
        // What the children say, until one of them ends.
        std::vector<pollfd> fds;
        for (const Child& c : running) fds.push_back({c.err, POLLIN, 0});
        if (!ChildrenWait(fds)) {
            if (errno == EINTR) continue;
            // Nothing else can make poll fail here but a lack of memory.
            throw std::bad_alloc();
        }
        for (std::size_t k = fds.size(); k-- > 0;) {
            if (!fds[k].revents) continue;
            Child& c = running[k];
            char bytes[4096];
            const ssize_t n = ChildRead(c, bytes, sizeof bytes);
            if (n > 0) {
                outcomes[c.job].said.append(bytes, static_cast<std::size_t>(n));
                continue;
            }
            // Its standard error has closed: it has ended.
            const int status = ChildReap(c);
            Outcome& o = outcomes[c.job];
            o.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            o.upToDate = o.ok && counts[c.job].upToDate;
            if (!o.ok && o.said.empty()) o.said = EndText(w.jobs[c.job].mail, status);
            if (!o.ok && !LogInUse(w.jobs[c.job].log)) o.said += IncompleteLog(c, w.jobs[c.job].log);
            bytesRead += counts[c.job].bytesRead;
            ++finished;
            inUse -= c.threads;
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(k));
        }
        if (finished != drawn) drawProgress();
    }
    ChildrenRestoreSignals();
    if (run.terminal) std::fputs("\r\x1b[K", stderr);

    // The skipped files (those named always), the failures, the summary.
    for (const Skipped& s : w.skipped)
        if (s.named || run.terminal)
            std::fputs(
                MessageLine(LocaleTextWith(Tr("%s: skipped"), s.path) + LocaleText(std::string(" (") + Tr(s.why) + ")"))
                    .c_str(),
                stderr);
    for (const std::string& line : w.failures) std::fputs(line.c_str(), stderr);
    std::size_t converted = 0, upToDate = 0, failed = w.failures.size();
    MailboxCounts total;
    for (std::size_t k = 0; k < jobs; ++k) {
        if (outcomes[k].upToDate) {
            ++upToDate;
        } else if (outcomes[k].ok) {
            ++converted;
            total.messages += counts[k].messages;
            total.bytesRead += counts[k].bytesRead;
            total.bytesWritten += counts[k].bytesWritten;
        } else {
            ++failed;
        }
        std::fputs(outcomes[k].said.c_str(), stderr);
    }
    if (run.terminal && run.update) {
        std::fprintf(stderr,
                     TrPlural("%zu file converted, %zu up to date, %zu skipped, %zu failed; ",
                              "%zu files converted, %zu up to date, %zu skipped, %zu failed; ", converted),
                     converted, upToDate, w.skipped.size(), failed);
    } else if (run.terminal) {
        std::fprintf(stderr,
                     TrPlural("%zu file converted, %zu skipped, %zu failed; ",
                              "%zu files converted, %zu skipped, %zu failed; ", converted),
                     converted, w.skipped.size(), failed);
    }
    if (run.terminal) {
        std::fprintf(stderr, "%s\n", CountsText(total, Seconds(started)).c_str());
    }
    if (counts) munmap(counts, jobs * sizeof(MailboxCounts));
    return failed > 0 ? 1 : 0;
}
