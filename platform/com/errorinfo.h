// Error information kept per thread: a failing method describes its failure
// with SetErrorInfo, the caller picks it up with GetErrorInfo.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

struct IErrorInfo : public IUnknown {
    SCOPE_COM_INTERFACE_ID(IErrorInfo, "{1CF2B120-547D-101B-8E65-08002B2BD119}");
    STDMETHOD(GetGUID)(GUID* guid) = 0;
    STDMETHOD(GetSource)(BSTR* source) = 0;
    STDMETHOD(GetDescription)(BSTR* description) = 0;
    STDMETHOD(GetHelpFile)(BSTR* helpFile) = 0;
    STDMETHOD(GetHelpContext)(DWORD* helpContext) = 0;
};

struct ICreateErrorInfo : public IUnknown {
    SCOPE_COM_INTERFACE_ID(ICreateErrorInfo, "{22F03340-547D-101B-8E65-08002B2BD119}");
    STDMETHOD(SetGUID)(REFGUID guid) = 0;
    STDMETHOD(SetSource)(LPOLESTR source) = 0;
    STDMETHOD(SetDescription)(LPOLESTR description) = 0;
    STDMETHOD(SetHelpFile)(LPOLESTR helpFile) = 0;
    STDMETHOD(SetHelpContext)(DWORD helpContext) = 0;
};

struct ISupportErrorInfo : public IUnknown {
    SCOPE_COM_INTERFACE_ID(ISupportErrorInfo, "{DF0B3D60-548F-101B-8E65-08002B2BD119}");
    // S_OK when methods of interface iid set error information, S_FALSE otherwise.
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID iid) = 0;
};

inline constexpr IID IID_IErrorInfo = IErrorInfo::kIid;
inline constexpr IID IID_ICreateErrorInfo = ICreateErrorInfo::kIid;
inline constexpr IID IID_ISupportErrorInfo = ISupportErrorInfo::kIid;

// Replaces the calling thread's error information (null clears it); AddRefs info.
SCOPE_COM_API HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);
// Hands the thread's error information to the caller and clears it; S_FALSE with
// *info null when there is none, E_POINTER for a null info.
SCOPE_COM_API HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info);
// A new, empty error object; query it for IErrorInfo to pass it to SetErrorInfo.
SCOPE_COM_API HRESULT CreateErrorInfo(ICreateErrorInfo** info);

namespace com {

// Sets the thread's error information to (source, iid, description) and answers
// `result` (E_FAIL by default), for `return com::setError(...)` in a method body.
SCOPE_COM_API HRESULT setError(std::string_view source, REFIID iid, std::string_view description,
                               HRESULT result = E_FAIL);

// The description of the thread's error information without taking it, "" when none.
SCOPE_COM_API std::string currentErrorDescription();

// Runs body (answering HRESULT or nothing) for a component method. A thrown
// std::exception, std::string or const char* becomes the thread's error information
// with the given source and interface, and the method answers E_FAIL; anything
// else thrown (bad_alloc included) answers E_FAIL without error information.
template <class Body>
HRESULT guarded(std::string_view source, REFIID iid, Body&& body) noexcept {
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            return S_OK;
        } else {
            return body();
        }
    } catch (const std::bad_alloc&) {
        return E_FAIL;
    } catch (const std::exception& e) {
        return setError(source, iid, e.what());
    } catch (const std::string& text) {
        return setError(source, iid, text);
    } catch (const char* text) {
        return setError(source, iid, text ? text : "");
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace com
