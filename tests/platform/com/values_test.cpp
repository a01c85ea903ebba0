// GUIDs, BSTRs, VARIANTs and SAFEARRAYs: round trips and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "platform/com/com.h"

namespace {

constexpr GUID kDevice = com::makeGuid("{79723F3E-9ECE-4ECE-A185-2BFD9880BAD2}");
static_assert(kDevice.Data1 == 0x79723F3E && kDevice.Data2 == 0x9ECE && kDevice.Data4[7] == 0xD2);

// guidToString is expected to print upper-case hex inside braces, while parseGuid accepts lower
// case. The StringFromGUID2 and CLSIDFromString round trip checks that the Windows-style calls
// agree with both.
TEST(Guid, FormatsUpperCaseAndParsesBack) {
    EXPECT_EQ(com::guidToString(kDevice), "{79723F3E-9ECE-4ECE-A185-2BFD9880BAD2}");
    GUID g{};
    ASSERT_TRUE(com::parseGuid("{79723f3e-9ece-4ece-a185-2bfd9880bad2}", g));
    EXPECT_EQ(g, kDevice);

    OLECHAR text[39];
    ASSERT_EQ(StringFromGUID2(kDevice, text, 39), 39);
    CLSID back{};
    EXPECT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_EQ(back, kDevice);
    EXPECT_EQ(StringFromGUID2(kDevice, text, 38), 0);

    // StringFromCLSID allocates the text itself, so the caller owns it and must release it with
    // CoTaskMemFree.
    LPOLESTR owned = nullptr;
    ASSERT_EQ(StringFromCLSID(kDevice, &owned), S_OK);
    EXPECT_EQ(com::toUtf8(owned), com::guidToString(kDevice));
    CoTaskMemFree(owned);
}

// Every string here must be rejected. CLSIDFromString reports CO_E_CLASSSTRING and IIDFromString
// reports E_INVALIDARG for the same text.
TEST(Guid, MalformedTextIsRefused) {
    const char16_t* bad[] = {
        u"",
        u"79723F3E-9ECE-4ECE-A185-2BFD9880BAD2",     // no braces
        u"{79723F3E-9ECE-4ECE-A185-2BFD9880BAD}",    // short
        u"{79723F3E-9ECE-4ECE-A185-2BFD9880BAD22}",  // long
        u"{79723F3E-9ECE-4ECE-A1852-BFD9880BAD2}",   // dash misplaced
        u"{79723F3G-9ECE-4ECE-A185-2BFD9880BAD2}",   // not hex
        u"{79723F3E-9ECE-4ECE-A185-2BFD9880BAD2]",
        u"{79723F3E-9ECE-4ECE-A185-2BFD9880BAĐ2}",
    };
    for (const char16_t* text : bad) {
        CLSID c = kDevice;
        EXPECT_EQ(CLSIDFromString(text, &c), CO_E_CLASSSTRING) << com::toUtf8(text);
        EXPECT_EQ(c, kDevice);
        IID i{};
        EXPECT_EQ(IIDFromString(text, &i), E_INVALIDARG);
    }
    // A null text, a null output pointer, or both, each give E_POINTER.
    EXPECT_EQ(CLSIDFromString(nullptr, nullptr), E_POINTER);
    CLSID c{};
    EXPECT_EQ(CLSIDFromString(u"{79723F3E-9ECE-4ECE-A185-2BFD9880BAD2}", nullptr), E_POINTER);
    EXPECT_EQ(CLSIDFromString(nullptr, &c), E_POINTER);
}

// A version 4 GUID keeps its version in the top four bits of Data3 and the variant bits 10 in the
// top two bits of Data4[0]. For example, Data3 0x4ABC >> 12 is 4, and Data4[0] 0xA5 & 0xC0 is
// 0x80.
TEST(Guid, CreatedGuidsAreRandomVersion4) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        GUID g{};
        ASSERT_EQ(CoCreateGuid(&g), S_OK);
        EXPECT_EQ(g.Data3 >> 12, 4);
        EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
        seen.insert(com::guidToString(g));
    }
    // 100 distinct strings from 100 calls shows there is no repeat within the run.
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(CoCreateGuid(nullptr), E_POINTER);
}

// A BSTR carries its length, so embedded zeros count: 3 characters make 6 bytes, and a terminator
// still follows at s[3].
TEST(Bstr, LengthPrefixKeepsEmbeddedZeros) {
    const char16_t text[] = {u'a', 0, u'b'};
    BSTR s = SysAllocStringLen(text, 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(SysStringByteLen(s), 6u);
    EXPECT_EQ(s[3], 0);  // terminated as well
    EXPECT_EQ(com::bstrView(s), std::u16string_view(text, 3));
    SysFreeString(s);

    // A null source with a length gives a string of that length filled with zeros.
    BSTR zeros = SysAllocStringLen(nullptr, 4);
    EXPECT_EQ(SysStringLen(zeros), 4u);
    EXPECT_EQ(zeros[0], 0);
    SysFreeString(zeros);

    // Null BSTR handling: allocating from null yields null, its length is 0, freeing it does
    // nothing, and bstrToUtf8 gives an empty string.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
    EXPECT_EQ(com::bstrToUtf8(nullptr), "");

    // SysReAllocString replaces the string through the pointer it is given; with a null
    // pointer-to-BSTR it returns FALSE.
    BSTR r = SysAllocString(u"old");
    EXPECT_EQ(SysReAllocString(&r, u"new text"), TRUE);
    EXPECT_EQ(com::bstrToUtf8(r), "new text");
    SysFreeString(r);
    EXPECT_EQ(SysReAllocString(nullptr, u"x"), FALSE);
}

// The samples cover an empty string, Cyrillic with a format specifier, BMP and astral characters,
// and a 10-byte string with an embedded NUL. Conversion must therefore use the length and not stop
// at a zero.
TEST(Bstr, Utf8RoundTrips) {
    const std::string samples[] = {"", "plain", "Ошибка инициализации. Код: %4x", "€ and 𝄞 clef",
                                   std::string("nul\0inside", 10)};
    for (const std::string& s : samples) {
        com::Bstr b(s);
        EXPECT_EQ(b.utf8(), s);
        EXPECT_EQ(com::toUtf8(com::toUtf16(s)), s);
    }
    // U+1D11E lies above U+FFFF, so UTF-16 needs two code units for it.
    EXPECT_EQ(com::toUtf16("𝄞").size(), 2u);  // surrogate pair
}

// Invalid UTF-8 turns into U+FFFD. A stray 0xFF byte gives one replacement. A truncated three-byte
// sequence gives one. The overlong two-byte form gives one per byte. An encoded surrogate gives
// one for the whole sequence.
TEST(Bstr, MalformedTextBecomesReplacementCharacters) {
    EXPECT_EQ(com::toUtf16("a\xff"
                           "b"),
              u"a\uFFFDb");
    EXPECT_EQ(com::toUtf16("\xe2\x82"), u"\uFFFD");        // truncated
    EXPECT_EQ(com::toUtf16("\xc0\xaf"), u"\uFFFD\uFFFD");  // overlong
    EXPECT_EQ(com::toUtf16("\xed\xa0\x80"), u"\uFFFD");    // encoded surrogate
    // A lone high surrogate in UTF-16 becomes EF BF BD, the UTF-8 bytes of U+FFFD.
    const char16_t lone[] = {u'x', 0xD800, u'y', 0};
    EXPECT_EQ(com::toUtf8(lone), "x\xEF\xBF\xBDy");
}

// Copying a Bstr allocates a new string. detach hands ownership to the caller and leaves the
// holder null. out() gives a slot for a new BSTR, which the holder then owns.
TEST(Bstr, HolderOwnsAndCopies) {
    com::Bstr a("hello");
    com::Bstr b = a;
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(b.utf8(), "hello");
    BSTR raw = b.detach();
    EXPECT_EQ(b.get(), nullptr);
    SysFreeString(raw);
    *a.out() = SysAllocString(u"replaced");
    EXPECT_EQ(a.utf8(), "replaced");
}

// ---- VARIANT -------------------------------------------------------------------

VARIANT i4(LONG v) {
    // The helpers build plain VARIANTs that hold no resources, so callers never need to clear
    // them.
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_I4;
    x.lVal = v;
    return x;
}
VARIANT r8(double v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_R8;
    x.dblVal = v;
    return x;
}
VARIANT boolean(bool v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_BOOL;
    // VARIANT_TRUE is -1, which the conversion tables below expect as -1 when signed and as 255
    // for VT_UI1.
    x.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
    return x;
}

// VariantCopy duplicates the BSTR instead of sharing it, and VariantClear frees it and resets the
// type to VT_EMPTY. Copy-constructing a com::Variant duplicates an array in the same way.
TEST(Variant, CopyIsDeepAndClearFrees) {
    com::Variant src;
    src.vt = VT_BSTR;
    src.bstrVal = SysAllocString(u"text");
    com::Variant dst;
    ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
    EXPECT_EQ(dst.vt, VT_BSTR);
    EXPECT_NE(dst.bstrVal, src.bstrVal);
    EXPECT_EQ(com::bstrToUtf8(dst.bstrVal), "text");
    EXPECT_EQ(VariantClear(&dst), S_OK);
    EXPECT_EQ(dst.vt, VT_EMPTY);

    com::Variant arr;
    arr.vt = VT_ARRAY | VT_R8;
    arr.parray = SafeArrayCreateVector(VT_R8, 0, 3);
    com::Variant arrCopy(arr);
    EXPECT_EQ(arrCopy.vt, VT_ARRAY | VT_R8);
    EXPECT_NE(arrCopy.parray, arr.parray);

    // VariantCopyInd follows a VT_BYREF source and stores the value itself. Clearing the reference
    // variant must leave the LONG it points to untouched.
    LONG target = 7;
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_I4;
    ref.plVal = &target;
    com::Variant ind;
    ASSERT_EQ(VariantCopyInd(&ind, &ref), S_OK);
    EXPECT_EQ(ind.vt, VT_I4);
    EXPECT_EQ(ind.lVal, 7);
    EXPECT_EQ(VariantClear(&ref), S_OK);  // a reference owns nothing
    EXPECT_EQ(target, 7);
}

// Null arguments give E_INVALIDARG. 0x0FFF is a type code these tests treat as invalid. Every call
// that meets it returns DISP_E_BADVARTYPE and leaves the variant's type as it was.
TEST(Variant, BadInputGetsProperCodes) {
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
    EXPECT_EQ(VariantCopy(nullptr, nullptr), E_INVALIDARG);
    VARIANT bad;
    VariantInit(&bad);
    bad.vt = 0x0FFF;
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
    EXPECT_EQ(bad.vt, 0x0FFF);
    com::Variant out;
    EXPECT_EQ(VariantCopy(&out, &bad), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantChangeType(&out, &bad, 0, VT_I4), DISP_E_BADVARTYPE);
    VARIANT one = i4(1);
    // A VT_BYREF target type is refused as a bad type, and a null destination gives E_INVALIDARG.
    EXPECT_EQ(VariantChangeType(&out, &one, 0, VT_BYREF | VT_I4), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantChangeType(nullptr, &one, 0, VT_I4), E_INVALIDARG);

    // Destroying a locked array through VariantClear fails and keeps the variant.
    com::Variant arr;
    arr.vt = VT_ARRAY | VT_UI1;
    arr.parray = SafeArrayCreateVector(VT_UI1, 0, 2);
    void* data;
    // SafeArrayAccessData locks the array. While it is locked, clearing fails and the variant
    // keeps its type. Unlocking afterwards lets com::Variant's destructor free the array.
    ASSERT_EQ(SafeArrayAccessData(arr.parray, &data), S_OK);
    EXPECT_EQ(VariantClear(&arr), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(arr.vt, VT_ARRAY | VT_UI1);
    SafeArrayUnaccessData(arr.parray);
}

// One row of the numeric table. value is compared after the result is converted back to VT_R8.
struct Conversion {
    const char* name;
    VARIANT from;
    VARTYPE to;
    HRESULT hr;
    double value;  // numeric result, or ignored
};

// Doubles round half to even, so 2.5 becomes 2 and 3.5 becomes 4. The range is checked after
// rounding: 255.4 fits VT_UI1, but 255.6 rounds to 256 and overflows. NaN and values beyond float
// range overflow. true reads as -1 signed and 255 unsigned, and any nonzero number becomes
// VARIANT_TRUE.
TEST(Variant, ChangeTypeConvertsWithRangeChecks) {
    const Conversion cases[] = {
        {"i4->r8", i4(-5), VT_R8, S_OK, -5},
        {"r8 rounds half to even (2.5)", r8(2.5), VT_I4, S_OK, 2},
        {"r8 rounds half to even (3.5)", r8(3.5), VT_I4, S_OK, 4},
        {"r8 -> ui1 max", r8(255.4), VT_UI1, S_OK, 255},
        {"r8 -> ui1 overflow", r8(255.6), VT_UI1, DISP_E_OVERFLOW, 0},
        {"negative -> ui4", i4(-1), VT_UI4, DISP_E_OVERFLOW, 0},
        {"i4 -> i2 overflow", i4(40000), VT_I2, DISP_E_OVERFLOW, 0},
        {"i4 -> ui2", i4(65535), VT_UI2, S_OK, 65535},
        {"nan -> i4", r8(std::nan("")), VT_I4, DISP_E_OVERFLOW, 0},
        {"huge -> r4", r8(1e300), VT_R4, DISP_E_OVERFLOW, 0},
        {"true -> i4", boolean(true), VT_I4, S_OK, -1},
        {"true -> ui1", boolean(true), VT_UI1, S_OK, 255},
        {"i4 -> bool", i4(5), VT_BOOL, S_OK, -1},
        {"zero -> bool", i4(0), VT_BOOL, S_OK, 0},
    };
    for (const Conversion& c : cases) {
        com::Variant out;
        HRESULT hr = VariantChangeType(&out, &c.from, 0, c.to);
        EXPECT_EQ(hr, c.hr) << c.name;
        // A failed conversion must leave the output VT_EMPTY.
        if (FAILED(hr)) {
            EXPECT_EQ(out.vt, VT_EMPTY) << c.name;
            continue;
        }
        ASSERT_EQ(out.vt, c.to) << c.name;
        com::Variant asDouble;
        // Converting back to VT_R8 lets one double column check every target type.
        ASSERT_EQ(VariantChangeType(&asDouble, &out, 0, VT_R8), S_OK) << c.name;
        EXPECT_EQ(asDouble.dblVal, c.value) << c.name;
    }
}

// Numbers print in shortest decimal form, so 0.1 stays "0.1". Large magnitudes use an upper-case
// exponent such as "1E+20". A bool prints as "-1" unless VARIANT_ALPHABOOL asks for "True" or
// "False".
TEST(Variant, ChangeTypeToAndFromText) {
    struct Case {
        VARIANT from;
        USHORT flags;
        const char* text;
    } toText[] = {
        {i4(-42), 0, "-42"},
        {r8(1.5), 0, "1.5"},
        {r8(0.1), 0, "0.1"},
        {r8(1e20), 0, "1E+20"},
        {boolean(true), 0, "-1"},
        {boolean(true), VARIANT_ALPHABOOL, "True"},
        {boolean(false), VARIANT_ALPHABOOL, "False"},
    };
    for (const Case& c : toText) {
        com::Variant out;
        ASSERT_EQ(VariantChangeType(&out, &c.from, c.flags, VT_BSTR), S_OK) << c.text;
        EXPECT_EQ(com::bstrToUtf8(out.bstrVal), c.text);
    }

    // Surrounding blanks are allowed. "2.5" rounds to 2 for VT_I4, and "-1" overflows VT_UI1.
    // Empty or non-numeric text is a type mismatch, and any nonzero number reads as true. The
    // VT_UI8 maximum converts to the double 2^64, which is also what the literal
    // 18446744073709551615.0 rounds to.
    struct Parse {
        const char* text;
        VARTYPE to;
        HRESULT hr;
        double value;
    } fromText[] = {
        {" 12 ", VT_I4, S_OK, 12},
        {"1.5", VT_R8, S_OK, 1.5},
        {"2.5", VT_I4, S_OK, 2},
        {"-1", VT_UI1, DISP_E_OVERFLOW, 0},
        {"abc", VT_I4, DISP_E_TYPEMISMATCH, 0},
        {"", VT_R8, DISP_E_TYPEMISMATCH, 0},
        {"1e999", VT_R8, DISP_E_OVERFLOW, 0},
        {"True", VT_BOOL, S_OK, -1},
        {"false", VT_BOOL, S_OK, 0},
        {"7", VT_BOOL, S_OK, -1},
        {"18446744073709551615", VT_UI8, S_OK, 18446744073709551615.0},
    };
    for (const Parse& p : fromText) {
        com::Variant src;
        src.vt = VT_BSTR;
        src.bstrVal = com::bstrFromUtf8(p.text);
        com::Variant out;
        EXPECT_EQ(VariantChangeType(&out, &src, 0, p.to), p.hr) << p.text;
        if (SUCCEEDED(p.hr)) {
            com::Variant d;
            ASSERT_EQ(VariantChangeType(&d, &out, 0, VT_R8), S_OK);
            EXPECT_EQ(d.dblVal, p.value) << p.text;
        }
    }
}

TEST(Variant, ChangeTypeInPlaceThroughReferencesAndMismatches) {
    com::Variant v;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"123");
    // Source and destination are the same variant, so the conversion happens in place and the BSTR
    // must be freed.
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);  // frees the text
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 123);

    double target = 2.25;
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_R8;
    ref.pdblVal = &target;
    com::Variant out;
    // A VT_BYREF source is followed to its target; 2.25 is exact in float, so equality holds.
    ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_R4), S_OK);
    EXPECT_EQ(out.fltVal, 2.25f);

    // VT_EMPTY converts to 0, while VT_NULL is a mismatch. Arrays convert neither to scalars nor
    // to other array types, and VT_I4 does not convert to VT_UNKNOWN.
    com::Variant empty;
    ASSERT_EQ(VariantChangeType(&out, &empty, 0, VT_I4), S_OK);
    EXPECT_EQ(out.lVal, 0);
    VARIANT null;
    VariantInit(&null);
    null.vt = VT_NULL;
    EXPECT_EQ(VariantChangeType(&out, &null, 0, VT_I4), DISP_E_TYPEMISMATCH);
    com::Variant arr;
    arr.vt = VT_ARRAY | VT_R8;
    arr.parray = SafeArrayCreateVector(VT_R8, 0, 1);
    EXPECT_EQ(VariantChangeType(&out, &arr, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(&out, &arr, 0, VT_ARRAY | VT_UI1), DISP_E_TYPEMISMATCH);
    VARIANT one = i4(1);
    EXPECT_EQ(VariantChangeType(&out, &one, 0, VT_UNKNOWN), DISP_E_TYPEMISMATCH);
}

// ---- SAFEARRAY -----------------------------------------------------------------

TEST(SafeArray, VectorBoundsAccessAndElements) {
    // A vector with lower bound 5 and 4 elements uses indices 5 to 8, so the upper bound is
    // 5+4-1=8. Dimension 2 does not exist.
    SAFEARRAY* a = SafeArrayCreateVector(VT_R4, 5, 4);
    ASSERT_NE(a, nullptr);
    LONG lo = 0, hi = 0;
    EXPECT_EQ(SafeArrayGetLBound(a, 1, &lo), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(a, 1, &hi), S_OK);
    EXPECT_EQ(lo, 5);
    EXPECT_EQ(hi, 8);
    EXPECT_EQ(SafeArrayGetLBound(a, 2, &lo), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetDim(a), 1u);
    // VT_R4 elements are 4 bytes each, and a new array starts zero-filled.
    EXPECT_EQ(SafeArrayGetElemsize(a), 4u);
    VARTYPE vt = 0;
    EXPECT_EQ(SafeArrayGetVartype(a, &vt), S_OK);
    EXPECT_EQ(vt, VT_R4);

    float* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(a, reinterpret_cast<void**>(&data)), S_OK);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(data[i], 0.0f);
    data[2] = 1.5f;
    // While the data is accessed the array is locked, so Destroy fails. A second Unaccess with no
    // lock outstanding gives E_UNEXPECTED.
    EXPECT_EQ(SafeArrayDestroy(a), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(a), S_OK);
    EXPECT_EQ(SafeArrayUnaccessData(a), E_UNEXPECTED);

    // Index 7 is data[2] because indices start at the lower bound: 7-5=2.
    LONG index = 7;
    float value = 0;
    EXPECT_EQ(SafeArrayGetElement(a, &index, &value), S_OK);
    EXPECT_EQ(value, 1.5f);
    value = 9.f;
    index = 8;
    EXPECT_EQ(SafeArrayPutElement(a, &index, &value), S_OK);
    // 4 is just below the lower bound, 9 just past the upper bound, and -1 far outside both.
    for (LONG bad : {4, 9, -1}) {
        EXPECT_EQ(SafeArrayGetElement(a, &bad, &value), DISP_E_BADINDEX);
        EXPECT_EQ(SafeArrayPutElement(a, &bad, &value), DISP_E_BADINDEX);
    }
    SAFEARRAY* copy = nullptr;
    // SafeArrayCopy builds an independent array, and the 9 stored at index 8 appears in the copy.
    ASSERT_EQ(SafeArrayCopy(a, &copy), S_OK);
    index = 8;
    EXPECT_EQ(SafeArrayGetElement(copy, &index, &value), S_OK);
    EXPECT_EQ(value, 9.f);
    EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
    EXPECT_EQ(SafeArrayDestroy(a), S_OK);
}

// For VT_BSTR arrays, PutElement stores its own copy and frees any previous element. GetElement
// returns a new copy the caller owns, so back and text are different pointers.
TEST(SafeArray, StringsAndVariantsAreCopiedAndFreed) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, 2);
    ASSERT_NE(a, nullptr);
    com::Bstr text("first");
    LONG index = 1;
    ASSERT_EQ(SafeArrayPutElement(a, &index, text.get()), S_OK);
    ASSERT_EQ(SafeArrayPutElement(a, &index, text.get()), S_OK);  // replaces, frees the old
    com::Bstr back;
    ASSERT_EQ(SafeArrayGetElement(a, &index, back.out()), S_OK);
    EXPECT_EQ(back.utf8(), "first");
    EXPECT_NE(back.get(), text.get());
    EXPECT_EQ(SafeArrayDestroy(a), S_OK);

    // VT_VARIANT elements are deep-copied in both directions. Each com::Variant frees its own
    // copy, and SafeArrayDestroy frees the stored one.
    SAFEARRAY* v = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    com::Variant item;
    item.vt = VT_BSTR;
    item.bstrVal = SysAllocString(u"inside");
    index = 0;
    ASSERT_EQ(SafeArrayPutElement(v, &index, &item), S_OK);
    com::Variant got;
    ASSERT_EQ(SafeArrayGetElement(v, &index, &got), S_OK);
    EXPECT_EQ(com::bstrToUtf8(got.bstrVal), "inside");
    EXPECT_EQ(SafeArrayDestroy(v), S_OK);
}

TEST(SafeArray, BadInput) {
    // Two-dimensional creation is expected to return null. So are null bounds, VT_NULL and invalid
    // element types, and 0xFFFFFFFF elements of 8 bytes, whose total size does not fit.
    SAFEARRAYBOUND two[2] = {{2, 0}, {2, 0}};
    EXPECT_EQ(SafeArrayCreate(VT_I4, 2, two), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_I4, 1, nullptr), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(VT_NULL, 0, 3), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(0x0FFF, 0, 3), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(VT_R8, 0, 0xFFFFFFFFu), nullptr);
    // Destroying null succeeds as a no-op, while queries and locks on null give E_INVALIDARG.
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
    LONG lo;
    EXPECT_EQ(SafeArrayGetLBound(nullptr, 1, &lo), E_INVALIDARG);
    void* data;
    EXPECT_EQ(SafeArrayAccessData(nullptr, &data), E_INVALIDARG);
    EXPECT_EQ(SafeArrayUnaccessData(nullptr), E_INVALIDARG);
    // A zero-length vector is valid. Its upper bound is the lower bound minus one (0-1=-1), and
    // every index is out of range.
    SAFEARRAY* empty = SafeArrayCreateVector(VT_UI1, 0, 0);
    ASSERT_NE(empty, nullptr);
    LONG hi = 0;
    EXPECT_EQ(SafeArrayGetUBound(empty, 1, &hi), S_OK);
    EXPECT_EQ(hi, -1);
    LONG index = 0;
    BYTE b;
    EXPECT_EQ(SafeArrayGetElement(empty, &index, &b), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayDestroy(empty), S_OK);
}

}  // namespace
