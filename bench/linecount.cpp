// SPDX-License-Identifier: GPL-3.0-or-later
// linecount FILE: counts the LF bytes of FILE, read in 1 MiB blocks and
// searched with memchr.  Reading the file and finding its line ends is the
// least that any line-by-line converter does, so its rate is the speed
// limit the benchmarks compare with.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("Usage: linecount FILE\nPrints the number of LF bytes and the size of FILE.\n", stderr);
        return 1;
    }
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "linecount: cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    // Page-aligned, as the kernel copies into it fastest.
    constexpr std::size_t kBlock = 1 << 20;
    std::unique_ptr<char, decltype(&std::free)> block(static_cast<char*>(std::aligned_alloc(4096, kBlock)), &std::free);
    if (!block) {
        std::fputs("linecount: out of memory\n", stderr);
        return 1;
    }
    std::uint64_t lines = 0, bytes = 0;
    for (;;) {
        ssize_t got = read(fd, block.get(), kBlock);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            std::fprintf(stderr, "linecount: cannot read %s: %s\n", argv[1], std::strerror(errno));
            return 1;
        }
        if (got == 0) break;
        bytes += static_cast<std::uint64_t>(got);
        const char* p = block.get();
        const char* const end = p + got;
        while (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
            ++lines;
            p = static_cast<const char*>(lf) + 1;
        }
    }
    close(fd);
    std::printf("%llu lines, %llu bytes\n", static_cast<unsigned long long>(lines),
                static_cast<unsigned long long>(bytes));
    return 0;
}
