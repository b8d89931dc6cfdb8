// SPDX-License-Identifier: GPL-3.0-or-later
// converters [BENCHMARK OPTIONS] [MAIL]: Google Benchmark of the two line
// converters on the same lines: those of MAIL, or without it of 4 MiB of
// nisaru-mailgen --kind text (Japanese prose that switches between ASCII
// and JIS several times a line; small enough to stay in the caches, as the
// worker's blocks do), every line as it stands without its end.
// The UTF-8 converter also runs on the lines as the two converters write
// them, where single-byte mode meets raw UTF-8 and CP932, and on the lines
// of plain ASCII alone (headers, most of an English body), which the
// reading of raw 8-bit text must not slow down.  The block kernel (the
// variant in use, NISARU_KERNEL naming another) runs on the same bytes as
// a message body, for a log in Shift-JIS and in UTF-8, passing over the
// lines that it leaves to the exact path.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/jis/kernel.h"
#include "engine/nisaru.h"

namespace {

std::vector<std::string> Lines, Utf8Lines, SjisLines, AsciiLines;
std::string Body;  // the lines with LF, and room behind them for the kernel

bool ReadMail(const char* path, std::string& mail) {
    if (path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        std::ostringstream all;
        all << in.rdbuf();
        mail = all.str();
        return !in.bad();
    }
    FILE* pipe = popen(MAILGEN " --seed 1 --kind text --size 4M -", "r");
    if (!pipe) return false;
    char block[1 << 16];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, pipe)) > 0) mail.append(block, got);
    return pclose(pipe) == 0;
}

// One set of lines after the other, each in one stretch of memory.
void SplitLines(std::string_view mail) {
    while (!mail.empty()) {
        std::size_t lf = mail.find('\n');
        std::string_view line = mail.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        Lines.emplace_back(line);
        mail.remove_prefix(lf == std::string_view::npos ? mail.size() : lf + 1);
    }
    for (const std::string& line : Lines) Body += line + "\n";
    for (const std::string& line : Lines) Utf8Lines.push_back(JisLineToUtf8(line));
    for (const std::string& line : Lines) SjisLines.push_back(JisLineToSjis(line));
    const auto plain = [](char c) { return c != '\x1b' && static_cast<unsigned char>(c) < 0x80; };
    for (const std::string& line : Lines)
        if (std::all_of(line.begin(), line.end(), plain)) AsciiLines.push_back(line);
}

// Every line converted into the same buffer; the rate counts the bytes read.
template <std::size_t (*Convert)(std::string_view, char*)>
void ConvertLines(benchmark::State& state, const std::vector<std::string>& lines) {
    std::size_t longest = 0, bytes = 0;
    for (const std::string& line : lines) {
        longest = std::max(longest, line.size());
        bytes += line.size();
    }
    std::vector<char> out(kUtf8Room(longest));
    for (auto _ : state) {
        for (const std::string& line : lines) {
            std::size_t n = Convert(line, out.data());
            benchmark::DoNotOptimize(n);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void ShiftJis(benchmark::State& state) { ConvertLines<JisLineToSjisInto>(state, Lines); }
void Utf8(benchmark::State& state) { ConvertLines<JisLineToUtf8Into>(state, Lines); }
void Utf8OnRawUtf8(benchmark::State& state) { ConvertLines<JisLineToUtf8Into>(state, Utf8Lines); }
void Utf8OnShiftJis(benchmark::State& state) { ConvertLines<JisLineToUtf8Into>(state, SjisLines); }
void Utf8OnAscii(benchmark::State& state) { ConvertLines<JisLineToUtf8Into>(state, AsciiLines); }
// The block kernel, for a log in Shift-JIS or (utf8) in UTF-8.
void RunBlockKernel(benchmark::State& state, bool utf8) {
    const std::size_t size = Body.size();
    std::string in = Body + std::string(kKernelReadPad, '\n');
    std::vector<char> out(KernelOutBytes(size, utf8) + kKernelWriteSlack);
    auto job = std::make_unique<KernelJob>();
    std::size_t passed = 0;
    for (auto _ : state) {
        const char* p = in.data();
        const char* const end = p + size;
        while (p < end) {
            MessageState st;
            st.kind = Dialect::FromDash;
            st.InHeader = false;
            job->in = p;
            job->end = end;
            job->out = out.data();
            job->st = &st;
            job->utf8 = utf8;
            job->lines = 0;
            Kernel(*job);
            if (job->lines == 0) {
                p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))) + 1;
                ++passed;
            } else {
                p = job->in;
            }
            benchmark::DoNotOptimize(job->out);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["lines passed"] = static_cast<double>(passed) / static_cast<double>(state.iterations());
    state.SetLabel(KernelVariantName(KernelVariantInUse()));
}
void BlockKernel(benchmark::State& state) { RunBlockKernel(state, false); }
void BlockKernelUtf8(benchmark::State& state) { RunBlockKernel(state, true); }

BENCHMARK(ShiftJis);
BENCHMARK(BlockKernel);
BENCHMARK(BlockKernelUtf8);
BENCHMARK(Utf8);
BENCHMARK(Utf8OnRawUtf8);
BENCHMARK(Utf8OnShiftJis);
BENCHMARK(Utf8OnAscii);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* path = argc > 1 ? argv[1] : nullptr;
    std::string mail;
    if (!ReadMail(path, mail)) {
        std::fprintf(stderr, "converters: cannot read %s\n", path ? path : "the output of nisaru-mailgen");
        return 1;
    }
    SplitLines(mail);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
