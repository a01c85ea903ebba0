// The command-line switches: substring, any letter case, first rule wins.
#include "benchscope/shell/command_line.h"

#include <gtest/gtest.h>

namespace {

using bench::shell::CommandLine;
using bench::shell::parse_command_line;

// Starts from a default CommandLine and applies each edit in order, so a case lists only the
// fields it changes.
CommandLine expect(std::initializer_list<void (*)(CommandLine&)> edits) {
    CommandLine cl;
    for (auto e : edits) e(cl);
    return cl;
}

TEST(CommandLineTest, Switches) {
    struct Case {
        std::vector<std::string> args;
        CommandLine want;
    };
    // Matching is by substring and ignores case: "xx-DeBuGyy" sets debug, "-MU" sets update_mode 2
    // and "/-du" sets 1.
    const Case cases[] = {
        {{}, {}},
        {{"-MU"}, expect({[](CommandLine& c) { c.update_mode = 2; }})},
        {{"/-du"}, expect({[](CommandLine& c) { c.update_mode = 1; }})},
        {{"xx-DeBuGyy"}, expect({[](CommandLine& c) { c.debug = true; }})},
        {{"-setup"}, expect({[](CommandLine& c) { c.setup = true; }})},
        {{"-Motor"}, expect({[](CommandLine& c) { c.motor = true; }})},
        {{"-all"}, expect({[](CommandLine& c) { c.all = true; }})},
        {{"-clbr"}, expect({[](CommandLine& c) { c.clbr = true; }})},
        // One argument, first matching rule only.
        {{"-MU-DEBUG"}, expect({[](CommandLine& c) { c.update_mode = 2; }})},
        {{"-debug-all"}, expect({[](CommandLine& c) { c.debug = true; }})},
        // Several arguments each count; the later update switch wins.
        {{"-MU", "-DU", "-CLBR"},
         expect(
             {[](CommandLine& c) { c.update_mode = 1; }, [](CommandLine& c) { c.clbr = true; }})},
        {{"debug", "MU", "--motorway"}, expect({[](CommandLine& c) { c.motor = true; }})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // The case's arguments are printed on failure, and CommandLine is compared field by field
        // through its operator==.
        EXPECT_EQ(parse_command_line(c.args), c.want);
    }
}

// The port's own options never trip the switches, their values neither.
TEST(CommandLineTest, DemoOptionsAreTakenOutFirst) {
    // The screenshot path contains "-debug" and "-mu", but it is taken as the option's value
    // before any switch is matched.
    const CommandLine cl = parse_command_line(
        {"--demo", "--demo-screenshot", "/tmp/x-debug-mu/shot.png", "--demo-seconds=2.5", "-clbr"});
    EXPECT_TRUE(cl.demo);
    EXPECT_EQ(cl.demo_screenshot, "/tmp/x-debug-mu/shot.png");
    EXPECT_DOUBLE_EQ(cl.demo_seconds, 2.5);
    EXPECT_FALSE(cl.debug);
    EXPECT_EQ(cl.update_mode, 0);
    EXPECT_TRUE(cl.clbr);
    EXPECT_TRUE(cl.errors.empty());
    // The demo flags match no switch themselves.
    for (const char* flag : {"--demo", "--demo-screenshot", "--demo-seconds"})
        EXPECT_FALSE(bench::shell::match_switch(flag).has_value()) << flag;
}

TEST(CommandLineTest, BadDemoValuesAreReportedNotTaken) {
    // A non-numeric, negative or missing value, or a missing path, gives exactly one error.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--demo-seconds", "abc"},
                                                 {"--demo-seconds=-1"},
                                                 {"--demo-seconds"},
                                                 {"--demo-screenshot"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const CommandLine cl = parse_command_line(args);
        EXPECT_EQ(cl.errors.size(), 1u);
        // The seconds then stay at their default of 3.0.
        EXPECT_DOUBLE_EQ(cl.demo_seconds, 3.0);
    }
}

}  // namespace
