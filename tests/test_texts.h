// SPDX-License-Identifier: GPL-3.0-or-later
// The program's texts as the tests look for them: in UTF-8, as the program
// shows them where it shows UTF-8 (resources/texts_utf8.h, written by the
// build from resources/texts.txt), and the messages the program makes of
// them.
#pragma once

#include <string>
#include <string_view>

#include "resources/texts_utf8.h"

// A file's message: "ファイル " + name + one of the endings (utf8::kCannotOpen ...).
inline std::string FileText(std::string_view name, std::string_view ending) {
    return std::string(utf8::kFile).append(name).append(ending);
}

// A message box as the terminal shows it, and as the window's tests note it:
// its caption, ": " and its text.
inline std::string BoxText(std::string_view caption, std::string_view text) {
    return std::string(caption).append(": ").append(text);
}

// A file dialog's prompt in the terminal: its title and ": ".
inline std::string PromptText(std::string_view title) { return std::string(title) + ": "; }
