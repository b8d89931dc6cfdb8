// SPDX-License-Identifier: GPL-3.0-or-later
// System calls made whole in one place: a call that a signal interrupts
// before it has done anything (EINTR) is made again, and a read that gives
// fewer bytes than asked for goes on where it stopped.  The stop points of
// a killed thread (platform/thread.h) are not here: where a call may be
// one, the file layer places it itself.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>

// call() again while it fails with EINTR; its last result.
template <typename Call>
auto Restarted(Call call) {
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

// Reads count bytes at offset through pread (a call shaped as pread),
// going on after short reads until all are read or the file ends; the
// bytes read, or -1 with errno.
template <typename Pread>
ssize_t PreadAll(Pread pread, int fd, char* buffer, std::size_t count, off_t offset) {
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n =
            Restarted([&] { return pread(fd, buffer + got, count - got, offset + static_cast<off_t>(got)); });
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}
