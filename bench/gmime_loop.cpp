// SPDX-License-Identifier: GPL-3.0-or-later
// gmime_loop MAIL: the plain GMime reading of a mail file that the decode
// mode is timed against.  One thread: the file is mapped and cut into
// messages at the lines that begin "From - " (or, where the first line
// begins "From " without the hyphen, at "From " lines behind an empty one);
// each message, behind its separator line, is parsed by GMime from the file by its range (a
// GMimeStreamFs with bounds), every header value decoded by GMime, the
// first text part's text taken as UTF-8 (g_mime_message_get_body,
// g_mime_text_part_get_text) and written to standard output with CR LF.
// Prints the count of messages on standard error.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gmime/gmime.h>

namespace {

std::string Out;

void Flush() {
    if (fwrite(Out.data(), 1, Out.size(), stdout) != Out.size()) {
        std::perror("gmime_loop: write");
        std::exit(1);
    }
    Out.clear();
}

void PutLine(const char* text, std::size_t n) {
    Out.append(text, n);
    Out += "\r\n";
    if (Out.size() >= (1 << 16)) Flush();
}

void Message(int fd, std::int64_t begin, std::int64_t end) {
    GMimeStream* stream = g_mime_stream_fs_new_with_bounds(dup(fd), begin, end);
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    if (message) {
        GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
        for (int k = 0; k < g_mime_header_list_get_count(headers); ++k) {
            GMimeHeader* h = g_mime_header_list_get_header_at(headers, k);
            std::string line = std::string(g_mime_header_get_name(h)) + ": " + g_mime_header_get_value(h);
            PutLine(line.data(), line.size());
        }
        PutLine("", 0);
        GMimeObject* body = g_mime_message_get_body(message);
        if (body && GMIME_IS_TEXT_PART(body)) {
            char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(body));
            if (text) {
                for (const char* p = text; *p;) {
                    const char* lf = std::strchr(p, '\n');
                    const std::size_t n = lf ? static_cast<std::size_t>(lf - p) : std::strlen(p);
                    PutLine(p, n && p[n - 1] == '\r' ? n - 1 : n);
                    p += n + (lf ? 1 : 0);
                }
                g_free(text);
            }
        }
        g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gmime_loop MAIL\n");
        return 2;
    }
    g_mime_init();
    const int fd = open(argv[1], O_RDONLY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    const char* const bytes =
        size ? static_cast<const char*>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0)) : nullptr;
    if (size && bytes == MAP_FAILED) {
        std::perror(argv[1]);
        return 1;
    }
    const auto begins = [&](std::size_t at, const char* head) {
        const std::size_t n = std::strlen(head);
        return size - at >= n && std::memcmp(bytes + at, head, n) == 0;
    };
    const bool classic = begins(0, "From ") && !begins(0, "From - ");
    // The message in hand begins behind its separator line, at body.
    std::int64_t body = 0, messages = 0;
    bool afterEmpty = true;
    for (std::size_t at = 0; at < size;) {
        const char* lf = static_cast<const char*>(std::memchr(bytes + at, '\n', size - at));
        const std::size_t next = lf ? static_cast<std::size_t>(lf - bytes) + 1 : size;
        const bool separator = classic ? afterEmpty && begins(at, "From ") : begins(at, "From - ");
        if (separator) {
            if (at > 0) Message(fd, body, static_cast<std::int64_t>(at));
            body = static_cast<std::int64_t>(next);
            ++messages;
        }
        afterEmpty = next - at == 1 || (next - at == 2 && bytes[at] == '\r');
        at = next;
    }
    if (static_cast<std::size_t>(body) < size) Message(fd, body, static_cast<std::int64_t>(size));
    Flush();
    std::fprintf(stderr, "%lld messages\n", static_cast<long long>(messages));
    return 0;
}
