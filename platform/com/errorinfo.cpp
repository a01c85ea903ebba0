/*
 * Keeps one error object per thread and implements the calls that create, store and read it. A
 * failing method fills an ErrorInfo from CreateErrorInfo through ICreateErrorInfo, queries it for
 * IErrorInfo and stores it with SetErrorInfo. GetErrorInfo takes it out again, and com::setError
 * runs that whole sequence in one call.
 */
#include "platform/com/errorinfo.h"

#include <mutex>

#include "platform/com/comptr.h"
#include "platform/com/object.h"

namespace {

// Every accessor takes mutex_, so one error object may be filled on one thread and read on
// another.
class ErrorInfo : public com::ObjectRoot, public IErrorInfo, public ICreateErrorInfo {
public:
    using Interfaces = com::InterfaceList<IErrorInfo, ICreateErrorInfo>;

    STDMETHODIMP GetGUID(GUID* guid) override {
        if (!guid) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        *guid = guid_;
        return S_OK;
    }
    STDMETHODIMP GetSource(BSTR* out) override { return get(source_, out); }
    STDMETHODIMP GetDescription(BSTR* out) override { return get(description_, out); }
    STDMETHODIMP GetHelpFile(BSTR* out) override { return get(helpFile_, out); }
    STDMETHODIMP GetHelpContext(DWORD* out) override {
        if (!out) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        *out = helpContext_;
        return S_OK;
    }

    STDMETHODIMP SetGUID(REFGUID guid) override {
        std::lock_guard lock(mutex_);
        guid_ = guid;
        return S_OK;
    }
    STDMETHODIMP SetSource(LPOLESTR text) override { return set(source_, text); }
    STDMETHODIMP SetDescription(LPOLESTR text) override { return set(description_, text); }
    STDMETHODIMP SetHelpFile(LPOLESTR text) override { return set(helpFile_, text); }
    STDMETHODIMP SetHelpContext(DWORD context) override {
        std::lock_guard lock(mutex_);
        helpContext_ = context;
        return S_OK;
    }

private:
    HRESULT get(const std::u16string& field, BSTR* out) {
        if (!out) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        *out = SysAllocStringLen(field.data(), static_cast<UINT>(field.size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT set(std::u16string& field, LPOLESTR text) {
        std::lock_guard lock(mutex_);
        // A null text clears the field instead of being read.
        field = text ? std::u16string(text) : std::u16string();
        return S_OK;
    }

    std::mutex mutex_;
    GUID guid_{};
    std::u16string source_, description_, helpFile_;
    DWORD helpContext_ = 0;
};

// Each thread sees only its own slot, so an error set on one thread is never picked up by another.
thread_local com::ComPtr<IErrorInfo> t_errorInfo;

}  // namespace

HRESULT SetErrorInfo(ULONG, IErrorInfo* info) {
    t_errorInfo = com::ComPtr<IErrorInfo>(info);
    return S_OK;
}

HRESULT GetErrorInfo(ULONG, IErrorInfo** info) {
    if (!info) return E_POINTER;
    *info = t_errorInfo.detach();
    return *info ? S_OK : S_FALSE;
}

HRESULT CreateErrorInfo(ICreateErrorInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    // With no outer unknown this makes a stand-alone object, queries it for ICreateErrorInfo and
    // drops the creation reference, so the caller holds the only one.
    return com::createInstance<ErrorInfo>(nullptr, IID_ICreateErrorInfo,
                                          reinterpret_cast<void**>(info));
}

namespace com {

HRESULT setError(std::string_view source, REFIID iid, std::string_view description,
                 HRESULT result) {
    ComPtr<ICreateErrorInfo> create;
    // A creation failure is not reported: the thread's error information is then left as it was,
    // and result is still answered.
    if (SUCCEEDED(CreateErrorInfo(create.put()))) {
        std::u16string src = toUtf16(source);
        std::u16string desc = toUtf16(description);
        create->SetGUID(iid);
        // The setters copy the text into their own strings, so src and desc may go out of scope
        // once this block ends.
        create->SetSource(src.data());
        create->SetDescription(desc.data());
        ComPtr<IErrorInfo> info;
        if (SUCCEEDED(create.as(&info))) SetErrorInfo(0, info.get());
    }
    return result;
}

std::string currentErrorDescription() {
    // Unlike GetErrorInfo this leaves the slot filled, so a later GetErrorInfo still receives the
    // object.
    if (!t_errorInfo) return {};
    Bstr text;
    if (FAILED(t_errorInfo->GetDescription(text.out()))) return {};
    return text.utf8();
}

}  // namespace com
