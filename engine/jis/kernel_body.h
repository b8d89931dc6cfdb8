// SPDX-License-Identifier: GPL-3.0-or-later
// The block kernel's code (engine/jis/kernel.h), written once for every
// instruction set.  Each engine/kernel_*.cpp includes it inside a namespace
// of its own, after the headers it needs and after defining
//   KERNEL_TARGET             the target attribute of its instruction set,
//   Block                     its block type (engine/jis/simd.h),
//   Compress(block, o, keep)  the bytes of keep to o; returns their count,
// so that every function here is built for that instruction set alone.
// No include guard: it is a part of those files.
//
// Masks have a bit for each of the 64 bytes of a block at q, the first
// byte lowest; the lines run on from block to block:
//   lf        the line ends; the mode starts single-byte again behind it
//   rare      CR (but before an LF), 0x1A and the marks: the exact path
//             does a line with CR or 0x1A, the rules look at one with marks
//   bad       what else the exact path must do: an unknown ESC, a
//             designation of the mode in force, an LF in two-byte mode, a
//             lone byte, a pair with no row byte
//   toTwo     ESC $ @ and ESC $ B; toOne: ESC ( B and ESC ( J
//   odd       an odd count of these switches at or below the byte (prefix
//             xor); where they alternate, the mode of each byte follows
//   pairs     the bytes of two-byte runs, the escape sequences left out
//   firsts    the first bytes of the pairs: in a run that starts on an even
//             byte the even ones, else the odd ones.  A run's bits are
//             found by adding its start bit, whose carry runs through it.
// A line that holds a bad bit, CR or 0x1A stops the kernel in front of it.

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

// The kernel's own mark beside those of the rules: "=?" alone, which
// matters only in a header, where the line may hold encoded words.  A line
// with "=\"" (a boundary keyword, maybe) or "/A" goes through ApplyRules.
constexpr unsigned kHasWordMark = 4;

// The rules for a line of size bytes at line (eight of them readable),
// whose marks are seen: what becomes of it.  The usual cases here: no mark
// but "=?", no first line, no separator line, the message not being
// dropped; the others as ApplyRules has them.
KERNEL_TARGET inline LineFate KernelRules(MessageState& st, const char* line, std::size_t size, unsigned seen) {
    // The separator as one compare of the eight bytes at the line's start.
    constexpr std::uint64_t kFromDash = 0x202D206D6F7246;  // "From - "
    constexpr std::uint64_t kFrom = 0x206D6F7246;          // "From "
    std::uint64_t head;
    std::memcpy(&head, line, sizeof head);
    bool usual = (seen & ~kHasWordMark) == 0 && st.BoundaryCount < 2;
    if (st.kind == Dialect::FromDash) {
        usual = usual && !(size >= 7 && (head & 0xFFFFFFFFFFFFFF) == kFromDash);
    } else {
        usual = usual && st.kind == Dialect::Classic && !(st.afterEmpty && size >= 5 && (head & 0xFFFFFFFFFF) == kFrom);
    }
    if (!usual) [[unlikely]] {
        const unsigned marks = (seen & kHasAllMarks) | (seen & kHasWordMark ? kHasEqualsMark : 0);
        return ApplyRules(st, std::string_view(line, size), marks);
    }
    if (size == 0) {
        st.InHeader = false;
        st.afterEmpty = true;
        return LineFate::Written;
    }
    st.afterEmpty = false;
    // The boundary, by its length first.
    if (size == st.Boundary.size() && std::memcmp(line, st.Boundary.data(), size) == 0 && ++st.BoundaryCount >= 2)
        return LineFate::Dropped;
    return seen && st.InHeader ? LineFate::Decoded : LineFate::Written;
}

// The marks of a line among the bits of rare at q (CR and 0x1A being no
// marks): adds them to seen, or false where a CR or 0x1A is among them.
KERNEL_TARGET inline bool AddMarks(const char* q, std::uint64_t rare, unsigned& seen) {
    for (; rare; rare &= rare - 1) {
        const char* const mark = q + __builtin_ctzll(rare);
        if (*mark == '/') {
            seen |= kHasSlashA;
        } else if (*mark == '=') {
            seen |= mark[1] == '?' ? kHasWordMark : kHasEqualsMark;
        } else {
            return false;
        }
    }
    return true;
}

// A block at q as the lines take their bytes from it.
struct BlockBytes {
    const char* q;
    Block converted;
    std::uint64_t keep;  // the bytes that go to the log
    std::uint64_t lf, firsts, seconds;
};

// The bytes of bits, which start at bit from, to o; returns the new end.
// Where none is to go but the LF, they go as they stand (converted again
// from the input where they do not start the block), else squeezed.
KERNEL_TARGET inline char* Put(const BlockBytes& b, unsigned from, std::uint64_t bits, char* o) {
    const std::uint64_t kept = b.keep & bits;
    if (kept != (bits & ~b.lf)) return o + Compress(b.converted, o, kept);
    if (from == 0) {
        b.converted.Store(o);
    } else if ((b.firsts | b.seconds) >> from) {
        Block::Load(b.q + from).Sjis(Block::Load(b.q + from - 1), b.firsts >> from, b.seconds >> from).Store(o);
    } else {
        Block::Load(b.q + from).Store(o);
    }
    return o + __builtin_popcountll(kept);
}

// The line in hand ends at lineEnd, its LF: it goes through the rules,
// and to the log from lineOut on, followed by CR LF.  Its bytes are there
// up to o, put there block by block, but in UTF-8 where convert says that
// it holds an ESC or raw 8-bit text: it is converted now, by the 7-bit
// converter unless high says that it holds bytes of 0x80 and above.  A
// header line with encoded words is decoded and converted in their place.
// Returns where its log ends.
template <bool kUtf8>
KERNEL_TARGET inline char* EndLine(KernelJob& job, const char* lineStart, const char* lineEnd, unsigned seen,
                                   bool convert, bool high, char* lineOut, char* o) {
    std::size_t size = static_cast<std::size_t>(lineEnd - lineStart);
    if (size && lineEnd[-1] == '\r') --size;
    const std::string_view line(lineStart, size);
    switch (KernelRules(*job.st, lineStart, size, seen)) {
        case LineFate::Dropped: return lineOut;
        case LineFate::Decoded: o = lineOut + KernelDecodedLine(job, line, lineOut); break;
        case LineFate::Written:
            if (kUtf8 && convert)
                o = lineOut + (high ? JisLineToUtf8Into(line, lineOut) : Jis7BitLineToUtf8Into(line, lineOut));
            break;
    }
    o[0] = '\r';
    o[1] = '\n';
    return o + 2;
}

// Converts the lines from line, a line start, as long as each holds
// nothing unusual (engine/jis/kernel.h) and ends before end, and puts each
// through the rules; block after block, each byte looked at once.  Each
// line's bytes of a block go to the log as its LF comes, the bytes it does
// not want (escape sequences, a CR before the LF) squeezed out.  In UTF-8
// that is so for the lines of bytes below 0x80 without ESC; the others go
// through the line converter, which takes every line that has no CR or
// 0x1A inside.
// Stops at a line start: in front of a line that the exact path must do,
// that does not end before end, or behind a line that the rules drop the
// rest of the message from, or when the job is full.
template <bool kUtf8>
KERNEL_TARGET inline const char* KernelStream(const char* const line, KernelJob& job, const char* const base,
                                              char*& out) {
    MessageState& st = *job.st;
    const char* const end = job.end;
    const char* lineStart = line;  // the line in hand
    char* lineOut = out;           // where its bytes go
    char* o = out;
    unsigned seen = 0;          // the marks of the line in hand
    bool convert = false;       // UTF-8: the line in hand goes through the line converter
    bool high = false;          // UTF-8: and holds bytes of 0x80 and above
    bool twoByte = false;       // the mode at the block's start
    bool second = false;        // the block starts with a pair's second byte
    std::uint64_t carried = 0;  // bytes of an escape sequence begun in the block before
    Block before{};             // the block before, for the pair that goes on
    for (const char* q = line;; q += 64) {
        if (q >= end) return lineStart;
        // The mapped file's pages come from memory: asked for ahead.
        __builtin_prefetch(q + 2048);
        const Block v = Block::Load(q), v1 = Block::Load(q + 1);
        std::uint64_t lf = v.Eq('\n');
        if (end - q < 64) lf &= (std::uint64_t{1} << (end - q)) - 1;
        // A CR before an LF goes; any other and 0x1A are for the exact
        // path, the marks for the rules.
        std::uint64_t rare = v.Odd(v1), crlf = 0, bad = 0;
        if (rare) {
            crlf = v.Eq('\r') & v1.Eq('\n');
            rare &= ~crlf;
        }
        std::uint64_t modeTwo = 0, firsts = 0;
        // UTF-8: the bytes that the line converter must see, and those of
        // 0x80 and above among them, which it must read as UTF-8 or CP932.
        std::uint64_t toConvert = 0, highs = 0;
        BlockBytes bytes{q, v, ~(crlf | lf), lf, 0, 0};
        if constexpr (kUtf8) {
            highs = v.High();
            toConvert = v.Eq(0x1B) | highs;
        } else {
            modeTwo = twoByte ? ~std::uint64_t{0} : 0;
            std::uint64_t sequences = carried;
            carried = 0;
            if (const std::uint64_t esc = v.Eq(0x1B)) {
                std::uint64_t toTwo, toOne;
                Block::Designators(v1, Block::Load(q + 2), toTwo, toOne);
                toTwo &= esc;
                toOne &= esc;
                const std::uint64_t switches = toTwo | toOne;
                const std::uint64_t odd = PrefixXor(switches);
                // An unknown ESC (or one cut by the line's end, whose
                // designator meets a stop byte), and a designation of the
                // mode in force.
                bad |= (esc & ~switches) | (twoByte ? (toOne & ~odd) | (toTwo & odd) : (toTwo & ~odd) | (toOne & odd));
                modeTwo = twoByte ? ~odd : odd;
                sequences |= switches | switches << 1 | switches << 2;
                carried = (switches >> 62 & 1) | (switches >> 63) * 3;
            }
            // A line that ends in two-byte mode would carry it on.
            bad |= modeTwo & lf;
            const std::uint64_t pairs = modeTwo & ~sequences;
            if (second && !(pairs & 1)) bad |= 1;
            if (pairs) {
                std::uint64_t evenStarts = pairs & ~(pairs << 1) & simd::kEvenBits;
                if (second) evenStarts &= ~std::uint64_t{1};
                const std::uint64_t evenRuns = ((pairs + evenStarts) ^ pairs) & pairs;
                firsts = (evenRuns & simd::kEvenBits) | (pairs & ~evenRuns & ~simd::kEvenBits);
                // Each run ends on a second byte, but for one going on into
                // the next block; each first byte is a row byte.
                bad |= pairs & ~(pairs >> 1) & ~(std::uint64_t{1} << 63) & firsts;
                bad |= firsts & v.NoRowByte();
            }
            const std::uint64_t seconds = pairs & ~firsts;
            // Each line's bytes of the block go to the log straight from
            // the registers.
            bytes = {q,      pairs ? v.Sjis(v.Prev(before), firsts, seconds) : v, ~(sequences | crlf | lf), lf, firsts,
                     seconds};
        }
        unsigned from = 0;  // the line's first bit in this block
        for (std::uint64_t lfs = lf; lfs; lfs &= lfs - 1) {
            const auto at = static_cast<unsigned>(__builtin_ctzll(lfs));
            // The line ends: its bits from from up to the LF.
            const std::uint64_t bits = ((std::uint64_t{2} << at) - 1) >> from << from;
            if (bad & bits || job.lines == kKernelLines) return lineStart;
            if (rare & bits && !AddMarks(q, rare & bits, seen)) return lineStart;
            convert = convert || toConvert & bits;
            if (!convert) o = Put(bytes, from, bits, o);
            const char* const lineEnd = q + at;
            high = high || highs & bits;
            o = EndLine<kUtf8>(job, lineStart, lineEnd, seen, convert, high, lineOut, o);
            high = false;
            seen = 0;
            convert = false;
            lineStart = lineEnd + 1;
            lineOut = o;
            out = o;
            job.lineEnds[job.lines++] = static_cast<std::uint32_t>(lineStart - base);
            if (st.BoundaryCount >= 2) return lineStart;
            from = at + 1;
        }
        // The rest of the block belongs to the line in hand.
        if (from < 64) {
            const std::uint64_t rest = ~std::uint64_t{0} << from;
            if (bad & rest) return lineStart;
            if (rare & rest && !AddMarks(q, rare & rest, seen)) return lineStart;
            convert = convert || toConvert & rest;
            high = high || highs & rest;
            if (!convert) o = Put(bytes, from, rest, o);
        }
        twoByte = modeTwo >> 63;
        second = firsts >> 63;
        before = v;
    }
}

// Where the rest of a message is dropped: passes over the lines from p,
// a line start, that end before end, noting each, and stops at the first
// that begins with "F", CR or 0x1A (once these are dropped it may start a
// message), or when the job has no room for more.  Returns where it
// stopped, a line start.
KERNEL_TARGET inline const char* KernelPassDropped(const char* p, const char* const end, MessageState& st,
                                                   KernelJob& job, const char* const base) {
    const char* lineStart = p;
    std::size_t lines = job.lines;
    bool afterEmpty = st.afterEmpty;
    std::uint64_t startHere = 1;  // bit 0 starts a line
    for (;;) {
        // The mapped file's pages come from memory: asked for ahead.
        __builtin_prefetch(p + 2048);
        const Block v = Block::Load(p);
        std::uint64_t lf = v.Eq('\n');
        if (end - p < 64) lf &= (std::uint64_t{1} << (end - p)) - 1;
        const std::uint64_t starts = lf << 1 | startHere;
        const std::uint64_t watched = starts & v.MayStartMessage();
        std::uint64_t passed = watched ? lf & (Lowest(watched) - 1) : lf;
        unsigned last = 64;
        bool full = false;
        for (; passed; passed &= passed - 1) {
            if (lines == kKernelLines) {
                full = true;
                break;
            }
            last = static_cast<unsigned>(__builtin_ctzll(passed));
            job.lineEnds[lines++] = static_cast<std::uint32_t>(p + last + 1 - base);
        }
        if (last < 64) {
            lineStart = p + last + 1;
            // An empty line has its LF where it starts.
            afterEmpty = starts >> last & 1;
        }
        if (full || watched || end - p <= 64) {
            job.lines = lines;
            st.afterEmpty = afterEmpty;
            return lineStart;
        }
        startHere = lf >> 63;
        p += 64;
    }
}

template <bool kUtf8>
KERNEL_TARGET inline void RunKernelIn(KernelJob& job) {
    MessageState& st = *job.st;
    const char* const base = job.in;
    const char* p = job.in;
    char* o = job.out;
    while (p < job.end && job.lines < kKernelLines) {
        // Where lines are dropped, the one that may start a message goes
        // through the rules.
        const char* stop = st.BoundaryCount >= 2 ? KernelPassDropped(p, job.end, st, job, base) : p;
        if (stop == p) stop = KernelStream<kUtf8>(p, job, base, o);
        if (stop == p) break;
        p = stop;
    }
    job.in = p;
    job.out = o;
}

KERNEL_TARGET inline void RunKernel(KernelJob& job) {
    if (job.utf8) {
        RunKernelIn<true>(job);
    } else {
        RunKernelIn<false>(job);
    }
}
