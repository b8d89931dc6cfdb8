// SPDX-License-Identifier: GPL-3.0-or-later
// The Japanese text of nisaru-mailgen (what it offers: mailgen_text.h).
//
// The text is real Japanese: paragraphs of the Japanese manual pages (troff
// markup stripped crudely, gzip-compressed or not) converted to ISO-2022-JP
// with iconv, characters that ISO-2022-JP lacks left out.  Without such
// pages a small built-in text serves.
#include "mailgen_text.h"

#include <iconv.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

std::string PoolText;
std::vector<Span> PoolLines;
std::vector<Span> Paragraphs;
std::vector<std::string> Phrases;

// ---------------------------------------------------------------------------
// UTF-8 to ISO-2022-JP.

namespace {

iconv_t ToJis = reinterpret_cast<iconv_t>(-1);

std::size_t Utf8Length(unsigned char lead) {
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

}  // namespace

// Each call begins and ends in ASCII, so every result stands alone; a
// character that ISO-2022-JP lacks is left out.
std::string Jis(std::string_view utf8) {
    iconv(ToJis, nullptr, nullptr, nullptr, nullptr);
    std::string out(utf8.size() * 3 + 8, '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size();
    char* to = out.data();
    std::size_t toLeft = out.size();
    auto grow = [&]() {
        std::size_t used = out.size() - toLeft;
        out.resize(out.size() * 2);
        to = out.data() + used;
        toLeft = out.size() - used;
    };
    while (inLeft > 0 && iconv(ToJis, &in, &inLeft, &to, &toLeft) == static_cast<std::size_t>(-1)) {
        if (errno == E2BIG) {
            grow();
        } else if (errno == EILSEQ) {
            std::size_t skip = std::min(inLeft, Utf8Length(static_cast<unsigned char>(*in)));
            in += skip;
            inLeft -= skip;
        } else {  // an incomplete character at the end
            break;
        }
    }
    while (iconv(ToJis, nullptr, nullptr, &to, &toLeft) == static_cast<std::size_t>(-1) && errno == E2BIG) grow();
    out.resize(out.size() - toLeft);
    return out;
}

// ---------------------------------------------------------------------------
// The pool: paragraphs wrapped into ISO-2022-JP lines, and their first
// clauses as phrases.

namespace {

// The built-in text, for machines without the manual pages.
constexpr const char* kBuiltinText[] = {
    "来週の定例会議は、会議室の改装工事のため三階の小会議室で行います。開始時刻はいつもと同じ午前十時です。"
    "資料は前日までに共有フォルダに置いておきますので、目を通しておいて下さい。",
    "先日お送りした見積書に一部誤りがありました。作業日数の合計が二日分少なく計算されていましたので、"
    "訂正したものを添付いたします。お手数ですが、古いものは破棄していただけますでしょうか。",
    "新しい版では、長い行を含むファイルを読み込んだときに処理が止まることがある不具合を直しました。"
    "また、設定画面の文字が一部の環境で欠けて表示される問題にも対処しています。",
    "出張の日程が決まりましたのでお知らせします。十五日の朝に東京を出て、昼過ぎに大阪の事務所に着く予定です。"
    "帰りは十六日の夕方になります。その間の連絡は携帯電話の方へお願いします。",
    "ご質問の件ですが、古い形式の記録もそのまま読み込めます。ただし、変換の途中で中断した場合は、"
    "それまでに書き出した部分だけが残りますので、最初からやり直して下さい。",
    "年末年始の休業期間は、十二月二十九日から一月三日までです。この間にいただいたお問い合わせには、"
    "一月四日以降に順次お返事いたします。ご迷惑をおかけしますが、よろしくお願いいたします。",
    "試験環境のサーバーを明日の夜九時から十一時まで停止します。作業中は接続できなくなりますので、"
    "必要なファイルは今日中に手元へ保存しておいて下さい。",
    "昨日の打ち合わせの議事録をまとめました。決まったことは三点で、画面の配置を見直すこと、"
    "説明書を書き直すこと、次の会議までに試作版を用意することです。抜けている点があれば教えて下さい。",
    "お借りしていた本を読み終えました。第三章の例がとても分かりやすく、自分の仕事にもすぐ使えそうです。"
    "今度お会いするときにお返しします。ありがとうございました。",
    "申込書の記入欄が一つ増えました。住所の下に連絡先の電話番号を書く欄がありますので、"
    "忘れずに記入して下さい。記入例を添付しておきます。",
    "来月から、経費の精算は月末締めの翌月十日払いに変わります。領収書は月末までに担当者へ提出して下さい。"
    "提出が遅れた分は、翌月の精算に回ります。",
    "駅の北口から歩いて五分ほどのところに、新しい事務所があります。大きな交差点を右に曲がって、"
    "二つ目の信号の角にある白い建物の四階です。地図を添付しましたのでご覧下さい。",
    "先週の研修に参加された皆様、お疲れ様でした。アンケートの結果を集計したところ、"
    "実習の時間をもう少し長くしてほしいという意見が多くありました。次回の計画に生かしたいと思います。",
    "このたびは当社の製品をお買い上げいただき、誠にありがとうございます。"
    "使い方についてご不明な点がございましたら、お気軽にお問い合わせ下さい。",
    "文字化けの件、こちらでも再現しました。送信側の設定で文字コードが自動になっていたため、"
    "一部の記号が別の文字に置き換わっていたようです。設定を固定すれば直ると思います。",
    "夏の懇親会を八月の第一金曜日に予定しています。場所は例年と同じ店で、会費は一人四千円です。"
    "参加される方は、今月中に幹事までお知らせ下さい。",
};

constexpr int kWrapColumns = 70;  // a closing mark may stand beyond

// Characters that must not begin a line (they stay behind the one before).
bool NoLineStart(std::string_view ch) {
    for (std::string_view s : {"。", "、", "．", "，", "）", "」", "』", "・", "ー", "っ", "ゃ", "ゅ", "ょ"})
        if (ch == s) return true;
    return false;
}

int Columns(std::string_view text) {
    int columns = 0;
    for (std::size_t i = 0; i < text.size(); i += Utf8Length(static_cast<unsigned char>(text[i])))
        columns += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : 2;
    return columns;
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Breaks a paragraph into lines of at most kWrapColumns columns (a Japanese
// character takes two): before a Japanese character or after a blank.
std::vector<std::string> Wrap(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0, lastBreak = 0;
    int columns = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = std::min(text.size() - i, Utf8Length(static_cast<unsigned char>(text[i])));
        std::string_view ch = text.substr(i, n);
        bool ascii = n == 1;
        if (!ascii && !NoLineStart(ch)) lastBreak = i;
        int width = ascii ? 1 : 2;
        if (columns + width > kWrapColumns && !NoLineStart(ch) && ch != " ") {
            std::size_t cut = lastBreak > start ? lastBreak : i;
            std::string_view line = TrimBlanks(text.substr(start, cut - start));
            if (!line.empty()) lines.emplace_back(line);
            start = cut;
            while (start < text.size() && text[start] == ' ') ++start;
            columns = Columns(text.substr(start, i - start));
        }
        columns += width;
        i += n;
        if (ch == " ") lastBreak = i;
    }
    std::string_view line = TrimBlanks(text.substr(start));
    if (!line.empty()) lines.emplace_back(line);
    return lines;
}

// The paragraph's first clause, up to its first comma or full stop, for
// subjects; empty when that is long, short or not Japanese.
std::string PhraseOf(std::string_view text) {
    std::size_t end = 0;
    int chars = 0, japanese = 0;
    for (;; ++chars) {
        if (end >= text.size() || chars > 24) return {};
        std::size_t n = std::min(text.size() - end, Utf8Length(static_cast<unsigned char>(text[end])));
        std::string_view ch = text.substr(end, n);
        if (ch == "。" || ch == "、") break;
        if (n > 1) ++japanese;
        end += n;
    }
    std::string_view phrase = TrimBlanks(text.substr(0, end));
    if (japanese < 4 || static_cast<unsigned char>(phrase.front()) < 0x80) return {};
    return std::string(phrase);
}

void AddParagraph(std::string_view utf8) {
    Span paragraph{static_cast<std::uint32_t>(PoolLines.size()), 0};
    for (const std::string& line : Wrap(utf8)) {
        std::string jis = Jis(line);
        if (jis.empty()) continue;
        PoolLines.push_back({static_cast<std::uint32_t>(PoolText.size()), static_cast<std::uint32_t>(jis.size())});
        PoolText += jis;
        ++paragraph.count;
    }
    if (paragraph.count == 0) return;
    Paragraphs.push_back(paragraph);
    std::string phrase = PhraseOf(utf8);
    if (!phrase.empty()) Phrases.push_back(std::move(phrase));
}

// --- troff, stripped crudely ---

// Skips the argument of an escape such as \f, \* or \s: one character,
// "(xx" or "[name]".
std::size_t SkipEscapeName(std::string_view s, std::size_t i) {
    if (i >= s.size()) return i;
    if (s[i] == '(') return std::min(s.size(), i + 3);
    if (s[i] == '[') {
        std::size_t close = s.find(']', i);
        return close == std::string_view::npos ? s.size() : close + 1;
    }
    return i + 1;
}

// The text of one troff input line without its escapes.
std::string StripEscapes(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        char c = s[i];
        if (c == '\t') {
            out += ' ';
            ++i;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20) {
            ++i;
            continue;
        }
        if (c != '\\' || i + 1 >= s.size()) {
            out += c;
            ++i;
            continue;
        }
        char e = s[i + 1];
        i += 2;
        // clang-format off
        switch (e) {
            case '"':  // a comment to the end of the line
                return out;
            case 'f': case '*': case 'n': case 'F': case 'm': case 'g': case 'k': case 'V': case 'Y':
                i = SkipEscapeName(s, i);
                break;
            case '(': case '[':
                i = SkipEscapeName(s, i - 1);
                break;
            case 's':
                if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
                if (i < s.size() && (s[i] == '(' || s[i] == '[')) {
                    i = SkipEscapeName(s, i);
                } else {
                    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
                }
                break;
            case 'h': case 'v': case 'w': case 'l': case 'L': case 'o': case 'D': case 'X': case 'Z':
            case 'N': case 'b': case 'x': case 'R': case 'H': case 'S': case 'A': case 'C': case 'B': {
                // a delimited argument: \h'1n'
                if (i < s.size()) {
                    char delimiter = s[i];
                    std::size_t close = s.find(delimiter, i + 1);
                    i = close == std::string_view::npos ? s.size() : close + 1;
                }
                break;
            }
            case 'e': case '\\':
                out += '\\';
                break;
            case '-': case '.':
                out += e;
                break;
            case ' ': case '0': case '~':
                out += ' ';
                break;
            default:  // \& \% \c \| \^ and the like stand for nothing
                if (static_cast<unsigned char>(e) >= 0x80) out += e;
                break;
        }
        // clang-format on
    }
    return out;
}

// Macros whose arguments are running text.
bool IsFontMacro(std::string_view name) {
    for (std::string_view m : {"B", "I", "BI", "BR", "IR", "RB", "RI", "IB", "SM", "SB"})
        if (name == m) return true;
    return false;
}

bool IsJapaneseParagraph(std::string_view text) {
    int japanese = 0;
    for (std::size_t i = 0; i < text.size(); i += Utf8Length(static_cast<unsigned char>(text[i])))
        if (static_cast<unsigned char>(text[i]) >= 0x80) ++japanese;
    return japanese >= 10;
}

// Joins troff input lines into paragraphs; a blank goes between two lines
// unless both sides are Japanese.
void AddTroffPage(std::string_view page) {
    std::string paragraph;
    auto endParagraph = [&]() {
        if (IsJapaneseParagraph(paragraph)) AddParagraph(paragraph);
        paragraph.clear();
    };
    auto addText = [&](std::string text) {
        std::string_view t = TrimBlanks(text);
        if (t.empty()) return;
        bool joinJapanese = !paragraph.empty() && static_cast<unsigned char>(paragraph.back()) >= 0x80 &&
                            static_cast<unsigned char>(t.front()) >= 0x80;
        if (!paragraph.empty() && !joinJapanese) paragraph += ' ';
        paragraph += t;
    };
    bool inDefinition = false, inTable = false;
    std::size_t pos = 0;
    while (pos < page.size()) {
        std::size_t eol = page.find('\n', pos);
        if (eol == std::string_view::npos) eol = page.size();
        std::string_view line = page.substr(pos, eol - pos);
        pos = eol + 1;
        if (inDefinition) {
            inDefinition = line.substr(0, 2) != "..";
            continue;
        }
        if (!line.empty() && (line[0] == '.' || line[0] == '\'')) {
            std::string_view rest = line.substr(1);
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
            std::size_t nameEnd = std::min(rest.size(), rest.find_first_of(" \t"));
            std::string_view name = rest.substr(0, nameEnd);
            if (name.substr(0, 2) == "\\\"") continue;
            if (name == "TS") inTable = true;
            if (name == "TE") inTable = false;
            if (name == "de" || name == "am" || name == "ig") inDefinition = true;
            if (IsFontMacro(name) && !inTable) {
                std::string args = StripEscapes(rest.substr(nameEnd));
                args.erase(std::remove(args.begin(), args.end(), '"'), args.end());
                addText(args);
            } else {
                endParagraph();
            }
            continue;
        }
        if (inTable) continue;
        std::string text = StripEscapes(line);
        if (TrimBlanks(text).empty()) {
            endParagraph();
        } else {
            addText(std::move(text));
        }
    }
    endParagraph();
}

std::string ReadCompressed(const std::string& path) {
    gzFile file = gzopen(path.c_str(), "rb");
    if (!file) Fail("cannot open " + path + ": " + std::strerror(errno ? errno : ENOMEM));
    std::string text;
    char block[1 << 16];
    for (;;) {
        int n = gzread(file, block, sizeof block);
        if (n < 0) {
            int code = 0;
            std::string reason = gzerror(file, &code);
            gzclose(file);
            Fail("cannot read " + path + ": " + reason);
        }
        if (n == 0) break;
        text.append(block, static_cast<std::size_t>(n));
    }
    gzclose(file);
    return text;
}

// Reads every page under dir, in the order of their paths, so that the
// text does not depend on the order in which the directory lists them.
void LoadCorpus(const std::string& dir) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (!fs::is_directory(dir, error)) return;
    std::vector<std::string> paths;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, error), end;
    if (error) Fail("cannot list " + dir + ": " + error.message());
    for (; it != end; it.increment(error)) {
        if (error) Fail("cannot list " + dir + ": " + error.message());
        // Links name pages that are there anyway.
        if (it->is_regular_file(error) && !it->is_symlink(error)) paths.push_back(it->path().string());
    }
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) AddTroffPage(ReadCompressed(path));
}

}  // namespace

void LoadText(const std::string& corpus, bool builtinText) {
    ToJis = iconv_open("ISO-2022-JP", "UTF-8");
    if (ToJis == reinterpret_cast<iconv_t>(-1))
        Fail(std::string("iconv cannot convert to ISO-2022-JP: ") + std::strerror(errno));
    if (!builtinText) LoadCorpus(corpus);
    if (Paragraphs.empty()) {
        if (!builtinText)
            std::fprintf(stderr, "nisaru-mailgen: no Japanese text under %s; using the built-in text\n",
                         corpus.c_str());
        for (const char* paragraph : kBuiltinText) AddParagraph(paragraph);
    }
    if (Phrases.empty()) Fail("the text yields no phrases for subjects");
}
