// The main window with the program's own pages, as the program starts it.
#include "benchscope/shell/pages.h"
#include "tests/benchscope/shell/shell_fixture.h"

namespace shell_test {
namespace {

class RealPagesTest : public ShellTest {};

TEST_F(RealPagesTest, StartsAndClosesWithTheRealPages) {
    configure({{{"serial", "orvx2_000391"}}});
    auto o = options();
    o.pageFactory = bench::shell::createPages;
    auto& w = start(std::move(o));
    EXPECT_EQ(w.pages().size(), 5);
    EXPECT_TRUE(context->deviceOpen());
    EXPECT_TRUE(messages.empty());
    stop();
    EXPECT_NE(ini::IniFile(settingsFile()).ReadInteger("pos", "fmMainLeft", -9999), -9999);
}

}  // namespace
}  // namespace shell_test
