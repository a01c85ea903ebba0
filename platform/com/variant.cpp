/*
 * Implements the lifetime and conversion of VARIANTs. VariantInit zeroes a variant, and
 * VariantClear frees what it owns. VariantCopy builds a deep copy in a temporary before it clears
 * the destination. VariantChangeType reads through a VT_BYREF source, then copies it when the
 * types match and converts it otherwise. Every numeric, boolean or text source passes through a
 * Number that holds an exact signed, unsigned or double value. toInteger range-checks that value
 * into the target width, and formatNumber turns it into text. VariantClear, VariantCopy,
 * VariantCopyInd and VariantChangeType check vt with validVt first. The copy and change functions
 * overwrite dest only after the new value exists.
 */
#include "platform/com/variant.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/com/dispatch.h"
#include "platform/com/vartype_size.h"

namespace {

// Arrays may hold any type with a plain value size, plus VT_VARIANT. Arrays of VT_EMPTY or VT_NULL
// are refused.
bool isArrayElement(VARTYPE base) {
    return com::detail::valueSize(base) != 0 || base == VT_VARIANT;
}

bool validVt(VARTYPE vt) {
    // Rejects any bit outside VT_BYREF, VT_ARRAY and the type mask, for example 0x1000 or 0x8000.
    if (vt & ~(VT_BYREF | VT_ARRAY | VT_TYPEMASK)) return false;
    VARTYPE base = vt & VT_TYPEMASK;
    // VT_ARRAY|VT_BYREF also lands here, so a reference to an array is judged by its element type.
    if (vt & VT_ARRAY) return isArrayElement(base);
    if (vt & VT_BYREF) return com::detail::valueSize(base) != 0 || base == VT_VARIANT;
    // Types without a size are invalid as plain values, so VT_DATE, VT_CY, VT_DECIMAL and a bare
    // VT_VARIANT all fail here.
    return base == VT_EMPTY || base == VT_NULL || com::detail::valueSize(base) != 0;
}

// The value a VT_BYREF variant refers to, as a non-owning plain variant.
HRESULT dereference(const VARIANT* src, VARIANT* view) {
    *view = VARIANT{};
    // A plain source is copied bitwise. The view then shares the source's BSTR, interface or
    // array, so the caller must never clear the view.
    if (!(src->vt & VT_BYREF)) {
        *view = *src;
        return S_OK;
    }
    // A null reference is refused before anything is read through it.
    if (!src->byref) return E_INVALIDARG;
    VARTYPE base = src->vt & ~VT_BYREF;
    // Only one level of indirection is followed. A VT_VARIANT reference to another byref variant
    // gives DISP_E_BADVARTYPE.
    if (base == VT_VARIANT) {
        if (src->pvarVal->vt & VT_BYREF) return DISP_E_BADVARTYPE;
        *view = *src->pvarVal;
        return S_OK;
    }
    // base keeps VT_ARRAY when it is set, and the array pointer is then read through pparray. For
    // other types, valueSize bytes are copied to the start of the union. A BSTR or interface is
    // therefore copied as a raw, unowned pointer.
    view->vt = base;
    if (base & VT_ARRAY)
        view->parray = *src->pparray;
    else
        std::memcpy(&view->llVal, src->byref, com::detail::valueSize(base));
    return S_OK;
}

// A number read from a variant, kept exact for integers.
struct Number {
    // kind selects which of i, u and d holds the value. UInt is used only for VT_UI8 sources and
    // for text beyond the int64 range, because every smaller unsigned type fits in i exactly.
    enum Kind { Int, UInt, Real } kind = Int;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    // Set for VT_BOOL sources, so that unsigned targets and text output can treat true (-1)
    // specially.
    bool fromBool = false;
    bool isZero() const { return kind == Int ? i == 0 : kind == UInt ? u == 0 : d == 0; }
};

// Uses std::isspace, so the blanks stripped are those of the current C locale.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// An ASCII-only, case-insensitive comparison, used to recognise "true" and "false".
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Tries int64, then uint64 for unsigned text, then double. Each attempt must consume the whole
// trimmed text. Examples: "42" gives Int 42; "18446744073709551615" overflows int64 and then
// parses as UInt; "1.5" stops at '.' for both integer attempts and becomes Real. The leading '+'
// is removed because from_chars does not accept it.
HRESULT parseNumber(BSTR text, Number* n) {
    std::string utf8 = com::bstrToUtf8(text);
    std::string_view s = trim(utf8);
    if (s.empty()) return DISP_E_TYPEMISMATCH;
    std::string_view digits = s.front() == '+' ? s.substr(1) : s;
    if (digits.empty()) return DISP_E_TYPEMISMATCH;
    const char* end = digits.data() + digits.size();
    auto r = std::from_chars(digits.data(), end, n->i);
    if (r.ec == std::errc() && r.ptr == end) {
        n->kind = Number::Int;
        return S_OK;
    }
    if (digits.front() != '-') {
        r = std::from_chars(digits.data(), end, n->u);
        if (r.ec == std::errc() && r.ptr == end) {
            n->kind = Number::UInt;
            return S_OK;
        }
    }
    auto rd = std::from_chars(digits.data(), end, n->d);
    // Trailing characters are checked before the range, so "1e400x" is a type mismatch while
    // "1e400" is an overflow.
    if (rd.ptr != end) return DISP_E_TYPEMISMATCH;
    if (rd.ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
    // "inf" and "nan" parse as doubles but are refused as text.
    if (rd.ec != std::errc() || !std::isfinite(n->d)) return DISP_E_TYPEMISMATCH;
    n->kind = Number::Real;
    return S_OK;
}

HRESULT readNumber(const VARIANT& v, Number* n) {
    // The integer cases rely on Number's default kind, Int. The unsigned 8-, 16- and 32-bit values
    // fit in int64 without loss.
    switch (v.vt) {
        case VT_EMPTY:
            n->kind = Number::Int;
            n->i = 0;
            return S_OK;
        case VT_I1:
            n->i = v.cVal;
            return S_OK;
        case VT_I2:
            n->i = v.iVal;
            return S_OK;
        case VT_I4:
            n->i = v.lVal;
            return S_OK;
        case VT_INT:
            n->i = v.intVal;
            return S_OK;
        case VT_I8:
            n->i = v.llVal;
            return S_OK;
        case VT_UI1:
            n->i = v.bVal;
            return S_OK;
        case VT_UI2:
            n->i = v.uiVal;
            return S_OK;
        case VT_UI4:
            n->i = v.ulVal;
            return S_OK;
        case VT_UINT:
            n->i = v.uintVal;
            return S_OK;
        case VT_UI8:
            n->kind = Number::UInt;
            n->u = v.ullVal;
            return S_OK;
        case VT_R4:
            n->kind = Number::Real;
            n->d = v.fltVal;
            return S_OK;
        case VT_R8:
            n->kind = Number::Real;
            n->d = v.dblVal;
            return S_OK;
        case VT_BOOL:
            // A boolean reads as -1 or 0, matching VARIANT_TRUE. Any non-zero boolVal counts as
            // true.
            n->i = v.boolVal ? -1 : 0;
            n->fromBool = true;
            return S_OK;
        case VT_BSTR:
            return parseNumber(v.bstrVal, n);
        // VT_NULL, VT_ERROR and interfaces have no numeric reading.
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

// Integer of the given width and signedness, range-checked; reals round half to even.
HRESULT toInteger(const Number& n, int bits, bool isSigned, int64_t* si, uint64_t* ui) {
    // True converted to an unsigned type becomes all ones of that width instead of overflowing on
    // -1. For example, VT_UI2 gets 65535 and VT_UI1 gets 255.
    if (n.fromBool && !isSigned) {
        *ui = n.i ? (bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1) : 0;
        return S_OK;
    }
    if (isSigned) {
        // Width 64 is handled apart because 1 << 63 overflows int64.
        int64_t lo = bits == 64 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (bits - 1));
        int64_t hi =
            bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
        if (n.kind == Number::Int) {
            if (n.i < lo || n.i > hi) return DISP_E_OVERFLOW;
            *si = n.i;
        } else if (n.kind == Number::UInt) {
            if (n.u > static_cast<uint64_t>(hi)) return DISP_E_OVERFLOW;
            *si = static_cast<int64_t>(n.u);
        } else {
            // std::nearbyint rounds with the current mode, round-half-to-even by default, so 2.5
            // gives 2 and 3.5 gives 4. The range is half-open: for 8 bits [-128, 128), so 127.4
            // gives 127 and 127.5 fails. The negated comparison also rejects NaN.
            double r = std::nearbyint(n.d);
            if (!(r >= std::ldexp(-1.0, bits - 1) && r < std::ldexp(1.0, bits - 1)))
                return DISP_E_OVERFLOW;
            *si = static_cast<int64_t>(r);
        }
        return S_OK;
    }
    uint64_t hi = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
    if (n.kind == Number::Int) {
        // Negative values fail for unsigned targets, for example -1 to VT_UI4, unless they came
        // from a boolean.
        if (n.i < 0 || static_cast<uint64_t>(n.i) > hi) return DISP_E_OVERFLOW;
        *ui = static_cast<uint64_t>(n.i);
    } else if (n.kind == Number::UInt) {
        if (n.u > hi) return DISP_E_OVERFLOW;
        *ui = n.u;
    } else {
        double r = std::nearbyint(n.d);
        // -0.4 rounds to -0.0, which passes r >= 0 and gives 0.
        if (!(r >= 0 && r < std::ldexp(1.0, bits))) return DISP_E_OVERFLOW;
        *ui = static_cast<uint64_t>(r);
    }
    return S_OK;
}

// A UInt above 2^53 loses its low bits here.
double toDouble(const Number& n) {
    return n.kind == Number::Int    ? static_cast<double>(n.i)
           : n.kind == Number::UInt ? static_cast<double>(n.u)
                                    : n.d;
}

// A VT_R4 source is printed as a float with 7 significant digits, so 0.1f gives "0.1" rather than
// the digits of its widened double. Other reals use 15 digits. The exponent letter is upper-cased,
// for example "1E+20".
std::string formatNumber(const VARIANT& v, const Number& n, USHORT flags) {
    if (n.fromBool) {
        if (flags & VARIANT_ALPHABOOL) return n.i ? "True" : "False";
        return n.i ? "-1" : "0";
    }
    char buf[64];
    std::to_chars_result r{};
    if (n.kind == Number::Int)
        r = std::to_chars(buf, buf + sizeof buf, n.i);
    else if (n.kind == Number::UInt)
        r = std::to_chars(buf, buf + sizeof buf, n.u);
    else if (v.vt == VT_R4)
        r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(n.d),
                          std::chars_format::general, 7);
    else
        r = std::to_chars(buf, buf + sizeof buf, n.d, std::chars_format::general, 15);
    std::string s(buf, r.ptr);
    for (char& c : s)
        if (c == 'e') c = 'E';
    return s;
}

// Called only when the types differ. VT_EMPTY and VT_NULL targets succeed without reading the
// source. A VT_NULL source fails for every other target, and arrays never convert.
HRESULT convert(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT* out) {
    VariantInit(out);
    if (vt == VT_EMPTY || vt == VT_NULL) {
        out->vt = vt;
        return S_OK;
    }
    if (src.vt == VT_NULL) return DISP_E_TYPEMISMATCH;
    if (vt & VT_ARRAY) return DISP_E_TYPEMISMATCH;  // only an identical array type converts
    if (src.vt & VT_ARRAY) return DISP_E_TYPEMISMATCH;

    // A null interface gives a null result of the requested type. Otherwise QueryInterface
    // supplies the new reference that out owns. This lets VT_DISPATCH turn into VT_UNKNOWN and,
    // when supported, back again.
    if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        if (src.vt != VT_UNKNOWN && src.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
        out->vt = vt;
        if (!src.punkVal) return S_OK;
        void* p = nullptr;
        if (FAILED(
                src.punkVal->QueryInterface(vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, &p)))
            return DISP_E_TYPEMISMATCH;
        out->punkVal = static_cast<IUnknown*>(p);
        return S_OK;
    }
    if (vt == VT_BOOL && src.vt == VT_BSTR) {
        std::string text = com::bstrToUtf8(src.bstrVal);
        std::string_view t = trim(text);
        // Other text falls through to the numeric parse, so " -1 " gives true and "yes" gives a
        // type mismatch.
        if (iequals(t, "true") || iequals(t, "false")) {
            out->vt = VT_BOOL;
            out->boolVal = iequals(t, "true") ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        }
    }
    if (vt == VT_BSTR && src.vt == VT_EMPTY) {
        out->vt = VT_BSTR;
        // An empty source becomes a zero-length BSTR rather than a null one.
        out->bstrVal = SysAllocStringLen(nullptr, 0);
        return out->bstrVal ? S_OK : E_OUTOFMEMORY;
    }

    // All remaining pairs go through Number. Example: the text "300" to VT_UI1 reads as Int 300,
    // and toInteger returns DISP_E_OVERFLOW.
    Number n;
    HRESULT hr = readNumber(src, &n);
    if (FAILED(hr)) return hr;
    int64_t si = 0;
    uint64_t ui = 0;
    switch (vt) {
        case VT_BSTR: {
            BSTR s = com::bstrFromUtf8(formatNumber(src, n, flags));
            if (!s) return E_OUTOFMEMORY;
            out->vt = VT_BSTR;
            out->bstrVal = s;
            return S_OK;
        }
        case VT_BOOL:
            out->vt = VT_BOOL;
            // Any non-zero value is true, so "0.5" gives VARIANT_TRUE and 0.0 gives VARIANT_FALSE.
            out->boolVal = n.isZero() ? VARIANT_FALSE : VARIANT_TRUE;
            return S_OK;
        case VT_R8:
            out->vt = VT_R8;
            out->dblVal = toDouble(n);
            return S_OK;
        case VT_R4: {
            double d = toDouble(n);
            // Only finite values above float's range fail, for example 1e39. Values too small for
            // float's range round towards zero without error.
            if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
                return DISP_E_OVERFLOW;
            out->vt = VT_R4;
            out->fltVal = static_cast<float>(d);
            return S_OK;
        }
        // Each integer case writes the union before hr is checked. A failed result is wiped below,
        // so the early write is harmless.
        case VT_I1:
            hr = toInteger(n, 8, true, &si, &ui);
            out->cVal = static_cast<CHAR>(si);
            break;
        case VT_I2:
            hr = toInteger(n, 16, true, &si, &ui);
            out->iVal = static_cast<SHORT>(si);
            break;
        case VT_I4:
            hr = toInteger(n, 32, true, &si, &ui);
            out->lVal = static_cast<LONG>(si);
            break;
        case VT_INT:
            hr = toInteger(n, 32, true, &si, &ui);
            out->intVal = static_cast<INT>(si);
            break;
        case VT_I8:
            hr = toInteger(n, 64, true, &si, &ui);
            out->llVal = si;
            break;
        case VT_UI1:
            hr = toInteger(n, 8, false, &si, &ui);
            out->bVal = static_cast<BYTE>(ui);
            break;
        case VT_UI2:
            hr = toInteger(n, 16, false, &si, &ui);
            out->uiVal = static_cast<USHORT>(ui);
            break;
        case VT_UI4:
            hr = toInteger(n, 32, false, &si, &ui);
            out->ulVal = static_cast<ULONG>(ui);
            break;
        case VT_UINT:
            hr = toInteger(n, 32, false, &si, &ui);
            out->uintVal = static_cast<UINT>(ui);
            break;
        case VT_UI8:
            hr = toInteger(n, 64, false, &si, &ui);
            out->ullVal = ui;
            break;
        default:
            return DISP_E_TYPEMISMATCH;
    }
    if (FAILED(hr)) {
        // Leaves out as VT_EMPTY, so nothing partial reaches the caller.
        VariantInit(out);
        return hr;
    }
    out->vt = vt;
    return S_OK;
}

}  // namespace

void VariantInit(VARIANT* v) {
    // A null pointer is ignored. Zeroing sets vt to VT_EMPTY (0) and nulls the payload.
    if (!v) return;
    std::memset(v, 0, sizeof *v);
}

HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_INVALIDARG;
    if (!validVt(v->vt)) return DISP_E_BADVARTYPE;
    // A VT_BYREF variant owns nothing, so only the type tag is reset.
    if (!(v->vt & VT_BYREF)) {
        if (v->vt & VT_ARRAY) {
            HRESULT hr = SafeArrayDestroy(v->parray);
            // A locked array keeps both the array and the variant intact, and the error is
            // returned.
            if (FAILED(hr)) return hr;
        } else if (v->vt == VT_BSTR) {
            SysFreeString(v->bstrVal);
        } else if ((v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) && v->punkVal) {
            v->punkVal->Release();
        }
    }
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
    if (!dest || !src) return E_INVALIDARG;
    // Copying onto itself would clear the source; returning early keeps it.
    if (dest == src) return S_OK;
    if (!validVt(src->vt)) return DISP_E_BADVARTYPE;
    // A VT_BYREF source copies only the reference. A null BSTR stays null, and an interface is
    // shared by AddRef rather than duplicated.
    VARIANT tmp = *src;
    if (!(src->vt & VT_BYREF)) {
        if (src->vt & VT_ARRAY) {
            HRESULT hr = SafeArrayCopy(src->parray, &tmp.parray);
            if (FAILED(hr)) return hr;
        } else if (src->vt == VT_BSTR && src->bstrVal) {
            tmp.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
            if (!tmp.bstrVal) return E_OUTOFMEMORY;
        } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) {
            src->punkVal->AddRef();
        }
    }
    // dest is cleared only after tmp holds its own copy. If clearing fails, tmp is freed and dest
    // keeps its value.
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr)) {
        VariantClear(&tmp);
        return hr;
    }
    *dest = tmp;
    return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) {
    if (!dest || !src) return E_INVALIDARG;
    if (!validVt(src->vt)) return DISP_E_BADVARTYPE;
    VARIANT view;
    // view does not own its payload. VariantCopy below makes the owned copy.
    HRESULT hr = dereference(src, &view);
    if (FAILED(hr)) return hr;
    if (dest == src) {
        VARIANT copy;
        VariantInit(&copy);
        hr = VariantCopy(&copy, &view);
        if (SUCCEEDED(hr)) *dest = copy;  // a byref source owns nothing to free
        return hr;
    }
    return VariantCopy(dest, &view);
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt) {
    if (!dest || !src) return E_INVALIDARG;
    // A VT_BYREF target is refused; results are always plain values.
    if (!validVt(src->vt) || !validVt(vt) || (vt & VT_BYREF)) return DISP_E_BADVARTYPE;
    VARIANT view;
    HRESULT hr = dereference(src, &view);
    if (FAILED(hr)) return hr;
    VARIANT out;
    VariantInit(&out);
    // The same type is deep-copied; only differing types go through convert. Both write to the
    // local out.
    if (view.vt == vt)
        hr = VariantCopy(&out, &view);
    else
        hr = convert(view, flags, vt, &out);
    if (FAILED(hr)) return hr;
    // dest may be src. The view was already read into out, so clearing dest can no longer affect
    // the result. Example: a BSTR "42" converted to VT_I4 in place ends as VT_I4 42, and the
    // string is freed.
    hr = VariantClear(dest);
    if (FAILED(hr)) {
        VariantClear(&out);
        return hr;
    }
    *dest = out;
    return S_OK;
}

HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID, USHORT flags, VARTYPE vt) {
    // The locale is ignored, so text always parses and prints with '.' as the decimal separator.
    return VariantChangeType(dest, src, flags, vt);
}
