// SPDX-License-Identifier: GPL-3.0-or-later
// Tests of the block kernel (engine/jis/kernel.h): every variant that this
// processor can run against the exact path, the line converter that stays
// the reference.  Lines are made to put escape sequences, pairs, CR LF and
// line ends on every side of the 64-byte blocks, with the unusual cases
// that the kernel leaves to the exact path mixed in; whatever the kernel
// does must be byte for byte what the exact path gives, and the usual lines
// must be its.  Which variants ran is printed; the others are only built.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/jis/kernel.h"
#include "engine/nisaru.h"
#include "header_model.h"
#include "test_bytes.h"

namespace {

// The variants this processor runs, each made the one in use in turn.
std::vector<KernelVariant> VariantsHere() {
    std::vector<KernelVariant> here;
    for (KernelVariant variant : kKernelVariants)
        if (KernelVariantRuns(variant)) here.push_back(variant);
    return here;
}

// A message body with no boundary: the rules keep every line.
MessageState Body() {
    MessageState st;
    st.kind = Dialect::FromDash;
    st.InHeader = false;
    st.afterEmpty = false;
    return st;
}

struct KernelRun {
    std::unique_ptr<MessageState> state;  // the rules' state where it stopped
    std::size_t lines = 0;                // lines done
    std::size_t taken = 0;                // bytes of text they take
    std::string log;
    std::vector<std::uint32_t> ends;
};

// The kernel on text, followed by bytes that no line uses, for a log in
// Shift-JIS or in UTF-8.
KernelRun RunOn(std::string_view text, MessageState st, bool utf8 = false) {
    std::string in(text);
    in.append(kKernelReadPad, '\x1b');
    std::string out(KernelOutBytes(text.size(), utf8) + kKernelWriteSlack, '\0');
    auto job = std::make_unique<KernelJob>();
    KernelRun run;
    run.state = std::make_unique<MessageState>(st);
    job->in = in.data();
    job->end = in.data() + text.size();
    job->out = out.data();
    job->st = run.state.get();
    job->utf8 = utf8;
    Kernel(*job);
    run.lines = job->lines;
    run.taken = static_cast<std::size_t>(job->in - in.data());
    run.log.assign(out.data(), job->out);
    run.ends.assign(job->lineEnds, job->lineEnds + job->lines);
    return run;
}

// One line in the log's encoding.
std::string Converted(std::string_view line, bool utf8) { return utf8 ? JisLineToUtf8(line) : JisLineToSjis(line); }

// The exact path's log of whole lines (each ending in LF, CR LF allowed).
std::string ExactLog(std::string_view text, bool utf8 = false) {
    std::string log;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string line;
        for (char byte : text.substr(0, lf))
            if (byte != '\r' && byte != '\x1a') line += byte;
        log += Converted(line, utf8) + "\r\n";
        text.remove_prefix(lf + 1);
    }
    return log;
}

// Lines of JIS and ASCII runs of every length, the designators landing
// anywhere in the blocks; with odd, one line in eight has something that
// the exact path must do.
std::string MakeLine(std::mt19937& rng, bool odd) {
    auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
    std::string line;
    const unsigned runs = pick(6);
    for (unsigned r = 0; r < runs; ++r) {
        for (unsigned n = pick(70); n > 0; --n) line += static_cast<char>(0x20 + pick(0x5F));
        if (pick(2)) {
            line += pick(2) ? "\x1b$B" : "\x1b$@";
            for (unsigned n = pick(40); n > 0; --n) {
                line += static_cast<char>(0x21 + pick(0x5E));
                line += static_cast<char>(pick(5) ? 0x21 + pick(0x5E) : 0x80 + pick(0x80));
            }
            line += pick(2) ? "\x1b(B" : "\x1b(J";
        }
    }
    if (odd && pick(8) == 0) {
        static const std::string kOdd[] = {
            "\x1b(I",      "\x1b",           "\r",       "\x1a",     "\x1b$B0", "\x1b$B\x1b$B", "\x1b(B\x1b(B",
            "\x1b$B \x21", "\x1b$B\x7f\x21", "\xff\x80", "\x1b$B0!", "/a",      "=?",           "=\""};
        line.insert(pick(static_cast<unsigned>(line.size()) + 1), kOdd[pick(std::size(kOdd))]);
    }
    // Marks that the mask of "/A" and "=?" must not see.
    std::replace(line.begin(), line.end(), '/', odd ? '/' : '.');
    std::replace(line.begin(), line.end(), '=', odd ? '=' : '-');
    return line;
}

class KernelVariants : public testing::TestWithParam<KernelVariant> {
protected:
    void SetUp() override {
        before = KernelVariantInUse();
        ASSERT_TRUE(UseKernelVariant(GetParam()));
    }
    void TearDown() override { UseKernelVariant(before); }
    KernelVariant before = KernelVariant::Portable;
};

// A usual line is the kernel's, and gives what the exact path gives.
struct UsualCase {
    std::string line;
    const char* reason;
};

const std::string k60(60, 'a');
const UsualCase kUsualCases[] = {
    {"", "an empty line"},
    {"plain ASCII text", "no ESC"},
    {"\x1b$B0!$\"\x1b(B", "one JIS run"},
    {"ab\x1b$B%!%`\x1b(Bcd\x1b$@0!\x1b(J", "runs of both designators"},
    {"\x1b$B0!\x1b(B\r", "CR LF"},
    {k60 + "\x1b$B0!\x1b(B", "the ESC at 60"},
    {k60 + "ab\x1b$B0!\x1b(B", "the ESC at 62: its designator behind the block"},
    {k60 + "abc\x1b$B0!\x1b(B", "the ESC at 63"},
    {k60 + "abcd\x1b$B0!\x1b(B", "the ESC at 64, the second block's first byte"},
    {"a\x1b$B" + std::string(120, '0') + "\x1b(B", "pairs across the block's end on an odd byte"},
    {"\x1b$B" + std::string(122, '!') + "\x1b(B", "pairs across the block's end on an even byte"},
    {std::string(63, 'x') + "\r", "CR at 63, its LF in the next block"},
    {std::string(200, 'y'), "a line of four blocks"},
};

TEST_P(KernelVariants, TakesTheUsualLinesAsTheExactPathConvertsThem) {
    for (const UsualCase& c : kUsualCases) {
        const std::string text = c.line + "\n";
        const KernelRun run = RunOn(text, Body());
        EXPECT_EQ(run.lines, 1u) << c.reason << ": " << Hex(c.line);
        EXPECT_TRUE(BytesEqual(ExactLog(text), run.log)) << c.reason << ": " << Hex(c.line);
    }
}

// Unusual lines are left to the exact path: the kernel stops in front of them.
TEST_P(KernelVariants, StopsInFrontOfWhatTheExactPathMustDo) {
    const std::string cases[] = {
        "\x1b(Ixyz",               // an unknown ESC
        "a\x1b",                   // an ESC at the line's end
        "a\x1b(",                  // a designator cut by the line's end
        "ab\rcd",                  // a CR inside the line
        "ab\x1a",                  // 0x1A
        "\x1b$B0\x1b(B",           // a lone byte before the ESC
        "\x1b$B0",                 // a lone last byte
        "\x1b$B0\x1b(Babc",        // an ESC on a second byte
        "\x1b$B \x21\x1b(B",       // a pair whose first byte is no row byte
        "\x1b$B\x80\x21\x1b(B",    // the same, above 0x7E
        "\x1b$B0!\x1b$B0!\x1b(B",  // the mode in force designated again
        "\x1b$B0!",                // a line that ends in two-byte mode
    };
    for (const std::string& line : cases) {
        const KernelRun run = RunOn(line + "\n", Body());
        if (run.lines == 0) {
            EXPECT_EQ(run.taken, 0u);
            EXPECT_EQ(run.log, "");
        } else {
            EXPECT_TRUE(BytesEqual(ExactLog(line + "\n"), run.log)) << Hex(line);
        }
    }
}

// Many lines in one job: the lines it does, and where each ends, are those
// of the exact path up to the line it stops in front of.
// In UTF-8 the kernel leaves only the lines with a CR or 0x1A inside to
// the exact path, and the rules' cases: it takes the other odd lines, and
// raw 8-bit text, which the line converter reads as UTF-8 or as CP932.
TEST_P(KernelVariants, AgreesWithTheExactPathOverManyLines) {
    std::mt19937 rng(7);
    for (const bool utf8 : {false, true}) {
        std::size_t taken = 0, total = 0;
        for (int round = 0; round < 400; ++round) {
            std::string text;
            std::vector<std::uint32_t> ends;
            for (int k = 0; k < 40; ++k) {
                std::string line = MakeLine(rng, true);
                if (utf8 && rng() % 8 == 0) line += rng() % 2 ? "\xe3\x81\x82 raw UTF-8" : "\x82\xa0 raw CP932";
                text += line + (rng() % 4 ? "\n" : "\r\n");
                ends.push_back(static_cast<std::uint32_t>(text.size()));
            }
            const KernelRun run = RunOn(text, Body(), utf8);
            ASSERT_LE(run.lines, ends.size());
            const std::vector<std::uint32_t> expectedEnds(ends.begin(), ends.begin() + static_cast<long>(run.lines));
            ASSERT_EQ(run.ends, expectedEnds) << "round " << round;
            ASSERT_EQ(run.taken, run.lines ? ends[run.lines - 1] : 0u);
            ASSERT_TRUE(BytesEqual(ExactLog(std::string_view(text).substr(0, run.taken), utf8), run.log))
                << "round " << round << (utf8 ? ", UTF-8" : "");
            taken += run.lines;
            total += ends.size();
        }
        // One odd line in eight ends a job, so a job does a handful of
        // lines; in UTF-8 only a CR or 0x1A does, one line in about 56.
        EXPECT_GT(taken, utf8 ? total / 2 : total / 8);
    }
}

std::string Repeat(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t k = 0; k < times; ++k) text += piece;
    return text;
}

// The rules by themselves, line by line, on lines without CR or 0x1A:
// the log they give and the state they leave.
std::string RulesLog(std::string_view text, MessageState& st, bool utf8 = false) {
    std::string log;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string line(text.substr(0, lf));
        switch (ApplyRules(st, line, kHasAllMarks)) {
            case LineFate::Dropped: break;
            case LineFate::Decoded: line = ModelDecodeHeader(line); [[fallthrough]];
            case LineFate::Written: log += Converted(line, utf8) + "\r\n"; break;
        }
        text.remove_prefix(lf + 1);
    }
    return log;
}

void ExpectSameState(const MessageState& a, const MessageState& b) {
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.afterEmpty, b.afterEmpty);
    EXPECT_EQ(a.messages, b.messages);
    EXPECT_EQ(a.InHeader, b.InHeader);
    EXPECT_EQ(a.AlternativeSeen, b.AlternativeSeen);
    EXPECT_EQ(a.Boundary, b.Boundary);
    EXPECT_EQ(a.BoundaryCount, b.BoundaryCount);
}

// The lines that the rules look at (the first, separators, marks, boundary
// lines, dropped lines) are the kernel's too: it gives what the rules give,
// decoded headers included, and leaves their state.
TEST_P(KernelVariants, PutsTheLinesTheRulesLookAtThroughThem) {
    const std::string mails[] = {
        "From - Mon\nSubject: =?ISO-2022-JP?B?GyRCJCIbKEI=?= x\nContent-Type: multipart/alternative;\n"
        " boundary=\"b1\"\n\npre =? a/a b=\"c\n--b1\nContent-Type: multipart/related; boundary=\"b2\"\n\n"
        "--b2\none\n--b2\ntwo\n--b1\nthree\nFrom x\nFrom - Tue\n\nlast\n",
        "From someone\nSubject: x\n\nFrom - not a separator here\n\nFrom other\nTo: =?iso-2022-jp?b?GyRCMCEbKEI=?=\n",
        "no separator\n\n" + Repeat("\x1b$B0!\x1b(B =?\n", 40) + "From - a\n\n",
        "From - 1\nContent-Type: multipart/mixed; boundary=\"q\"\n\n--q\nkept\n--q\n" +
            Repeat("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=\n", 50) + "Fine\n--q--\nFrom - 2\n\nsecond\n",
    };
    for (const bool utf8 : {false, true})
        for (const std::string& mail : mails) {
            MessageState kernelState, rulesState;
            const KernelRun run = RunOn(mail, kernelState, utf8);
            const std::string log = RulesLog(std::string_view(mail).substr(0, run.taken), rulesState, utf8);
            EXPECT_EQ(run.taken, mail.size()) << Hex(mail);
            EXPECT_TRUE(BytesEqual(log, run.log)) << Hex(mail);
            ExpectSameState(rulesState, *run.state);
        }
}

// A header's lines with encoded words are the kernel's: decoded as the
// plain reading decodes them (tests/header_model.h), the Base64 text
// sixteen bytes at a time where it can be, then converted.  The cases put
// the pad, the closing "?", a prefix, a byte outside the alphabet and the
// line's end at every place of such a stretch of sixteen, next to the
// marks that still send a line through the rules.
TEST_P(KernelVariants, DecodesTheEncodedWordsOfAHeaderAsThePlainReadingDoes) {
    const std::string word = "=?ISO-2022-JP?B?";
    const std::string text64 = "GyRCJDMkcyRLJEEkTxsoQiBhYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5eg";  // 58 letters
    std::vector<std::string> lines = {
        "Subject: " + word + "GyRCJCIbKEI=?= x",
        "Subject: =?iso-2022-jp?b?GyRCMCEbKEI=?=" + word + "GyRCMCEbKEI=?=",
        "To: " + word + "GyRCOzNFRBsoQiAbJEIyVjtSGyhC?= <a@b>, " + word + "GyRCPj5LXBsoQg==?= <c@d>",
        "Subject: " + word + text64,  // no closing ?=, the line ends inside
        word,
        word + word + "QUJD",
        "X: =?UTF-8?B?QUJD?= =?ISO-2022-JP?Q?=1B$B?=",
        "Content-Type: text/plain; charset=\"iso-2022-jp\"; x=" + word + "QUJD?=",  // "=\"" too
        "Content-Type: multipart/alternative; " + word + "QUJD?=",                  // "/a" too
    };
    // A stretch of sixteen letters broken at each of its places.
    for (std::size_t at = 0; at <= 17; ++at)
        for (const char* breaker : {"=", "?=", "==", " ", "\x80", "=?ISO-2022-JP?B?"}) {
            std::string encoded = text64.substr(0, 20);
            encoded.insert(at, breaker);
            lines.push_back("Subject: " + word + encoded + "?= tail");
            lines.push_back("Subject: " + word + encoded.substr(0, at));
        }
    for (const bool utf8 : {false, true})
        for (const std::string& line : lines) {
            MessageState st = Body();
            st.InHeader = true;
            const std::string text = line + "\r\n";
            const KernelRun run = RunOn(text, st, utf8);
            EXPECT_EQ(run.lines, 1u) << Hex(line);
            MessageState rules = st;
            EXPECT_TRUE(BytesEqual(RulesLog(line + "\n", rules, utf8), run.log)) << Hex(line);
            const std::string decoded = Converted(ModelDecodeHeader(line), utf8) + "\r\n";
            EXPECT_TRUE(BytesEqual(decoded, run.log)) << Hex(line);
            ExpectSameState(rules, *run.state);
        }
}

// The lines of the rest of a dropped message are passed over without
// output, up to one that begins with "F", CR or 0x1A: that one goes through
// the rules, which start a message with a separator, or stops the kernel
// where the exact path must do it.
TEST_P(KernelVariants, PassesOverDroppedLinesUpToOneThatMayStartAMessage) {
    for (const bool utf8 : {false, true})
        for (const char* head : {"F", "\r", "\x1a"}) {
            std::string text;
            for (int k = 0; k < 300; ++k) text += k % 7 ? "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=\n" : "\n";
            const std::size_t stop = text.size();
            text += std::string(head) + "rom - x\nmore\n";
            MessageState st = Body();
            st.BoundaryCount = 2;
            const KernelRun run = RunOn(text, st, utf8);
            if (*head == 'F') {
                EXPECT_EQ(run.log, "From - x\r\nmore\r\n");
                EXPECT_EQ(run.taken, text.size());
                EXPECT_EQ(run.lines, 302u);
            } else {
                EXPECT_EQ(run.log, "");
                EXPECT_EQ(run.taken, stop) << Hex(head);
                EXPECT_EQ(run.lines, 300u);
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Here, KernelVariants, testing::ValuesIn(VariantsHere()),
                         [](const testing::TestParamInfo<KernelVariant>& test) {
                             return std::string(KernelVariantName(test.param));
                         });

TEST(KernelVariants, SaysWhichRanAndWhichWereOnlyBuilt) {
    for (KernelVariant variant : kKernelVariants)
        std::printf("kernel variant %s: %s\n", KernelVariantName(variant),
                    KernelVariantRuns(variant) ? "run here" : "built, not run (the processor lacks it)");
    EXPECT_TRUE(KernelVariantRuns(KernelVariant::Portable));
}

}  // namespace
