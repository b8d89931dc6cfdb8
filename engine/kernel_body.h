// SPDX-License-Identifier: GPL-3.0-or-later
// The block kernel's code (engine/kernel.h), written once for every
// instruction set.  Each engine/kernel_*.cpp includes it inside a namespace
// of its own, after the headers it needs and after defining
//   KERNEL_TARGET             the target attribute of its instruction set,
//   Block                     its block type (engine/simd.h),
//   Compress(block, o, keep)  the bytes of keep to o; returns their count,
// so that every function here is built for that instruction set alone.
// No include guard: it is a part of those files.
//
// Masks have a bit for each of the 64 bytes of a block at p, the first
// byte lowest.  For the line in hand:
//   stops     LF, CR and 0x1A; the first ends what belongs to the line
//   toTwo     ESC $ @ and ESC $ B; toOne: ESC ( B and ESC ( J
//   odd       an odd count of these switches at or below the byte (prefix
//             xor); where they alternate, the mode of each byte follows
//   pairs     the bytes of two-byte runs, the escape sequences left out
//   firsts    the first bytes of the pairs: in a run that starts on an even
//             byte the even ones, else the odd ones.  A run's bits are
//             found by adding its start bit, whose carry runs through it.

KERNEL_TARGET inline std::uint64_t PrefixXor(std::uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

KERNEL_TARGET inline std::uint64_t Lowest(std::uint64_t x) { return x & (0 - x); }

// A line that the kernel converted.
struct KernelLineDone {
    const char* next;     // where the next line starts
    std::size_t size;     // the line's bytes, CR LF or LF left out
    std::size_t written;  // converted bytes written
};

// Converts the line that starts at line into out, when it ends before end
// and holds nothing unusual (engine/kernel.h) and no mark, which the rules
// must look at; false otherwise.
KERNEL_TARGET inline bool KernelLine(const char* const line, const char* const end, char* const out,
                                     KernelLineDone& done) {
    const char* p = line;
    char* o = out;
    bool twoByte = false;  // the mode at p
    bool second = false;   // p is a pair's second byte
    Block before{};  // the bytes before p, for the pair that goes on at p
    for (;;) {
        if (p >= end) return false;
        const Block v = Block::Load(p), v1 = Block::Load(p + 1);
        const std::uint64_t stops = v.Stops();
        const std::uint64_t valid = stops ? Lowest(stops) - 1 : ~std::uint64_t{0};
        if (v.Marks(v1) & valid) return false;
        const std::uint64_t esc = v.Eq(0x1B) & valid;
        std::uint64_t modeTwo = twoByte ? ~std::uint64_t{0} : 0;
        std::uint64_t sequences = 0;
        unsigned spill = 0;  // bytes of the last sequence behind the block
        if (esc) {
            // A designator cut by the line's end meets a stop byte and is none.
            const Block v2 = Block::Load(p + 2);
            const std::uint64_t toTwo = esc & v1.Eq('$') & (v2.Eq('@') | v2.Eq('B'));
            const std::uint64_t toOne = esc & v1.Eq('(') & (v2.Eq('B') | v2.Eq('J'));
            const std::uint64_t switches = toTwo | toOne;
            if (esc != switches) return false;
            const std::uint64_t odd = PrefixXor(switches);
            const std::uint64_t wrong = twoByte ? (toOne & ~odd) | (toTwo & odd) : (toTwo & ~odd) | (toOne & odd);
            if (wrong) return false;  // a designation of the mode in force
            modeTwo = twoByte ? ~odd : odd;
            sequences = switches | switches << 1 | switches << 2;
            spill = switches >> 63 ? 2 : static_cast<unsigned>(switches >> 62 & 1);
        }
        const std::uint64_t pairs = modeTwo & valid & ~sequences;
        // The pair begun in the block before needs its second byte here.
        if (second && !(pairs & 1)) return false;
        std::uint64_t firsts = 0;
        if (pairs) {
            std::uint64_t evenStarts = pairs & ~(pairs << 1) & simd::kEvenBits;
            if (second) evenStarts &= ~std::uint64_t{1};
            const std::uint64_t evenRuns = ((pairs + evenStarts) ^ pairs) & pairs;
            firsts = (evenRuns & simd::kEvenBits) | (pairs & ~evenRuns & ~simd::kEvenBits);
            // Each run ends on a second byte, but for one going on into the next block.
            const std::uint64_t runEnds = pairs & ~(pairs >> 1) & ~(std::uint64_t{1} << 63);
            if (runEnds & firsts) return false;
            if (firsts & (v.Below(0x21) | ~v.Below(0x7F))) return false;
        }
        const Block converted = pairs ? v.Sjis(v.Prev(before), firsts, pairs & ~firsts) : v;
        const std::uint64_t keep = valid & ~sequences;
        if (keep == ~std::uint64_t{0}) {
            converted.Store(o);
            o += 64;
        } else {
            o += Compress(converted, o, keep);
        }
        if (stops) {
            const auto at = static_cast<std::size_t>(__builtin_ctzll(stops));
            const char* next = p + at + 1;
            if (p[at] != '\n') {
                if (p[at] != '\r' || p[at + 1] != '\n') return false;
                ++next;
            }
            if (next > end) return false;
            done.next = next;
            done.size = static_cast<std::size_t>(p + at - line);
            done.written = static_cast<std::size_t>(o - out);
            return true;
        }
        twoByte = modeTwo >> 63;
        second = firsts >> 63;
        before = v;
        p += 64 + spill;
    }
}

// The rules for a line without marks of size bytes at line (eight of them
// readable), when they are among the usual cases: no first line, no
// separator line.  Sets written to whether the line goes to the log; false,
// and nothing changed, where ApplyRules must see the line.
KERNEL_TARGET inline bool KernelRules(MessageState& st, const char* line, std::size_t size, bool& written) {
    if (st.Kind == Dialect::Undecided) return false;
    // The separator as one compare of the eight bytes at the line's start.
    constexpr std::uint64_t kFromDash = 0x202D206D6F7246;  // "From - "
    constexpr std::uint64_t kFrom = 0x206D6F7246;          // "From "
    std::uint64_t head;
    std::memcpy(&head, line, sizeof head);
    if (st.Kind == Dialect::FromDash) {
        if (size >= 7 && (head & 0xFFFFFFFFFFFFFF) == kFromDash) return false;
    } else if (st.AfterEmpty && size >= 5 && (head & 0xFFFFFFFFFF) == kFrom) {
        return false;
    }
    written = true;
    if (size == 0) {
        st.InHeader = false;
        st.AfterEmpty = true;
        return true;
    }
    st.AfterEmpty = false;
    // The boundary, by its length first.
    if (size == st.Boundary.size() && std::memcmp(line, st.Boundary.data(), size) == 0) written = ++st.BoundaryCount < 2;
    return true;
}

// Where the rest of a message is dropped: passes over the lines from p,
// a line start, that end before end, noting each, and stops at the first
// that begins with "F", CR or 0x1A (once these are dropped it may start a
// message), or when the job has no room for more.  Returns where it
// stopped, a line start.
KERNEL_TARGET inline const char* KernelPassDropped(const char* p, const char* const end, MessageState& st,
                                                   KernelJob& job, const char* const base) {
    const char* lineStart = p;
    std::uint64_t startHere = 1;  // bit 0 starts a line
    for (;;) {
        const Block v = Block::Load(p);
        std::uint64_t lf = v.Eq('\n');
        if (end - p < 64) lf &= (std::uint64_t{1} << (end - p)) - 1;
        const std::uint64_t starts = lf << 1 | startHere;
        const std::uint64_t watched = starts & (v.Eq('F') | v.Eq('\r') | v.Eq(0x1A));
        std::uint64_t passed = watched ? lf & (Lowest(watched) - 1) : lf;
        for (; passed; passed &= passed - 1) {
            if (job.lines == kKernelLines) return lineStart;
            const auto at = static_cast<unsigned>(__builtin_ctzll(passed));
            lineStart = p + at + 1;
            job.lineEnds[job.lines++] = static_cast<std::uint32_t>(lineStart - base);
            // An empty line has its LF where it starts.
            st.AfterEmpty = starts >> at & 1;
        }
        if (watched || end - p <= 64) return lineStart;
        startHere = lf >> 63;
        p += 64;
    }
}

KERNEL_TARGET void RunKernel(KernelJob& job) {
    MessageState& st = *job.st;
    const char* const base = job.in;
    const char* p = job.in;
    char* o = job.out;
    while (p < job.end && job.lines < kKernelLines) {
        if (st.BoundaryCount >= 2) {
            const char* const stop = KernelPassDropped(p, job.end, st, job, base);
            if (stop == p) break;
            p = stop;
            continue;
        }
        KernelLineDone line;
        bool written = false;
        if (!KernelLine(p, job.end, o, line) || !KernelRules(st, p, line.size, written)) break;
        if (written) {
            o += line.written;
            o[0] = '\r';
            o[1] = '\n';
            o += 2;
        }
        job.lineEnds[job.lines++] = static_cast<std::uint32_t>(line.next - base);
        p = line.next;
    }
    job.in = p;
    job.out = o;
}
