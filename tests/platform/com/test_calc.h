// A small dual-interface class for the runtime's tests, built both into the
// test programs and into the test server library.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/com/com.h"

// makeGuid parses the text form of each GUID; since the constants are constexpr, the parsing
// happens at compile time.
inline constexpr CLSID CLSID_TestCalc = com::makeGuid("{8E0F5A4B-3C21-4D7E-9A61-0B5C2D3E4F50}");
inline constexpr CLSID CLSID_TestLonely = com::makeGuid("{8E0F5A4B-3C21-4D7E-9A61-0B5C2D3E4F51}");
inline constexpr GUID LIBID_TestLib = com::makeGuid("{8E0F5A4B-3C21-4D7E-9A61-0B5C2D3E4F5F}");

// Swap adds the numeric value of the mode times 1000 to its result, so the enumerator values
// matter.
enum TestMode { TestModeA = 0, TestModeB = 1, TestModeC = 2 };

// The test programs and the server library compile this same declaration, so the order of the
// methods fixes the vtable layout both sides rely on; reordering them requires rebuilding both.
struct ITestCalc : public IDispatch {
    SCOPE_COM_INTERFACE_ID(ITestCalc, "{1D2C3B4A-5E6F-4A7B-8C9D-0E1F2A3B4C5D}");
    STDMETHOD(Add)(LONG a, LONG b, LONG* sum) = 0;
    STDMETHOD(Concat)(BSTR a, BSTR b, BSTR* joined) = 0;
    STDMETHOD(Fail)(BSTR message) = 0;
    STDMETHOD(get_Scale)(DOUBLE* value) = 0;
    STDMETHOD(put_Scale)(DOUBLE value) = 0;
    STDMETHOD(Sum)(SAFEARRAY* values, DOUBLE* total) = 0;
    STDMETHOD(Negate)(VARIANT_BOOL in, VARIANT_BOOL* out) = 0;
    STDMETHOD(Bytes)(ULONG count, VARIANT* out) = 0;
    STDMETHOD(Swap)(LONG* a, BSTR* text, BYTE small, TestMode mode) = 0;
    STDMETHOD(Describe)(VARIANT value, BSTR* text) = 0;
};

// Counts live objects so tests can see destruction across the interface.
inline int& testCalcLiveCount() {
    // A function-local static gives one counter per binary that is created on first use; the
    // constructor and destructor adjust it.
    static int count = 0;
    return count;
}

class CTestCalc : public com::ObjectRoot,
                  public com::DispatchImpl<CTestCalc, ITestCalc>,
                  public ISupportErrorInfo {
public:
    using Interfaces =
        com::InterfaceList<ITestCalc, com::Via<IDispatch, ITestCalc>, ISupportErrorInfo>;

    CTestCalc() { ++testCalcLiveCount(); }
    ~CTestCalc() { --testCalcLiveCount(); }

    // Setting the shared flag makes every later construction fail with E_ACCESSDENIED until the
    // flag is cleared.
    HRESULT FinalConstruct() { return failConstruct() ? E_ACCESSDENIED : S_OK; }
    static bool& failConstruct() {
        static bool fail = false;
        return fail;
    }

    static const com::DispatchTable& dispatchTable() {
        // Scale's getter and setter share dispatch id 4 and differ only by the invoke kind; the
        // dispMethodRet entries return their last parameter as the Invoke result, which is how Add
        // yields its sum.
        static const com::DispatchTable table{
            com::dispMethodRet<&ITestCalc::Add>(1, "Add", {"a", "b"}),
            com::dispMethodRet<&ITestCalc::Concat>(2, "Concat", {"first", "second"}),
            com::dispMethod<&ITestCalc::Fail>(3, "Fail", {"message"}),
            com::dispPropGet<&ITestCalc::get_Scale>(4, "Scale"),
            com::dispPropPut<&ITestCalc::put_Scale>(4, "Scale"),
            com::dispMethodRet<&ITestCalc::Sum>(5, "Sum"),
            com::dispMethodRet<&ITestCalc::Negate>(6, "Negate"),
            com::dispMethodRet<&ITestCalc::Bytes>(7, "Bytes"),
            com::dispMethod<&ITestCalc::Swap>(8, "Swap", {"a", "text", "small", "mode"}),
            com::dispMethodRet<&ITestCalc::Describe>(9, "Describe"),
        };
        return table;
    }

    STDMETHODIMP Add(LONG a, LONG b, LONG* sum) override {
        if (!sum) return E_POINTER;
        *sum = a + b;
        return S_OK;
    }
    STDMETHODIMP Concat(BSTR a, BSTR b, BSTR* joined) override {
        if (!joined) return E_POINTER;
        std::u16string s(com::bstrView(a));
        s += com::bstrView(b);
        *joined = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
        return S_OK;
    }
    STDMETHODIMP Fail(BSTR message) override {
        // guarded catches the exception and turns it into an HRESULT plus error info; the test
        // expects E_FAIL, with the message as the description.
        return com::guarded("CoTestCalc", ITestCalc::kIid,
                            [&] { throw std::runtime_error(com::bstrToUtf8(message)); });
    }
    STDMETHODIMP get_Scale(DOUBLE* value) override {
        if (!value) return E_POINTER;
        *value = scale_;
        return S_OK;
    }
    STDMETHODIMP put_Scale(DOUBLE value) override {
        scale_ = value;
        return S_OK;
    }
    STDMETHODIMP Sum(SAFEARRAY* values, DOUBLE* total) override {
        if (!values || !total) return E_POINTER;
        VARTYPE vt;
        SafeArrayGetVartype(values, &vt);
        // Only arrays of doubles are accepted, and only the first dimension's element count is
        // used; for example {1, 2, 3} with Scale 2 gives 12.
        if (vt != VT_R8) return E_INVALIDARG;
        double* data = nullptr;
        SafeArrayAccessData(values, reinterpret_cast<void**>(&data));
        double s = 0;
        for (ULONG i = 0; i < values->rgsabound[0].cElements; ++i) s += data[i];
        SafeArrayUnaccessData(values);
        *total = s * scale_;
        return S_OK;
    }
    STDMETHODIMP Negate(VARIANT_BOOL in, VARIANT_BOOL* out) override {
        *out = in ? VARIANT_FALSE : VARIANT_TRUE;
        return S_OK;
    }
    STDMETHODIMP Bytes(ULONG count, VARIANT* out) override {
        SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, count);
        if (!a) return E_OUTOFMEMORY;
        BYTE* data = nullptr;
        SafeArrayAccessData(a, reinterpret_cast<void**>(&data));
        // Each value i*3 is truncated to a byte, so element 100 holds 300 - 256 = 44.
        for (ULONG i = 0; i < count; ++i) data[i] = static_cast<BYTE>(i * 3);
        SafeArrayUnaccessData(a);
        // The old contents of out are released before it is overwritten, so the caller must pass
        // an initialized VARIANT.
        VariantClear(out);
        out->vt = VT_ARRAY | VT_UI1;
        out->parray = a;
        return S_OK;
    }
    STDMETHODIMP Swap(LONG* a, BSTR* text, BYTE small, TestMode mode) override {
        *a = *a * 10 + small + static_cast<LONG>(mode) * 1000;
        SysFreeString(*text);
        *text = SysAllocString(u"swapped");
        return S_OK;
    }
    STDMETHODIMP Describe(VARIANT value, BSTR* text) override {
        com::Variant s;
        // VARIANT_ALPHABOOL turns booleans into words instead of numbers; a failed conversion
        // returns its own code.
        HRESULT hr = VariantChangeType(&s, &value, VARIANT_ALPHABOOL, VT_BSTR);
        if (FAILED(hr)) return hr;
        *text = SysAllocString(s.bstrVal);
        return S_OK;
    }

    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID iid) override {
        // Error info is supported only for ITestCalc, the same interface that Fail passes to
        // guarded.
        return iid == ITestCalc::kIid ? S_OK : S_FALSE;
    }

private:
    // Defaults to 1.0, so Sum returns the plain total until Scale is set.
    double scale_ = 1.0;
};

// A class that refuses aggregation.
class CTestLonely : public com::ObjectRoot, public ISupportErrorInfo {
public:
    using Interfaces = com::InterfaceList<ISupportErrorInfo>;
    // Creation with an outer object is refused with CLASS_E_NOAGGREGATION, even when IUnknown is
    // requested.
    static constexpr bool kAggregatable = false;
    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID) override { return S_FALSE; }
};
