// SPDX-License-Identifier: GPL-3.0-or-later
// The program's modules (platform/module.h), over the dynamic loader.
#include "platform/module.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

const ModuleCalls RealModuleSys = {::dlopen, ::dlsym, ::dlerror};
ModuleCalls ModuleSys = RealModuleSys;

namespace {

// The dynamic loader's last failure, in the locale's language.
std::string LoaderSaid(const char* otherwise) {
    const char* said = ModuleSys.dlerror();
    return said ? said : otherwise;
}

}  // namespace

void* ModuleSymbol(const char* file, const char* symbol, ModuleFailure& failure, std::string& reason) {
    failure = ModuleFailure::None;
    reason.clear();
    // A path, not a bare name, which the loader would look up on its own
    // search path (that of whoever calls it: a sanitizer's library, say).
    std::error_code ignored;
    const std::filesystem::path here = std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path();
    const std::filesystem::path installed = (here / NISARU_MODULEDIR / file).lexically_normal();
    const std::filesystem::path besides = here / file;
    const std::filesystem::path& path = std::filesystem::exists(installed, ignored) ? installed : besides;
    if (!std::filesystem::exists(path, ignored)) {
        failure = ModuleFailure::Missing;
        reason = installed.string() + ": " + std::strerror(ENOENT);
        return nullptr;
    }
    // Every symbol bound now: a module that does not fit the program fails
    // here, not in the middle of a run.
    void* module = ModuleSys.dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        failure = ModuleFailure::Unloadable;
        reason = LoaderSaid(file);
        return nullptr;
    }
    ModuleSys.dlerror();
    void* address = ModuleSys.dlsym(module, symbol);
    if (!address) {
        failure = ModuleFailure::Unloadable;
        reason = LoaderSaid(symbol);
    }
    return address;
}
