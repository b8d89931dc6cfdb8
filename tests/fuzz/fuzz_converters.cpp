// Fuzz target: both line converters on arbitrary bytes.  They must not
// crash or read outside the line (the sanitizers watch that), and their
// output stays within what the byte rules allow: every input byte gives at
// most one output byte, but for a lone last byte in two-byte mode (two) or
// a Base64 group cut short by the end of the line (up to three from one).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/nisaru.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);

    std::string sjis = JisLineToSjis(line);
    if (sjis.size() > size + 1) std::abort();
    // A line without ESC passes unchanged.
    if (line.find('\x1B') == std::string::npos && sjis != line) std::abort();

    std::string header = line;
    DecodeHeaderLine(header);
    if (header.size() > size + 2) std::abort();
    if (line.find("=?") == std::string::npos && header != line) std::abort();
    return 0;
}
