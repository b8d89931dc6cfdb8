// SPDX-License-Identifier: GPL-3.0-or-later
// The program's modules (platform/module.h), over the dynamic loader.
#include "platform/module.h"

#include <dlfcn.h>

#include <string_view>

const ModuleCalls RealModuleSys = {::dlopen, ::dlsym, ::dlerror};
ModuleCalls ModuleSys = RealModuleSys;

void* ModuleSymbol(const char* file, const char* symbol, ModuleFailure& failure, std::string& reason) {
    failure = ModuleFailure::None;
    reason.clear();
    // Every symbol bound now: a module that does not fit the program fails
    // here, not in the middle of a run.
    void* module = ModuleSys.dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* said = ModuleSys.dlerror();
        reason = said ? said : "";
        // The loader names the file it could not open first: the module's
        // own, or that of a library it needs.
        const bool missing = std::string_view(reason).starts_with(std::string(file) + ":");
        failure = missing ? ModuleFailure::Missing : ModuleFailure::Unloadable;
        return nullptr;
    }
    ModuleSys.dlerror();
    void* address = ModuleSys.dlsym(module, symbol);
    if (!address) {
        const char* said = ModuleSys.dlerror();
        reason = said ? said : symbol;
        failure = ModuleFailure::Unloadable;
    }
    return address;
}
