// SPDX-License-Identifier: GPL-3.0-or-later
// The program's modules: shared objects that it loads only for the runs
// that need them, so that the others map none of their libraries.  A
// module is looked for in the program's private library folder where it
// is installed beside the program's own folder (lib/<multiarch>/nisaru
// next to bin), then in the program's own folder, where the build tree
// has it.  The calls go through ModuleSys, a table that tests replace
// entry by entry.
#pragma once

#include <string>

struct ModuleCalls {
    void* (*dlopen)(const char* file, int flags);
    void* (*dlsym)(void* module, const char* symbol);
    char* (*dlerror)();
};
extern ModuleCalls ModuleSys;
// The real calls, for putting an entry back.
extern const ModuleCalls RealModuleSys;

// Why a module could not be had: its file is in none of the folders
// looked in (the program's package is incomplete), or it is there but
// cannot be loaded (a library it needs is missing, or it lacks the symbol).
enum class ModuleFailure { None, Missing, Unloadable };

// The address of symbol in the module named file, which is loaded on the
// first call and stays for the process; null on failure, which says why,
// with the system's text in reason.
void* ModuleSymbol(const char* file, const char* symbol, ModuleFailure& failure, std::string& reason);
