// SPDX-License-Identifier: GPL-3.0-or-later
// The option table of both programs, and what is made from it: the usage
// line, the --help text, the command-line parser, the reader of the
// settings file and the bash completion.
//
// On the command line an option is --name, with its value as --name=VALUE
// or as the next argument, or -L (its letter) with the value as -LVALUE or
// the next argument; "--" ends the options, and "-" alone is an operand.
// A switch takes no value, but one that the settings file may set also
// takes =yes or =no, so that the command line can undo the file.
//
// The settings files hold lines "key = value"; blanks around both are
// dropped, and an empty line or one whose first character is # is none.
// A # after a blank begins a comment.  A key that no program knows, a line
// without =, or a value the option does not take is an error that names
// the file and the line.  The system's files (XDG_CONFIG_DIRS) are read
// before the user's, so that the user's and then the command line win.
#include "shell/options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/folders.h"
#include "platform/text.h"
#include "resources/texts.h"
#include "shell/ending.h"

namespace {

// The copyright line of --version, as packaging/copyright has it.
constexpr const char* kCopyright = "Copyright (C) 2026-2027 The Nisaru developers";

constexpr unsigned kNisaru = 1u << 0;
constexpr unsigned kConvert = 1u << 1;

// Takes the option's value into the options; the error's text, empty when
// the value is taken.  name is the option as it was given (--jobs, -d) or
// its key in the settings file.
using Take = std::string (*)(RunOptions& o, std::string_view value, std::string_view name);

struct OptionDef {
    const char* name;             // given as --name
    char letter = 0;              // given as -letter; 0: no short form
    const char* value = nullptr;  // the value's name in the usage; null for a switch
    bool joined = false;          // shown as --name=VALUE rather than --name VALUE
    bool inSynopsis = true;       // listed in the usage line
    unsigned programs = 0;
    const char* setting = nullptr;        // its key in the settings file; null: none
    const char* settingValues = nullptr;  // what the key takes, for the help and the completion
    bool folder = false;                  // its value is a folder: the completion offers folders
    const char* help = nullptr;           // translated when shown; its later lines are indented
    Take take = nullptr;
    // Its value in the settings file's words, for remembering it; null: it
    // is not remembered.
    std::string (*current)(const RunOptions& o) = nullptr;
};

// The first %s of a translated message replaced by the value.
std::string Substituted(const char* format, std::string_view value) {
    std::string text = format;
    if (const std::size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, value);
    return text;
}

std::string Lowered(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// A switch: "yes" from the command line, yes or no from the settings file.
template <bool RunOptions::*Field>
std::string TakeYesNo(RunOptions& o, std::string_view value, std::string_view name) {
    const std::string answer = Lowered(value);
    if (answer != "yes" && answer != "no") return Substituted(Tr("%s takes yes or no"), name);
    o.*Field = answer == "yes";
    return {};
}

template <bool RunOptions::*Field>
std::string ShowYesNo(const RunOptions& o) {
    return o.*Field ? "yes" : "no";
}

std::string ShowEncoding(const RunOptions& o) { return o.encoding == LogEncoding::Utf8 ? "utf-8" : "shift_jis"; }

std::string TakeJobs(RunOptions& o, std::string_view value, std::string_view name) {
    int jobs = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), jobs);
    if (ec != std::errc() || end != value.data() + value.size() || jobs < 1)
        return Substituted(Tr("%s needs a number of threads, 1 or more"), name);
    o.jobs = jobs;
    return {};
}

std::string TakeOutputDir(RunOptions& o, std::string_view value, std::string_view name) {
    if (value.empty()) return Substituted(Tr("%s needs a folder"), name);
    o.outputDir = value;
    return {};
}

std::string TakeEncoding(RunOptions& o, std::string_view value, std::string_view name) {
    const std::string encoding = Lowered(value);
    if (encoding == "utf-8" || encoding == "utf8") {
        o.encoding = LogEncoding::Utf8;
    } else if (encoding == "shift_jis" || encoding == "shift-jis" || encoding == "sjis" || encoding == "cp932") {
        o.encoding = LogEncoding::ShiftJis;
    } else {
        return Substituted(Tr("%s takes shift_jis or utf-8"), name);
    }
    return {};
}

// reader, all, or field names set apart by commas.
std::string TakeHeaders(RunOptions& o, std::string_view value, std::string_view name) {
    const std::string lower = Lowered(value);
    o.everyHeaderField = lower == "all";
    if (lower == "reader") o.headerFields.assign(std::begin(kReaderHeaderFields), std::end(kReaderHeaderFields));
    if (lower == "all" || lower == "reader") return {};
    std::vector<std::string> fields;
    for (std::size_t from = 0; from <= value.size();) {
        std::size_t comma = value.find(',', from);
        if (comma == std::string_view::npos) comma = value.size();
        std::string_view field = value.substr(from, comma - from);
        while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
        while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
        // A field's name: printable ASCII but the colon.
        const bool named = !field.empty() && std::all_of(field.begin(), field.end(),
                                                         [](char c) { return c > ' ' && c < 0x7F && c != ':'; });
        if (!named) return Substituted(Tr("%s takes reader, all or field names set apart by commas"), name);
        fields.emplace_back(field);
        from = comma + 1;
    }
    o.headerFields = std::move(fields);
    return {};
}

// Every option of both programs.  An option more is one entry more (and
// its field in RunOptions).
const OptionDef kOptions[] = {
    {.name = "append",
     .programs = kConvert,
     .help = N_("add to an existing LOG (an end-of-file mark, a 0x1A in its\n"
                "last 128 bytes with no line end after it, is removed with\n"
                "what follows it); without it an existing LOG is left alone"),
     .take = TakeYesNo<&RunOptions::append>},
    {.name = "update",
     .programs = kConvert,
     .help = N_("convert again only a LOG older than its MAIL, into a new file\n"
                "that replaces LOG once the run has succeeded; a LOG newer\n"
                "than MAIL is left alone"),
     .take = TakeYesNo<&RunOptions::update>},
    {.name = "quiet",
     .programs = kConvert,
     .help = N_("no progress line and no summary on standard error"),
     .take = TakeYesNo<&RunOptions::quiet>},
    {.name = "jobs",
     .value = "N",
     .programs = kConvert,
     .help = N_("convert on N threads (default: one for each processor the\n"
                "program may run on, at most 8); the log is the same"),
     .take = TakeJobs},
    {.name = "to",
     .value = "ENCODING",
     .joined = true,
     .programs = kNisaru | kConvert,
     .setting = "encoding",
     .settingValues = "shift_jis | utf-8",
     .help = N_("the log's encoding: shift_jis (the default) or utf-8"),
     .take = TakeEncoding,
     .current = ShowEncoding},
    {.name = "output-dir",
     .letter = 'd',
     .value = "DIR",
     .inSynopsis = false,
     .programs = kConvert,
     .folder = true,
     .help = N_("convert each mail file given, and those in the folders given\n"
                "(Thunderbird folders, Maildir, MH), into DIR/NAME.log;\n"
                "files that are not mail are skipped"),
     .take = TakeOutputDir},
    {.name = "decode",
     .programs = kNisaru | kConvert,
     .setting = "decode",
     .settingValues = "no | yes",
     .help = N_("reads each message as a mail reader does (--decode=no:\n"
                "by the byte rules, whatever the settings file says)"),
     .take = TakeYesNo<&RunOptions::decode>,
     .current = ShowYesNo<&RunOptions::decode>},
    {.name = "headers",
     .value = "FIELDS",
     .joined = true,
     .inSynopsis = false,
     .programs = kNisaru | kConvert,
     .setting = "headers",
     .settingValues = "reader | all | FIELD,FIELD...",
     .help = N_("the header fields the decode mode writes: reader\n"
                "(the default: Date, From, To, Cc, Reply-To, Subject),\n"
                "all, or field names set apart by commas"),
     .take = TakeHeaders},
    {.name = "keep-deleted",
     .inSynopsis = false,
     .programs = kNisaru | kConvert,
     .setting = "keep-deleted",
     .settingValues = "no | yes",
     .help = N_("the decode mode also shows the messages that Thunderbird\n"
                "marks as deleted (X-Mozilla-Status), which it leaves out\n"
                "and counts"),
     .take = TakeYesNo<&RunOptions::keepDeleted>},
    {.name = "help",
     .letter = 'h',
     .inSynopsis = false,
     .programs = kNisaru | kConvert,
     .help = N_("this text"),
     .take = TakeYesNo<&RunOptions::help>},
    {.name = "version",
     .letter = 'V',
     .inSynopsis = false,
     .programs = kNisaru | kConvert,
     .help = N_("the version and the licence"),
     .take = TakeYesNo<&RunOptions::version>},
};

struct OperandDef {
    const char* name;
    const char* help;
};

struct ProgramDef {
    const char* name;
    unsigned bit;
    const char* synopsis;       // the operands in the usage line
    const char* otherSynopsis;  // a second usage line, behind the name; or null
    // What is wrong with the operands the options leave, or null.
    const char* (*checkOperands)(const RunOptions& o);
    const char* about;
    std::vector<OperandDef> operands;
    const char* after;  // below the list, or null
    const char* exitStatus;
};

// One mail file and its log, or with --output-dir any number of mail files
// and folders.
const char* CheckConvertOperands(const RunOptions& o) {
    if (o.operands.empty()) return Tr("no mail file given (- reads standard input)");
    if (o.update && o.append) return Tr("--update replaces a log, --append adds to it: give one of them");
    if (!o.outputDir.empty())
        return std::find(o.operands.begin(), o.operands.end(), "-") == o.operands.end()
                   ? nullptr
                   : Tr("--output-dir reads files and folders, not standard input");
    return o.operands.size() > 2 ? Tr("too many arguments (more than one mail file: --output-dir DIR)") : nullptr;
}

const ProgramDef kNisaruProgram = {
    .name = "nisaru",
    .bit = kNisaru,
    .synopsis = "[MAIL]",
    .otherSynopsis = nullptr,
    // Exactly one operand is the mail file; none or more show the mail dialog.
    .checkOperands = nullptr,
    .about = N_("Converts a Japanese mail file (messages in ISO-2022-JP) into a text file\n"
                "that ordinary tools can read, the log file: of each message its header,\n"
                "MIME encoded words decoded, and its first MIME part, lines ending in CR LF.\n"
                "A mail file compressed with gzip, bzip2, xz or zstd is read decompressed.\n"
                "\n"
                "Without MAIL a dialog asks for the mail file.  A second one asks for the log\n"
                "file, proposing the mail file's name with .log added, in its folder; when\n"
                "the log file exists already, Nisaru asks whether to add to it.  Nothing is\n"
                "ever overwritten.\n"
                "\n"
                "On a desktop Nisaru shows a window; where there is no display (over ssh, say)\n"
                "it runs in the terminal.  NISARU_UI=console chooses the terminal, NISARU_UI=qt\n"
                "the window."),
    .operands = {},
    .after = N_("A mail file whose name begins with a dash is given after --, or as ./NAME."),
    .exitStatus = N_("Exit status: 0 after success, a cancelled dialog or a confirmed abort, 1 after\n"
                     "an error.  See nisaru(1); nisaru-convert(1) converts for scripts."),
};

const ProgramDef kConvertProgram = {
    .name = "nisaru-convert",
    .bit = kConvert,
    .synopsis = "MAIL [LOG]",
    .otherSynopsis = "[OPTIONS] --output-dir DIR MAIL|FOLDER...",
    .checkOperands = CheckConvertOperands,
    .about = N_("Converts a mail file (ISO-2022-JP; messages begin at \"From - \" lines, or in a\n"
                "classic mbox at \"From \" lines after an empty line) into a log: each\n"
                "message's header and first MIME part, lines ending in CR LF, in Shift-JIS\n"
                "or in UTF-8.  A log on a terminal is shown in the locale's encoding."),
    .operands = {{"MAIL", N_("the mail file; - reads standard input.  A file compressed\n"
                             "with gzip, bzip2, xz or zstd is read decompressed")},
                 {"LOG", N_("the log file; omitted or - writes standard output")}},
    .after = nullptr,
    .exitStatus = N_("Exit status: 0 on success, 1 on any failure."),
};

const ProgramDef& Definition(Program program) { return program == Program::Nisaru ? kNisaruProgram : kConvertProgram; }

bool Takes(const ProgramDef& program, const OptionDef& option) { return (option.programs & program.bit) != 0; }

// The option as the usage line shows it: --to=ENCODING, --jobs N; the
// list adds its letter: --output-dir DIR, -d DIR.
std::string Shown(const OptionDef& option) {
    std::string text = std::string("--") + option.name;
    if (option.value) text += (option.joined ? "=" : " ") + std::string(option.value);
    return text;
}

std::string Listed(const OptionDef& option) {
    std::string text = Shown(option);
    if (option.letter)
        text += std::string(", -") + option.letter + (option.value ? std::string(" ") + option.value : "");
    return text;
}

// The columns that a text in the locale's encoding takes on a terminal.
std::size_t Columns(const std::string& text) {
    std::wstring wide(text.size() + 1, L'\0');
    const std::size_t n = std::mbstowcs(wide.data(), text.c_str(), wide.size());
    if (n == static_cast<std::size_t>(-1)) return text.size();
    const int columns = wcswidth(wide.c_str(), n);
    return columns < 0 ? text.size() : static_cast<std::size_t>(columns);
}

// The usage line, its options wrapped to keep within 79 columns, the later
// lines under the first option.
std::string UsageLine(const ProgramDef& program) {
    constexpr std::size_t kWidth = 79;
    const std::string head = std::string(Tr("Usage:")) + " " + program.name;
    const std::size_t indent = Columns(head);
    std::string text = head;
    std::size_t column = indent;
    const auto add = [&](const std::string& piece) {
        if (column + 1 + piece.size() > kWidth) {
            text += "\n" + std::string(indent, ' ');
            column = indent;
        }
        text += " " + piece;
        column += 1 + piece.size();
    };
    for (const OptionDef& option : kOptions)
        if (Takes(program, option) && option.inSynopsis) add("[" + Shown(option) + "]");
    add(program.synopsis);
    text += "\n";
    if (program.otherSynopsis) {
        const std::string name = program.name;
        text += std::string(indent - name.size(), ' ') + name + " " + program.otherSynopsis + "\n";
    }
    return text;
}

// One entry of the list: its name in a column of width, its help beside
// it, the help's later lines indented as far; a name too long for the
// column stands on a line of its own.
std::string ListEntry(const std::string& name, const char* help, std::size_t width) {
    const std::string indent(2 + width, ' ');
    std::string text = "  " + name + (name.size() + 2 > width ? "\n" + indent : std::string(width - name.size(), ' '));
    for (const char* c = Tr(help); *c; ++c) {
        text += *c;
        if (*c == '\n') text += indent;
    }
    return text + "\n";
}

std::string HelpText(const ProgramDef& program) {
    // The names' column fits the longest name up to kLongest.
    constexpr std::size_t kLongest = 16;
    std::size_t width = 0;
    for (const OperandDef& operand : program.operands) width = std::max(width, std::strlen(operand.name));
    for (const OptionDef& option : kOptions)
        if (Takes(program, option) && Listed(option).size() <= kLongest) width = std::max(width, Listed(option).size());
    width += 2;
    std::string text = UsageLine(program) + "\n" + Tr(program.about) + "\n\n";
    for (const OperandDef& operand : program.operands) text += ListEntry(operand.name, operand.help, width);
    for (const OptionDef& option : kOptions)
        if (Takes(program, option)) text += ListEntry(Listed(option), option.help, width);
    if (program.after) text += std::string(Tr(program.after)) + "\n";
    if (std::string path = SettingsPath(); !path.empty()) {
        const char* home = std::getenv("HOME");
        const std::size_t homeLength = home ? std::strlen(home) : 0;
        if (homeLength > 0 && path.starts_with(home) && path[homeLength] == '/') path.replace(0, homeLength, "~");
        text += "\n" + Substituted(Tr("Settings in %s (the command line wins):"), path) + "\n";
        for (const OptionDef& option : kOptions)
            if (Takes(program, option) && option.setting)
                text += std::string("  ") + option.setting + " = " + option.settingValues + "\n";
        std::string system;
        for (const std::string& file : SystemSettingsPaths()) system += (system.empty() ? "" : ", ") + file;
        if (!system.empty()) text += Substituted(Tr("The system's settings, read first: %s"), system) + "\n";
    }
    return text + "\n" + Tr(program.exitStatus) + "\n";
}

// As GNU programs give it: the program, the package and the version on the
// first line, then the copyright and the licence.
std::string VersionText(const ProgramDef& program) {
    return std::string(program.name) + " (Nisaru) " + NISARU_VERSION + "\n" + kCopyright + "\n" +
           Tr("License GPLv3+: GNU GPL version 3 or later <https://gnu.org/licenses/gpl.html>.\n"
              "This is free software: you are free to change and redistribute it.\n"
              "There is NO WARRANTY, to the extent permitted by law.\n");
}

const OptionDef* LongOption(const ProgramDef& program, std::string_view name) {
    for (const OptionDef& option : kOptions)
        if (Takes(program, option) && name == option.name) return &option;
    return nullptr;
}

const OptionDef* ShortOption(const ProgramDef& program, char letter) {
    for (const OptionDef& option : kOptions)
        if (Takes(program, option) && option.letter && letter == option.letter) return &option;
    return nullptr;
}

// The command line over options; the error's text, empty when it is right.
std::string ParseCommandLine(const ProgramDef& program, int argc, char** argv, RunOptions& o) {
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (optionsEnd || arg == "-" || !arg.starts_with('-')) {
            o.operands.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnd = true;
            continue;
        }
        const OptionDef* option;
        std::string name;
        std::string_view value;
        bool hasValue = false;
        if (arg.starts_with("--")) {
            const std::size_t equals = arg.find('=');
            name = arg.substr(0, equals);
            option = LongOption(program, std::string_view(name).substr(2));
            if (equals != std::string_view::npos) {
                value = arg.substr(equals + 1);
                hasValue = true;
            }
        } else {
            name = arg.substr(0, 2);
            option = ShortOption(program, arg[1]);
            if (arg.size() > 2) {
                value = arg.substr(2);
                hasValue = true;
            }
        }
        if (!option) return Substituted(Tr("unknown option %s"), arg);
        if (!option->value) {
            if (hasValue && (!option->setting || !arg.starts_with("--")))
                return Substituted(Tr("%s takes no value"), name);
            if (!hasValue) value = "yes";
        } else if (!hasValue) {
            value = i + 1 < argc ? std::string_view(argv[++i]) : std::string_view();
        }
        if (std::string error = option->take(o, value, name); !error.empty()) return error;
        o.given.emplace_back(option->name);
        if (o.help || o.version) return {};
    }
    if (program.checkOperands)
        if (const char* wrong = program.checkOperands(o)) return wrong;
    return {};
}

// One line of the settings file into options; the error's text, empty when
// the line is right.
// What a line of a settings file holds.
enum class SettingLine { None, Setting, NoEquals };

// A line of a settings file cut into its key and its value, views into
// line without the blanks around them and the comment.
SettingLine CutSetting(std::string_view line, std::string_view& key, std::string_view& value) {
    constexpr std::string_view kBlanks = " \t\r";
    for (std::size_t at = line.find('#'); at != std::string_view::npos; at = line.find('#', at + 1))
        if (at == 0 || kBlanks.find(line[at - 1]) != std::string_view::npos) {
            line = line.substr(0, at);
            break;
        }
    const auto trimmed = [&](std::string_view s) {
        const std::size_t first = s.find_first_not_of(kBlanks);
        if (first == std::string_view::npos) return s.substr(s.size());
        return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
    };
    line = trimmed(line);
    if (line.empty()) return SettingLine::None;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return SettingLine::NoEquals;
    key = trimmed(line.substr(0, equals));
    value = trimmed(line.substr(equals + 1));
    return SettingLine::Setting;
}

std::string TakeSetting(std::string_view line, RunOptions& o) {
    std::string_view key, value;
    switch (CutSetting(line, key, value)) {
        case SettingLine::None: return {};
        case SettingLine::NoEquals: return Tr("not a setting: it is written key = value");
        case SettingLine::Setting: break;
    }
    for (const OptionDef& option : kOptions)
        if (option.setting && key == option.setting) return option.take(o, value, key);
    return Substituted(Tr("unknown setting %s"), key);
}

// A settings file is small: what is larger is no settings file.
constexpr std::size_t kMostSettingsBytes = 64 * 1024;

// The bytes of the settings file at path into text, as they stand (never
// decompressed); the failure as a system text, empty when there is none.
// A file that is not there is no failure and no text.  Only a regular
// file of at most kMostSettingsBytes is read: a pipe would wait for its
// writer at every start, a device such as /dev/zero would never end.
std::string ReadSettingsFile(const std::string& path, std::string& text) {
    // Looked up first without a descriptor: a run that has none left is
    // told a missing file too, which the open would fail with EMFILE.
    struct stat st {};
    if (FileSys.stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return {};
    // Without blocking, so that a pipe's open does not wait for a writer.
    const int fd = FileSys.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) return {};
        return FileMessage(path, kCannotRead, {error, "open"});
    }
    const auto refused = [&](const char* why) { return PathText(path) + LocaleText(std::string(": ") + Tr(why)); };
    std::string failure;
    if (FileSys.fstat(fd, &st) != 0) {
        failure = FileMessage(path, kCannotRead, {errno, "fstat"});
    } else if (!S_ISREG(st.st_mode)) {
        failure = refused(N_("a settings file must be a regular file"));
    } else {
        // One byte more than allowed tells a file that has grown since.
        text.resize(kMostSettingsBytes + 1);
        std::size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = FileSys.read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failure = FileMessage(path, kCannotRead, {errno, "read"});
                break;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
        if (failure.empty() && got > kMostSettingsBytes) failure = refused(N_("a settings file holds at most 64 KiB"));
    }
    FileSys.close(fd);  // read only: nothing of it is lost
    return failure;
}

// The lines of one settings file into options; the failure as a system
// text, empty when there is none.
std::string TakeSettingsFile(const std::string& path, RunOptions& o) {
    std::string text;
    if (std::string failure = ReadSettingsFile(path, text); !failure.empty()) return failure;
    // A byte-order mark, as some editors write UTF-8, is no part of a line.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    int number = 0;
    for (std::size_t from = 0; from < text.size();) {
        std::size_t lf = text.find('\n', from);
        if (lf == std::string::npos) lf = text.size();
        ++number;
        if (std::string error = TakeSetting(std::string_view(text).substr(from, lf - from), o); !error.empty())
            return PathText(path) + LocaleText(":" + std::to_string(number) + ": " + error);
        from = lf + 1;
    }
    return {};
}

// The settings files into options: the system's, the least important
// first, then the user's; the first failure as a system text, empty when
// there is none.
std::string ReadSettings(RunOptions& o) {
    std::vector<std::string> paths = SystemSettingsPaths();
    std::reverse(paths.begin(), paths.end());
    if (std::string user = SettingsPath(); !user.empty()) paths.push_back(user);
    for (const std::string& path : paths)
        if (std::string failure = TakeSettingsFile(path, o); !failure.empty()) return failure;
    return {};
}

// The words of a value's list ("shift_jis | utf-8"), without the names that
// stand for a value of the user's (upper case: FIELD,...).
std::string ValueWords(const char* values) {
    std::string words;
    std::string_view rest = values ? values : "";
    while (!rest.empty()) {
        const std::size_t bar = rest.find('|');
        std::string_view word = rest.substr(0, bar);
        rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
        while (word.starts_with(' ')) word.remove_prefix(1);
        while (word.ends_with(' ')) word.remove_suffix(1);
        if (word.empty() || std::any_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
            continue;
        words += (words.empty() ? "" : " ") + std::string(word);
    }
    return words;
}

// Writes text to path through a temporary file beside it, renamed over it
// once it is whole, with the mode of the file it replaces; the failure as a
// system text.
std::string WriteWhole(const std::string& path, const std::string& text, mode_t mode) {
    const std::string temporary = path + ".new-" + std::to_string(getpid());
    const int fd = FileSys.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return FileMessage(temporary, kCannotCreate, {errno, "open"});
    FileFailure failure;
    for (std::size_t done = 0; done < text.size() && !failure.error;) {
        const ssize_t n = FileSys.write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failure = {errno, "write"};
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    if (!failure.error && fsync(fd) != 0) failure = {errno, "fsync"};
    if (FileSys.close(fd) != 0 && !failure.error) failure = {errno, "close"};
    if (!failure.error && std::rename(temporary.c_str(), path.c_str()) != 0) failure = {errno, "rename"};
    if (!failure.error) return {};
    std::remove(temporary.c_str());
    return FileMessage(path, kCannotWrite, failure);
}

// Creates the folders of the file at path that are missing, the user's
// own.
std::string MakeFolders(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == 0 || slash == std::string::npos) return {};
    const std::string folder = path.substr(0, slash);
    FileFailure failure;
    if (FolderCreate(folder, failure, 0700)) return {};
    return FileMessage(folder, kCannotCreate, failure);
}

}  // namespace

std::string RememberSettings(const RunOptions& options, const std::vector<std::string>& names) {
    std::string path = SettingsPath();
    if (path.empty()) return {};  // no home: nowhere to remember
    std::string text;
    if (std::string failure = ReadSettingsFile(path, text); !failure.empty()) return failure;
    // A linked settings file (a folder of dotfiles) is written where it is.
    if (char* real = realpath(path.c_str(), nullptr)) {
        path = real;
        std::free(real);
    }
    struct stat st {};
    const mode_t mode = FileSys.stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0666;
    for (const std::string& name : names) {
        const OptionDef* option = nullptr;
        for (const OptionDef& o : kOptions)
            if (name == o.name && o.setting && o.current) option = &o;
        if (!option) continue;
        const std::string value = option->current(options);
        // The last line of the key is the one that counts: its value is
        // replaced, the rest of the line (and of the file) stays.
        std::size_t valueAt = std::string::npos, valueSize = 0;
        for (std::size_t from = text.starts_with("\xEF\xBB\xBF") ? 3 : 0; from < text.size();) {
            const std::size_t lf = std::min(text.find('\n', from), text.size());
            std::string_view key, old;
            const std::string_view line = std::string_view(text).substr(from, lf - from);
            if (CutSetting(line, key, old) == SettingLine::Setting && key == option->setting) {
                valueAt = static_cast<std::size_t>(old.data() - text.data());
                valueSize = old.size();
            }
            from = lf + 1;
        }
        if (valueAt != std::string::npos) {
            text.replace(valueAt, valueSize, value);
        } else {
            if (!text.empty() && !text.ends_with('\n')) text += '\n';
            text += std::string(option->setting) + " = " + value + "\n";
        }
    }
    if (std::string failure = MakeFolders(path); !failure.empty()) return failure;
    return WriteWhole(path, text, mode);
}

std::string BashCompletion(Program which) {
    const ProgramDef& program = Definition(which);
    std::string function = std::string("_") + program.name;
    std::replace(function.begin(), function.end(), '-', '_');
    // What follows an option that takes a value, and the value of a switch
    // given as --name=VALUE; the options as they are typed.
    std::string values, switchValues, words;
    for (const OptionDef& option : kOptions) {
        if (!Takes(program, option)) continue;
        words += (words.empty() ? "--" : " --") + std::string(option.name) + (option.joined ? "=" : "");
        const std::string names =
            std::string("--") + option.name + (option.letter ? std::string(" | -") + option.letter : "");
        const std::string listed = ValueWords(option.settingValues);
        const std::string reply = "COMPREPLY=($(compgen -W '" + listed + "' -- \"$cur\"))";
        if (!option.value) {
            if (!listed.empty()) switchValues += "            " + names + ") " + reply + " ;;\n";
        } else if (option.folder) {
            values += "        " + names + ")\n            _filedir -d\n            return\n            ;;\n";
        } else {
            values += "        " + names + ")\n" + (listed.empty() ? "" : "            " + reply + "\n") +
                      "            return\n            ;;\n";
        }
    }
    return "# bash completion for " + std::string(program.name) + "    -*- shell-script -*-\n" +
           "# Made from the option table of shell/options.cpp by tools/make_completion.\n\n" + function +
           "()\n{\n    local cur prev words cword split\n    _init_completion -s || return\n\n"
           "    case $prev in\n" +
           values + "    esac\n    if $split; then\n" +
           (switchValues.empty() ? "" : "        case $prev in\n" + switchValues + "        esac\n") +
           "        return\n    fi\n\n"
           "    # After -- every word is an operand.\n    local i\n"
           "    for ((i = 1; i < cword; i++)); do\n"
           "        if [[ ${words[i]} == -- ]]; then\n            _filedir\n            return\n        fi\n"
           "    done\n"
           "    if [[ $cur == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W '" +
           words +
           "' -- \"$cur\"))\n"
           "        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace\n        return\n    fi\n"
           "    _filedir\n} &&\n    complete -F " +
           function + " " + program.name + "\n";
}

std::vector<std::string> SystemSettingsPaths() {
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    std::string_view rest = dirs && *dirs ? dirs : "/etc/xdg";
    std::vector<std::string> paths;
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        // A relative folder is no base folder at all.
        if (dir.starts_with('/')) paths.push_back(std::string(dir) + "/nisaru/nisaru.conf");
    }
    return paths;
}

std::string SettingsPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return std::string(config) + "/nisaru/nisaru.conf";
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.config/nisaru/nisaru.conf";
    return {};
}

bool CommandLineGave(const RunOptions& options, std::string_view name) {
    return std::find(options.given.begin(), options.given.end(), name) != options.given.end();
}

void UseRunOptions(const RunOptions& options) {
    Options.encoding = options.encoding;
    Options.decode = options.decode;
    Options.threads = options.jobs;
    Options.headerFields = options.headerFields;
    Options.everyHeaderField = options.everyHeaderField;
    Options.keepDeleted = options.keepDeleted;
}

std::string TakeOptions(Program which, int argc, char** argv, RunOptions& options) {
    TextUseLocale();
    const ProgramDef& program = Definition(which);
    std::string settingsFailure = ReadSettings(options);
    const std::string error = ParseCommandLine(program, argc, argv, options);
    if (options.help) {
        std::fputs(HelpText(program).c_str(), stdout);
        DosExit(EXIT_PROCESS, 0);
    }
    if (options.version) {
        std::fputs(VersionText(program).c_str(), stdout);
        DosExit(EXIT_PROCESS, 0);
    }
    // A wrong command line is named on one line, and where the help is.
    if (!error.empty()) {
        std::fprintf(stderr, "%s: %s\n", program.name, error.c_str());
        std::fprintf(stderr, "%s\n", Substituted(Tr("Try '%s --help' for more information."), program.name).c_str());
        DosExit(EXIT_PROCESS, 1);
    }
    return settingsFailure;
}
