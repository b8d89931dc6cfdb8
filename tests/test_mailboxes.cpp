// SPDX-License-Identifier: GPL-3.0-or-later
// The looks at a file's first bytes: a mailbox to convert, a log that is
// plainly a mail file, and a file that does not look like mail at all.
#include <gtest/gtest.h>

#include <string>

#include "shell/mailboxes.h"

namespace {

// Checks three yes-or-no looks at the opening bytes of a file against a table of samples. Each row
// pairs the bytes with the answer expected from each look, and one loop puts every row through all
// three. The looks are called independently on the same bytes, so rows need no order and share no
// state.
struct LookCase {
    const char* why;
    // A std::string, not a char pointer, so that a row can hold NUL bytes: the binary row passes
    // length 13, which is 11 characters of text and two NULs.
    std::string head;
    bool mailbox;      // StartsAsMailbox
    // In the table this is true only where mailbox is true, and mailbox only where mailAtAll is; a
    // new row should keep that nesting.
    bool plainlyMail;  // IsPlainlyMailFile
    bool mailAtAll;    // LooksLikeMail
};

// The literal with 0x1A is split before From because a hex escape takes every hex digit that
// follows, and F is one.
const LookCase kLooks[] = {
    {"a Thunderbird mailbox", "From - Sat Jan 03 12:34:56 2004\nSubject: x\n", true, true, true},
    {"a classic mailbox", "From someone@example.com Sat Jan  3 12:34:56 2004\nTo: y\n", true, true, true},
    {"a mailbox with CR LF line ends: a mailbox, but it could be a log", "From - x\r\nSubject: x\r\n", true, false,
     true},
    {"a log of ours", "From - x\r\nSubject: \x83\x65\r\n\r\n", true, false, true},
    {"a mailbox in CR LF with ISO-2022-JP text, which no log keeps",
     "From - x\r\nSubject: x\r\n\r\n\x1b$B$3$s\x1b(B\r\n", true, true, true},
    {"a mailbox in CR LF whose message has a second part, which no log keeps",
     "From - x\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n\r\none\r\n--b\r\n\r\ntwo\r\n", true,
     true, true},
    {"the log of that message: its first part",
     "From - x\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n\r\none\r\n--b--\r\n", true, false, true},
    {"a log of a message whose boundary the rules do not take, written whole",
     "From - x\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\none\r\n--b\r\ntwo\r\n", true, false, true},
    {"a log whose part held raw JIS under another charset, beside Japanese text",
     "From - x\r\nSubject: \x83\x65\r\n\r\nabc \x1b$B$3\x1b(B\r\n", true, false, true},
    {"a first line cut short by the block", "From - a very long line", true, false, true},
    {"CR and 0x1A before the From are dropped",
     "\r\x1a"
     "From - x\n",
     true, false, true},
    {"a lower-case from", "from - x\nSubject: x\n", false, false, true},
    {"a message file, header first", "Return-Path: <a@b>\nSubject: x\n\nbody\n", false, false, true},
    {"a header behind a few lines", "\n\n\nX-Mailer: y\n", false, false, true},
    {"a Thunderbird index (.msf)", "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n< <(a=c)> // (f=iso-8859-1)\n(80=ns:msg:db)\n",
     false, false, false},
    {"a JSON file", "{\"version\": 1,\n  \"folders\": []}\n", false, false, false},
    {"prefs.js", "// Mozilla User Preferences\nuser_pref(\"mail.x\", true);\n", false, false, false},
    {"binary: a NUL byte", std::string("Subject: x\n\0\0", 13), false, false, false},
    {"SQLite", std::string("SQLite format 3\0", 16), false, false, false},
    {"a header eleven lines down is too far", std::string(10, '\n') + "Subject: x\n", false, false, false},
    {"a colon without a name", ": x\n", false, false, false},
    {"a name with a blank", "Not a header: x\n", false, false, false},
    {"empty", "", false, false, false},
};

TEST(MailboxLooks, TellMailFromWhatIsNot) {
    for (const LookCase& c : kLooks) {
        // Names the row in a failure message, since the expectations below show only the two
        // values that differ.
        SCOPED_TRACE(c.why);
        // EXPECT, not ASSERT, so one wrong answer hides neither the other two nor the later rows.
        EXPECT_EQ(StartsAsMailbox(c.head), c.mailbox);
        EXPECT_EQ(IsPlainlyMailFile(c.head), c.plainlyMail);
        EXPECT_EQ(LooksLikeMail(c.head), c.mailAtAll);
    }
}

}  // namespace
