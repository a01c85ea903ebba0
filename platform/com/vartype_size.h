// Size of the value that a plain VARTYPE carries, shared by VARIANT and
// SAFEARRAY code. Internal to the runtime.
#pragma once

#include <cstddef>

#include "platform/com/variant.h"

namespace com::detail {

// 0 for types without a plain value (VT_EMPTY, VT_NULL, VT_VARIANT, arrays...).
inline std::size_t valueSize(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_UI1:
            return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return 2;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_ERROR:
            return 4;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
            return 8;
        case VT_BSTR:
        case VT_UNKNOWN:
        case VT_DISPATCH:
            return sizeof(void*);
        default:
            return 0;
    }
}

}  // namespace com::detail
