// The client prefers the libtracelog.so beside its own module over the one on
// the loader path.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "tracelog/tracelog.h"

TEST(LogClientBesideLookup, LoadsTheCopyBesideItsModule) {
    const std::string dir = SCOPE_PROBE_DIR;
    void* module = dlopen((dir + "/libscopecore_log_probe.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto probe = reinterpret_cast<TraceLog* (*)()>(dlsym(module, "probe_bound_tracelog"));
    ASSERT_NE(probe, nullptr);
    TraceLog* tl = probe();
    ASSERT_NE(tl, nullptr) << "the client did not bind";

    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<const void*>(tl->table), &info), 0);
    EXPECT_EQ(std::string(info.dli_fname), dir + "/libtracelog.so");
    // Unloading releases the client's TraceLog object without trouble.
    EXPECT_EQ(dlclose(module), 0);
}
