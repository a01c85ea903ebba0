// Dispatch tables: IDispatch::GetIDsOfNames and Invoke for the methods a class
// publishes, with the arguments converted to the methods' parameter types.
//
//   class CFoo : public com::ObjectRoot, public com::DispatchImpl<CFoo, IFoo> {
//   public:
//       static const com::DispatchTable& dispatchTable() {
//           static const com::DispatchTable table{
//               com::dispMethod<&IFoo::Reset>(1, "Reset"),
//               com::dispMethodRet<&IFoo::Add>(2, "Add", {"a", "b"}),  // last param is [out,
//               retval] com::dispPropGet<&IFoo::get_Name>(3, "Name"),
//               com::dispPropPut<&IFoo::put_Name>(3, "Name"),
//           };
//           return table;
//       }
//   };
//
// Parameter kinds and the arguments they take:
// - numbers, enums (as VT_I4) and VARIANT_BOOL by value: any argument VariantChangeType
//   converts (DISP_E_TYPEMISMATCH / DISP_E_OVERFLOW otherwise);
// - BSTR: any argument convertible to text; interface pointers: VT_UNKNOWN/VT_DISPATCH
//   answering the interface (VT_EMPTY/VT_NULL pass null); VARIANT: as given;
//   SAFEARRAY*: a VT_ARRAY argument;
// - pointers (out and in/out): a VT_BYREF argument of exactly that type (VT_I4/VT_INT
//   and VT_UI4/VT_UINT are interchangeable, a 16-bit pointer takes VT_BOOL or VT_I2).
//   VARIANT* also takes a plain argument (the method sees a copy).
// - the [out, retval] parameter is not an argument: its value goes to the result,
//   16-bit integers as VT_BOOL, interfaces as VT_DISPATCH when they derive from IDispatch.
// A failing method answers DISP_E_EXCEPTION with EXCEPINFO filled from the thread's
// error information (scode = the method's HRESULT) when the caller passed EXCEPINFO,
// else its own HRESULT.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/com/dispatch.h"
#include "platform/com/export.h"

namespace com {

enum class DispKind : uint8_t { Method, PropertyGet, PropertyPut };

struct DispEntry;
using DispInvoker = HRESULT (*)(IDispatch* self, VARIANT** args, VARIANT* result, UINT* failedArg);

struct DispEntry {
    DISPID id = 0;
    std::string name;
    DispKind kind = DispKind::Method;
    bool retval = false;
    UINT argCount = 0;                    // Invoke arguments (parameters less the retval)
    std::vector<std::string> paramNames;  // optional, for named arguments
    DispInvoker invoke = nullptr;
};

class SCOPE_COM_API DispatchTable {
public:
    DispatchTable(std::initializer_list<DispEntry> entries) : entries_(entries) {}
    const std::vector<DispEntry>& entries() const { return entries_; }
    // IDispatch::GetIDsOfNames over the table (member names case-insensitive, then
    // the member's parameter names, whose DISPIDs are their positions).
    HRESULT getIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, DISPID* ids) const;
    // IDispatch::Invoke over the table, calling into self. *result is overwritten
    // without being cleared, so callers pass an empty (or uninitialised) VARIANT.
    HRESULT invoke(IDispatch* self, DISPID id, REFIID iid, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) const;

private:
    std::vector<DispEntry> entries_;
};

// IDispatch of a dual interface I implemented by T, which provides
// `static const com::DispatchTable& dispatchTable()`.
template <class T, class I>
class DispatchImpl : public I {
public:
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (!info) return E_POINTER;
        *info = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID,
                               DISPID* ids) override {
        return T::dispatchTable().getIDsOfNames(iid, names, count, ids);
    }
    STDMETHODIMP Invoke(DISPID id, REFIID iid, LCID, WORD flags, DISPPARAMS* params,
                        VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) override {
        return T::dispatchTable().invoke(static_cast<IDispatch*>(static_cast<I*>(this)), id, iid,
                                         flags, params, result, excepInfo, argErr);
    }
};

namespace detail {

template <class T>
inline constexpr bool isScalar =
    (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>;

template <class T>
constexpr VARTYPE scalarVt() {
    if constexpr (std::is_enum_v<T>) {
        static_assert(sizeof(T) == 4, "enums cross dispatch interfaces as 32-bit values");
        return VT_I4;
    } else if constexpr (std::is_floating_point_v<T>) {
        static_assert(sizeof(T) == 4 || sizeof(T) == 8);
        return sizeof(T) == 4 ? VT_R4 : VT_R8;
    } else {
        constexpr bool s = std::is_signed_v<T>;
        if constexpr (sizeof(T) == 1)
            return s ? VT_I1 : VT_UI1;
        else if constexpr (sizeof(T) == 2)
            return s ? VT_I2 : VT_UI2;
        else if constexpr (sizeof(T) == 4)
            return s ? VT_I4 : VT_UI4;
        else
            return s ? VT_I8 : VT_UI8;
    }
}
// The result type: VARIANT_BOOL and SHORT share int16_t, and only booleans
// occur as 16-bit results of our interfaces.
template <class T>
constexpr VARTYPE resultVt() {
    if constexpr (std::is_integral_v<T> && sizeof(T) == 2 && std::is_signed_v<T>)
        return VT_BOOL;
    else
        return scalarVt<T>();
}
// VT_BYREF argument types a pointer to T accepts.
template <class T>
constexpr bool byrefMatches(VARTYPE vt) {
    VARTYPE base = scalarVt<T>();
    if (vt == base) return true;
    if (base == VT_I4) return vt == VT_INT;
    if (base == VT_UI4) return vt == VT_UINT;
    if (base == VT_I2) return vt == VT_BOOL;
    return false;
}

template <class T>
inline constexpr bool isInterface = std::is_base_of_v<IUnknown, T>;

// Reads the value of a variant already converted to scalarVt<T>().
template <class T>
T readScalar(const VARIANT& v) {
    T out{};
    std::memcpy(&out, &v.llVal, sizeof(T));
    return out;
}
template <class T>
void writeScalar(VARIANT& v, VARTYPE vt, T value) {
    v.vt = vt;
    v.llVal = 0;
    std::memcpy(&v.llVal, &value, sizeof(T));
}

// Conversions the argument holders share (implemented in the library).
SCOPE_COM_API HRESULT argToType(const VARIANT* src, VARTYPE vt, VARIANT* tmp);
SCOPE_COM_API HRESULT argToUnknown(const VARIANT* src, IUnknown** out);
SCOPE_COM_API const VARIANT* argDeref(const VARIANT* src);
SCOPE_COM_API void storeArrayResult(VARIANT* result, SAFEARRAY* array);

template <class P>
struct InArg;  // a parameter given by value

template <class P>
requires isScalar<P>
struct InArg<P> {
    P value{};
    HRESULT load(VARIANT* src) {
        Variant tmp;
        HRESULT hr = argToType(src, scalarVt<P>(), &tmp);
        if (SUCCEEDED(hr)) value = readScalar<P>(tmp);
        return hr;
    }
    P get() { return value; }
};

template <>
struct InArg<BSTR> {
    Variant tmp;
    BSTR value = nullptr;
    HRESULT load(VARIANT* src) {
        const VARIANT* v = argDeref(src);
        if (v->vt == VT_BSTR) {
            value = v->bstrVal;
            return S_OK;
        }
        HRESULT hr = argToType(src, VT_BSTR, &tmp);
        if (SUCCEEDED(hr)) value = tmp.bstrVal;
        return hr;
    }
    BSTR get() { return value; }
};
template <>
struct InArg<const OLECHAR*> : InArg<BSTR> {};

template <class I>
requires isInterface<I>
struct InArg<I*> {
    ComPtr<I> value;
    HRESULT load(VARIANT* src) {
        ComPtr<IUnknown> unk;
        HRESULT hr = argToUnknown(src, unk.put());
        if (FAILED(hr) || !unk) return hr;
        if constexpr (std::is_same_v<I, IUnknown>) {
            value = unk;
            return S_OK;
        } else {
            hr = unk->QueryInterface(uuidof<I>(), value.putVoid());
            return FAILED(hr) ? DISP_E_TYPEMISMATCH : S_OK;
        }
    }
    I* get() { return value.get(); }
};

template <>
struct InArg<VARIANT> {
    VARIANT value{};
    HRESULT load(VARIANT* src) {
        value = (src->vt == (VT_BYREF | VT_VARIANT) && src->pvarVal) ? *src->pvarVal : *src;
        return S_OK;
    }
    VARIANT get() { return value; }
};

template <>
struct InArg<SAFEARRAY*> {
    SAFEARRAY* value = nullptr;
    HRESULT load(VARIANT* src) {
        const VARIANT* v = argDeref(src);
        if (!(v->vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
        value = v->parray;
        return S_OK;
    }
    SAFEARRAY* get() { return value; }
};

template <class P>
struct RefArg;  // an [out] or [in, out] pointer parameter: a VT_BYREF argument

template <class S>
requires isScalar<std::remove_const_t<S>>
struct RefArg<S*> {
    S* value = nullptr;
    HRESULT load(VARIANT* src) {
        if (!(src->vt & VT_BYREF) || !byrefMatches<std::remove_const_t<S>>(src->vt & ~VT_BYREF) ||
            !src->byref)
            return DISP_E_TYPEMISMATCH;
        value = static_cast<S*>(src->byref);
        return S_OK;
    }
    S* get() { return value; }
};
template <>
struct RefArg<BSTR*> {
    BSTR* value = nullptr;
    HRESULT load(VARIANT* src) {
        if (src->vt != (VT_BYREF | VT_BSTR) || !src->pbstrVal) return DISP_E_TYPEMISMATCH;
        value = src->pbstrVal;
        return S_OK;
    }
    BSTR* get() { return value; }
};
template <class I>
requires isInterface<I>
struct RefArg<I**> {
    I** value = nullptr;
    HRESULT load(VARIANT* src) {
        constexpr VARTYPE vt = std::is_base_of_v<IDispatch, I> ? VT_DISPATCH : VT_UNKNOWN;
        if (src->vt != (VT_BYREF | vt) || !src->byref) return DISP_E_TYPEMISMATCH;
        value = static_cast<I**>(src->byref);
        return S_OK;
    }
    I** get() { return value; }
};
template <>
struct RefArg<SAFEARRAY**> {
    SAFEARRAY** value = nullptr;
    HRESULT load(VARIANT* src) {
        if ((src->vt & (VT_BYREF | VT_ARRAY)) != (VT_BYREF | VT_ARRAY) || !src->pparray)
            return DISP_E_TYPEMISMATCH;
        value = src->pparray;
        return S_OK;
    }
    SAFEARRAY** get() { return value; }
};
template <>
struct RefArg<VARIANT*> {
    VARIANT* value = nullptr;
    Variant copy;
    HRESULT load(VARIANT* src) {
        if (src->vt == (VT_BYREF | VT_VARIANT)) {
            if (!src->pvarVal) return DISP_E_TYPEMISMATCH;
            value = src->pvarVal;
            return S_OK;
        }
        HRESULT hr = VariantCopy(&copy, src);
        value = &copy;
        return hr;
    }
    VARIANT* get() { return value; }
};

template <class P>
struct IsRefParam : std::false_type {};
template <class S>
struct IsRefParam<S*>
    : std::bool_constant<!isInterface<std::remove_const_t<S>> && !std::is_same_v<S, OLECHAR> &&
                         !std::is_same_v<S, const OLECHAR> && !std::is_same_v<S, SAFEARRAY>> {};

template <class P>
using ArgHolder = std::conditional_t<IsRefParam<P>::value, RefArg<P>, InArg<P>>;

template <class P>
struct RetArg;  // the [out, retval] parameter
template <class S>
requires isScalar<S>
struct RetArg<S*> {
    S value{};
    S* get() { return &value; }
    void store(VARIANT* result) { writeScalar(*result, resultVt<S>(), value); }
};
template <>
struct RetArg<BSTR*> {
    BSTR value = nullptr;
    ~RetArg() { SysFreeString(value); }
    BSTR* get() { return &value; }
    void store(VARIANT* result) {
        result->vt = VT_BSTR;
        result->bstrVal = std::exchange(value, nullptr);
    }
};
template <class I>
requires isInterface<I>
struct RetArg<I**> {
    I* value = nullptr;
    ~RetArg() {
        if (value) value->Release();
    }
    I** get() { return &value; }
    void store(VARIANT* result) {
        if constexpr (std::is_base_of_v<IDispatch, I>) {
            result->vt = VT_DISPATCH;
            result->pdispVal = static_cast<IDispatch*>(std::exchange(value, nullptr));
        } else {
            result->vt = VT_UNKNOWN;
            result->punkVal = static_cast<IUnknown*>(std::exchange(value, nullptr));
        }
    }
};
template <>
struct RetArg<VARIANT*> {
    Variant value;
    VARIANT* get() { return &value; }
    void store(VARIANT* result) {
        *result = value;
        VariantInit(&value);
    }
};
template <>
struct RetArg<SAFEARRAY**> {
    SAFEARRAY* value = nullptr;
    ~RetArg() { SafeArrayDestroy(value); }
    SAFEARRAY** get() { return &value; }
    void store(VARIANT* result) { storeArrayResult(result, std::exchange(value, nullptr)); }
};

template <class M>
struct MethodTraits;
template <class C, class... P>
struct MethodTraits<HRESULT (STDMETHODCALLTYPE C::*)(P...)> {
    using Class = C;
    using Params = std::tuple<P...>;
    static constexpr size_t count = sizeof...(P);
};

// One argument holder per parameter; the last is the result holder for a retval method.
template <class Params, bool Retval, class Seq>
struct HolderTuple;
template <class Params, bool Retval, size_t... I>
struct HolderTuple<Params, Retval, std::index_sequence<I...>> {
    static constexpr size_t n = sizeof...(I);
    using type =
        std::tuple<std::conditional_t<Retval && I == n - 1, RetArg<std::tuple_element_t<I, Params>>,
                                      ArgHolder<std::tuple_element_t<I, Params>>>...>;
};

template <auto Method, bool Retval>
HRESULT invokeMethod(IDispatch* self, VARIANT** args, VARIANT* result, UINT* failedArg) {
    using Traits = MethodTraits<decltype(Method)>;
    using C = typename Traits::Class;
    static_assert(std::is_base_of_v<IDispatch, C>, "dispatch methods belong to dual interfaces");
    constexpr size_t n = Traits::count;
    static_assert(!Retval || n > 0, "a retval method needs a parameter for the result");
    constexpr size_t argCount = Retval ? n - 1 : n;
    return [&]<size_t... I>(std::index_sequence<I...>)->HRESULT {
        typename HolderTuple<typename Traits::Params, Retval, std::index_sequence<I...>>::type
            holders{};
        HRESULT hr = S_OK;
        (void)((I >= argCount || SUCCEEDED(hr =
                                               [&] {
                                                   if constexpr (I < argCount) {
                                                       HRESULT h =
                                                           std::get<I>(holders).load(args[I]);
                                                       if (FAILED(h))
                                                           *failedArg = static_cast<UINT>(I);
                                                       return h;
                                                   } else {
                                                       return S_OK;
                                                   }
                                               }())) &&
               ...);
        if (FAILED(hr)) return hr;
        hr = (static_cast<C*>(self)->*Method)(std::get<I>(holders).get()...);
        if constexpr (Retval) {
            if (SUCCEEDED(hr) && result) std::get<n - 1>(holders).store(result);
        }
        return hr;
    }
    (std::make_index_sequence<n>{});
}

template <auto Method, bool retval>
DispEntry makeEntry(DISPID id, const char* name, DispKind kind,
                    std::initializer_list<const char*> params) {
    constexpr size_t n = MethodTraits<decltype(Method)>::count;
    DispEntry e;
    e.id = id;
    e.name = name;
    e.kind = kind;
    e.retval = retval;
    e.argCount = static_cast<UINT>(retval ? n - 1 : n);
    for (const char* p : params) e.paramNames.emplace_back(p);
    e.invoke = &invokeMethod<Method, retval>;
    return e;
}

}  // namespace detail

// A method whose parameters are all arguments.
template <auto Method>
DispEntry dispMethod(DISPID id, const char* name, std::initializer_list<const char*> params = {}) {
    return detail::makeEntry<Method, false>(id, name, DispKind::Method, params);
}
// A method whose last parameter is [out, retval]; also callable as a property get.
template <auto Method>
DispEntry dispMethodRet(DISPID id, const char* name,
                        std::initializer_list<const char*> params = {}) {
    return detail::makeEntry<Method, true>(id, name, DispKind::Method, params);
}
// A property get: the last parameter is the [out, retval] value.
template <auto Method>
DispEntry dispPropGet(DISPID id, const char* name, std::initializer_list<const char*> params = {}) {
    return detail::makeEntry<Method, true>(id, name, DispKind::PropertyGet, params);
}
// A property put: the last parameter is the value (named DISPID_PROPERTYPUT).
template <auto Method>
DispEntry dispPropPut(DISPID id, const char* name, std::initializer_list<const char*> params = {}) {
    return detail::makeEntry<Method, false>(id, name, DispKind::PropertyPut, params);
}

}  // namespace com
