/*
 * Runs the table lookups behind IDispatch and the conversions that the argument holders call.
 * getIDsOfNames finds a member by name, ignoring ASCII case, and then its parameter positions.
 * invoke chooses the entry by DISPID and call flags and puts DISPPARAMS into declaration order. It
 * then calls the entry's invoker and reports failures either as an argument index or through
 * EXCEPINFO filled from the thread's error information.
 */
#include <cstring>

#include "platform/com/dispatch_impl.h"
#include "platform/com/errorinfo.h"

namespace com {

namespace {

// Folds only ASCII A to Z; other units must match exactly. "Reset" matches u"RESET" but not
// u"Resets", because b has to end exactly where a does.
bool sameName(std::string_view a, const OLECHAR* b) {
    std::u16string wide = toUtf16(a);
    size_t i = 0;
    for (; i < wide.size(); ++i) {
        char16_t x = wide[i], y = b[i];
        if (y == 0) return false;
        if (x < 0x80 && x >= 'A' && x <= 'Z') x = static_cast<char16_t>(x + 32);
        if (y < 0x80 && y >= 'A' && y <= 'Z') y = static_cast<char16_t>(y + 32);
        if (x != y) return false;
    }
    return b[i] == 0;
}

bool acceptsFlags(const DispEntry& e, WORD flags) {
    switch (e.kind) {
        case DispKind::Method:
            // A method with a result also answers a property get, and a property get also answers
            // a method call. A get and a put that share a DISPID are told apart only by these
            // flags.
            return (flags & DISPATCH_METHOD) || (e.retval && (flags & DISPATCH_PROPERTYGET));
        case DispKind::PropertyGet:
            return flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD);
        case DispKind::PropertyPut:
            return flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
    }
    return false;
}

void fillException(EXCEPINFO* info, HRESULT hr) {
    // Everything is zeroed first, so without error information only scode is set. The BSTRs that
    // are read go to the caller's EXCEPINFO.
    std::memset(info, 0, sizeof *info);
    info->scode = hr;
    IErrorInfo* error = nullptr;
    if (GetErrorInfo(0, &error) == S_OK && error) {
        error->GetSource(&info->bstrSource);
        error->GetDescription(&info->bstrDescription);
        error->GetHelpFile(&info->bstrHelpFile);
        error->GetHelpContext(&info->dwHelpContext);
        error->Release();
    }
}

}  // namespace

HRESULT DispatchTable::getIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, DISPID* ids) const {
    if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if (!names || !ids) return E_POINTER;
    if (count == 0) return E_INVALIDARG;
    // Every id starts as DISPID_UNKNOWN, so any name left unmatched already reads that way.
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    if (!names[0]) return DISP_E_UNKNOWNNAME;
    const DispEntry* member = nullptr;
    for (const DispEntry& e : entries_)
        if (sameName(e.name, names[0])) {
            member = &e;
            break;
        }
    if (!member) return DISP_E_UNKNOWNNAME;
    ids[0] = member->id;
    HRESULT hr = S_OK;
    for (UINT i = 1; i < count; ++i) {
        if (names[i])
            for (size_t p = 0; p < member->paramNames.size(); ++p)
                if (sameName(member->paramNames[p], names[i])) ids[i] = static_cast<DISPID>(p);
        // An unknown parameter name sets the result to DISP_E_UNKNOWNNAME while the other ids are
        // still filled.
        if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT DispatchTable::invoke(IDispatch* self, DISPID id, REFIID iid, WORD flags,
                              DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                              UINT* argErr) const {
    if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    const DispEntry* entry = nullptr;
    for (const DispEntry& e : entries_)
        if (e.id == id && acceptsFlags(e, flags)) {
            entry = &e;
            break;
        }
    if (!entry) return DISP_E_MEMBERNOTFOUND;
    if (!params) return E_INVALIDARG;
    if (params->cNamedArgs > params->cArgs || (params->cArgs && !params->rgvarg) ||
        (params->cNamedArgs && !params->rgdispidNamedArgs))
        return E_INVALIDARG;
    // Counts must match exactly; there are no optional arguments.
    if (params->cArgs != entry->argCount) return DISP_E_BADPARAMCOUNT;

    // Arguments in declaration order; rgvarg has the positional ones reversed
    // after the named ones.
    std::vector<VARIANT*> args(entry->argCount, nullptr);
    UINT positional = params->cArgs - params->cNamedArgs;
    // With cArgs 3 and one named argument, args[0] = rgvarg[2] and args[1] = rgvarg[1]; the named
    // rgvarg[0] then goes to the slot its DISPID names.
    for (UINT k = 0; k < positional; ++k) args[k] = &params->rgvarg[params->cArgs - 1 - k];
    for (UINT j = 0; j < params->cNamedArgs; ++j) {
        DISPID named = params->rgdispidNamedArgs[j];
        UINT k;
        if (named == DISPID_PROPERTYPUT && entry->kind == DispKind::PropertyPut && entry->argCount)
            k = entry->argCount - 1;
        else if (named >= 0 && static_cast<UINT>(named) < entry->argCount)
            k = static_cast<UINT>(named);
        else
            k = entry->argCount;
        // Covers a DISPID outside the parameters and a slot already filled. argErr = j is the
        // named argument's index in rgvarg, since named arguments come first there.
        if (k >= entry->argCount || args[k]) {
            if (argErr) *argErr = j;
            return DISP_E_PARAMNOTFOUND;
        }
        args[k] = &params->rgvarg[j];
    }

    // Cleared first, so a method that stores nothing leaves VT_EMPTY.
    if (result) VariantInit(result);
    // The invoker names the argument it could not convert; failures of the
    // method itself leave `failed` alone and travel as exceptions.
    constexpr UINT kNone = ~0u;
    UINT failed = kNone;
    HRESULT hr;
    try {
        // Exceptions become HRESULTs here, so none leaves through the interface.
        hr = entry->invoke(self, args.data(), result, &failed);
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    } catch (...) {
        hr = E_FAIL;
    }
    if (FAILED(hr) && failed != kNone) {
        if (argErr && failed < args.size())
            *argErr = static_cast<UINT>(args[failed] - params->rgvarg);
        return hr;
    }
    if (FAILED(hr) && excepInfo) {
        fillException(excepInfo, hr);
        return DISP_E_EXCEPTION;
    }
    return hr;
}

namespace detail {

const VARIANT* argDeref(const VARIANT* src) {
    // Unwraps one level of VARIANT reference; a null pvarVal leaves the argument as it is.
    if (src->vt == (VT_BYREF | VT_VARIANT) && src->pvarVal) return src->pvarVal;
    return src;
}

HRESULT argToType(const VARIANT* src, VARTYPE vt, VARIANT* tmp) {
    // The converted value lands in tmp, which the caller owns and clears.
    return VariantChangeType(tmp, argDeref(src), 0, vt);
}

HRESULT argToUnknown(const VARIANT* src, IUnknown** out) {
    *out = nullptr;
    VARIANT view;
    VariantInit(&view);
    const VARIANT* v = argDeref(src);
    // A referenced interface is copied into a view that holds no reference; only *out gets an
    // AddRef.
    if (v->vt == (VT_BYREF | VT_UNKNOWN) || v->vt == (VT_BYREF | VT_DISPATCH)) {
        if (!v->ppunkVal) return DISP_E_TYPEMISMATCH;
        view.vt = v->vt & ~VT_BYREF;
        view.punkVal = *v->ppunkVal;
        v = &view;
    }
    // Empty and null arguments pass as a null pointer with success.
    if (v->vt == VT_EMPTY || v->vt == VT_NULL) return S_OK;
    if (v->vt != VT_UNKNOWN && v->vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
    if (v->punkVal) {
        v->punkVal->AddRef();
        *out = v->punkVal;
    }
    return S_OK;
}

void storeArrayResult(VARIANT* result, SAFEARRAY* array) {
    VARTYPE vt = VT_EMPTY;
    // The array's element type gives VT_ARRAY | vt. A null array, or one whose type cannot be
    // read, leaves the result VT_EMPTY.
    if (array && SUCCEEDED(SafeArrayGetVartype(array, &vt))) {
        result->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
        result->parray = array;
    } else {
        VariantInit(result);
    }
}

}  // namespace detail
}  // namespace com
