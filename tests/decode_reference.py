# SPDX-License-Identifier: GPL-3.0-or-later
"""The decode mode against Python's email package as the reference reader.

Usage: decode_reference.py NISARU_CONVERT NISARU_MAILGEN FIXTURES_REAL

Every real mail file under FIXTURES_REAL (single messages and the classic
mailbox sisimai/mbox-0), the hand-written mail of the decode mode's tests
that is of the structure of messages (OWN) and three generated mail files go
through nisaru-convert --decode --to=utf-8.  For each message the log must hold what
Python's email package (policy.default) reads: the subject, the text, and the
file names of the other parts, in reading order, and each forwarded message
(message/rfc822) framed with its subject, its texts and its parts.  The texts
are chosen by the decode mode's rule (every text/plain or text/html that is no
attachment, in reading order; of multipart/alternative one form, text/plain
first; the root of multipart/related first), read with Python's parser and
decoders.

The comparison leaves out what the decode mode does differently on purpose:
its charset readings (CP932's forms of the JIS characters, U+FF5E for
0x8160 and so on), one ">" taken from ">From " lines of a classic mailbox,
and html, which is compared by its characters other than white space.  The
messages where the two readings differ for a reason of its own are listed
in KNOWN, each with the reason; one that no longer differs is a failure too.
Exit status 0 when every message agrees.
"""
import email
import email.policy
import html.parser
import os
import re
import subprocess
import sys
import tempfile

LABEL = '[添付ファイル: '
FORWARDED = '[転送メッセージ: '
FORWARDED_END = '[転送メッセージここまで]'

# (file relative to FIXTURES_REAL, with the message's number in a mail file
# of several, field that differs): why.
GUESSED = '8-bit text without a charset: guessed (Shift_JIS here), where Python reads U+FFFD'
KNOWN = {
    ('sisimai/mbox-0, message 6', 'text'): GUESSED,
    ('sisimai/mbox-0, message 9', 'text'): GUESSED,
    ('sisimai/mbox-0, message 11', 'text'): GUESSED,
    ('sisimai/mbox-0, message 31', 'text'): GUESSED,
    ('sisimai/mbox-0, message 31', 'subject'):
        'a NUL byte at the end of a raw subject: GMime keeps header values as C strings, which end there',
    ('enmime/erroneous.raw', 'text'): 'no message in it: GMime reads none, and its bytes are written as text',
    ('enmime/header-only.raw', 'names'): 'a multipart without a body: Python takes it for a part of its own',
    ('enmime/mime-bad-content-transfer-encoding.raw', 'text'):
        'text sent as Base64 that is none: read as it stands, where Python joins its lines',
    ('enmime/non-mime-missing-charset.raw', 'text'):
        'html without a charset is read in the charset its <meta> names, where Python reads ASCII',
    ('enmime/qp-utf8-header-no-break.raw', 'text'):
        'no empty line ends the header: GMime and Python end it at different lines',
    ('mikel_mail/attachment_with_encoded_name.eml', 'names'):
        'an 8-bit byte in an ISO-2022-JP name: read as CP932, where Python writes U+FFFD',
    ('sisimai/lhost-exchange2007-04.eml', 'subject'):
        'encoded words whose Base64 is cut short: decoded, where Python leaves them as they stand',
    ('sisimai/lhost-office365-10.eml', 'text'):
        'a Content-Type folded without a blank loses its boundary: the multipart\'s body is written as text',
    ('sisimai/lhost-office365-10.eml', 'names'): 'the same multipart, which Python takes for a part',
    ('sisimai/lhost-office365-12.eml', 'text'): 'the same as lhost-office365-10.eml',
    ('sisimai/lhost-office365-12.eml', 'names'): 'the same as lhost-office365-10.eml',
}

# The mail files of tests/fixtures/decode compared here: those of the
# structure of messages (the others are of charsets read on purpose
# otherwise than Python reads them).
OWN = ('alternative', 'attachment_only', 'content_types', 'encoded_words', 'envelopes', 'html_only',
       'inline_parts', 'iso2022jp_base64', 'iso2022jp_quoted_printable', 'nested', 'related', 'signed',
       'utf8_8bit', 'utf8_base64', 'utf8_quoted_printable')

# The JIS forms that the CP932 reading gives as other characters.
CP932_FORMS = str.maketrans({'\uff5e': '\u301c', '\u2225': '\u2016', '\uff0d': '\u2212', '\uffe0': '\u00a2',
                             '\uffe1': '\u00a3', '\uffe2': '\u00ac'})


# --- Messages in a mail file, by the separator rules -------------------------------

ENVELOPE = re.compile(rb'From \S+[ \t](?=.*\b\d{1,2}:\d\d)(?=.*\b\d{4}\b)'
                      rb'(?=.*(Mon|Tue|Wed|Thu|Fri|Sat|Sun|Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec))')

def cut_messages(data):
    """(separator line or None, message bytes) for each message; classic."""
    lines = data.split(b'\n')
    if lines and lines[-1] == b'':
        lines.pop()
    first = lines[0].replace(b'\r', b'').replace(b'\x1a', b'') if lines else b''
    classic = first.startswith(b'From ') and not first.startswith(b'From - ')
    messages, current, separator, after_empty = [], None, None, True
    for k, raw in enumerate(lines):
        line = raw.replace(b'\r', b'').replace(b'\x1a', b'')
        # In a "From - " file a classic envelope after an empty line starts a message too.
        starts = (after_empty and line.startswith(b'From ')) if classic else (
            line.startswith(b'From - ') or (after_empty and ENVELOPE.match(line) is not None))
        if starts or k == 0:
            if current is not None:
                messages.append((separator, b'\n'.join(current) + b'\n'))
            separator, current = (line if starts else None), ([] if starts else [raw])
        else:
            current.append(raw)
        after_empty = line == b''
    if current is not None:
        messages.append((separator, b'\n'.join(current) + b'\n'))
    return messages, classic


# --- Python's reading ----------------------------------------------------------------

def is_attachment(part):
    return part.get_content_disposition() == 'attachment'


def find_text(part, plain_only):
    if part.is_multipart():
        subparts = list(part.iter_parts())
        kind = part.get_content_type()
        if kind == 'multipart/alternative':
            for sub in subparts:
                text = find_text(sub, True)
                if text is not None:
                    return text
            if plain_only:
                return None
        if kind == 'multipart/signed' and subparts:
            return find_text(subparts[0], plain_only)
        first = 0
        if kind == 'multipart/related' and part.get_param('start'):
            start = part.get_param('start').strip('<>')
            first = next((k for k, sub in enumerate(subparts) if (sub['content-id'] or '').strip('<>') == start), 0)
        for sub in ([subparts[first]] if first else []) + subparts:
            text = find_text(sub, plain_only)
            if text is not None:
                return text
        return None
    if part.get_content_maintype() == 'message' or is_attachment(part):
        return None
    kind = part.get_content_type()
    return part if kind == 'text/plain' or (kind == 'text/html' and not plain_only) else None


def other_form_names(part, out):
    """The parts of another form of the text: every one but its texts."""
    if part.is_multipart() and part.get_content_maintype() == 'multipart':
        for sub in part.iter_parts():
            other_form_names(sub, out)
    elif is_attachment(part) or part.get_content_type() not in ('text/plain', 'text/html'):
        out.append(('name', part.get_filename()))


def reading_order(part, out):
    """('text', part), ('name', file name) and ('forwarded', name, message) in the decode mode's order."""
    kind = part.get_content_type()
    if kind == 'message/rfc822' and part.is_multipart():
        out.append(('forwarded', part.get_filename(), part.get_payload(0)))
        return
    if not (part.is_multipart() and part.get_content_maintype() == 'multipart'):
        if find_text(part, False) is part:
            out.append(('text', part))
        else:
            out.append(('name', part.get_filename()))
        return
    subparts = list(part.iter_parts())
    first = None
    if kind == 'multipart/alternative':
        first = next((k for k, sub in enumerate(subparts) if find_text(sub, True) is not None), None)
        if first is None:
            first = next((k for k, sub in enumerate(subparts) if find_text(sub, False) is not None), None)
        if first is not None:
            reading_order(subparts[first], out)
            for k, sub in enumerate(subparts):
                if k != first:
                    other_form_names(sub, out)
            return
    elif kind == 'multipart/related' and subparts:
        first = 0
        if part.get_param('start'):
            start = part.get_param('start').strip('<>')
            first = next((k for k, sub in enumerate(subparts) if (sub['content-id'] or '').strip('<>') == start), 0)
        reading_order(subparts[first], out)
    for k, sub in enumerate(subparts):
        if k != first:
            reading_order(sub, out)


class HtmlData(html.parser.HTMLParser):
    SKIPPED = ('script', 'style', 'title', 'template')

    def __init__(self):
        super().__init__()
        self.skipped, self.data = 0, []
        self.link, self.link_text = None, []

    def handle_starttag(self, tag, attrs):
        self.skipped += tag in self.SKIPPED
        href = dict(attrs).get('href') if tag == 'a' else None
        if href is not None:
            self.link = href if href and not href.startswith(('#', 'javascript:')) else None
            self.link_text = []

    def handle_endtag(self, tag):
        if tag in self.SKIPPED and self.skipped:
            self.skipped -= 1
        # A link's address follows its text where the text does not show it.
        if tag == 'a' and self.link is not None:
            text, href = ''.join(self.link_text).strip(' /'), self.link.strip(' /')
            shown = text == href or any(href.startswith(scheme) and text == href[len(scheme):]
                                        for scheme in ('mailto:', 'https://', 'http://'))
            if not shown:
                self.data.append(' <%s>' % self.link)
            self.link = None

    def handle_data(self, data):
        if not self.skipped:
            self.data.append(data)
            if self.link is not None:
                self.link_text.append(data)


def part_text(part):
    try:
        return part.get_content()
    except (LookupError, UnicodeError):
        return (part.get_payload(decode=True) or b'').decode('utf-8', 'replace')


def message_reading(message, texts, names):
    """Adds the message's runs of text (lists of (text, is_html)) and its lines of parts, forwarded ones framed."""
    items = []
    reading_order(message, items)
    run = []
    for item in items:
        if item[0] == 'text':
            run.append((part_text(item[1]), item[1].get_content_type() == 'text/html'))
            continue
        if run:
            texts.append(run)
            run = []
        if item[0] == 'name':
            names.append(item[1])
        else:
            subject = item[2]['subject']
            names.append(('forwarded', item[1], str(subject) if subject is not None else None))
            message_reading(item[2], texts, names)
            names.append('end')
    if run:
        texts.append(run)


def python_reading(data):
    message = email.message_from_bytes(data, policy=email.policy.default)
    texts, names = [], []
    message_reading(message, texts, names)
    subject = message['subject']
    return str(subject) if subject is not None else None, texts, names


# --- Our reading -------------------------------------------------------------------------

def part_line(line, label):
    """The name in a line of a part, '' for none; None when it is no such line."""
    if not (line.startswith(label) and line.endswith(')]')):
        return None
    entry = line[len(label):-2]
    return entry[:entry.rfind('(')].rstrip()


def log_reading(lines, separated):
    """Subject, runs of text lines and lines of parts from the log lines of one message."""
    if separated:
        lines = lines[1:]
        while lines and lines[0].startswith('From '):
            lines = lines[1:]
    blank = lines.index('') if '' in lines else len(lines)
    headers, body = lines[:blank], lines[blank + 1:]
    subject = next((h[len('Subject: '):] for h in headers if h.lower().startswith('subject: ')), None)
    texts, names, run = [], [], []
    k = 0
    while k < len(body):
        line = body[k]
        name = part_line(line, LABEL)
        forwarded = part_line(line, FORWARDED)
        if name is None and forwarded is None and line != FORWARDED_END:
            run.append(line)
            k += 1
            continue
        if run:
            texts.append(run)
            run = []
        k += 1
        if name is not None:
            names.append(name or None)
        elif forwarded is not None:
            end = body.index('', k) if '' in body[k:] else len(body)
            inner = next((h[len('Subject: '):] for h in body[k:end] if h.lower().startswith('subject: ')), None)
            names.append(('forwarded', forwarded or None, inner))
            k = end + 1
        else:
            names.append('end')
    if run:
        texts.append(run)
    return subject, texts, names


def split_log(log, messages):
    """The log lines of each message: a message's lines begin at its separator line."""
    lines = log.split('\r\n')
    if lines and lines[-1] == '':
        lines.pop()
    pieces, at = [], 0
    starts = []
    for separator, _ in messages:
        if separator is None:
            starts.append(0)
            continue
        wanted = separator.decode('utf-8', 'replace')
        while at < len(lines) and lines[at] != wanted:
            at += 1
        starts.append(at)
        at += 1
    for k, start in enumerate(starts):
        pieces.append(lines[start:starts[k + 1] if k + 1 < len(starts) else len(lines)])
    return pieces


# --- The comparison ------------------------------------------------------------------------

def blanks_as_one(text):
    return re.sub(r'\s+', ' ', (text or '').translate(CP932_FORMS)).strip()


def same_name(name):
    if isinstance(name, tuple):
        return tuple(blanks_as_one(n) if n else None for n in name[1:])
    return blanks_as_one(name) if name and name != 'end' else name


def text_lines(text, classic):
    text = (text or '').replace('\r\n', '\n').replace('\r', '\n').replace('\x1a', '').translate(CP932_FORMS)
    lines = [line.rstrip() for line in text.split('\n')]
    if classic:
        lines = [line[1:] if re.match(r'>+From ', line) else line for line in lines]
    while lines and lines[-1] == '':
        lines.pop()
    return lines


def run_reading(run, classic):
    """A run of texts as the log must hold it: its lines, or where html is among them its characters but blanks."""
    if all(not is_html for _, is_html in run):
        return sum((text_lines(text, classic) for text, _ in run), [])
    return ''.join(re.sub(r'\s', '', ''.join(_html_data(text)) if is_html else text) for text, is_html in run
                   ).translate(CP932_FORMS)


def log_run(lines, plain):
    if plain:
        lines = [line.rstrip() for line in '\n'.join(lines).translate(CP932_FORMS).split('\n')]
        while lines and lines[-1] == '':
            lines.pop()
        return lines
    return re.sub(r'\s', '', ''.join(lines).translate(CP932_FORMS))


USED = set()


def compare(name, data, convert):
    messages, classic = cut_messages(data)
    with tempfile.NamedTemporaryFile(suffix='.mail') as mail:
        mail.write(data)
        mail.flush()
        log = subprocess.run([convert, '--quiet', '--decode', '--to=utf-8', mail.name, '-'], check=True,
                             capture_output=True).stdout.decode('utf-8')
    failures = []
    for k, ((separator, body), lines) in enumerate(zip(messages, split_log(log, messages))):
        where = name if len(messages) == 1 else '%s, message %d' % (name, k + 1)
        subject, texts, names = python_reading(body)
        our_subject, our_texts, our_names = log_reading(lines, separator is not None)
        differs = []
        if blanks_as_one(subject) != blanks_as_one(our_subject):
            differs.append(('subject', subject, our_subject))
        # A text of no lines leaves nothing in the log.
        texts = [run for run in texts if run_reading(run, classic)]
        plain = [all(not is_html for _, is_html in run) for run in texts]
        expected_texts = [run_reading(run, classic) for run in texts]
        our_texts = [run for run in our_texts if log_run(run, True)]
        actual_texts = [log_run(run, k >= len(plain) or plain[k]) for k, run in enumerate(our_texts)]
        if expected_texts != actual_texts:
            first = next((k for k, (e, a) in enumerate(zip(expected_texts, actual_texts)) if e != a),
                         min(len(expected_texts), len(actual_texts)))
            differs.append(('text', expected_texts[first:first + 1], actual_texts[first:first + 1]))
        if [same_name(n) for n in names] != [same_name(n) for n in our_names]:
            differs.append(('names', names, our_names))
        for field, expected, actual in differs:
            if (where, field) in KNOWN:
                USED.add((where, field))
                continue
            failures.append('%s: %s differs\n  Python: %r\n  log:    %r' % (where, field, expected, actual))
    return len(messages), failures


def _html_data(text):
    parser = HtmlData()
    parser.feed(text)
    parser.close()
    return [d.replace('\xa0', ' ') for d in parser.data]


def main():
    convert, mailgen, real = sys.argv[1:4]
    files = []
    for directory, _, names in sorted(os.walk(real)):
        for name in sorted(names):
            if name.endswith(('.eml', '.raw', '.txt')) and os.path.basename(directory) in (
                    'enmime', 'mikel_mail', 'mimekit', 'sisimai') or name == 'mbox-0':
                files.append(os.path.join(directory, name))
    total, failures = 0, []
    for path in files:
        with open(path, 'rb') as f:
            count, failed = compare(os.path.relpath(path, real), f.read(), convert)
        total += count
        failures += failed
    # The hand-written mail of the decode mode's own tests, as Gmail, Outlook,
    # iPhone Mail and the Japanese carriers send it.
    own = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'fixtures', 'decode')
    for name in sorted(os.listdir(own)):
        if name[:-len('.mail')] in OWN:
            with open(os.path.join(own, name), 'rb') as f:
                count, failed = compare('decode/' + name, f.read(), convert)
            total += count
            failures += failed
    with tempfile.TemporaryDirectory() as scratch:
        for kind in ('text', 'attachments', 'mixed'):
            path = os.path.join(scratch, kind + '.mail')
            subprocess.run([mailgen, '--seed', '11', '--kind', kind, '--size', '1M', path], check=True,
                           capture_output=True)
            with open(path, 'rb') as f:
                count, failed = compare('generated ' + kind, f.read(), convert)
            total += count
            failures += failed
    # A difference that has gone is taken off the list.
    failures += ['%s: %s no longer differs; take it off KNOWN' % key for key in sorted(set(KNOWN) - USED)]
    for failure in failures:
        print(failure)
    print('%d messages, %d differ from Python\'s reading (%d known differences left out)'
          % (total, len(failures), len(KNOWN)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
