// A stand-in for libscopecore.so: a module holding the log client, built in a
// folder of its own with a copy of libtracelog.so beside it.
#include "scopecore/log/log_internal.h"

extern "C" __attribute__((visibility("default"))) TraceLog* probe_bound_tracelog() {
    return scopecore::detail::boundTraceLog();
}
