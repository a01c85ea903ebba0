// The log client bound to the real TraceLog (SCOPECORE_TRACELOG names it);
// lines are read back through TraceLog's own table.
#include "scopecore/log/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "scopecore/log/log_internal.h"
#include "tests/tracelog/tracelog_test_util.h"

namespace {

using namespace tracelog_test;

// Fixture for tests that need the client bound to TraceLog. Each test starts from an emptied
// TraceLog queue, so drainAll returns only the lines that test produced.
class LogClientTest : public ::testing::Test {
protected:
    // SetUp stops at the first failed assertion, so tl_ is never read when TraceLog did not load
    // or the client holds no TraceLog object.
    void SetUp() override {
        ASSERT_TRUE(scopecore::log().IsAvailable()) << "TraceLog did not load";
        tl_ = scopecore::detail::boundTraceLog();
        ASSERT_NE(tl_, nullptr);
        // The client and its TraceLog are shared by every test in the process. Clearing through
        // TraceLog's own table drops lines an earlier test left queued.
        tl_->table->Clear(tl_);
    }
    // tl_ is the TraceLog object the client is bound to. The fixture only reads it and never
    // releases it.
    TraceLog* tl_ = nullptr;
};

// Each case emits one line and checks both sinks. stderr gets a narrow line ending in \n. TraceLog
// queues a UTF-16 line ending in \r\n. A warning shows as Wrg: on stderr and Wrn: in the queue.
TEST_F(LogClientTest, FormatsLinesForTraceLogAndStderr) {
    auto& log = scopecore::log();
    struct Case {
        const char* name;
        std::function<void()> emit;
        std::u16string queued;  // as TraceLog renders it
        std::string stderrLine;
    };
    // The long case expects all 5000 characters in both sinks, so no step of formatting may cut
    // the text short.
    const std::string longText(5000, 'a');
    // The ErrorAt cases fix the location suffix. With both a function and a file it is "  -  Open
    // in device.cpp:17". With the file only it is "  -  device.cpp:3". With the function only it
    // is "  -  Open", without the line number. With neither there is no suffix. In the malformed
    // case the bad bytes become U+FFFD in the queued line, while stderr gets the raw bytes
    // unchanged.
    const Case cases[] = {
        {"error", [&] { log.Error("code %d, %s", 42, "bad"); }, u"Err: code 42, bad\r\n",
         "Err: code 42, bad\n"},
        {"warning", [&] { log.Warning("w%c", '!'); }, u"Wrn: w!\r\n", "Wrg: w!\n"},
        {"message", [&] { log.Message("m %.2f", 1.5); }, u"Msg: m 1.50\r\n", "Msg: m 1.50\n"},
        {"located", [&] { log.ErrorAt("Open", "device.cpp", 17, "failed %d", 5); },
         u"Err: failed 5  -  Open in device.cpp:17\r\n",
         "Err: failed 5  -  Open in device.cpp:17\n"},
        {"file only", [&] { log.ErrorAt(nullptr, "device.cpp", 3, "x"); },
         u"Err: x  -  device.cpp:3\r\n", "Err: x  -  device.cpp:3\n"},
        {"function only", [&] { log.ErrorAt("Open", nullptr, 3, "x"); }, u"Err: x  -  Open\r\n",
         "Err: x  -  Open\n"},
        {"no location", [&] { log.ErrorAt(nullptr, nullptr, 3, "x"); }, u"Err: x\r\n", "Err: x\n"},
        {"empty text", [&] { log.Message("%s", ""); }, u"Msg: \r\n", "Msg: \n"},
        {"utf-8",
         [&] {
             log.Message("%s", "\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0 \xF0\x9F\x94\x8C");
         },
         u"Msg: \u041e\u0448\u0438\u0431\u043a\u0430 \U0001F50C\r\n",
         "Msg: \xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0 \xF0\x9F\x94\x8C\n"},
        {"malformed utf-8", [&] { log.Message("%s", "\xFF\xC3 ok \xE2\x82"); },
         u"Msg: \uFFFD\uFFFD ok \uFFFD\uFFFD\r\n", "Msg: \xFF\xC3 ok \xE2\x82\n"},
        {"long", [&] { log.Warning("%s", longText.c_str()); }, u"Wrn: " + u16(longText) + u"\r\n",
         "Wrg: " + longText + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        c.emit();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderrLine);
        // drainAll also empties the queue, so the next case starts from nothing.
        EXPECT_EQ(drainAll(tl_), c.queued);
    }
}

// Four threads write 1000 lines each, alternating Message and ErrorAt. Each line has a
// thread-specific padding, so a line torn or spliced by another thread cannot match its expected
// text.
TEST_F(LogClientTest, LinesFromSeveralThreadsNeverInterleave) {
    constexpr int kThreads = 4;
    constexpr int kLines = 1000;
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // The padding is t*40 'p' characters: 0 for thread 0 and 120 for thread 3. Lines from
            // different threads therefore differ in length as well as content.
            const std::string pad(static_cast<size_t>(t) * 40, 'p');
            for (int i = 0; i < kLines; ++i) {
                if (i % 2)
                    scopecore::log().ErrorAt("worker", "pool.cpp", t, "thread %d line %d %s", t, i,
                                             pad.c_str());
                else
                    scopecore::log().Message("thread %d line %d %s", t, i, pad.c_str());
            }
        });
    }
    for (auto& th : threads) th.join();
    const std::string err = ::testing::internal::GetCapturedStderr();

    // next[t] is the line number expected next from thread t. Lines of different threads may mix,
    // but each thread's own lines must arrive in order.
    std::vector<int> next(kThreads, 0);
    for (const std::u16string& line : splitLines(drainAll(tl_))) {
        // Narrowing one code unit per char is enough here because every line in this test is
        // ASCII.
        const std::string narrow(line.begin(), line.end());
        int t = -1, i = -1;
        // The +5 skips the five-character prefix "Msg: " or "Err: " so sscanf starts at the body.
        ASSERT_EQ(std::sscanf(narrow.c_str() + 5, "thread %d line %d", &t, &i), 2) << narrow;
        ASSERT_TRUE(t >= 0 && t < kThreads) << narrow;
        ASSERT_EQ(i, next[static_cast<size_t>(t)]) << narrow;
        const std::string body = "thread " + std::to_string(t) + " line " + std::to_string(i) +
                                 " " + std::string(static_cast<size_t>(t) * 40, 'p');
        const std::string expected =
            i % 2 ? "Err: " + body + "  -  worker in pool.cpp:" + std::to_string(t)
                  : "Msg: " + body;
        ASSERT_EQ(narrow, expected);
        // stderr carries the same whole line.
        EXPECT_NE(err.find(expected + "\n"), std::string::npos) << expected;
        ++next[static_cast<size_t>(t)];
    }
    // No line may be lost: every thread must have reached kLines.
    for (int n : next) EXPECT_EQ(n, kLines);
}

// In this environment ExportLog answers false, and calling it must leave the queued lines in
// place.
TEST_F(LogClientTest, ExportLogAnswersFalseWithoutTheDialog) {
    scopecore::log().Message("kept");
    EXPECT_FALSE(scopecore::log().ExportLog());
    EXPECT_EQ(drainAll(tl_), u"Msg: kept\r\n");
}

}  // namespace
