// The log client without a usable TraceLog (none chosen, file missing, or a
// library without TraceLog's exports): everything still works, lines go to
// stderr only when SCOPECORE_DEBUG_LOG=1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "scopecore/log/log.h"
#include "scopecore/log/log_internal.h"

namespace {

// Returns true only when SCOPECORE_DEBUG_LOG is exactly "1". An unset variable or any other value
// counts as off.
bool debugOn() {
    const char* v = std::getenv("SCOPECORE_DEBUG_LOG");
    return v && std::strcmp(v, "1") == 0;
}

// With no usable TraceLog there is no bound object, and ExportLog answers false instead of
// failing.
TEST(LogClientWithoutTraceLog, IsUnavailableAndExportAnswersFalse) {
    EXPECT_FALSE(scopecore::log().IsAvailable());
    EXPECT_EQ(scopecore::detail::boundTraceLog(), nullptr);
    EXPECT_FALSE(scopecore::log().ExportLog());
}

TEST(LogClientWithoutTraceLog, LinesReachStderrOnlyWhenEnabled) {
    ::testing::internal::CaptureStderr();
    scopecore::log().Error("e %d", 1);
    scopecore::log().Warning("w");
    scopecore::log().Message("m");
    scopecore::log().ErrorAt("f", "g.cpp", 9, "x");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // With debug output on, the lines use the same formats as the bound client, in call order.
    // With it off, stderr stays empty.
    EXPECT_EQ(err, debugOn() ? "Err: e 1\nWrg: w\nMsg: m\nErr: x  -  f in g.cpp:9\n" : "");
}

TEST(LogClientWithoutTraceLog, ManyThreadsLogSafely) {
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) scopecore::log().Message("thread %d line %d", t, i);
        });
    for (auto& th : threads) th.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (debugOn()) {
        // 4 threads × 500 lines gives 2000 newline-terminated lines. None may be lost or merged.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2000);
        // The last line of thread 3 must appear whole.
        EXPECT_NE(err.find("Msg: thread 3 line 499\n"), std::string::npos);
    } else {
        EXPECT_EQ(err, "");
    }
}

}  // namespace
