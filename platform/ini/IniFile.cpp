/*
 * Loads an INI settings file into a list of Line records that keeps every original line. Writes
 * then change only the affected lines, and comments, blank lines and ordering survive. The
 * constructor reads the bytes and drops a UTF-8 BOM. When the rest is not valid UTF-8, it decodes
 * it as CP1251 into UTF-8 before parse classifies each line. Lookups compare case-folded names,
 * scanning lines in order while tracking which section the scan is in. Write methods edit lines_
 * and set modified_. UpdateFile, also called by the destructor, saves only when something changed
 * and the load succeeded, writing a temporary file and renaming it over the target.
 */
#include "platform/ini/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ini {

namespace {

// Beyond this a "settings file" is not one; refusing it keeps a wrong path
// from loading a disk image into memory.
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;

// CP1251 bytes 0x80 ... 0xBF; 0xC0 ... 0xFF are U+0410 ... U+044F in order.
// 0x98 is unassigned and becomes U+FFFD.
constexpr char32_t kCp1251High[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

// The caller must pass at most U+10FFFF. Worked example: U+0410 gives 0xC0|0x10 = 0xD0, then
// 0x80|0x10 = 0x90.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one well-formed UTF-8 sequence at text[i]; returns its length, or
// 0 when the bytes there are not well-formed UTF-8.
size_t decode_utf8(std::string_view text, size_t i, char32_t* cp) {
    // The lambda does no bounds check of its own; the `left` test below guards the continuation
    // bytes.
    const auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const size_t left = text.size() - i;
    const unsigned char c = b(0);
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    size_t len;
    char32_t v, min;
    // Lead bytes 0xC0, 0xC1 and anything above 0xF4 are refused outright. The `min` test catches
    // the remaining overlong forms, for example E0 80 80 decoding to 0, which is below 0x800.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, v = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, v = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off at the end of the text counts as malformed.
    if (left < len) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        v = (v << 6) | (b(k) & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return len;
}

// Maps upper case to lower case only; other code points come back unchanged. Used only for
// comparing names, so "КЛЮЧ" matches "ключ". Worked examples: U+0401 + 80 gives U+0451, and U+0410
// + 32 gives U+0430.
char32_t fold_code_point(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c < 0x80) return c;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;  // Latin-1
    if (c >= 0x0400 && c <= 0x040F) return c + 80;           // Ѐ ... Џ, Ё
    if (c >= 0x0410 && c <= 0x042F) return c + 32;           // А ... Я
    if (((c >= 0x0460 && c <= 0x0481) || (c >= 0x048A && c <= 0x04BF) ||
         (c >= 0x04D0 && c <= 0x04FF)) &&
        c % 2 == 0)
        return c + 1;  // Ґ and the rest
    // In this range the upper-case letters sit at odd code points.
    if (c >= 0x04C1 && c <= 0x04CE && c % 2 == 1) return c + 1;
    return c;
}

bool is_space(char c) {
    // '\n' is absent because parse splits lines on it first.
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool has_line_break(std::string_view s) {
    // Built with an explicit length so the embedded '\0' is searched for; a plain literal would
    // stop at it.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A value as the reader sees it: trimmed, and one pair of matching quotes
// removed (so quoted values keep leading and trailing blanks).
std::string_view unquote(std::string_view raw) {
    // Example: `  " a "  ` gives ` a `. `"abc'` is left unchanged because the quotes differ, and
    // so is a lone `"`.
    std::string_view v = trim(raw);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return v;
}

// The text to store so that unquote() gives `value` back.
std::string quote_if_needed(std::string_view value) {
    // Only edge blanks or a value that already looks quoted trigger quoting. The value `"x"` is
    // stored as `""x""`, and unquote strips one pair back to `"x"`.
    const bool blanks = !value.empty() && (is_space(value.front()) || is_space(value.back()));
    const bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                        value.back() == value.front();
    if (!blanks && !quoted) return std::string(value);
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    out += value;
    out += '"';
    return out;
}

std::string errno_text(int err) {
    return std::strerror(err);
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            // A short write or an interrupted call simply continues. Other failures throw the
            // errno int, which UpdateFile catches as `int`.
            if (errno == EINTR) continue;
            throw errno;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

// Empty text counts as valid.
bool IsValidUtf8(std::string_view text) {
    char32_t cp;
    for (size_t i = 0; i < text.size();) {
        const size_t len = decode_utf8(text, i, &cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// Every byte has a mapping, so this never fails. 0xC0 ... 0xFF are computed, for example 0xC0
// gives U+0410. The reserve is only a size hint.
std::string Cp1251ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80)
            out += ch;
        else if (c < 0xC0)
            append_utf8(out, kCp1251High[c - 0x80]);
        else
            append_utf8(out, 0x0410 + (c - 0xC0));
    }
    return out;
}

std::string FoldCase(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        char32_t cp;
        const size_t len = decode_utf8(utf8, i, &cp);
        // Bytes that are not valid UTF-8 are copied unchanged.
        if (len == 0) {  // not UTF-8: compare the byte as it is
            out += utf8[i++];
            continue;
        }
        append_utf8(out, fold_code_point(cp));
        i += len;
    }
    return out;
}

// Accepts an optional sign, then a `$` or `0x` prefix for hex, else decimal. Examples: "-$FF"
// gives -255; " 0x10 " gives 16; "$", "0x" and "--1" fail. "-2147483648" becomes INT_MIN, while
// "2147483648" fails the range check.
bool ParseInteger(std::string_view text, int* out) {
    std::string_view s = trim(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 1 && s.front() == '$') {
        base = 16;
        s.remove_prefix(1);
    } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty() || s.front() == '-' || s.front() == '+') return false;
    long long v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || end != s.data() + s.size()) return false;
    if (negative) v = -v;
    if (v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

bool ParseFloat(std::string_view text, double* out) {
    std::string s(trim(text));
    // A lone "," is the decimal separator of a system set up that way.
    const size_t comma = s.find(',');
    if (comma != std::string::npos) {
        if (s.find(',', comma + 1) != std::string::npos || s.find('.') != std::string::npos)
            return false;
        s[comma] = '.';
    }
    std::string_view v = s;
    // from_chars takes a leading "-" but not "+".
    if (!v.empty() && v.front() == '+') {
        v.remove_prefix(1);
        if (!v.empty() && v.front() == '-') return false;
    }
    double d = 0;
    const auto [end, ec] =
        std::from_chars(v.data(), v.data() + v.size(), d, std::chars_format::general);
    // Non-finite results are refused, as is "1e400", which from_chars reports as out of range.
    if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(d)) return false;
    *out = d;
    return true;
}

std::string FormatFloat(double value) {
    char buf[64];
    // Gives the shortest text that reads back to the same double through ParseFloat. For example
    // 0.1 gives "0.1" and 1e21 gives "1e+21".
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

// ---------------------------------------------------------------------------

IniFile::IniFile(std::string path) : path_(std::move(path)) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is not an error: the object starts empty and a later save creates the
        // file. Any other failure is recorded in loadError_, which also blocks saving.
        if (errno != ENOENT) loadError_ = "\"" + path_ + "\": " + errno_text(errno);
        return;
    }
    std::string data;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        loadError_ = "\"" + path_ + "\": " + errno_text(errno);
    } else if (!S_ISREG(st.st_mode)) {
        loadError_ = "\"" + path_ + "\": это не обычный файл";
    } else if (st.st_size > kMaxFileSize) {
        loadError_ = "\"" + path_ + "\": слишком большой файл";
    } else {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                loadError_ = "\"" + path_ + "\": " + errno_text(errno);
                break;
            }
            if (n == 0) break;
            data.append(buf, static_cast<size_t>(n));
            // Checked again while reading, because the file may have grown since fstat.
            if (static_cast<off_t>(data.size()) > kMaxFileSize) {
                loadError_ = "\"" + path_ + "\": слишком большой файл";
                break;
            }
        }
    }
    ::close(fd);
    // After an error lines_ stays empty, so every read returns its default.
    if (!loadError_.empty()) return;

    std::string_view text = data;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        // Remembered so that UpdateFile writes the BOM back.
        bom_ = true;
        text.remove_prefix(3);
    }
    // Validity is judged over the whole text. One invalid byte anywhere switches the entire file
    // to CP1251. Pure ASCII counts as UTF-8.
    if (IsValidUtf8(text)) {
        parse(text);
    } else {
        encoding_ = Encoding::Cp1251;
        parse(Cp1251ToUtf8(text));
    }
}

IniFile::~IniFile() {
    try {
        // Saves pending changes; any error is swallowed here.
        UpdateFile();
    } catch (...) {
        // Nowhere to report from a destructor; UpdateFile() reports to
        // callers that ask.
    }
}

void IniFile::parse(std::string_view text) {
    // The line ending is chosen from the first line break only. Without a preceding '\r', eol_
    // keeps its initial value.
    const size_t firstBreak = text.find('\n');
    if (firstBreak != std::string_view::npos && firstBreak > 0 && text[firstBreak - 1] == '\r')
        eol_ = "\r\n";
    // A trailing newline does not add an empty line, so "a\nb\n" gives two lines and "a\n\n" gives
    // "a" and "".
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // '\r' is stripped from each line, so files with mixed line endings still parse.
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);

        Line line;
        line.text = raw;
        const std::string_view t = trim(raw);
        // Only a ';' or '#' at the start of a line makes a comment. A ';' after a value is part of
        // the value.
        if (t.empty() || t.front() == ';' || t.front() == '#') {
            // blank or comment
        } else if (t.front() == '[') {
            const size_t close = t.find(']');
            // Text after ']' is ignored. A '[' line without ']' stays kOther and is written back
            // verbatim. "[ Main ]" gives the name "Main".
            if (close != std::string_view::npos) {
                line.kind = Line::kSection;
                line.name = trim(t.substr(1, close - 1));
            }
        } else if (const size_t eq = t.find('='); eq != std::string_view::npos) {
            const std::string_view key = trim(t.substr(0, eq));
            if (!key.empty()) {
                line.kind = Line::kKey;
                line.name = key;
                line.value = t.substr(eq + 1);
            }
        }
        if (line.kind != Line::kOther) line.fold = FoldCase(line.name);
        lines_.push_back(std::move(line));
    }
}

// Both names must already be folded. The first matching key wins, searching every section of that
// name, including repeats later in the file.
const IniFile::Line* IniFile::find_key(std::string_view sectionFold,
                                       std::string_view keyFold) const {
    bool inSection = false;
    for (const Line& l : lines_) {
        if (l.kind == Line::kSection)
            inSection = l.fold == sectionFold;
        else if (inSection && l.kind == Line::kKey && l.fold == keyFold)
            return &l;
    }
    return nullptr;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view def) const {
    const Line* l = find_key(FoldCase(trim(section)), FoldCase(trim(key)));
    // The default is used only when the key is absent; a present but empty value gives "".
    return std::string(l ? unquote(l->value) : def);
}

int IniFile::ReadInteger(std::string_view section, std::string_view key, int def) const {
    const Line* l = find_key(FoldCase(trim(section)), FoldCase(trim(key)));
    int v;
    // A malformed value such as "12abc" gives def.
    return l && ParseInteger(unquote(l->value), &v) ? v : def;
}

double IniFile::ReadFloat(std::string_view section, std::string_view key, double def) const {
    const Line* l = find_key(FoldCase(trim(section)), FoldCase(trim(key)));
    double v;
    return l && ParseFloat(unquote(l->value), &v) ? v : def;
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
    const Line* l = find_key(FoldCase(trim(section)), FoldCase(trim(key)));
    if (!l) return def;
    const std::string_view v = unquote(l->value);
    int i;
    // Integers are tried first, so "0x0" is false and "2" is true. Then "TRUE" or "false" in any
    // case. Anything else, such as "yes", gives def.
    if (ParseInteger(v, &i)) return i != 0;
    const std::string f = FoldCase(v);
    if (f == "true") return true;
    if (f == "false") return false;
    return def;
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    const std::string_view s = trim(section), k = trim(key);
    // These rules keep the line readable by parse. A ']' would end the section name early, a '='
    // would move the key split, a leading '[', ';' or '#' would make a section or comment, and a
    // line break would split the line.
    if (s.empty() || has_line_break(s) || s.find(']') != std::string_view::npos)
        throw IniError("Недопустимое имя секции INI-файла: \"" + std::string(section) + "\"");
    if (k.empty() || has_line_break(k) || k.find('=') != std::string_view::npos ||
        k.front() == '[' || k.front() == ';' || k.front() == '#')
        throw IniError("Недопустимое имя ключа INI-файла: \"" + std::string(key) + "\"");
    if (has_line_break(value))
        throw IniError("Значение ключа \"" + std::string(key) +
                       "\" INI-файла не может содержать перевод строки");

    const std::string sf = FoldCase(s), kf = FoldCase(k);

    // Replace the first occurrence of the key in the section.
    size_t first = lines_.size();
    bool inSection = false;
    for (size_t i = 0; i < lines_.size(); ++i) {
        Line& l = lines_[i];
        if (l.kind == Line::kSection) {
            inSection = l.fold == sf;
            // Remembers the first header of that section name, for inserting when the key is
            // missing.
            if (inSection && first == lines_.size()) first = i;
        } else if (inSection && l.kind == Line::kKey && l.fold == kf) {
            // An unchanged value leaves the line and modified_ alone, so no save happens. A
            // changed value rewrites the whole line from the stored name: "Key = 1" becomes
            // "Key=2".
            if (unquote(l.value) != value) {
                l.value = quote_if_needed(value);
                l.text = l.name + "=" + l.value;
                modified_ = true;
            }
            return;
        }
    }

    Line kl;
    kl.kind = Line::kKey;
    kl.name = k;
    kl.fold = kf;
    kl.value = quote_if_needed(value);
    kl.text = kl.name + "=" + kl.value;
    size_t insertAt;
    // Example: for "[A]", "x=1", "", "; note", "[B]", writing A.y inserts after x=1, ahead of the
    // blank line. A section without keys gets the key right after its header.
    if (first < lines_.size()) {
        // After the last key of the first section of that name, so that
        // blank lines and comments before the next section stay there.
        insertAt = first + 1;
        for (size_t i = first + 1; i < lines_.size() && lines_[i].kind != Line::kSection; ++i)
            if (lines_[i].kind == Line::kKey) insertAt = i + 1;
    } else {
        // A new section goes at the end, after a blank separator line unless the file is empty or
        // already ends blank.
        if (!lines_.empty() && !trim(lines_.back().text).empty()) lines_.push_back(Line{});
        Line sl;
        sl.kind = Line::kSection;
        sl.name = s;
        sl.fold = sf;
        sl.text = "[" + sl.name + "]";
        lines_.push_back(std::move(sl));
        insertAt = lines_.size();
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(kl));
    modified_ = true;
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int value) {
    WriteString(section, key, std::to_string(value));
}

void IniFile::WriteFloat(std::string_view section, std::string_view key, double value) {
    WriteString(section, key, FormatFloat(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
    // ReadBool reads "1" and "0" back through ParseInteger.
    WriteString(section, key, value ? "1" : "0");
}

void IniFile::EraseSection(std::string_view section) {
    const std::string sf = FoldCase(trim(section));
    std::vector<Line> kept;
    kept.reserve(lines_.size());
    bool dropping = false;
    for (Line& l : lines_) {
        // Drops every section of that name, with its comments and blank lines, up to the next
        // other header. Lines before the first header are never dropped, and modified_ is set only
        // when something goes.
        if (l.kind == Line::kSection) dropping = l.fold == sf;
        if (dropping)
            modified_ = true;
        else
            kept.push_back(std::move(l));
    }
    lines_ = std::move(kept);
}

void IniFile::DeleteKey(std::string_view section, std::string_view key) {
    const std::string sf = FoldCase(trim(section)), kf = FoldCase(trim(key));
    bool inSection = false;
    for (size_t i = 0; i < lines_.size();) {
        const Line& l = lines_[i];
        if (l.kind == Line::kSection) inSection = l.fold == sf;
        if (inSection && l.kind == Line::kKey && l.fold == kf) {
            // The index stays put after an erase, so consecutive duplicates are all removed from
            // every matching section.
            lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
            modified_ = true;
        } else {
            ++i;
        }
    }
}

std::vector<std::string> IniFile::ReadSections() const {
    std::vector<std::string> names, folds;
    for (const Line& l : lines_) {
        if (l.kind != Line::kSection) continue;
        bool seen = false;
        // Names are deduplicated by folded form, keeping the first spelling. Sections with no keys
        // are included.
        for (const std::string& f : folds) seen = seen || f == l.fold;
        if (seen) continue;
        folds.push_back(l.fold);
        names.push_back(l.name);
    }
    return names;
}

std::vector<std::string> IniFile::ReadSection(std::string_view section) const {
    const std::string sf = FoldCase(trim(section));
    std::vector<std::string> names, folds;
    bool inSection = false;
    for (const Line& l : lines_) {
        if (l.kind == Line::kSection) inSection = l.fold == sf;
        if (!inSection || l.kind != Line::kKey) continue;
        bool seen = false;
        // Same deduplication as ReadSections, applied to the keys of every section of that name.
        for (const std::string& f : folds) seen = seen || f == l.fold;
        if (seen) continue;
        folds.push_back(l.fold);
        names.push_back(l.name);
    }
    return names;
}

bool IniFile::SectionExists(std::string_view section) const {
    const std::string sf = FoldCase(trim(section));
    bool inSection = false;
    for (const Line& l : lines_) {
        if (l.kind == Line::kSection) inSection = l.fold == sf;
        // A header with no keys under it reports false.
        if (inSection && l.kind == Line::kKey) return true;
    }
    return false;
}

bool IniFile::ValueExists(std::string_view section, std::string_view key) const {
    return find_key(FoldCase(trim(section)), FoldCase(trim(key))) != nullptr;
}

void IniFile::UpdateFile() {
    if (!modified_) return;
    const std::string what = "Не удалось сохранить файл \"" + path_ + "\": ";
    // Refused so that an unreadable file is never replaced by the partial content held in memory.
    if (!loadError_.empty()) throw IniError(what + "он не был прочитан (" + loadError_ + ")");

    std::string data;
    // The file is rebuilt from every line's text, each followed by eol_, so it always ends with a
    // line break.
    if (bom_) data = "\xEF\xBB\xBF";
    for (const Line& l : lines_) {
        data += l.text;
        data += eol_;
    }

    // Replace what a symbolic link points to, not the link.
    std::string target = path_;
    struct stat lst {};
    if (::lstat(path_.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        if (char* real = ::realpath(path_.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    }
    mode_t mode = 0644;
    struct stat st {};
    // An existing file's permission bits are kept. A new file gets 0644, set by fchmod exactly,
    // without the umask.
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

    // The temporary file sits in the target's folder, so the rename stays on one file system.
    // Examples: "a.ini" gives "./.a.ini.XXXXXX", and "/a.ini" gives "/.a.ini.XXXXXX".
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string tmp = dir + "/." + base + ".XXXXXX";

    // mkostemp replaces the XXXXXX in tmp in place, so tmp names the real file afterwards.
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) throw IniError(what + errno_text(errno));
    // Data, mode and fsync are all done before the rename, so the target never names partial
    // content. On any failure the temporary file is removed.
    try {
        write_all(fd, data);
        if (::fchmod(fd, mode) != 0) throw errno;
        if (::fsync(fd) != 0) throw errno;
    } catch (int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw IniError(what + errno_text(err));
    }
    // close can report write errors that were deferred until then.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw IniError(what + errno_text(err));
    }
    // rename replaces the target in one step; readers see either the old or the new file.
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw IniError(what + errno_text(err));
    }
    // Make the rename itself durable; not every file system can sync a
    // folder, and the file is complete either way.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    // Cleared only after success, so a failed save is tried again by the next call or by the
    // destructor.
    modified_ = false;
}

}  // namespace ini
