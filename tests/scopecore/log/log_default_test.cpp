// With no override the client finds libtracelog.so on its own.
#include <gtest/gtest.h>

#include "scopecore/log/log.h"
#include "scopecore/log/log_internal.h"
#include "tests/tracelog/tracelog_test_util.h"

TEST(LogClientDefaultLookup, FindsTraceLog) {
    ASSERT_TRUE(scopecore::log().IsAvailable());
    TraceLog* tl = scopecore::detail::boundTraceLog();
    ASSERT_NE(tl, nullptr);
    tl->table->Clear(tl);
    scopecore::log().Warning("found");
    EXPECT_EQ(tracelog_test::drainAll(tl), u"Wrn: found\r\n");
}
