// BSTR: length-prefixed UTF-16 strings owned by the receiver, plus UTF-8
// conversions and an owning holder.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/com/export.h"
#include "platform/com/types.h"

// A new BSTR holding the terminated text; null for null text or no memory.
SCOPE_COM_API BSTR SysAllocString(const OLECHAR* text);
// A new BSTR of `length` characters copied from text (zero-filled when text is null).
SCOPE_COM_API BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// Replaces *target with a copy of text; FALSE when out of memory or target is null.
SCOPE_COM_API BOOL SysReAllocString(BSTR* target, const OLECHAR* text);
// Frees a BSTR; null is fine.
SCOPE_COM_API void SysFreeString(BSTR text);
// Characters in the BSTR (from its prefix, so embedded zeros count); 0 for null.
SCOPE_COM_API UINT SysStringLen(BSTR text);
// Bytes in the BSTR without the terminator; 0 for null.
SCOPE_COM_API UINT SysStringByteLen(BSTR text);

namespace com {

// UTF-8 <-> UTF-16. Malformed input (bad UTF-8 sequences, lone surrogates)
// becomes U+FFFD rather than failing.
SCOPE_COM_API std::u16string toUtf16(std::string_view utf8);
SCOPE_COM_API std::string toUtf8(std::u16string_view utf16);
// A new BSTR from UTF-8 text; null only when out of memory.
SCOPE_COM_API BSTR bstrFromUtf8(std::string_view utf8);
// The BSTR's text as UTF-8; a null BSTR reads as "".
SCOPE_COM_API std::string bstrToUtf8(BSTR text);
// The BSTR's characters as a view (the whole length, embedded zeros included).
inline std::u16string_view bstrView(BSTR text) {
    return {text ? text : u"", SysStringLen(text)};
}

// Owns one BSTR and frees it on destruction.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(std::string_view utf8) : s_(bstrFromUtf8(utf8)) {}
    explicit Bstr(std::u16string_view text)
        : s_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    explicit Bstr(const char* utf8) : Bstr(std::string_view(utf8 ? utf8 : "")) {}
    explicit Bstr(const char16_t* text) : s_(SysAllocString(text)) {}
    Bstr(const Bstr& other) : s_(other.copy()) {}
    Bstr(Bstr&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
    Bstr& operator=(Bstr other) noexcept {
        std::swap(s_, other.s_);
        return *this;
    }
    ~Bstr() { SysFreeString(s_); }

    BSTR get() const { return s_; }
    operator BSTR() const { return s_; }
    UINT length() const { return SysStringLen(s_); }
    bool empty() const { return length() == 0; }
    std::string utf8() const { return bstrToUtf8(s_); }
    std::u16string_view view() const { return bstrView(s_); }
    // A separate copy for the caller to own (an [out] BSTR); null stays null.
    BSTR copy() const { return s_ ? SysAllocStringLen(s_, length()) : nullptr; }
    // Gives up ownership.
    BSTR detach() { return std::exchange(s_, nullptr); }
    // Takes ownership of text, freeing the current string.
    void attach(BSTR text) {
        SysFreeString(s_);
        s_ = text;
    }
    // Frees the current string and answers the slot for an [out] BSTR parameter.
    BSTR* out() {
        attach(nullptr);
        return &s_;
    }

private:
    BSTR s_ = nullptr;
};

}  // namespace com
