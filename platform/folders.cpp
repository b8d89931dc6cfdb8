// SPDX-License-Identifier: GPL-3.0-or-later
// Folders over opendir, readdir, lstat and mkdir, each taken from FileSys.
#include "platform/folders.h"

#include <algorithm>
#include <cerrno>

bool PathStatus(const std::string& path, struct stat& status, FileFailure& failure) {
    if (FileSys.stat(path.c_str(), &status) != 0) return FileFail(failure, "stat", errno);
    return true;
}

// When reading or looking at an entry fails, the loop is left rather than the function, so that
// the folder is still closed; entries then holds what was read so far, sorted.
bool FolderList(const std::string& path, std::vector<FolderEntry>& entries, FileFailure& failure) {
    entries.clear();
    DIR* folder = FileSys.opendir(path.c_str());
    if (!folder) return FileFail(failure, "open", errno);
    for (;;) {
        // A null from readdir means either the end or an error; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent* e = FileSys.readdir(folder);
        if (!e) {
            if (errno != 0) FileFail(failure, "read", errno);
            break;
        }
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        FolderEntry entry{name};
        if (FileSys.lstat((path + "/" + name).c_str(), &entry.status) != 0) {
            FileFail(failure, "stat", errno);
            break;
        }
        entries.push_back(std::move(entry));
    }
    FileSys.closedir(folder);
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    // failure.error must be 0 on entry, since nothing here clears it and the result is read from
    // it.
    return failure.error == 0;
}

namespace {

// The folders of path whose names end behind from, made where missing with
// the mode: each is looked at without following a link, which is refused
// (kFileLinked) unless links are followed.  failedAt names the one that
// failed.
bool CreateFolders(const std::string& path, std::size_t from, mode_t mode, bool followLinks, FileFailure& failure,
                   std::string& failedAt) {
    // For "/a/b" and from 1 the parts are "/a", then, with no slash left, the whole "/a/b".
    for (std::size_t at = path.find('/', from);; at = path.find('/', at + 1)) {
        const std::string part = failedAt = path.substr(0, at);
        // A part ending in a slash names a folder already handled: "a//b" gives "a", "a/"
        // (skipped) and "a//b".
        if (!part.empty() && part.back() != '/') {
            struct stat st {};
            if (FileSys.lstat(part.c_str(), &st) != 0) {
                // EEXIST means that something appeared there after the lstat; the second lstat
                // lets the checks below judge it.
                if (errno != ENOENT || (FileSys.mkdir(part.c_str(), mode) != 0 && errno != EEXIST))
                    return FileFail(failure, "create", errno);
                if (FileSys.lstat(part.c_str(), &st) != 0) return FileFail(failure, "create", errno);
            }
            if (S_ISLNK(st.st_mode)) {
                if (!followLinks) return FileFail(failure, "create", kFileLinked);
                // Replaces the link's status with its target's for the folder check; a dangling
                // link fails here.
                if (FileSys.stat(part.c_str(), &st) != 0) return FileFail(failure, "create", errno);
            }
            if (!S_ISDIR(st.st_mode)) return FileFail(failure, "create", ENOTDIR);
        }
        if (at == std::string::npos) return true;
    }
}

}  // namespace

bool FolderCreateBelow(const std::string& top, const std::string& path, FileFailure& failure, std::string& failedAt) {
    // With top "/a" and path "/a/b/c" the search starts at index 3, so "/a/b" is the first part
    // looked at and top itself is not.
    return CreateFolders(path, top.size() + 1, 0777, false, failure, failedAt);
}

// A failed lstat also gives false.
bool IsLink(const std::string& path) {
    struct stat st {};
    return FileSys.lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool FolderCreate(const std::string& path, FileFailure& failure, mode_t mode) {
    std::string failedAt;
    // An empty path creates nothing and succeeds.
    return CreateFolders(path, 1, mode, true, failure, failedAt);
}
