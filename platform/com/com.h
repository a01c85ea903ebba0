// The whole component runtime in one include.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/comptr.h"
#include "platform/com/dispatch.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/errorinfo.h"
#include "platform/com/guid.h"
#include "platform/com/object.h"
#include "platform/com/registry.h"
#include "platform/com/runtime.h"
#include "platform/com/server.h"
#include "platform/com/types.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
