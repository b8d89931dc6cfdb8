// SPDX-License-Identifier: GPL-3.0-or-later
// The options of both programs.  Each is defined once, in the table of
// options.cpp: its names, its value, its help line, the programs that take
// it and its key in the settings file.  The usage line, the --help text and
// the parser are made from the table, and the settings file is read by the
// same code; the command line wins over the settings file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/nisaru.h"

enum class Program { Nisaru, Convert };

// What the settings file and the command line ask for.
struct RunOptions {
    bool append = false;
    bool update = false;  // an existing log is converted again where it is older than its mail
    bool quiet = false;
    int jobs = 0;  // 0: as many threads as the worker likes
    LogEncoding encoding = LogEncoding::ShiftJis;
    bool decode = false;
    // --headers: the header fields the decode mode writes; a reader's, or
    // every one.
    std::vector<std::string> headerFields{std::begin(kReaderHeaderFields), std::end(kReaderHeaderFields)};
    bool everyHeaderField = false;
    bool keepDeleted = false;
    std::string outputDir;  // --output-dir: the operands are mail files and folders
    bool help = false;
    bool version = false;
    // The operands (MAIL, LOG), in order, and the names of the options
    // that the command line gave (to, jobs, ...).
    std::vector<std::string> operands;
    std::vector<std::string> given;
};

// Reads the settings files (the system's, then the user's) and then the
// command line of the program into options.  --help and --version print
// their text on standard output and end the process with 0; a wrong
// command line ends it with 1, its error and where the help is on standard
// error.  Returns the first settings file's failure as a system text (its
// file name and line number, or why it cannot be read or is refused),
// empty when there is none: the caller reports it as its other failures.
// Sets the locale first, for the help's language.
std::string TakeOptions(Program program, int argc, char** argv, RunOptions& options);

// The engine's options of the run (Options) as options say them.
void UseRunOptions(const RunOptions& options);

// Whether the command line gave the option of that name.
bool CommandLineGave(const RunOptions& options, std::string_view name);

// The user's settings file: $XDG_CONFIG_HOME/nisaru/nisaru.conf, or with no
// XDG_CONFIG_HOME (or a relative one) ~/.config/nisaru/nisaru.conf; empty
// where there is no home either.
std::string SettingsPath();

// The system's settings files: nisaru/nisaru.conf in each folder of
// $XDG_CONFIG_DIRS (/etc/xdg where it is unset or empty), the most
// important first; relative folders are left out.  Each is read before
// the user's file, the most important last.
std::vector<std::string> SystemSettingsPaths();

// Writes the settings that the named options (decode, to) now have into
// the user's settings file, as a window's choices are remembered: the last
// line of each key gets the new value, a key it lacks is added at its end,
// and its other lines and comments stay.  The file is written whole to a
// temporary file beside it and renamed over it (its folders made where
// missing).  Returns the failure as a system text, empty when there is
// none.
std::string RememberSettings(const RunOptions& options, const std::vector<std::string>& names);

// The bash completion of the program, made from the option table: its
// options, the values that an option's list names, folders after the
// options that take one, files for the operands.  The build writes it
// (tools/make_completion).
std::string BashCompletion(Program program);
