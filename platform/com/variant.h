// VARIANT and SAFEARRAY, the self-describing values and one-dimensional arrays
// that cross dispatch interfaces.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/export.h"
#include "platform/com/types.h"

struct IUnknown;
struct IDispatch;

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

// Only one-dimensional arrays are supported; the element type is kept by the
// runtime (SafeArrayGetVartype).
struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    void* pvData;
    SAFEARRAYBOUND rgsabound[1];
};
using LPSAFEARRAY = SAFEARRAY*;

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        void* byref;
        CHAR* pcVal;
        USHORT* puiVal;
        ULONG* pulVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
    };
};
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;

// Flags of VariantChangeType.
inline constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
inline constexpr USHORT VARIANT_ALPHABOOL = 0x02;  // booleans as "True"/"False" instead of "-1"/"0"

// Sets VT_EMPTY.
SCOPE_COM_API void VariantInit(VARIANT* v);
// Frees what the variant owns (BSTR, interface, array; never through VT_BYREF) and
// sets VT_EMPTY. E_INVALIDARG for null, DISP_E_BADVARTYPE for an unknown type
// (left untouched), DISP_E_ARRAYISLOCKED for a locked array.
SCOPE_COM_API HRESULT VariantClear(VARIANT* v);
// Clears dest, then deep-copies src (new BSTR, AddRef, array copy; VT_BYREF copies
// the reference). E_INVALIDARG for null, DISP_E_BADVARTYPE for an unknown type.
SCOPE_COM_API HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// As VariantCopy, but a VT_BYREF source is copied as the value it refers to.
SCOPE_COM_API HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src);
// Converts src (a VT_BYREF source is read through) to type vt into dest; dest may be
// src. Numbers convert with range checks (DISP_E_OVERFLOW), reals round half to even,
// booleans read as -1/0, text parses as a number or True/False (DISP_E_TYPEMISMATCH
// otherwise), numbers format as text with '.'. Impossible pairs: DISP_E_TYPEMISMATCH;
// unknown types: DISP_E_BADVARTYPE. On failure dest is left as it was.
SCOPE_COM_API HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags,
                                        VARTYPE vt);
SCOPE_COM_API HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID lcid,
                                          USHORT flags, VARTYPE vt);

// A new one-dimensional array of zeroed elements (null BSTRs, VT_EMPTY variants, null
// interfaces); null for an unsupported element type, cDims != 1 or no memory.
// Element types: VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_INT, VT_UINT, VT_I8,
// VT_UI8, VT_R4, VT_R8, VT_BOOL, VT_ERROR, VT_BSTR, VT_VARIANT, VT_UNKNOWN, VT_DISPATCH.
SCOPE_COM_API SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* bounds);
SCOPE_COM_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count);
// Frees the array and its elements; S_OK for null, DISP_E_ARRAYISLOCKED while locked.
SCOPE_COM_API HRESULT SafeArrayDestroy(SAFEARRAY* array);
// A deep copy (new BSTRs, AddRef'ed interfaces) in *copy.
SCOPE_COM_API HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy);
SCOPE_COM_API HRESULT SafeArrayLock(SAFEARRAY* array);
// E_UNEXPECTED when the array is not locked.
SCOPE_COM_API HRESULT SafeArrayUnlock(SAFEARRAY* array);
// Locks the array and answers its data; pair with SafeArrayUnaccessData.
SCOPE_COM_API HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
SCOPE_COM_API HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
SCOPE_COM_API UINT SafeArrayGetDim(SAFEARRAY* array);
SCOPE_COM_API UINT SafeArrayGetElemsize(SAFEARRAY* array);
// Bounds of dimension dim (1-based); DISP_E_BADINDEX for another dimension.
SCOPE_COM_API HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound);
SCOPE_COM_API HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound);
SCOPE_COM_API HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt);
// Copies element *index into *value (BSTRs and variants deep-copied, interfaces
// AddRef'ed); DISP_E_BADINDEX outside the bounds.
SCOPE_COM_API HRESULT SafeArrayGetElement(SAFEARRAY* array, LONG* index, void* value);
// Stores a copy of the value at *index. For VT_BSTR, VT_UNKNOWN and VT_DISPATCH
// `value` is the BSTR or interface pointer itself; otherwise it points to the value.
SCOPE_COM_API HRESULT SafeArrayPutElement(SAFEARRAY* array, LONG* index, void* value);

namespace com {

// Owns one VARIANT and clears it on destruction.
class Variant : public VARIANT {
public:
    Variant() { VariantInit(this); }
    Variant(const Variant& other) : Variant() { VariantCopy(this, &other); }
    Variant& operator=(const Variant& other) {
        if (this != &other) VariantCopy(this, &other);
        return *this;
    }
    ~Variant() { VariantClear(this); }
    // Frees the current value and answers the slot for an [out] VARIANT parameter.
    VARIANT* out() {
        VariantClear(this);
        return this;
    }
};

}  // namespace com
