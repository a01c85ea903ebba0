/*
 * Turns knob scale codes into ScalePosition records and fine values back into label mantissas.
 * parse_scale_code skips to the first token start found by token_starts_at, hands each token's
 * text up to the next start to apply_token, which fills the matching fields, and computes value
 * last. Numbers go through parse_decimal, which takes a comma or a point, and parse_int, which
 * also demands a whole number.
 */
#include "benchscope/controls/scale_code.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace bench::controls {
namespace {

// Exponents and offsets beyond these are typing errors, not scales; keeping
// them bounded keeps values finite and labels on screen.
constexpr int kMaxExponent = 30;
constexpr int kMaxOffset = 1000;
constexpr int kMaxFont = 200;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trim_right(std::string_view s) {
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// A token starts at '#' + letter when that '#' opens the code or follows
// white space and the letter is followed by '=', white space or the end.
bool token_starts_at(std::string_view code, size_t i) {
    // In "#h=Type #1 probe" the "#1" starts no token because '1' is not a letter, so it stays part
    // of the hint's text.
    if (code[i] != '#' || i + 1 >= code.size() || !is_ascii_letter(code[i + 1])) return false;
    if (i > 0 && !is_space(code[i - 1])) return false;
    if (i + 2 == code.size()) return true;
    char after = code[i + 2];
    return after == '=' || is_space(after);
}

bool parse_int(std::string_view text, int& out) {
    double d = 0.0;
    // "12" and "1e3" give 12 and 1000, "2,5" is rejected; the 1e9 bound keeps the cast to int in
    // range.
    if (!parse_decimal(text, d) || d != std::trunc(d) || std::fabs(d) > 1e9) return false;
    out = static_cast<int>(d);
    return true;
}

void apply_token(ScalePosition& pos, char letter, std::string_view text) {
    switch (letter) {
        case 'v': {
            pos.mantissa_text = std::string(trim(text));
            double m = 0.0;
            pos.has_value = parse_decimal(pos.mantissa_text, m);
            pos.mantissa = pos.has_value ? m : 0.0;
            break;
        }
        case 'e': {
            int e = 0;
            if (parse_int(trim(text), e)) pos.exponent = std::clamp(e, -kMaxExponent, kMaxExponent);
            break;
        }
        case 'd':
            // Only the right side is trimmed: "#d ms" keeps its leading space, so the label reads
            // "0,2 ms", while "#d=ms" gives "0,2ms".
            pos.unit = std::string(trim_right(text));
            break;
        case 'h':
            pos.hint = std::string(trim(text));
            break;
        case 'x': {
            int v = 0;
            if (parse_int(trim(text), v)) pos.label_dx = std::clamp(v, -kMaxOffset, kMaxOffset);
            break;
        }
        case 'y': {
            int v = 0;
            if (parse_int(trim(text), v)) pos.label_dy = std::clamp(v, -kMaxOffset, kMaxOffset);
            break;
        }
        case 'f': {
            std::string_view t = trim(text);
            int v = 0;
            if (!t.empty() && parse_int(t, v)) {
                pos.has_font = true;
                // The sign is read from the trimmed text: "+2" and "-2" are relative sizes, "12"
                // an absolute one.
                pos.font_relative = t.front() == '+' || t.front() == '-';
                pos.font_size = std::clamp(v, -kMaxFont, kMaxFont);
            }
            break;
        }
        case 's':
            pos.minor_tick = true;
            break;
        case 'p':
            pos.tick_only = true;
            break;
        case 'r':
            pos.rotated = true;
            break;
        default:
            break;  // letters of later versions or typing errors
    }
}

}  // namespace

bool parse_decimal(std::string_view text, double& out) {
    text = trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.size() > 64) return false;
    std::string buf(text);
    int separators = 0;
    for (char& c : buf) {
        // Both marks become '.', and a second one rejects the text, so "1.000,5" fails.
        if (c == ',' || c == '.') {
            c = '.';
            ++separators;
        } else if (!(c >= '0' && c <= '9') && c != '-' && c != 'e' && c != 'E' && c != '+') {
            return false;  // from_chars would take "inf", "nan" and hex digits
        }
    }
    if (separators > 1) return false;
    double v = 0.0;
    const char* first = buf.data();
    const char* last = buf.data() + buf.size();
    auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
    if (ec != std::errc() || ptr != last || !std::isfinite(v)) return false;
    out = v;
    return true;
}

ScalePosition parse_scale_code(std::string_view code) {
    ScalePosition pos;
    size_t i = 0;
    while (i < code.size() && !token_starts_at(code, i)) ++i;
    while (i < code.size()) {
        // token_starts_at guarantees a letter at i + 1. For "#v=0,2 #e=-3" the first text runs
        // from index 3 to the '#' at 7, "0,2 " gives mantissa 0.2, the second token exponent -3,
        // and value becomes 0.2 × 10^-3 = 0.0002.
        char letter = lower(code[i + 1]);
        size_t text_begin = i + 2;
        if (text_begin < code.size() && code[text_begin] == '=') ++text_begin;
        size_t next = text_begin;
        while (next < code.size() && !token_starts_at(code, next)) ++next;
        apply_token(pos, letter, code.substr(text_begin, next - text_begin));
        i = next;
    }
    pos.value = pos.has_value ? pos.mantissa * std::pow(10.0, pos.exponent) : 0.0;
    return pos;
}

std::vector<ScalePosition> parse_scale_codes(const std::vector<std::string>& codes) {
    std::vector<ScalePosition> out;
    out.reserve(codes.size());
    for (const std::string& c : codes) out.push_back(parse_scale_code(c));
    return out;
}

std::string format_mantissa(double value, char separator) {
    if (!std::isfinite(value)) return {};
    if (value == 0.0) return "0";
    int magnitude = static_cast<int>(std::floor(std::log10(std::fabs(value))));
    // 0.5 has magnitude -1 and gets 3 decimals, "0.500", which trims to "0.5" and, with ',' as
    // separator, "0,5"; 123.4 has magnitude 2 and gets none, "123".
    int decimals = std::clamp(2 - magnitude, 0, 6);
    // to_chars, unlike printf, ignores the process locale that Qt switches on.
    char buf[64];
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (ec != std::errc()) return {};
    std::string s(buf, end);
    size_t dot = s.find('.');
    if (dot != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
        dot = s.find('.');
        if (dot != std::string::npos) s[dot] = separator;
    }
    // -0.0000001 gets six decimals, "-0.000000", which trims to "-0" and is shown as "0".
    if (s == "-0") s = "0";
    return s;
}

}  // namespace bench::controls
