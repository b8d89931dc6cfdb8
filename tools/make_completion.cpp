// SPDX-License-Identifier: GPL-3.0-or-later
// make_completion PROGRAM FILE: writes the bash completion of PROGRAM
// (nisaru or nisaru-convert), made from the option table of
// shell/options.cpp, into FILE.  Run by the build; installed to
// share/bash-completion/completions/PROGRAM, where bash-completion finds
// it when the program's name is first completed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "shell/options.h"

int main(int argc, char** argv) {
    const std::string name = argc == 3 ? argv[1] : "";
    if (name != "nisaru" && name != "nisaru-convert") {
        std::fprintf(stderr, "usage: make_completion nisaru|nisaru-convert FILE\n");
        return 1;
    }
    const std::string script = BashCompletion(name == "nisaru" ? Program::Nisaru : Program::Convert);
    FILE* file = std::fopen(argv[2], "wb");
    if (!file) {
        std::fprintf(stderr, "make_completion: cannot create %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    const bool written = std::fwrite(script.data(), 1, script.size(), file) == script.size();
    if (std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "make_completion: cannot write %s\n", argv[2]);
        std::remove(argv[2]);
        return 1;
    }
    return 0;
}
