/*
 * Implements the BSTR calls on top of malloc, plus the UTF-8 and UTF-16 converters the com helpers
 * use. Every BSTR comes from allocate, which stores a 32-bit byte count just before the characters
 * and a zero character after them. SysFreeString and SysStringByteLen step back over that prefix,
 * so they accept only pointers made here. The converters put U+FFFD in place of malformed input
 * instead of failing, and bstrFromUtf8 and bstrToUtf8 chain them with the allocator.
 */
#include "platform/com/bstr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

// A BSTR points just past a 32-bit byte count and is followed by a terminator,
// so that it also reads as an ordinary terminated string.
namespace {

constexpr size_t kPrefix = sizeof(uint32_t);
// About 2^30 characters: twice this, plus prefix and terminator, stays well inside the 32-bit byte
// count.
constexpr UINT kMaxChars = (std::numeric_limits<uint32_t>::max() - kPrefix - 2) / 2 / 2;

// Lengths over kMaxChars answer null, just as when memory runs out. Three characters take 4 + 6 +
// 2 = 12 bytes, and s[length] is always zeroed.
BSTR allocate(const OLECHAR* text, UINT length) {
    if (length > kMaxChars) return nullptr;
    size_t bytes = size_t{length} * sizeof(OLECHAR);
    auto* block = static_cast<char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
    if (!block) return nullptr;
    uint32_t prefix = static_cast<uint32_t>(bytes);
    std::memcpy(block, &prefix, kPrefix);
    auto* s = reinterpret_cast<BSTR>(block + kPrefix);
    if (text)
        std::memcpy(s, text, bytes);
    else
        std::memset(s, 0, bytes);
    s[length] = 0;
    return s;
}

// Counts the characters before the first zero; callers have already rejected null.
size_t terminatedLength(const OLECHAR* text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
    if (!text) return nullptr;
    size_t n = terminatedLength(text);
    // Checked on the size_t before the cast, so a huge count cannot wrap into a small UINT.
    if (n > kMaxChars) return nullptr;
    return allocate(text, static_cast<UINT>(n));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    return allocate(text, length);
}

BOOL SysReAllocString(BSTR* target, const OLECHAR* text) {
    if (!target) return FALSE;
    // The copy is made before *target is freed, so a failed copy leaves *target untouched; null
    // text frees it and stores null.
    BSTR s = text ? SysAllocString(text) : nullptr;
    if (text && !s) return FALSE;
    SysFreeString(*target);
    *target = s;
    return TRUE;
}

void SysFreeString(BSTR text) {
    if (text) std::free(reinterpret_cast<char*>(text) - kPrefix);
}

UINT SysStringByteLen(BSTR text) {
    if (!text) return 0;
    uint32_t prefix;
    // Reads back the byte count that allocate wrote in front of the characters.
    std::memcpy(&prefix, reinterpret_cast<char*>(text) - kPrefix, kPrefix);
    return prefix;
}

UINT SysStringLen(BSTR text) {
    // Halves the byte count, so embedded zeros count as characters.
    return SysStringByteLen(text) / sizeof(OLECHAR);
}

namespace com {

std::u16string toUtf16(std::string_view in) {
    std::u16string out;
    // One UTF-8 byte never yields more than one UTF-16 unit, so the input size is enough.
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        char32_t cp;
        int extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if (c >= 0xC2 && c < 0xE0) {
            cp = c & 0x1F;
            extra = 1;
        } else if (c >= 0xE0 && c < 0xF0) {
            cp = c & 0x0F;
            extra = 2;
        } else if (c >= 0xF0 && c < 0xF5) {
            cp = c & 0x07;
            extra = 3;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        size_t j = 1;
        for (; j <= static_cast<size_t>(extra); ++j) {
            // Stops at the end of input or at the first byte that is not a continuation, leaving j
            // one past the last byte used.
            if (i + j >= in.size()) break;
            auto cc = static_cast<unsigned char>(in[i + j]);
            if ((cc & 0xC0) != 0x80) break;
            cp = (cp << 6) | (cc & 0x3F);
        }
        bool complete = j == static_cast<size_t>(extra) + 1;
        bool overlong = (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000);
        if (!complete || overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(0xFFFD);
            // A cut-off sequence skips only the bytes read so far. For E2 82 'A', j = 2, one
            // U+FFFD is written and 'A' is then decoded normally.
            i += complete ? j : std::max<size_t>(j, 1);
            continue;
        }
        // Splits into a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += j;
    }
    return out;
}

std::string toUtf8(std::u16string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char32_t cp = in[i];
        // Only a high surrogate directly followed by a low one is combined; every other surrogate
        // unit becomes U+FFFD.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
            in[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

BSTR bstrFromUtf8(std::string_view utf8) {
    std::u16string s = toUtf16(utf8);
    // Checked before the cast so a result longer than UINT cannot truncate.
    if (s.size() > kMaxChars) return nullptr;
    return SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
}

std::string bstrToUtf8(BSTR text) {
    return toUtf8(bstrView(text));
}

}  // namespace com
