// SPDX-License-Identifier: GPL-3.0-or-later
// Japanese locales for the tests, made with localedef in a directory of
// their own (for LOCPATH), so that a test can run the programs under
// ja_JP.UTF-8 and ja_JP.EUC-JP on a system that has neither installed.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

struct MadeLocales {
    std::string dir;
    MadeLocales() {
        std::string templ = std::filesystem::temp_directory_path() / "nisaru-locales-XXXXXX";
        if (!mkdtemp(templ.data())) return;
        for (const char* charmap : {"UTF-8", "EUC-JP"}) {
            const std::string name = templ + "/ja_JP." + charmap;
            // Exit code 1 is warnings only; what counts is the locale made.
            const std::string command =
                "localedef -i ja_JP -f " + std::string(charmap) + " " + name + " >/dev/null 2>&1";
            if (std::system(command.c_str()) == -1 || !std::filesystem::exists(name + "/LC_CTYPE")) {
                std::filesystem::remove_all(templ);
                return;
            }
        }
        dir = templ;
    }
    ~MadeLocales() {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

// The directory of ja_JP.UTF-8 and ja_JP.EUC-JP; empty when localedef
// cannot make them here (package locales).
inline const std::string& JapaneseLocales() {
    static const MadeLocales made;
    return made.dir;
}
