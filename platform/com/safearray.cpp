/*
 * Implements one-dimensional SAFEARRAYs whose element type is kept in a hidden Block header just
 * before the SAFEARRAY, so every function recovers the type from the array pointer alone. Element
 * storage is one calloc'd buffer. BSTR, interface and VARIANT elements own their contents, which
 * copyElement duplicates and clearElement releases, while other types are copied bytewise. The
 * lock count in cLocks changes atomically: Lock and AccessData raise it, Unlock and UnaccessData
 * lower it, and Destroy refuses while it is non-zero.
 */
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/com/dispatch.h"
#include "platform/com/variant.h"
#include "platform/com/vartype_size.h"

// Every array is allocated with a hidden header in front that records its
// element type, so SafeArrayGetVartype needs no feature flags.
namespace {

struct Block {
    VARTYPE vt;
    SAFEARRAY array;
};

constexpr USHORT FADF_BSTR = 0x0100;
constexpr USHORT FADF_UNKNOWN = 0x0200;
constexpr USHORT FADF_DISPATCH = 0x0400;
constexpr USHORT FADF_VARIANT = 0x0800;

ULONG elementSize(VARTYPE vt) {
    if (vt == VT_VARIANT) return sizeof(VARIANT);
    return static_cast<ULONG>(com::detail::valueSize(vt));
}

// Steps back from the embedded SAFEARRAY to its enclosing Block, so it holds only for arrays
// allocated by SafeArrayCreate.
Block* blockOf(SAFEARRAY* a) {
    return reinterpret_cast<Block*>(reinterpret_cast<char*>(a) - offsetof(Block, array));
}

VARTYPE vtOf(SAFEARRAY* a) {
    return blockOf(a)->vt;
}

// atomic_ref makes concurrent updates of the plain cLocks field atomic without changing the
// SAFEARRAY layout.
std::atomic_ref<ULONG> locks(SAFEARRAY* a) {
    return std::atomic_ref<ULONG>(a->cLocks);
}

void* elementAt(SAFEARRAY* a, ULONG i) {
    return static_cast<char*>(a->pvData) + size_t{i} * a->cbElements;
}

// Index -> offset, DISP_E_BADINDEX outside the bounds.
HRESULT offsetOf(SAFEARRAY* a, const LONG* index, ULONG* offset) {
    // Computed in 64 bits so extreme indexes and bounds cannot overflow; e.g. lLbound 1 and
    // cElements 3 accept indexes 1 to 3, while index 4 gives offset 3, which is rejected.
    int64_t i = int64_t{*index} - a->rgsabound[0].lLbound;
    if (i < 0 || i >= int64_t{a->rgsabound[0].cElements}) return DISP_E_BADINDEX;
    *offset = static_cast<ULONG>(i);
    return S_OK;
}

void clearElement(VARTYPE vt, void* p) {
    switch (vt) {
        case VT_BSTR:
            SysFreeString(*static_cast<BSTR*>(p));
            *static_cast<BSTR*>(p) = nullptr;
            break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            if (auto* unk = *static_cast<IUnknown**>(p)) unk->Release();
            *static_cast<IUnknown**>(p) = nullptr;
            break;
        case VT_VARIANT:
            VariantClear(static_cast<VARIANT*>(p));
            break;
        default:
            break;
    }
}

// Copies one element from src into the (cleared) slot dst.
HRESULT copyElement(VARTYPE vt, void* dst, const void* src, ULONG size) {
    switch (vt) {
        case VT_BSTR: {
            BSTR s = *static_cast<const BSTR*>(src);
            BSTR copy = s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr;
            // A null BSTR copies as null; only a failed allocation for a non-null string is an
            // error.
            if (s && !copy) return E_OUTOFMEMORY;
            *static_cast<BSTR*>(dst) = copy;
            return S_OK;
        }
        case VT_UNKNOWN:
        case VT_DISPATCH: {
            IUnknown* unk = *static_cast<IUnknown* const*>(src);
            if (unk) unk->AddRef();
            *static_cast<IUnknown**>(dst) = unk;
            return S_OK;
        }
        case VT_VARIANT:
            // The slot is initialized first so VariantCopy sees an empty destination instead of
            // arbitrary bytes.
            VariantInit(static_cast<VARIANT*>(dst));
            return VariantCopy(static_cast<VARIANT*>(dst), static_cast<const VARIANT*>(src));
        default:
            std::memcpy(dst, src, size);
            return S_OK;
    }
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* bounds) {
    if (cDims != 1 || !bounds) return nullptr;
    ULONG size = elementSize(vt);
    if (size == 0) return nullptr;
    ULONG count = bounds[0].cElements;
    // Caps the data at 2^31 bytes, with the division keeping the check itself from overflowing;
    // e.g. with 4-byte elements at most 536870912 elements are accepted.
    if (count > (uint64_t{1} << 31) / size) return nullptr;
    auto* block = new (std::nothrow) Block{};
    if (!block) return nullptr;
    block->vt = vt;
    SAFEARRAY* a = &block->array;
    a->cDims = 1;
    a->cbElements = size;
    a->rgsabound[0] = bounds[0];
    a->fFeatures = vt == VT_BSTR       ? FADF_BSTR
                   : vt == VT_UNKNOWN  ? FADF_UNKNOWN
                   : vt == VT_DISPATCH ? FADF_DISPATCH
                   : vt == VT_VARIANT  ? FADF_VARIANT
                                       : 0;
    // An empty array still gets one element so pvData is non-null; calloc's zeroing also leaves
    // every slot in the cleared state that copyElement expects.
    a->pvData = std::calloc(count ? count : 1, size);
    if (!a->pvData) {
        delete block;
        return nullptr;
    }
    return a;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count) {
    SAFEARRAYBOUND bound{count, lowerBound};
    return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* a) {
    if (!a) return S_OK;
    // A locked array is kept, since a caller may still hold the pointer from SafeArrayAccessData.
    if (locks(a).load() != 0) return DISP_E_ARRAYISLOCKED;
    VARTYPE vt = vtOf(a);
    for (ULONG i = 0; i < a->rgsabound[0].cElements; ++i) clearElement(vt, elementAt(a, i));
    std::free(a->pvData);
    delete blockOf(a);
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* a, SAFEARRAY** copy) {
    if (!copy) return E_POINTER;
    *copy = nullptr;
    if (!a) return S_OK;
    VARTYPE vt = vtOf(a);
    SAFEARRAY* c = SafeArrayCreate(vt, 1, a->rgsabound);
    if (!c) return E_OUTOFMEMORY;
    for (ULONG i = 0; i < a->rgsabound[0].cElements; ++i) {
        HRESULT hr = copyElement(vt, elementAt(c, i), elementAt(a, i), a->cbElements);
        if (FAILED(hr)) {
            // Destroying the partial copy releases the elements already copied; the remaining
            // slots are still zeroed.
            SafeArrayDestroy(c);
            return hr;
        }
    }
    *copy = c;
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* a) {
    if (!a) return E_INVALIDARG;
    locks(a).fetch_add(1);
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* a) {
    if (!a) return E_INVALIDARG;
    // The compare-exchange loop keeps the count from going below zero: a failed exchange reloads
    // n, and a zero seen on any pass answers E_UNEXPECTED.
    ULONG n = locks(a).load();
    do {
        if (n == 0) return E_UNEXPECTED;
    } while (!locks(a).compare_exchange_weak(n, n - 1));
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* a, void** data) {
    if (!a || !data) return E_INVALIDARG;
    locks(a).fetch_add(1);
    *data = a->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* a) {
    return SafeArrayUnlock(a);
}

UINT SafeArrayGetDim(SAFEARRAY* a) {
    return a ? a->cDims : 0;
}
UINT SafeArrayGetElemsize(SAFEARRAY* a) {
    return a ? a->cbElements : 0;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* a, UINT dim, LONG* bound) {
    if (!a || !bound) return E_INVALIDARG;
    if (dim != 1) return DISP_E_BADINDEX;
    *bound = a->rgsabound[0].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* a, UINT dim, LONG* bound) {
    if (!a || !bound) return E_INVALIDARG;
    if (dim != 1) return DISP_E_BADINDEX;
    *bound = static_cast<LONG>(int64_t{a->rgsabound[0].lLbound} + a->rgsabound[0].cElements - 1);
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* a, VARTYPE* vt) {
    if (!a || !vt) return E_INVALIDARG;
    *vt = vtOf(a);
    return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* a, LONG* index, void* value) {
    if (!a || !index || !value) return E_INVALIDARG;
    ULONG i;
    HRESULT hr = offsetOf(a, index, &i);
    if (FAILED(hr)) return hr;
    SafeArrayLock(a);
    hr = copyElement(vtOf(a), value, elementAt(a, i), a->cbElements);
    SafeArrayUnlock(a);
    return hr;
}

HRESULT SafeArrayPutElement(SAFEARRAY* a, LONG* index, void* value) {
    if (!a || !index) return E_INVALIDARG;
    VARTYPE vt = vtOf(a);
    // For BSTR and interface arrays the argument is itself the element and may be null, so it is
    // copied from the address of value; other types pass a pointer to the value.
    bool byValue = vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH;
    if (!value && !byValue) return E_INVALIDARG;
    ULONG i;
    HRESULT hr = offsetOf(a, index, &i);
    if (FAILED(hr)) return hr;
    // Copy first, so that a failed copy leaves the old element in place.
    alignas(VARIANT) unsigned char tmp[sizeof(VARIANT)];
    const void* src = byValue ? static_cast<const void*>(&value) : value;
    hr = copyElement(vt, tmp, src, a->cbElements);
    if (FAILED(hr)) return hr;
    // The lock is held only around the swap, after the copy has already succeeded.
    SafeArrayLock(a);
    clearElement(vt, elementAt(a, i));
    std::memcpy(elementAt(a, i), tmp, a->cbElements);
    SafeArrayUnlock(a);
    return S_OK;
}
