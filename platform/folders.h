// SPDX-License-Identifier: GPL-3.0-or-later
// Folders: what stands at a path, the entries of a folder, and folders
// created where they are missing.  Every call goes through FileSys, and a
// failure is recorded as a file's is (FileFailure: errno and operation).
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/files.h"

struct FolderEntry {
    std::string name;
    struct stat status {};  // of the entry itself: a symbolic link is a link
};

// The status of what path names, links followed; false on failure ("stat").
bool PathStatus(const std::string& path, struct stat& status, FileFailure& failure);
// The entries of the folder but "." and "..", sorted by name (byte order);
// false on failure ("open", "read" or "stat").
bool FolderList(const std::string& path, std::vector<FolderEntry>& entries, FileFailure& failure);
// Creates the folder, and those above it, where they are missing, with the
// mode (less the umask); one that exists is fine, links on the way are
// followed, anything else of that name is not ("create": ENOTDIR).
bool FolderCreate(const std::string& path, FileFailure& failure, mode_t mode = 0777);
// Creates the folders of path below top, which exists, where they are
// missing, following no link on the way: a link there, to anything, is
// refused ("create": kFileLinked), so that nothing made below top lands
// outside it.  A failure names the folder of path that failed in failedAt.
bool FolderCreateBelow(const std::string& top, const std::string& path, FileFailure& failure, std::string& failedAt);
// Whether path names a symbolic link (not followed).
bool IsLink(const std::string& path);
