// IDispatch through a dispatch table: names, DISPIDs and argument conversion.
#include <gtest/gtest.h>

#include <vector>

#include "tests/platform/com/test_calc.h"

namespace {

// Builds DISPPARAMS from arguments given in call order (stored reversed).
class Args {
public:
    // Each typed adder passes a filler to push; the lambda captures by reference, but push calls
    // it before returning.
    Args& i4(LONG v) {
        return push(VT_I4, [&](VARIANT& x) { x.lVal = v; });
    }
    Args& r8(double v) {
        return push(VT_R8, [&](VARIANT& x) { x.dblVal = v; });
    }
    Args& boolean(bool v) {
        return push(VT_BOOL, [&](VARIANT& x) { x.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE; });
    }
    Args& text(const char* s) {
        // The BSTR belongs to the Args object and is freed by VariantClear in the destructor.
        return push(VT_BSTR, [&](VARIANT& x) { x.bstrVal = com::bstrFromUtf8(s); });
    }
    // VariantClear does not free the target of a VT_BYREF variant, so the caller keeps ownership
    // of *p.
    Args& ref(VARTYPE vt, void* p) {
        return push(VT_BYREF | vt, [&](VARIANT& x) { x.byref = p; });
    }
    // VariantClear destroys a VT_ARRAY variant's SAFEARRAY, so the array passes to this Args
    // object; the tests therefore never destroy the arrays they pass in.
    Args& array(SAFEARRAY* a, VARTYPE vt) {
        return push(VT_ARRAY | vt, [&](VARIANT& x) { x.parray = a; });
    }
    // Marks the most recently added arguments as named, in rgvarg order.
    Args& named(DISPID id) {
        // Named DISPIDs pair with the first rgvarg slots, which after reversal hold the last
        // arguments pushed; put.i4(3).named(DISPID_PROPERTYPUT) makes rgvarg[0] = 3 the named
        // value.
        names_.push_back(id);
        return *this;
    }
    // Only vars_ is cleared, because ordered_ holds shallow copies of the same VARIANTs and
    // clearing both would free each value twice.
    ~Args() {
        for (auto& v : vars_) VariantClear(&v);
    }
    DISPPARAMS* params() {
        // Positional arguments reversed; named ones (added last) come first.
        ordered_.assign(vars_.rbegin(), vars_.rend());
        // The pointers stay valid until the next params call or a later push reallocates the
        // vectors.
        dp_ = DISPPARAMS{ordered_.data(), names_.data(), static_cast<UINT>(ordered_.size()),
                         static_cast<UINT>(names_.size())};
        return &dp_;
    }

private:
    template <class F>
    Args& push(VARTYPE vt, F fill) {
        // VariantInit sets VT_EMPTY first, so the variant holds a defined state before vt and the
        // value are filled in.
        VARIANT v;
        VariantInit(&v);
        v.vt = vt;
        fill(v);
        vars_.push_back(v);
        return *this;
    }
    std::vector<VARIANT> vars_, ordered_;
    std::vector<DISPID> names_;
    DISPPARAMS dp_{};
};

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(com::createInstance<CTestCalc>(nullptr, IID_IDispatch, disp.putVoid()), S_OK);
    }
    HRESULT call(DISPID id, Args& args, WORD flags = DISPATCH_METHOD) {
        result.out();
        // Resetting argErr to 99 lets a test tell whether Invoke wrote an argument index.
        argErr = 99;
        return disp->Invoke(id, IID_NULL, 0, flags, args.params(), &result, nullptr, &argErr);
    }
    com::ComPtr<IDispatch> disp;
    com::Variant result;
    UINT argErr = 99;
};

TEST_F(DispatchTest, NamesMapToDispidsCaseInsensitively) {
    // With GetIDsOfNames, the first name is the member and the rest are its parameter names, so
    // the ids are Concat = 2, second = 1 and first = 0, whatever the case.
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"cOnCaT"), const_cast<LPOLESTR>(u"SECOND"),
                        const_cast<LPOLESTR>(u"first")};
    DISPID ids[3];
    ASSERT_EQ(disp->GetIDsOfNames(IID_NULL, names, 3, 0, ids), S_OK);
    EXPECT_EQ(ids[0], 2);
    EXPECT_EQ(ids[1], 1);
    EXPECT_EQ(ids[2], 0);

    LPOLESTR unknown[] = {const_cast<LPOLESTR>(u"Concat"), const_cast<LPOLESTR>(u"third")};
    // One unknown parameter name fails the call, yet the known member still gets its DISPID and
    // only the unknown slot gets DISPID_UNKNOWN.
    EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, unknown, 2, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], 2);
    EXPECT_EQ(ids[1], DISPID_UNKNOWN);
    LPOLESTR missing[] = {const_cast<LPOLESTR>(u"Nothing")};
    EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, missing, 1, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], DISPID_UNKNOWN);
    EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, nullptr, 1, 0, ids), E_POINTER);
    // Only IID_NULL is accepted as riid; any other IID gives DISP_E_UNKNOWNINTERFACE.
    EXPECT_EQ(disp->GetIDsOfNames(ITestCalc::kIid, missing, 1, 0, ids), DISP_E_UNKNOWNINTERFACE);

    UINT count = 7;
    // A count of 0 means no type information, so callers must use names and DISPIDs.
    EXPECT_EQ(disp->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
}

TEST_F(DispatchTest, ArgumentsConvertToParameterTypes) {
    Args add;
    // "40" converts to 40 and 2.4 rounds to 2, giving 42.
    add.text("40").r8(2.4);  // text and a real into two LONG parameters
    ASSERT_EQ(call(1, add), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 42);

    Args concat;
    // 7 converts to "7", so the result is "ab7".
    concat.text("ab").i4(7);  // a number into a BSTR parameter
    ASSERT_EQ(call(2, concat), S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(com::bstrToUtf8(result.bstrVal), "ab7");

    Args negate;
    negate.i4(0);
    ASSERT_EQ(call(6, negate), S_OK);
    EXPECT_EQ(result.vt, VT_BOOL);  // a VARIANT_BOOL result comes back typed as such
    EXPECT_EQ(result.boolVal, VARIANT_TRUE);

    Args describe;
    describe.boolean(true);  // VARIANT parameters see the argument as given
    ASSERT_EQ(call(9, describe), S_OK);
    EXPECT_EQ(com::bstrToUtf8(result.bstrVal), "True");
}

TEST_F(DispatchTest, PropertiesArraysAndNamedArguments) {
    Args put;
    // COM requires the value of a property put to be named DISPID_PROPERTYPUT.
    put.i4(3).named(DISPID_PROPERTYPUT);
    ASSERT_EQ(call(4, put, DISPATCH_PROPERTYPUT), S_OK);
    Args none;
    ASSERT_EQ(call(4, none, DISPATCH_PROPERTYGET), S_OK);
    EXPECT_EQ(result.vt, VT_R8);
    EXPECT_EQ(result.dblVal, 3.0);

    // The array passes to sum; DISPID 5 must answer 21 for the values 1, 2 and 4.
    SAFEARRAY* values = SafeArrayCreateVector(VT_R8, 0, 3);
    double* data;
    SafeArrayAccessData(values, reinterpret_cast<void**>(&data));
    data[0] = 1;
    data[1] = 2;
    data[2] = 4;
    SafeArrayUnaccessData(values);
    Args sum;
    sum.array(values, VT_R8);
    ASSERT_EQ(call(5, sum), S_OK);
    EXPECT_EQ(result.dblVal, 21.0);

    Args bytes;
    bytes.i4(4);
    ASSERT_EQ(call(7, bytes), S_OK);
    ASSERT_EQ(result.vt, VT_ARRAY | VT_UI1);
    BYTE* b;
    SafeArrayAccessData(result.parray, reinterpret_cast<void**>(&b));
    EXPECT_EQ(b[3], 9);
    SafeArrayUnaccessData(result.parray);

    // Named arguments by parameter DISPID: Concat(second := "x", first := "y").
    VARIANT v[2];
    // The comma operator initializes each variant and then sets its type in one statement.
    for (VARIANT& x : v) VariantInit(&x), x.vt = VT_BSTR;
    v[0].bstrVal = SysAllocString(u"x");
    v[1].bstrVal = SysAllocString(u"y");
    // Every argument is named: v[0] = "x" goes to parameter 1 (second) and v[1] = "y" to parameter
    // 0 (first), so Concat returns "yx".
    DISPID ids[2] = {1, 0};
    DISPPARAMS named{v, ids, 2, 2};
    ASSERT_EQ(disp->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &named, result.out(), nullptr, nullptr),
              S_OK);
    EXPECT_EQ(com::bstrToUtf8(result.bstrVal), "yx");
    for (VARIANT& x : v) VariantClear(&x);
}

TEST_F(DispatchTest, ByRefParametersAreWrittenBack) {
    LONG a = 4;
    BSTR text = SysAllocString(u"before");
    Args swap;
    // The reversal puts TestModeB at rgvarg[0] and the LONG reference at rgvarg[3]; a VT_EMPTY
    // result marks a method that returns nothing.
    swap.ref(VT_I4, &a).ref(VT_BSTR, &text).r8(2).i4(TestModeB);
    ASSERT_EQ(call(8, swap), S_OK);
    EXPECT_EQ(a, 4 * 10 + 2 + 1000);
    EXPECT_EQ(com::bstrToUtf8(text), "swapped");
    // Frees whichever BSTR text holds after the call, which is the one the callee wrote back.
    SysFreeString(text);
    EXPECT_EQ(result.vt, VT_EMPTY);
}

TEST_F(DispatchTest, BadCallsGetTheProperCodes) {
    Args one;
    one.i4(1);
    // DISPID 1 takes two parameters, so a single argument gives DISP_E_BADPARAMCOUNT.
    EXPECT_EQ(call(1, one), DISP_E_BADPARAMCOUNT);
    Args two;
    two.i4(1).i4(2);
    EXPECT_EQ(call(77, two), DISP_E_MEMBERNOTFOUND);
    // DISPID 3 exists as a method but not as a property put, which gives the same code as an
    // unknown DISPID.
    EXPECT_EQ(call(3, two, DISPATCH_PROPERTYPUT), DISP_E_MEMBERNOTFOUND);

    Args text;
    text.text("forty").i4(2);
    EXPECT_EQ(call(1, text), DISP_E_TYPEMISMATCH);
    // "forty" cannot convert; argErr is an index into the reversed rgvarg, so the first of two
    // arguments in call order is index 1.
    EXPECT_EQ(argErr, 1u);  // rgvarg index of the first argument
    Args big;
    big.i4(1).r8(1e12);
    // 1e12 is out of LONG range; as the last argument in call order it sits at rgvarg index 0.
    EXPECT_EQ(call(1, big), DISP_E_OVERFLOW);
    EXPECT_EQ(argErr, 0u);

    // A pointer parameter needs a reference of its type.
    LONG a = 1;
    com::Bstr s("x");
    Args wrongRef;
    // A VT_R8 reference to a LONG is refused; as the first of four arguments it is reported at
    // index 3.
    wrongRef.ref(VT_R8, &a).ref(VT_BSTR, s.out()).i4(0).i4(0);
    EXPECT_EQ(call(8, wrongRef), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 3u);
    Args byValue;
    byValue.i4(1).text("x").i4(0).i4(0);
    // A BSTR by value where a pointer parameter expects a LONG reference is refused as well.
    EXPECT_EQ(call(8, byValue), DISP_E_TYPEMISMATCH);

    SAFEARRAY* ints = SafeArrayCreateVector(VT_I4, 0, 1);
    Args notArray;
    notArray.i4(5);
    // A scalar is refused where the parameter is an array.
    EXPECT_EQ(call(5, notArray), DISP_E_TYPEMISMATCH);
    Args wrongArray;
    // An I4 array converts and reaches the method, which returns E_INVALIDARG itself.
    wrongArray.array(ints, VT_I4);
    EXPECT_EQ(call(5, wrongArray), E_INVALIDARG);  // the method's own answer

    Args dup;
    dup.text("x").text("y").named(0).named(0);
    // Two arguments named for parameter 0 give DISP_E_PARAMNOTFOUND, as does the DISPID 5 below,
    // which is outside Concat's parameters.
    EXPECT_EQ(call(2, dup), DISP_E_PARAMNOTFOUND);
    Args outOfRange;
    outOfRange.text("x").text("y").named(0).named(5);
    EXPECT_EQ(call(2, outOfRange), DISP_E_PARAMNOTFOUND);

    // A null DISPPARAMS is refused before any lookup.
    EXPECT_EQ(disp->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(disp->Invoke(1, ITestCalc::kIid, 0, DISPATCH_METHOD, two.params(), nullptr, nullptr,
                           nullptr),
              DISP_E_UNKNOWNINTERFACE);
}

TEST_F(DispatchTest, FailureBecomesExceptionWithErrorInfo) {
    Args fail;
    fail.text("Устройство не найдено");
    EXCEPINFO info{};
    result.out();
    HRESULT hr =
        disp->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, fail.params(), &result, &info, nullptr);
    // With EXCEPINFO given, the failure comes back as DISP_E_EXCEPTION; scode carries the method's
    // HRESULT, and the source and description come from its error info.
    EXPECT_EQ(hr, DISP_E_EXCEPTION);
    EXPECT_EQ(info.scode, E_FAIL);
    EXPECT_EQ(com::bstrToUtf8(info.bstrSource), "CoTestCalc");
    EXPECT_EQ(com::bstrToUtf8(info.bstrDescription), "Устройство не найдено");
    // The caller owns the EXCEPINFO strings; SysFreeString accepts the null help file.
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);

    // Without EXCEPINFO the method's HRESULT comes back and the error info stays.
    EXPECT_EQ(
        disp->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, fail.params(), nullptr, nullptr, nullptr),
        E_FAIL);
    EXPECT_EQ(com::currentErrorDescription(), "Устройство не найдено");
    // Clears this thread's error info so later tests start without it.
    SetErrorInfo(0, nullptr);
}

}  // namespace
