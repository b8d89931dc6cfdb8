// SPDX-License-Identifier: GPL-3.0-or-later
// Tests of the decode mode: its pieces as tables of cases (Base64, encoded
// words and raw header text, parameters, charset labels and the guess, the
// Shift-JIS log, html), and whole messages: the hand-written mail files of
// tests/fixtures/decode with the logs they must give, on one thread, on a
// pool of small pieces and from a pipe alike, and generated mail, whose
// Shift-JIS log every CP932 reader must read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/decode/decode.h"
#include "engine/message_rules.h"
#include "engine/nisaru.h"
#include "platform/thread.h"
#include "resources/texts_utf8.h"
#include "test_bytes.h"
#include "test_compress.h"
#include "test_frame.h"
#include "worker_model.h"

namespace {

// Runs of the decode mode ------------------------------------------------------

struct DecodeRun {
    std::string log;
    int mailError = 0;
    const char* failedOp = nullptr;
    bool finished = false;
    // Set by RunDecode alone; after RunDecodeFromPipe it stays 0 and says nothing about the mail.
    std::int64_t messages = 0;
};

// On the worker's own thread (threads 1) or on a pool of threads converting
// pieces of about chunkBytes.
DecodeRun RunDecode(std::string_view mail, LogEncoding to = LogEncoding::Utf8, int threads = 1,
                    std::size_t chunkBytes = std::size_t{1} << 22) {
    const WorkerFiles files = OpenWorkerFiles(mail);
    hwndFrame = TestFrame;
    const WorkerOptions saved = Options;
    Options.threads = threads;
    Options.chunkBytes = chunkBytes;
    Options.encoding = to;
    Options.decode = true;
    ConvertWorker(0);
    Options = saved;
    DecodeRun run;
    run.mailError = MailFile.error;
    run.failedOp = MailFile.failedOp;
    run.finished = Finished.load();
    run.messages = MessagesRead.load();
    OutputClose(LogFile);
    InputClose(MailFile);
    run.log = TakeLog(files);
    DrainQueue();
    return run;
}

// The mail read from a pipe, which cannot be read at an offset: the worker
// keeps each message's lines and the decoder reads them from memory.
DecodeRun RunDecodeFromPipe(std::string_view mail, LogEncoding to = LogEncoding::Utf8) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) Die("pipe");
    std::thread writer([&] {
        for (std::size_t at = 0; at < mail.size();) {
            const ssize_t n = write(pipeEnds[1], mail.data() + at, mail.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        close(pipeEnds[1]);
    });
    const int log = MemoryFile("");
    InputAdopt(MailFile, pipeEnds[0], "pipe");
    OutputAdopt(LogFile, log, "log");
    BytesRead.store(0);
    Finished.store(false);
    hwndFrame = TestFrame;
    const WorkerOptions saved = Options;
    Options.threads = 4;  // a pipe is read on one thread whatever is asked
    Options.encoding = to;
    Options.decode = true;
    ConvertWorker(0);
    Options = saved;
    // What a run that failed left unread, for the writer to finish.
    char rest[4096];
    while (read(pipeEnds[0], rest, sizeof rest) > 0) {}
    writer.join();
    DecodeRun run;
    run.mailError = MailFile.error;
    run.failedOp = MailFile.failedOp;
    run.finished = Finished.load();
    OutputClose(LogFile);
    InputClose(MailFile);
    close(pipeEnds[0]);
    run.log = MemoryFileContent(log);
    close(log);
    DrainQueue();
    return run;
}

// Whether bytes read as CP932 without a fault, as `iconv -f CP932` reads them.
testing::AssertionResult ReadsAsCp932(std::string_view bytes) {
    std::size_t at = 0;
    if (IconvRead("CP932", bytes, "UTF-8", &at)) return testing::AssertionSuccess();
    // Shows the bytes from 8 before the stop. Nearer to the start it begins at 0, because at - 8
    // is unsigned and would wrap to a huge offset, on which substr throws.
    return testing::AssertionFailure() << "iconv -f CP932 stops at offset " << at << ": "
                                       << Hex(bytes.substr(at > 8 ? at - 8 : 0), 24);
}

// Makes the expected Shift-JIS out of UTF-8 text with the converter that the DecodeLog table
// checks byte by byte, so whole logs can be compared without a second set of expected files.
std::string ToLog(std::string_view utf8) {
    std::string out;
    AppendUtf8ToLog(utf8, LogEncoding::ShiftJis, out);
    return out;
}

// --- Base64 ---------------------------------------------------------------------

struct Base64Case {
    std::vector<std::string_view> pieces;  // handed to the decoder one after another
    std::string_view expected;
    const char* why;
};

TEST(DecodeBase64, ForgivesWhatWritersGetWrong) {
    // A pad closes the open group, which is worth two bytes with three sextets, one with two and
    // none with one. In Q=UJDA the Q is dropped and U, J, D, A start a new group: 20, 9, 3, 0 give
    // 0x50 0x90 0xC0, which is P and two high bytes.
    const Base64Case cases[] = {
        {{"QUJD"}, "ABC", "a whole group"},
        {{"QUI="}, "AB", "padding after three sextets"},
        {{"QQ=="}, "A", "padding after two"},
        {{"QQ==QUI="}, "AAB", "padding ends a group, not the text (GMime 3.2 stops there)"},
        {{"QUJD\r\n", "QUJD\n"}, "ABCABC", "line ends skipped"},
        {{"QU JD"}, "ABC", "a blank inside skipped"},
        {{"!#QUJD$%"}, "ABC", "junk outside the alphabet skipped"},
        {{"QUJ"}, "AB", "an open group of three at the end"},
        {{"QQ"}, "A", "an open group of two"},
        {{"Q"}, "", "one sextet holds no byte"},
        {{"Q=UJDA"}, "P\x90\xc0", "padding after one sextet drops it"},
        {{"Q", "U", "J", "D"}, "ABC", "a group cut between pieces"},
        {{"QUJDQ", "UI="}, "ABCAB", "a group cut between pieces, then padded"},
    };
    for (const Base64Case& c : cases) {
        // The decoder keeps the sextets of an open group from one piece to the next, so each case
        // needs a new one; Q, U, J and D in four calls must add up to ABC.
        Base64Decoder d;
        std::string out;
        for (std::string_view piece : c.pieces) DecodeBase64(d, piece, out);
        // A group left open without padding gives its bytes here: QUJ is 18 bits, of which the
        // first 16 make AB and the last two are dropped.
        EndBase64(d, out);
        EXPECT_TRUE(BytesEqual(c.expected, out)) << c.why;
    }
}

TEST(DecodeBase64, TextThatIsPlainlyNoBase64IsToldApart) {
    EXPECT_TRUE(IsBase64Text("QUJD\r\nQUJD\r\nQQ==\r\n"));
    // Lines are weighed against each other, so a footer added below an encoded body must not
    // overturn the verdict.
    EXPECT_TRUE(IsBase64Text("QUJD\nQUJD\nQUJD\n-- \nthe list's footer\n")) << "two lines of five are not base64";
    EXPECT_TRUE(IsBase64Text(""));
    EXPECT_FALSE(IsBase64Text("This is no Base64.\nJust text.\n"));
    // These letters all belong to the Base64 alphabet, so a check of the alphabet alone would
    // accept the text, and DecodeBase64 would skip the blanks and turn prose into noise.
    EXPECT_FALSE(IsBase64Text("ploozdect  nispplul\nswunkglap zarplon\n")) << "letters with blanks inside lines";
}

// --- Header values ------------------------------------------------------------------

struct HeaderCase {
    std::string_view raw;  // as GMime keeps it: after the colon, folded
    std::string_view expected;
    const char* why;
};

TEST(DecodeHeaders, EncodedWordsWordByWord) {
    const HeaderCase cases[] = {
        {" =?iso-2022-jp?b?GyRCJCIbKEI=?= =?iso-2022-jp?b?GyRCJCQbKEI=?=\n", "あい",
         "two padded ISO-2022-JP words: GMime 3.2 gives あ alone"},
        {" =?utf-8?b?YuOBrmHlkIjku7bntaHjgZco44G+5p2lIOOCj+OCiGJi44KPYuaXpWE=?=\n"
         " =?utf-8?b?44GXMWHjgafpgLEgKeOBp+OCjeOBp+OBp+OCj+OBhOOBhC3pgKPpgLEpKOadpQ==?=\n"
         " =?utf-8?b?44KNYSDjgZQxYeS7tuOBhuOCjeS7tuaXpSjjgYsg44KI6YCjYuOBp+mAoy0t?=\n",
         "bのa合件絡し(ま来 わよbbわb日aし1aで週 )でろででわいい-連週)(来ろa ご1a件うろ件日(か よ連bで連--",
         "folded by Python's email into three UTF-8 words, two padded: GMime 3.2 loses the last two"},
        {" =?ISO-2022-JP?B?GyRCOzBJKTI9M1glKCVzJTglSyUiJWolcyUwTU0l?=\n"
         " =?ISO-2022-JP?B?VyVtJTslOSVAJSYlcyRLJEQkJCRGGyhC?=\n",
         "三菱化学エンジニアリング様プロセスダウンについて", "a character cut between two words"},
        {" =?ISO-2022-JP?B?GyRCRnxLXDhsJWEhPCVrJUYlOSVIGyhCICh0ZXN0aW5nIEph?=\n"
         " =?ISO-2022-JP?B?cGFuZXNlIGVtYWlscyk=?=\n",
         "日本語メールテスト (testing Japanese emails)", "a word cut mid-word: the blank between them goes"},
        {" =?utf-8?q?caf=C3=A9_au_lait?=", "café au lait", "Q: _ is a blank, =XX a byte"},
        {" =?ISO-8859-1?Q?Andr=e9?= Pirard", "André Pirard", "Q with lower-case hex; the text after stays"},
        {" =?utf-8?Q?100=?=", "100=", "Q: = without two hex digits stays"},
        {" =?utf-8?b?44GC?= =?iso-2022-jp?b?GyRCJCQbKEI=?= and text", "あい and text",
         "adjacent words of two charsets: the blank goes, each converts alone"},
        {" =?utf-8?b?44GC?=  plain  =?utf-8?b?44GE?=", "あ  plain  い", "blanks next to text stay"},
        {" t=?utf-8?q?=E3=81=82?=x", "tあx", "a word inside a word"},
        {" =?utf-8*ja?B?44GC44GE?=", "あい", "an RFC 2231 language after the charset"},
        {" =?utf-8?x?abc?= =?utf-8?b?unclosed", "=?utf-8?x?abc?= =?utf-8?b?unclosed", "no encoded words"},
        {" =?shift_jis?b?fi8udmltaW5mbyBc?=", "~/.viminfo \\",
         "Shift_JIS read as CP932: ~ and \\ stay (iconv's SHIFT_JIS makes them ‾ and ¥)"},
        {" =?x-unheard-of?b?5o6o5ris?=", "推測", "a charset nobody knows: guessed"},
        {" =?ISO-2022-JP?B?koaQZ4LNg1aDdINnSklT?=", "中身はシフトJIS",
         "Shift_JIS bytes labelled ISO-2022-JP, a seven-bit charset: guessed"},
        {" =?ISO-2022-JP?B?GyRCLSEbKEI=?=", "①", "ISO-2022-JP's NEC row 13, which iconv's lacks"},
        {" =?EUC-JP?B?xvzL3Ljs?=", "日本語", "EUC-JP"},
        {" =?utf-8?b?5LiA6KGMCuS6jOihjAo=?=", "一行 二行", "line ends a word holds become blanks, the last goes"},
        {" =?UNICODE-1-1-UTF-7?Q?+MKgw8zCzMPwwyTDGMLkwyA-?=", "エンコードテスト", "UTF-7 under RFC 1642's label"},
        {" =?utf-8?b?YQBiGmMNZA==?= e\x1a", "abc d e", "NUL and 0x1A, decoded or raw, are dropped"},
    };
    for (const HeaderCase& c : cases)
        EXPECT_TRUE(BytesEqual(c.expected, DecodeHeaderValue(c.raw, Charset{}))) << c.why << "\n  raw: " << c.raw;
}

TEST(DecodeHeaders, RawTextAndFolding) {
    const Charset eucJp = CharsetOfLabel("euc-jp");
    const struct {
        std::string_view raw;
        // The charset offered for raw bytes outside encoded words. Left empty, such bytes are
        // guessed: 0x95 0x5C comes out as 表 that way, while 0xC9 0xBD is read as 表 under the
        // EUC-JP given here.
        Charset fallback;
        // Unfolding takes out the line ends and nothing else inside the value. In the second row
        // the blank of the middle line and the one before "third" both stay, which makes the two
        // blanks; the tab before "second" stays a tab.
        std::string_view expected;
        const char* why;
    } cases[] = {
        {" plain ASCII\n", {}, "plain ASCII", "the blank after the colon and the line end go"},
        {" first\n\tsecond\n \n third\n", {}, "first\tsecond  third", "unfolded: line ends go, blanks stay"},
        {" \xe7\x94\x9f\xe3\x81\xae UTF-8\n", {}, "生の UTF-8", "raw UTF-8"},
        {" \x95\\\x8e\xa6\n", {}, "表示", "raw bytes that are no UTF-8: CP932 (its 0x5C a trail byte)"},
        {" \xc9\xbd\xbc\xa8\n", eucJp, "表示", "raw bytes in the message's charset"},
        {" \x1b$B@8$N\x1b(BJIS\n", {}, "生のJIS", "raw ISO-2022-JP"},
        {" =?utf-8?b?44GC?= \x95\\\x8e\xa6", {}, "あ 表示", "an encoded word and raw text together"},
    };
    for (const auto& c : cases) EXPECT_TRUE(BytesEqual(c.expected, DecodeHeaderValue(c.raw, c.fallback))) << c.why;
}

TEST(DecodeHeaders, FileNameParameters) {
    const struct {
        std::string_view raw;
        std::string_view name;
        std::string_view expected;
        const char* why;
    } cases[] = {
        {" attachment; filename*=UTF-8''%E8%A6%8B%E7%A9%8D%E6%9B%B8.pdf", "filename", "見積書.pdf", "RFC 2231"},
        {" attachment;\n filename*0*=iso-2022-jp'ja'%1B%24%42%4C%3E%41;\n filename*1*=%30%1B%28%42.txt", "filename",
         "名前.txt", "RFC 2231 pieces, a character cut between them"},
        {" attachment; filename*1=\"joined.txt\"; filename*0=\"pieces \"", "filename", "pieces joined.txt",
         "pieces in %XX-less form, in any order"},
        {" attachment; filename=\"old.txt\"; filename*=utf-8''new.txt", "filename", "new.txt",
         "RFC 2231 before the plain form"},
        {" application/pdf; name=\"=?ISO-2022-JP?B?GyRCOCsbKEI=?=.pdf\"", "name", "見.pdf",
         "an encoded word in a quoted value"},
        {" text/plain; name=\"a \\\"quoted\\\" name.txt\"", "name", "a \"quoted\" name.txt", "quoted pairs"},
        {" text/plain; charset=us-ascii; name=report.txt ", "name", "report.txt", "a token, trailing blank dropped"},
        {" attachment; filename=\"\x95\\\x8e\xa6.txt\"", "filename", "表示.txt", "raw CP932 bytes"},
        {" attachment; filename=\"r\xe9sum\xe9\"; size=5", "filename", "r\xc3\xa9sum\xc3\xa9",
         "raw Latin-1 bytes: a lead byte before the closing quote"},
        {" attachment; filename=\"\xa4\xb1\xa4\xf3\"; size=5", "filename", "けん",
         "raw EUC-JP bytes ending in a lead byte of CP932"},
        {" attachment; filename*=utf-8''a%00b%1Ac%0Ad", "filename", "abc d", "NUL and 0x1A dropped, an LF a blank"},
        {" attachment; filename*=iso-2022-jp'ja'01%20Dij%8aat.mp3", "filename", "01 Dij蛎t.mp3",
         "8-bit bytes under a seven-bit charset: guessed, as CP932"},
        {" attachment; filename*=''a%0D%0Ab.txt%20", "filename", "a  b.txt",
         "RFC 2231 without a charset: line ends it holds become blanks, as with one"},
        {" attachment", "filename", "", "no such parameter"},
        {" attachment; filenames=x", "filename", "", "another parameter of a longer name"},
    };
    for (const auto& c : cases) EXPECT_TRUE(BytesEqual(c.expected, DecodeParameter(c.raw, c.name, Charset{}))) << c.why;
}

// --- Charsets -------------------------------------------------------------------------

TEST(DecodeCharsets, LabelsReadAsTheWhatwgStandardReadsThem) {
    const struct {
        std::string_view label;
        std::string_view bytes;
        std::string_view expected;
        const char* why;
    } cases[] = {
        {"Shift_JIS", "~\\\x87\x40", "~\\①", "CP932: ASCII as ASCII, the NEC rows"},
        {"sjis", "\x81\x60", "～", "an alias of Shift_JIS"},
        {"windows-31j", "\xfa\x40", "ⅰ", "an alias, the IBM rows"},
        {" x-sjis ", "\x82\xa0", "あ", "blanks around a label"},
        {"MS_Kanji", "\x82\xa0", "あ", "letters in any case"},
        {"EUC-JP", "\xad\xa1\xa1\xc1", "①～", "EUC-JP-MS: the NEC row 13, 0xA1C1 as in CP932"},
        {"ISO-2022-JP", "\x1b$B-!$\"\x1b(B", "①あ", "our converter, which knows the NEC rows"},
        {"iso-8859-1", "\x80\xe9", "€é", "windows-1252"},
        {"latin1", "\x9f", "Ÿ", "windows-1252 under another label"},
        {"GB2312", "\x81\x40", "丂", "GBK's rows beyond GB2312"},
        {"ks_c_5601-1987", "\x81\x41", "갂", "CP949's rows beyond EUC-KR"},
        {"utf8", "\xe3\x81\x82", "あ", "UTF-8 under another label"},
        {"cp932", "\x87\x40", "①", "a label the standard lacks, as iconv knows it"},
        {"koi8-u", "\xae", "ў", "KOI8-U as the standard's KOI8-RU"},
        {"UNICODE-1-1-UTF-7", "+MKgw8zCzMPwwyTDGMLkwyA-", "エンコードテスト", "UTF-7 under RFC 1642's label"},
        {"utf-7", "a+-b+MEI-", "a+bあ", "UTF-7: ASCII but \"+\" reads as itself"},
        {"ISO-2022-JP-2", "\x1b$A0!\x1b(B", "啊", "a name of iconv's own"},
    };
    for (const auto& c : cases) {
        const Charset charset = CharsetOfLabel(c.label);
        EXPECT_NE(charset.kind, CharsetKind::Unknown) << c.label;
        EXPECT_TRUE(BytesEqual(c.expected, TextToUtf8(charset, c.bytes))) << c.label << ": " << c.why;
    }
    // Only names iconv lists reach it: no options behind "/", no made-up
    // names, however many a mail holds.
    for (const char* label :
         {"x-unheard-of", "", "utf-8//translit", "utf-8//x1", "cp932//ignore", "ISO-10646/UTF8/", "x-bogus-1"})
        EXPECT_EQ(CharsetOfLabel(label).kind, CharsetKind::Unknown) << label;
    // More charsets than the thread keeps open, and the first again.
    for (int round = 0; round < 2; ++round)
        for (const char* label :
             {"ibm037", "ibm273", "ibm277", "ibm278", "ibm280", "ibm284", "ibm285", "ibm297",  "ibm420",
              "ibm424", "ibm437", "ibm500", "ibm850", "ibm851", "ibm852", "ibm855", "ibm857",  "ibm860",
              "ibm861", "ibm862", "ibm863", "ibm864", "ibm865", "ibm868", "ibm869", "ibm870",  "ibm871",
              "ibm875", "ibm880", "ibm891", "ibm903", "ibm904", "ibm905", "ibm918", "ibm1026", "cp932"}) {
            const Charset charset = CharsetOfLabel(label);
            ASSERT_EQ(charset.kind, CharsetKind::Iconv) << label;
            EXPECT_FALSE(TextToUtf8(charset, "\xc1\x82").empty()) << label;
        }
}

TEST(DecodeCharsets, TheGuessIsAJapaneseReaders) {
    // Both strings hold the same eight characters in 16 bytes, so their length says nothing about
    // which encoding it is.
    const std::string sjis = "\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd\x81\x42\x90\xa2\x8a\x45";  // こんにちは。世界
    const std::string euc = "\xa4\xb3\xa4\xf3\xa4\xcb\xa4\xc1\xa4\xcf\xa1\xa3\xc0\xa4\xb3\xa6";  // the same
    // clang-format off
    const struct {
        std::string_view bytes;
        std::string_view expected;
        const char* why;
    } cases[] = {
        {"\x1b$B$3$s$K$A$O\x1b(B", "こんにちは", "an escape sequence: ISO-2022-JP"},
        {"\xe3\x81\x93\xe3\x82\x93", "こん", "valid UTF-8"},
        {"plain", "plain", "ASCII"},
        {sjis, "こんにちは。世界", "CP932"},
        {euc, "こんにちは。世界", "EUC-JP, which CP932 reads as half-width katakana without a fault"},
        {"\xb1\xb2\xb3", "ｱｲｳ", "half-width katakana alone: CP932"},
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_TRUE(BytesEqual(c.expected, TextToUtf8(GuessCharset(c.bytes), c.bytes))) << c.why;
    // A wrong label gives way; a right one stays.
    EXPECT_TRUE(BytesEqual("こんにちは。世界", TextToUtf8(CharsetOfLabel("shift_jis"), euc)));
    // 0x82 starts no EUC-JP character, so the first byte disproves the label. In the next two
    // lines us-ascii fails on the same byte because it ends at 0x7F, and utf-8 because 0x82 can
    // continue a character but not begin one.
    EXPECT_TRUE(BytesEqual("こんにちは。世界", TextToUtf8(CharsetOfLabel("euc-jp"), sjis)));
    EXPECT_TRUE(BytesEqual("こんにちは。世界", TextToUtf8(CharsetOfLabel("us-ascii"), sjis)));
    EXPECT_TRUE(BytesEqual("こんにちは。世界", TextToUtf8(CharsetOfLabel("utf-8"), sjis)));
    // In CP932 a lone 0xDF is the half-width semi-voiced mark. The label fits the byte, so it
    // stays, however little text there is to judge by.
    EXPECT_TRUE(BytesEqual("ﾟ", TextToUtf8(CharsetOfLabel("shift_jis"), "\xdf")));
}

// Text without a charset whose 8-bit bytes are Latin letters between
// ASCII ones is windows-1252, not kanji; Japanese text stays Japanese.
TEST(DecodeCharsets, TheGuessKnowsLatinLetters) {
    const std::string sjis = "\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd\x81\x42";  // こんにちは。
    const struct {
        std::string bytes;
        std::string_view expected;
        const char* why;
    } cases[] = {
        {"diesj\xe4hrige", "diesjährige", "ä between letters, which CP932 reads as 臧 without a fault"},
        {"Der Bericht f\xfcr M\xfcnchen", "Der Bericht für München", "German"},
        {"L'\xe9t\xe9 \xe0 Paris, caf\xe9.", "L'été à Paris, café.", "French: a letter beside a letter"},
        {"\xc0\xc1", "ﾀﾁ", "8-bit bytes side by side: half-width katakana"},
        {"ID\x95\x5c\x8e\xa6", "ID表示", "a kanji after ASCII letters"},
        {"x: \xe0\x40\xe0\x41\xe0\x42", "x: 漾漓滷", "level-2 kanji whose second bytes are ASCII letters"},
        {sjis + "caf\xe9", "こんにちは。caf\xef\xbf\xbd", "more kana than Latin letters: CP932"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(BytesEqual(c.expected, TextToUtf8(GuessCharset(c.bytes), c.bytes))) << c.why;
    EXPECT_TRUE(BytesEqual("Café crème", DecodeHeaderValue(" Caf\xe9 cr\xe8me", Charset{})))
        << "raw 8-bit text of a header";
}

// A few faulty lines in text declared UTF-8 do not make all of it another
// charset: each faulty line is read on its own.
TEST(DecodeCharsets, AFaultInUtf8StaysOnItsLine) {
    const std::string eucFooter = "\xa5\xe1\xa1\xbc\xa5\xea\xa5\xf3\xa5\xb0\xa5\xea\xa5\xb9\xa5\xc8";
    const std::string body = "会議の件です。\nよろしくお願いします。\n\n";
    const struct {
        std::string text;
        std::string expected;
        const char* why;
    } cases[] = {
        {body + "-- \nJos\xe9 Garc\xed"
                "a\n",
         body + "-- \nJosé García\n", "a Latin-1 signature"},
        {body + "-----\n" + eucFooter + "\r\nhttp://example.jp/\n",
         body + "-----\nメーリングリスト\r\nhttp://example.jp/\n", "an EUC-JP footer of a mailing list"},
        {"Привет,\nэто тест.\nНовая стро\xd0\n\xba\xd0\xb0 здесь\n",
         "Привет,\nэто тест.\nНовая стро\xef\xbf\xbd\n\xef\xbf\xbd\xd0\xb0 здесь\n",
         "a character cut by a line break: U+FFFD, the rest of each line as it is"},
        {body + "caf\xe9 \xe3\x81\x82\xe3\x81\x84\n", body + "caf\xef\xbf\xbd あい\n",
         "a line mostly UTF-8: its stray byte is U+FFFD"},
        {body + "\x82\xa0\x82\xa2\x82\xa4\n", body + "あいう\n", "a Shift_JIS line"},
        {"\x82\xa0\n\x82\xa2\nok\n", "あ\nい\nok\n", "most lines faulty: the label is wrong for the text"},
    };
    const Charset utf8 = CharsetOfLabel("utf-8");
    for (const auto& c : cases) {
        EXPECT_TRUE(BytesEqual(c.expected, TextToUtf8(utf8, c.text))) << c.why;
        // Piece by piece alike, wherever the pieces are cut.
        const Charset from = CharsetForText(utf8, c.text);
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
            TextDecoder d;
            StartTextDecoder(d, from);
            std::string out;
            DecodeText(d, std::string_view(c.text).substr(0, cut), false, out);
            DecodeText(d, std::string_view(c.text).substr(cut), true, out);
            EXPECT_TRUE(BytesEqual(c.expected, out)) << c.why << ", cut at " << cut;
        }
    }
}

// ISO-2022-JP as Japanese mailers write it, beyond the byte rules'
// escapes; the Shift-JIS log gets the same characters.
TEST(DecodeCharsets, IsoTwentyTwoJpAsMailersWriteIt) {
    const struct {
        std::string_view bytes;
        std::string_view expected;
        const char* why;
    } cases[] = {
        {"\x1b$BH>3Q\x1b(I6E\x1b(B!", "半角ｶﾅ!", "ESC ( I: half-width katakana"},
        {"abc\x0e"
         "6E\x0f"
         "def",
         "abcｶﾅdef", "SO and SI shift katakana in and out"},
        {"\x1b$(D0!\x1b(Bx", "丂x", "ESC $ ( D: JIS X 0212"},
        {"\x1b$(Q$\"\x1b$(P!!\x1b(B", "あ\xf0\xa0\x82\x89", "ESC $ ( Q and ESC $ ( P: JIS X 0213"},
        {"\x1b$A0!\x1b$(C0!\x1b(B", "啊가", "ESC $ A and ESC $ ( C: GB 2312 and KS X 1001"},
        {"\x1b&@\x1b$B$\"\x1b$(B$$\x1b(B", "あい", "the 1990 announcer, ESC $ ( B"},
        {"\x1b(I\x7e\x1b$(D0", "\xef\xbf\xbd\xef\xbf\xbd", "no katakana at 0x7E; a pair cut short"},
        {"\x1b(Z\x1b$B$\"\x1b(I1", "(Zあｱ", "an escape nobody knows is dropped alone"},
    };
    const Charset jis = CharsetOfLabel("iso-2022-jp");
    for (const auto& c : cases) {
        EXPECT_TRUE(BytesEqual(c.expected, TextToUtf8(jis, c.bytes))) << c.why;
        std::string sjis;
        AppendJisLineToLog(c.bytes, LogEncoding::ShiftJis, sjis);
        EXPECT_TRUE(BytesEqual(ToLog(c.expected), sjis)) << c.why;
    }
}

TEST(DecodeCharsets, TextInPiecesJoinsTheCharactersTheyCut) {
    for (const char* label : {"utf-8", "shift_jis", "euc-jp", "iso-2022-jp", "gb2312", "utf-16le"}) {
        SCOPED_TRACE(label);
        // In the UTF-16LE text B0 is 0x42 0x30, which is U+3042, あ. Its length of 6 is spelled out
        // because the text ends in a NUL, the high byte of the line end; without the length that
        // byte would be lost and the line end cut in half.
        const Charset charset = CharsetOfLabel(label);
        // clang-format off
        const std::string whole =
            std::string_view(label) == "utf-16le" ? std::string("B0\x82" "0\n\0", 6)
            : std::string_view(label) == "iso-2022-jp" ? "\x1b$B$\"$$\x1b(B\n\x1b$B$&\x1b(B"
            : std::string_view(label) == "utf-8"       ? "\xe3\x81\x82\xe3\x81\x84\n\xe3\x81\x86"
            : std::string_view(label) == "shift_jis"   ? "\x82\xa0\x82\xa2\n\x82\xa4"
            : std::string_view(label) == "euc-jp"      ? "\xa4\xa2\xa4\xa4\n\xa4\xa6"
                                                       : "\xb0\xa1\xb0\xa2\n\xb0\xa3";
        // clang-format on
        const std::string expected = TextToUtf8(charset, whole);
        // Both ends count: at 0 the first piece is empty, at whole.size() the last one is, and the
        // final call must still finish the text. With iso-2022-jp some cuts fall inside an escape
        // sequence, so the mode and a half-read escape have to survive between the calls.
        for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
            TextDecoder d;
            StartTextDecoder(d, charset);
            std::string out;
            // false says that more follows: half a character at the end is held back, not
            // replaced, and the next call joins it to its other half.
            DecodeText(d, std::string_view(whole).substr(0, cut), false, out);
            DecodeText(d, std::string_view(whole).substr(cut), true, out);
            EXPECT_TRUE(BytesEqual(expected, out)) << "cut at " << cut;
        }
    }
}

// 0xEF 0xBF 0xBD is U+FFFD in UTF-8. A byte that does not decode costs one such character and
// leaves the b after it intact, and a character cut off at the end is shown, not dropped. The
// literals are split before b because b is a hex digit and would otherwise be read as part of the
// escape.
TEST(DecodeCharsets, BytesThatDoNotDecodeGiveReplacementCharacters) {
    // clang-format off
    EXPECT_TRUE(BytesEqual("a\xef\xbf\xbd" "b", TextToUtf8(CharsetOfLabel("cp932"), "a\x80" "b")));
    // clang-format on
    EXPECT_TRUE(BytesEqual("a\xef\xbf\xbd", TextToUtf8(CharsetOfLabel("shift_jis"), "a\x82")))
        << "a lead byte at the end";
}

// --- The Shift-JIS log ----------------------------------------------------------------------

TEST(DecodeLog, ShiftJisHasEveryCharacterCp932HasAndGetaForTheRest) {
    const struct {
        std::string_view utf8;
        std::string_view sjis;
        const char* why;
    } cases[] = {
        {"あ漢ｱ~\\", "\x82\xa0\x8a\xbf\xb1~\\", "kana, kanji, half-width katakana, ASCII"},
        {"①ⅰ∵", "\x87\x40\xfa\x40\x81\xe6", "the NEC and IBM rows, as iconv writes them"},
        {"〜‖−", "\x81\x60\x81\x61\x81\x7c", "the JIS forms of CP932's wave dash, double bar, minus"},
        {"～", "\x81\x60", "CP932's own wave dash"},
        {"\xc2\xa0", " ", "a no-break space is a blank"},
        {"😀\xef\xbf\xbd\xea\xb0\x80", "\x81\xac\x81\xac\x81\xac", "no CP932 form, no stand-in: 〓, one each"},
        {"line\twith tab", "line\twith tab", "ASCII eight bytes at a time, and the rest"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(BytesEqual(c.sjis, ToLog(c.utf8))) << c.why;
        std::string kept;
        AppendUtf8ToLog(c.utf8, LogEncoding::Utf8, kept);
        EXPECT_EQ(kept, c.utf8) << "a UTF-8 log keeps every character";
    }
}

// Characters CP932 lacks that have a customary stand-in are written as it,
// as glibc's transliteration (Unicode's decompositions) gives it.
TEST(DecodeLog, ShiftJisHasStandInsForCharactersCp932Lacks) {
    const struct {
        std::string_view utf8;
        std::string_view sjis;
        const char* why;
    } cases[] = {
        {"Café Müller Łódź", "Cafe Muller Lodz", "Latin letters with diacritics as their base letters"},
        {"Cafe\xcc\x81", "Cafe", "a combining accent goes"},
        {"©2024 ACME® Widget™", "(C)2024 ACME(R) Widget(TM)", "the signs as they are spelt out"},
        {"1–2", "1-2", "an en dash as a hyphen"},
        {"straße, œuvre, €5", "strasse, oeuvre, EUR5", "ligatures and the euro sign spelt out"},
        {"a\xe2\x80\x8b"
         "b",
         "ab", "a zero-width space goes"},
        {"—", "\x81\x5c", "an em dash CP932 has itself: ―"},
    };
    for (const auto& c : cases) EXPECT_TRUE(BytesEqual(c.sjis, ToLog(c.utf8))) << c.why;
    // Every character of the Basic Multilingual Plane, in a Shift-JIS log,
    // reads as CP932.
    std::string all;
    for (std::uint32_t code = 0x20; code <= 0xFFFF; ++code) {
        if (code >= 0xD800 && code <= 0xDFFF) continue;
        if (code < 0x80) {
            all += static_cast<char>(code);
        } else if (code < 0x800) {
            all += static_cast<char>(0xC0 | code >> 6);
            all += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            all += static_cast<char>(0xE0 | code >> 12);
            all += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            all += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    EXPECT_TRUE(ReadsAsCp932(ToLog(all)));
}

// ISO-2022-JP lines go straight into Shift-JIS; the bytes must be those of
// the way through UTF-8, for every pair of the grid and outside it.
TEST(DecodeLog, IsoLinesStraightIntoShiftJisAsThroughUtf8) {
    std::string line = "\x1b$B";
    // 96 x 96 pairs: the 94 x 94 grid with a rim of 0x20 and 0x7F around it. ESC, 0x1B, is not
    // among these bytes, so two-byte mode holds from the first pair to the last.
    for (int first = 0x20; first <= 0x7F; ++first)
        for (int second = 0x20; second <= 0x7F; ++second) {
            line += static_cast<char>(first);
            line += static_cast<char>(second);
        }
    // Goes back to ASCII and into two-byte mode again to end on half a pair, which both ways have
    // to treat alike.
    line += "\x1b(Babc\x1b$B\x30";  // a lone last byte
    std::string straight;
    AppendJisLineToLog(line, LogEncoding::ShiftJis, straight);
    // The long way, JIS to UTF-8 and then to CP932, supplies the expected bytes; the direct way
    // may not differ even for pairs that stand for no character.
    EXPECT_TRUE(BytesEqual(ToLog(JisLineToUtf8(line)), straight));
    EXPECT_TRUE(ReadsAsCp932(straight));
    std::string utf8;
    AppendJisLineToLog(line, LogEncoding::Utf8, utf8);
    EXPECT_EQ(utf8, JisLineToUtf8(line));
}

// --- Html --------------------------------------------------------------------------------------

void CollectLine(void* sink, std::string_view line) {
    // The line is copied into a string of its own, because a view is good just as long as the text
    // it points into.
    static_cast<std::vector<std::string>*>(sink)->emplace_back(line);
}

std::vector<std::string> HtmlLines(std::vector<std::string_view> pieces) {
    std::vector<std::string> lines;
    HtmlText h;
    // The vector travels as an untyped pointer and comes back as the sink of CollectLine, so its
    // type here and in the cast there must agree.
    StartHtmlText(h, CollectLine, &lines);
    for (std::string_view piece : pieces) AddHtmlText(h, piece);
    // Gives out a last line that no tag has ended, such as the text of the unclosed case.
    EndHtmlText(h);
    return lines;
}

TEST(DecodeHtml, BlocksLineBreaksAndWhatIsDropped) {
    using Lines = std::vector<std::string>;
    const struct {
        std::vector<std::string_view> html;
        Lines expected;
        const char* why;
    } cases[] = {
        {{"<p>one</p><p>two</p>"}, {"one", "", "two"}, "paragraphs: an empty line between"},
        {{"<div>a</div><div>b</div>"}, {"a", "b"}, "blocks end lines"},
        {{"a<br>b<br><br>c"}, {"a", "b", "", "c"}, "<br> ends a line, even an empty one"},
        {{"<p>  many \n\t blanks   here </p>"}, {"many blanks here"}, "white space is one blank"},
        {{"<pre>  kept \n   as is</pre>"}, {"  kept ", "   as is"}, "white space kept in <pre>"},
        {{"&amp;&lt;&#x3042;&#12354;&nbsp;!"}, {"&<ああ !"}, "entities; a no-break space is a blank"},
        {{"<head><title>T</title><style>p{}</style></head><script>x()</script>text"},
         {"text"},
         "title, style and script dropped"},
        {{"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>"}, {"a b", "c"}, "cells by a blank"},
        {{"<p>cut acr", "oss pie", "ces &am", "p; end</p>"}, {"cut across pieces & end"}, "html in pieces"},
        {{"<b>unclosed <i>tags"}, {"unclosed tags"}, "broken html"},
        {{"資料は<a href=\"https://example.jp/files/q3.pdf\">こちら</a>です"},
         {"資料はこちら <https://example.jp/files/q3.pdf>です"},
         "a link's address after its text"},
        {{"<a href=\"https://example.jp/\">example.jp</a> <a href=\"mailto:a@example.jp\">a@example.jp</a> "
          "<a href=\"#top\">top</a>"},
         {"example.jp a@example.jp top"},
         "no address where the text shows it, nor for a place in the html"},
        {{"<html><body><p>in</p></body></html>after the end"}, {"in", "", "after the end"}, "text after </html>"},
        {{"<p>x</p></ht", "ml >", "<p>y</p>"}, {"x", "", "y"}, "</html> cut by the end of a piece"},
        {{"stray<html><head><title>t</title></head><body>text</body>"},
         {"stray", "", "text"},
         "stray text before <body>"},
        {{"<html><head></head>between</head><body bgcolor=white>text"}, {"between", "", "text"}, "text after </head>"},
        {{"a<!VR>b<![if !supportLists]>c<![endif]><!-- kept away --><!DOCTYPE html>d"}, {"abcd"}, "bogus markup"},
        {{"a<!", "VR>b<!", "-- x -->c"}, {"abc"}, "bogus markup cut by the end of a piece"},
        {{"&#128;&#153;&#150;&#x9f;&#129;"}, {"€™–Ÿ\xc2\x81"}, "&#128; to &#159; as windows-1252"},
        {{""}, {}, "nothing"},
    };
    for (const auto& c : cases) EXPECT_EQ(HtmlLines(c.html), c.expected) << c.why;
}

// --- Whole messages ----------------------------------------------------------------------------

class DecodeFixture : public testing::TestWithParam<std::string> {};

// NAME.mail gives NAME.log (a UTF-8 log), however it is read; its Shift-JIS
// log is that log's characters in CP932 and reads as CP932.
TEST_P(DecodeFixture, GivesTheHandWrittenLog) {
    const std::string base = std::string(NISARU_DECODE_FIXTURES) + "/" + GetParam();
    const std::string mail = ReadAll(base + ".mail");
    const std::string expected = ReadAll(base + ".log");
    // Every header field, as --headers=all writes them.
    const WorkerOptions saved = Options;
    Options.everyHeaderField = true;
    const DecodeRun one = RunDecode(mail);
    EXPECT_TRUE(BytesEqual(expected, one.log)) << "on one thread";
    EXPECT_TRUE(one.finished);
    EXPECT_EQ(one.mailError, 0);
    for (std::size_t chunk : {97, 1000}) {
        EXPECT_TRUE(BytesEqual(expected, RunDecode(mail, LogEncoding::Utf8, 3, chunk).log))
            << "on three threads, pieces of " << chunk;
    }
    EXPECT_TRUE(BytesEqual(expected, RunDecodeFromPipe(mail).log)) << "from a pipe";
    const std::string sjis = RunDecode(mail, LogEncoding::ShiftJis).log;
    Options = saved;
    EXPECT_TRUE(BytesEqual(ToLog(expected), sjis)) << "the Shift-JIS log";
    EXPECT_TRUE(ReadsAsCp932(sjis));
}

// The names are read from the directory, so a new pair of .mail and .log files becomes a test
// without a change here. The name is used as the test's name too, so it may hold letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Decode, DecodeFixture, testing::ValuesIn(FixtureNames(NISARU_DECODE_FIXTURES, "mail")),
                         [](const testing::TestParamInfo<std::string>& fixture) { return fixture.param; });

TEST(DecodeMessages, MessagesAreCountedAsByTheRules) {
    const std::string mail = ReadAll(std::string(NISARU_DECODE_FIXTURES) + "/unusual_messages.mail");
    ModelCounts counts;
    // The model supplies the expected count. The run with pieces of 64 bytes then checks that a
    // message is counted once even where pieces meet.
    ModelConvert(mail, &counts);
    EXPECT_EQ(RunDecode(mail).messages, counts.messages);
    EXPECT_EQ(RunDecode(mail, LogEncoding::Utf8, 3, 64).messages, counts.messages);
}

// In a "From - " file a classic envelope after an empty line starts a
// message in the decode mode; text that merely begins with "From " does not.
TEST(DecodeMessages, AClassicEnvelopeStartsAMessageAsMailReadersSplit) {
    const struct {
        std::string_view line;
        bool envelope;
    } cases[] = {
        {"From sender@example.jp Mon Dec  2 09:00:00 2024", true},
        {"From MAILER-DAEMON Fri Jul  8 12:08:34 2011", true},
        {"From sender@example.jp Tue, 3 Dec 2024 10:00:00 +0900", true},
        {"From here on at 10:00 in 2024", false},
        {"From 1999 on: no envelope either", false},
        {"From sender@example.jp", false},
        {"From: sender@example.jp Mon Dec  2 09:00:00 2024", false},
        {"From  Mon Dec  2 09:00:00 2024", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsEnvelopeLine(c.line), c.envelope) << c.line;
    const std::string mail = ReadAll(std::string(NISARU_DECODE_FIXTURES) + "/envelopes.mail");
    ModelCounts counts;
    ModelConvert(mail, &counts);
    EXPECT_EQ(counts.messages, 4) << "the byte rules keep to the first line's kind";
    EXPECT_EQ(RunDecode(mail).messages, 5);
    EXPECT_EQ(RunDecode(mail, LogEncoding::Utf8, 3, 64).messages, 5);
}

// The header fields a reader shows by default, in the message's order;
// every one, or those named (letters in any case), when asked.  A
// forwarded message's header is chosen alike.
TEST(DecodeMessages, AReadersHeaderFieldsOrThoseAskedFor) {
    const std::string mail =
        "From - Mon Dec  2 09:00:00 2024\n"
        "Received: from mx.example.jp\n"
        "DKIM-Signature: v=1; a=rsa-sha256;\n b=AAAA\n"
        "Subject: =?UTF-8?B?5Lya6K2w?=\n"
        "From: a@example.jp\n"
        "X-Mailer: Mailer\n"
        "Date: Mon, 2 Dec 2024 09:00:00 +0900\n"
        "To: b@example.jp,\n c@example.jp\n"
        "Cc: d@example.jp\n"
        "Reply-To: e@example.jp\n"
        "Message-ID: <1@example.jp>\n"
        "MIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\n"
        "\n"
        "--b\n"
        "Content-Type: text/plain\n"
        "\n"
        "text\n"
        "--b\n"
        "Content-Type: message/rfc822\n"
        "\n"
        "X-Inner: kept away\n"
        "Subject: inner\n"
        "\n"
        "inner text\n"
        "--b--\n";
    const std::string envelope = "From - Mon Dec  2 09:00:00 2024\r\n";
    const std::string body = "\r\ntext\r\n[転送メッセージ: (message/rfc822, 45 B)]\r\n";
    const std::string end = "\r\ninner text\r\n[転送メッセージここまで]\r\n";
    const struct {
        std::vector<std::string> fields;  // none: every field
        std::string expected;
        const char* why;
    } cases[] = {
        {{"Date", "Subject"},
         envelope + "Subject: 会議\r\nDate: Mon, 2 Dec 2024 09:00:00 +0900\r\n" + body + "Subject: inner\r\n" + end,
         "fields named, in the message's order"},
        {{"x-mailer", "X-INNER"},
         envelope + "X-Mailer: Mailer\r\n" + body + "X-Inner: kept away\r\n" + end,
         "names in any case"},
    };
    const WorkerOptions saved = Options;
    const std::string reader = RunDecode(mail).log;
    EXPECT_TRUE(BytesEqual(envelope +
                               "Subject: 会議\r\nFrom: a@example.jp\r\nDate: Mon, 2 Dec 2024 09:00:00 +0900\r\n"
                               "To: b@example.jp, c@example.jp\r\nCc: d@example.jp\r\nReply-To: e@example.jp\r\n" +
                               body + "Subject: inner\r\n" + end,
                           reader))
        << "a reader's fields by default";
    for (const auto& c : cases) {
        Options.headerFields = c.fields;
        EXPECT_TRUE(BytesEqual(c.expected, RunDecode(mail).log)) << c.why;
    }
    Options = saved;
    Options.everyHeaderField = true;
    const std::string every = RunDecode(mail).log;
    Options = saved;
    EXPECT_NE(every.find("\r\nDKIM-Signature: v=1; a=rsa-sha256; b=AAAA\r\nSubject: 会議\r\n"), std::string::npos)
        << "every field, unfolded";
    EXPECT_NE(every.find("\r\nX-Inner: kept away\r\nSubject: inner\r\n"), std::string::npos);
}

// Thunderbird's deleted messages (X-Mozilla-Status with 0x0008) are left
// out and counted, however the mail is read; Options.keepDeleted shows them.
TEST(DecodeMessages, ThunderbirdsDeletedMessagesLeftOutAndCounted) {
    std::string mail;
    for (const char* status : {"0001", "0009", "0008", "1000", "000B"})
        mail += std::string("From - x\nX-Mozilla-Status: ") + status + "\nSubject: status " + status + "\n\ntext\n";
    const WorkerOptions saved = Options;
    for (int threads : {1, 3}) {
        const DecodeRun run = RunDecode(mail, LogEncoding::Utf8, threads, 64);
        EXPECT_EQ(MessagesDeleted.load(), 3) << threads;
        EXPECT_EQ(run.messages, 5);
        EXPECT_EQ(run.log,
                  "From - x\r\nSubject: status 0001\r\n\r\ntext\r\n"
                  "From - x\r\nSubject: status 1000\r\n\r\ntext\r\n")
            << threads;
    }
    Options.keepDeleted = true;
    const DecodeRun kept = RunDecode(mail);
    Options = saved;
    EXPECT_EQ(MessagesDeleted.load(), 0);
    EXPECT_NE(kept.log.find("Subject: status 0009"), std::string::npos);
    EXPECT_NE(kept.log.find("Subject: status 000B"), std::string::npos);
}

// The count of messages whose text the byte rules leave encoded, which
// the summary gives: the same however the bytes come in pieces.
TEST(DecodeMessages, MessagesTheByteRulesLeaveEncodedAreCounted) {
    const struct {
        std::string mail;
        std::int64_t count;
        const char* why;
    } cases[] = {
        {"From - a\nSubject: plain\nContent-Type: text/plain; charset=iso-2022-jp\n\ntext\n", 0, "ISO-2022-JP"},
        {"From - a\nContent-Transfer-Encoding: BASE64\n\nAAAA\n", 1, "Base64 text"},
        {"From - a\nContent-Type: text/plain;\r\n\tcharset=utf-8\r\n\r\ntext\r\n", 1,
         "another charset, on a folded line, CR LF"},
        {"From - a\nSubject: =?utf-8?q?x?=\n\nFrom - b\nSubject: =?ISO-2022-JP?B?GyRCJCIbKEI=?=\n\nt\n", 1,
         "a Q word; an ISO-2022-JP B word is decoded"},
        {"From x\n\nContent-Transfer-Encoding: base64\nFrom y\n\nFrom z\nContent-Type: text/plain; charset=utf-8\n\n",
         1, "a classic mailbox: body lines are no header, From after an empty line starts a message"},
        {"From - a\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\ntext\n--b\n"
         "Content-Transfer-Encoding: base64\n\nAAAA\n--b--\n",
         0, "an attachment the rules drop"},
        {"From - a\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain; charset=utf-8\n"
         "\ntext\n--b--\n",
         1, "the first part's charset"},
        {"From - a\nContent-Type: multipart/alternative; boundary=\"o\"\n\n--o\nContent-Type: multipart/alternative;"
         " boundary=\"i\"\n\n--i\nContent-Transfer-Encoding: quoted-printable\n\nx=3D\n--i--\n--o--\n",
         1, "the first part of an alternative inside the first part"},
    };
    for (const auto& c : cases) {
        for (std::size_t piece = 1; piece <= c.mail.size(); ++piece) {
            EncodedTextScan scan;
            for (std::size_t at = 0; at < c.mail.size(); at += piece)
                ScanBytesForEncodedText(scan, std::string_view(c.mail).substr(at, piece));
            EXPECT_EQ(EncodedTextMessages(scan), c.count) << c.why << ", pieces of " << piece;
        }
    }
}

// A read of the mail that fails is the run's failure, also when it is the
// decoder's: the log keeps what came before.
TEST(DecodeMessages, AFailedReadEndsTheRunAsAFailure) {
    std::string mail;
    // Small numbered messages: one that was lost, doubled or misplaced would show in the log by
    // its number.
    for (int k = 0; k < 200; ++k)
        mail += "From - " + std::to_string(k) + "\nSubject: s\n\nline of " + std::to_string(k) + "\n";
    // Taken while reads still work; once FailingPread is in place, no run gets the whole mail.
    const std::string whole = RunDecode(mail).log;
    FailingOffset = static_cast<std::int64_t>(mail.size() / 2);
    FileSys.pread = FailingPread;
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads == 1 ? "one thread" : "three threads");
        const DecodeRun run = RunDecode(mail, LogEncoding::Utf8, threads, 500);
        EXPECT_EQ(run.mailError, EIO);
        // Finished means that the worker is through, not that it succeeded; a failure is told by
        // mailError.
        EXPECT_TRUE(run.finished);
        // Strictly shorter, since a failure that cost nothing would mean the read was not hit. The
        // prefix taken below relies on it as well.
        ASSERT_LT(run.log.size(), whole.size());
        EXPECT_TRUE(BytesEqual(whole.substr(0, run.log.size()), run.log)) << "what was written is the log's start";
    }
    // FileSys and FailingOffset belong to the whole program, so the tests that follow need the
    // real pread back.
    FileSys.pread = RealFileSys.pread;
    FailingOffset = -1;
}

// A file system that gives fewer bytes than asked for (FUSE, a network
// file system): each read stops at the next boundary of 100 bytes.
ssize_t ShortPread(int fd, void* buffer, std::size_t count, off_t offset) {
    return RealFileSys.pread(fd, buffer, std::min<std::size_t>(count, 100 - static_cast<std::size_t>(offset % 100)),
                             offset);
}

// Message k of a text and a Base64 attachment: a message cut anywhere
// shows in its log lines (its text's last line, the attachment's size).
std::string MessageWithAttachment(int k, int attachmentLines) {
    const std::string n = std::to_string(k);
    std::string mail = "From - " + n + "\nSubject: message " + n +
                       "\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\n";
    for (int line = 0; line < 20; ++line) mail += "text line " + std::to_string(line) + " of " + n + "\n";
    mail +=
        "--b\nContent-Type: application/octet-stream; name=\"a" + n + ".bin\"\nContent-Transfer-Encoding: base64\n\n";
    for (int line = 0; line < attachmentLines; ++line) mail += std::string(76, 'A') + "\n";
    return mail + "--b--\n";
}

std::string MailOfAttachments(int messages, int attachmentLines) {
    std::string mail;
    for (int k = 0; k < messages; ++k) mail += MessageWithAttachment(k, attachmentLines);
    return mail;
}

// FileSys.read of the mail that hands out the bytes in front of
// FailingOffset and then fails with EIO, as a disk does at a bad sector.
ssize_t ReadFailingAtOffset(int fd, void* buffer, std::size_t count) {
    if (fd != MailFile.fd || FailingOffset < 0) return RealFileSys.read(fd, buffer, count);
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at >= FailingOffset) return errno = EIO, -1;
    return RealFileSys.read(fd, buffer, std::min<std::size_t>(count, static_cast<std::size_t>(FailingOffset - at)));
}

// A message whose bytes were not all read is not written: the log holds
// the messages in front of it, the start of the whole log, on one thread
// and on the pool, after a read that fails and from compressed mail that
// is cut short.
TEST(DecodeMessages, AMessageCutByAFaultIsNotWritten) {
    std::string mail = MailOfAttachments(30, 40);
    std::string whole = RunDecode(mail).log;
    const auto expectStart = [&](const DecodeRun& run) {
        EXPECT_NE(run.mailError, 0);
        ASSERT_LT(run.log.size(), whole.size());
        EXPECT_TRUE(BytesEqual(whole.substr(0, run.log.size()), run.log)) << "what was written is the log's start";
    };
    // Inside a text, and inside an attachment, of a message in the middle.
    const std::size_t middle = mail.find("From - 15\n");
    for (const char* inside : {"text line 9 of 15", "AAAA\nAAAA"}) {
        FailingOffset = static_cast<std::int64_t>(mail.find(inside, middle) + 3);
        SCOPED_TRACE(inside);
        FileSys.read = ReadFailingAtOffset;
        expectStart(RunDecode(mail));
        FileSys.read = RealFileSys.read;
        FileSys.pread = FailingPread;
        expectStart(RunDecode(mail, LogEncoding::Utf8, 3, 4096));
        FileSys.pread = RealFileSys.pread;
    }
    FailingOffset = -1;
    for (const CompressionCase& c : kCompressions) {
        SCOPED_TRACE(c.name);
        const std::string packed = Compressed(c.kind, mail);
        for (std::size_t cut : {packed.size() / 3, packed.size() / 2, packed.size() - 20})
            expectStart(RunDecode(std::string_view(packed).substr(0, cut)));
    }
    // The decoder's own read of a message, larger than what it reads at
    // once, after the mail's lines were read whole.
    mail = MailOfAttachments(3, 3000);
    whole = RunDecode(mail).log;
    FailingOffset = static_cast<std::int64_t>(mail.find("From - 1\n") + 200000);
    FileSys.pread = FailingPread;
    expectStart(RunDecode(mail));
    FileSys.pread = RealFileSys.pread;
    FailingOffset = -1;
}

// The temporary file's calls: its descriptor noted at its open, and the
// call of a case made to fail.
int TempFd = -1;
int OpenNotingTemp(const char* path, int flags, mode_t mode) {
    const int fd = RealFileSys.open(path, flags, mode);
    if ((flags & O_TMPFILE) == O_TMPFILE) TempFd = fd;
    return fd;
}

// A message longer than memory holds, read from a pipe or compressed, is
// set aside in a temporary file in TMPDIR: the same log as where the mail
// file is read at offsets.  A failure of that file ends the run as a
// failure, naming it, the log the start of the whole log.
TEST(DecodeMessages, ALongMessageFromAPipeGoesThroughATemporaryFile) {
    const std::string mail =
        MessageWithAttachment(0, 40) + MessageWithAttachment(1, 90000) + MessageWithAttachment(2, 40);
    const std::string whole = RunDecode(mail).log;
    ASSERT_NE(whole.find("From - 2\r\n"), std::string::npos);
    EXPECT_TRUE(BytesEqual(whole, RunDecodeFromPipe(mail).log)) << "from a pipe";
    EXPECT_TRUE(BytesEqual(whole, RunDecode(Compressed(Compression::Zstd, mail)).log)) << "compressed";

    const struct {
        void (*fault)();
        const char* op;
        int error;
    } cases[] = {
        {[] {
             FileSys.write = [](int fd, const void* b, std::size_t n) -> ssize_t {
                 return fd == TempFd ? (errno = ENOSPC, -1) : RealFileSys.write(fd, b, n);
             };
         },
         "write of a temporary file", ENOSPC},
        {[] {
             FileSys.pread = [](int fd, void* b, std::size_t n, off_t at) -> ssize_t {
                 return fd == TempFd ? (errno = EIO, -1) : RealFileSys.pread(fd, b, n, at);
             };
         },
         "read of a temporary file", EIO},
        {[] {
             FileSys.ftruncate = [](int fd, off_t length) {
                 return fd == TempFd ? (errno = EIO, -1) : RealFileSys.ftruncate(fd, length);
             };
         },
         "truncate of a temporary file", EIO},
        {[] { setenv("TMPDIR", "/nonexistent-folder", 1); }, "open of a temporary file", ENOENT},
    };
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string savedTmpdir = tmpdir ? tmpdir : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        FileSys.open = OpenNotingTemp;
        c.fault();
        const DecodeRun run = RunDecodeFromPipe(mail);
        FileSys = RealFileSys;
        if (tmpdir)
            setenv("TMPDIR", savedTmpdir.c_str(), 1);
        else
            unsetenv("TMPDIR");
        EXPECT_EQ(run.mailError, c.error);
        EXPECT_STREQ(run.failedOp, c.op);
        ASSERT_LT(run.log.size(), whole.size());
        EXPECT_NE(run.log.find("From - 0\r\n"), std::string::npos);
        EXPECT_TRUE(BytesEqual(whole.substr(0, run.log.size()), run.log)) << "what was written is the log's start";
    }
}

// A message of more parts or header fields than are read (10,000 of each
// in all) gives the first ones, those parsed whole before the limit, and
// one line for the rest; the same log however it is read.
TEST(DecodeMessages, PartsAndFieldsPastTheLimitAreOneLine) {
    const auto multipart = [](int parts, const std::string& part) {
        std::string mail = "From - m\nSubject: many\nContent-Type: multipart/mixed; boundary=b\n\n";
        for (int k = 0; k < parts; ++k) mail += "--b\n" + part;
        return mail + "--b--\n";
    };
    std::string fields = "From - f\n";
    for (int k = 0; k < 20000; ++k) fields += "X-Field: " + std::to_string(k) + "\n";
    fields += "\nbody\n";
    const std::string next = "From - next\nSubject: after\n\nthe next message\n";
    const std::string attachment = "[" + std::string(utf8::kAttachmentLabel);
    const struct {
        std::string mail;
        int fieldLines;  // of the message's header
        std::string part;
        int parts;  // lines of the log that begin with part
        bool leftOut;
        const char* why;
    } cases[] = {
        {multipart(12000, "\ntext\n"), 2, "text\r\n", 10000, true, "texts of no field"},
        {multipart(12000, "Content-Type: application/x-a\n\nbytes\n"), 2, attachment, 9998, true,
         "parts of a field each: the fields are the limit"},
        {fields, 10000, attachment, 0, true, "header fields"},
        {multipart(9000, "\ntext\n"), 2, "text\r\n", 9000, false, "below the limit: every part"},
    };
    const WorkerOptions saved = Options;
    Options.everyHeaderField = true;
    const std::string leftOut =
        "[" + std::string(utf8::kPartsLeftOut).replace(std::string(utf8::kPartsLeftOut).find("%1"), 2, "10000") +
        "]\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string mail = c.mail + next;
        const std::string log = RunDecode(mail).log;
        const std::size_t body = log.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        const auto count = [](std::string_view text, std::string_view what) {
            std::size_t n = 0;
            for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
            return n;
        };
        EXPECT_EQ(count(std::string_view(log).substr(0, body), "\r\n"), static_cast<std::size_t>(c.fieldLines))
            << "the separator and the header's fields";
        EXPECT_EQ(count(log, "\n" + c.part), static_cast<std::size_t>(c.parts));
        EXPECT_EQ(count(log, leftOut), c.leftOut ? 1U : 0U);
        EXPECT_TRUE(log.ends_with("\r\nthe next message\r\n"));
        EXPECT_TRUE(BytesEqual(log, RunDecodeFromPipe(mail).log)) << "from a pipe";
        EXPECT_TRUE(BytesEqual(log, RunDecode(mail, LogEncoding::Utf8, 3, 100000).log)) << "on the pool";
    }
    Options = saved;
}

std::string GeneratedMail(const char* kind, const char* size) {
    // A name of this process's own: ctest runs the tests of this program
    // side by side, each in a process of its own.
    const std::string path = testing::TempDir() + "/decode-" + kind + "-" + std::to_string(getpid()) + ".mail";
    // The seed is fixed so that a failure can be repeated with the same kind and size of mail.
    const std::string command = std::string(MAILGEN) + " --seed 7 --kind " + kind + " --size " + size + " " + path;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::string mail = ReadAll(path);
    std::remove(path.c_str());
    return mail;
}

// Reads that give fewer bytes than asked for are no end of the file: the
// same log, the same attachment sizes, on one thread and on the pool.
TEST(DecodeMessages, ShortReadsGiveTheSameLog) {
    const std::string mail = GeneratedMail("attachments", "1M");
    const std::string whole = RunDecode(mail).log;
    FileSys.pread = ShortPread;
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads == 1 ? "one thread" : "four threads");
        const DecodeRun run = RunDecode(mail, LogEncoding::Utf8, threads, 100000);
        EXPECT_EQ(run.mailError, 0);
        EXPECT_TRUE(BytesEqual(whole, run.log));
    }
    FileSys.pread = RealFileSys.pread;
}

// Lines of megabytes, of which the cutter keeps only what tells whether
// they start a message: the text whole in the log, and the messages where
// they are, however the mail is read.  A long line that begins "From " is
// kept whole, an envelope or not.
TEST(DecodeMessages, LinesOfMegabytesGiveTheSameLog) {
    const std::string big(3 << 20, 'x');
    const std::string mail = "From - a\nSubject: one\n\n" + big + "\nFrom here on " + big +
                             "\n\nFrom someone@example.jp " + big + " Mon Dec  2 09:00:00 2024\nSubject: two\n\n" +
                             big + "\nFrom - b\nSubject: three\n\nlast\n";
    const DecodeRun one = RunDecode(mail);
    EXPECT_EQ(one.messages, 3);
    EXPECT_NE(one.log.find("\r\n" + big + "\r\nFrom here on " + big + "\r\n"), std::string::npos);
    EXPECT_NE(one.log.find("Subject: two\r\n"), std::string::npos);
    EXPECT_NE(one.log.find("Subject: three\r\n"), std::string::npos);
    EXPECT_TRUE(BytesEqual(one.log, RunDecode(mail, LogEncoding::Utf8, 3, 1 << 20).log)) << "on the pool";
    EXPECT_TRUE(BytesEqual(one.log, RunDecodeFromPipe(mail).log)) << "from a pipe";
}

// The worker stopped in the middle of the decoding, as an abort stops it
// (on its own thread, and on a pool whose threads are decoding): the log
// holds the start of the whole log, nothing after.
TEST(DecodeMessages, AStoppedWorkerLeavesAPrefixOfTheLog) {
    const std::string mail = GeneratedMail("text", "3M");
    const std::string whole = RunDecode(mail).log;
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads == 1 ? "one thread" : "three threads");
        const WorkerFiles files = OpenWorkerFiles(mail);
        hwndFrame = TestFrame;
        const WorkerOptions saved = Options;
        Options.threads = threads;
        Options.chunkBytes = 100000;
        Options.encoding = LogEncoding::Utf8;
        Options.decode = true;
        TID worker = 0;
        ASSERT_EQ(DosCreateThread(&worker, ConvertWorker, 0, 0, WorkerStackBytes()), NO_ERROR);
        // Stopped once a third of the mail has been read, or at the end.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (BytesRead.load() < static_cast<std::int64_t>(mail.size() / 3) && !Finished.load() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_EQ(DosKillThread(worker), NO_ERROR);
        Options = saved;
        OutputClose(LogFile);
        InputClose(MailFile);
        const std::string log = TakeLog(files);
        DrainQueue();
        ASSERT_LE(log.size(), whole.size());
        EXPECT_TRUE(BytesEqual(whole.substr(0, log.size()), log));
    }
}

// Multiparts nested as deep as GMime reads them, on the worker's own thread
// as the programs start it, and on the pool: the text at the bottom is
// found (64 KiB of stack would not do).
TEST(DecodeMessages, DeepNestingOnTheWorkersThread) {
    constexpr int kDepth = 1020;
    std::string mail = "From - deep\nSubject: deep\nContent-Type: multipart/mixed; boundary=\"b0\"\n\n";
    for (int k = 1; k < kDepth; ++k)
        mail += "--b" + std::to_string(k - 1) + "\nContent-Type: multipart/mixed; boundary=\"b" + std::to_string(k) +
                "\"\n\n";
    mail += "--b" + std::to_string(kDepth - 1) + "\nContent-Type: text/plain\n\nat the bottom\n";
    for (int k = kDepth - 1; k >= 0; --k) mail += "--b" + std::to_string(k) + "--\n";
    const WorkerFiles files = OpenWorkerFiles(mail);
    hwndFrame = TestFrame;
    const WorkerOptions saved = Options;
    Options.threads = 1;
    Options.decode = true;
    Options.encoding = LogEncoding::Utf8;
    TID worker = 0;
    ASSERT_EQ(DosCreateThread(&worker, ConvertWorker, 0, 0, WorkerStackBytes()), NO_ERROR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!Finished.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(Finished.load());
    EXPECT_EQ(DosKillThread(worker), NO_ERROR);
    Options = saved;
    OutputClose(LogFile);
    InputClose(MailFile);
    const std::string log = TakeLog(files);
    DrainQueue();
    EXPECT_NE(log.find("\r\n\r\nat the bottom\r\n"), std::string::npos);
    EXPECT_TRUE(BytesEqual(log, RunDecode(mail, LogEncoding::Utf8, 3, 4096).log)) << "on the pool";
}

// Generated mail, text-heavy and attachment-heavy: the same log on any
// number of threads and from a pipe, and a Shift-JIS log CP932 reads.
TEST(DecodeMessages, GeneratedMailGivesOneLogHoweverItIsRead) {
    for (const char* kind : {"text", "attachments"}) {
        SCOPED_TRACE(kind);
        const std::string mail = GeneratedMail(kind, "3M");
        // There is no hand-written log for generated mail, so the run on one thread serves as the
        // reference and the other ways of reading are held against it.
        const DecodeRun one = RunDecode(mail, LogEncoding::ShiftJis);
        EXPECT_EQ(one.mailError, 0);
        EXPECT_TRUE(ReadsAsCp932(one.log));
        for (std::size_t chunk : {4096, 100000})
            EXPECT_TRUE(BytesEqual(one.log, RunDecode(mail, LogEncoding::ShiftJis, 4, chunk).log))
                << "four threads, pieces of " << chunk;
        EXPECT_TRUE(BytesEqual(one.log, RunDecodeFromPipe(mail, LogEncoding::ShiftJis).log)) << "from a pipe";
        // A separate run in the other encoding: converted to CP932, its characters must give the
        // same bytes as the log that was written in Shift-JIS from the start.
        const std::string utf8 = RunDecode(mail).log;
        EXPECT_TRUE(BytesEqual(ToLog(utf8), one.log)) << "the UTF-8 log in CP932";
    }
}

}  // namespace

int main(int argc, char** argv) { return RunTestsWithFrame(argc, argv, "DecodeTestClient", WinDefWindowProc); }
