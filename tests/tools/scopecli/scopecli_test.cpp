// scopecli as a user runs it, against the virtual instrument.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

struct CliRun {
    int exitCode = -1;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class ScopeCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each case has its own registry and lock folder: cases run in
        // parallel on the same demo device.
        dir_ = std::string(std::getenv("HOME")) + "/" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::system(("rm -rf " + quote(dir_)).c_str());
        ::mkdir(dir_.c_str(), 0700);
        ::mkdir((dir_ + "/run").c_str(), 0700);
    }

    CliRun scopecli(const std::vector<std::string>& args, const std::string& env = "") {
        std::string command = "env XDG_RUNTIME_DIR=" + quote(dir_ + "/run") +
                              " SCOPE_REGISTRY_USER=" + quote(dir_ + "/user.json") +
                              " SCOPE_REGISTRY_SYSTEM=" + quote(dir_ + "/system.json") + " " + env +
                              " " + quote(SCOPECLI_PATH);
        for (const auto& a : args) command += " " + quote(a);
        command += " >" + quote(dir_ + "/out") + " 2>" + quote(dir_ + "/err") + " </dev/null";
        const int status = std::system(command.c_str());
        CliRun r;
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = slurp(dir_ + "/out");
        r.err = slurp(dir_ + "/err");
        return r;
    }

    std::string dir_;
};

}  // namespace

TEST_F(ScopeCliTest, ListShowsTheDemoDevice) {
    const CliRun r = scopecli({"--demo", "list"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, MatchesRegex("0\torvx2_000001\t.*orvx2_000001.*\n"));
}

TEST_F(ScopeCliTest, InfoRegistersScopeCoreOnceAndDescribesTheInstrument) {
    const CliRun first = scopecli({"--demo", "info"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_THAT(first.err, HasSubstr("registered ScopeCore"));
    EXPECT_THAT(first.out, HasSubstr("family:      orvx2\n"));
    EXPECT_THAT(first.out, HasSubstr("firmware:    2.5 (15/03/12)\n"));
    EXPECT_THAT(first.out, HasSubstr("library:     1.2\n"));
    EXPECT_THAT(first.out, HasSubstr("calibration: offsets A "));

    const CliRun second = scopecli({"info"}, "SCOPE_BRIDGE=sim");
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.out, first.out);
}

TEST_F(ScopeCliTest, ExchangePrintsTheReplyAndFailsWithoutOne) {
    CliRun r = scopecli({"--demo", "exchange", "0x26", "--read", "2"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "01 02\n");
    r = scopecli({"--demo", "exchange", "4", "--read=1", "--data", "00 01"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "aa\n");
    r = scopecli({"--demo", "exchange", "7", "--read", "4", "--timeout", "50"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr("request 0x07 failed"));
    r = scopecli({"--demo", "info", "--serial", "ofull"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr("no instrument could be opened"));
}

TEST_F(ScopeCliTest, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"list", "extra"},
        {"list", "--serial", "orvx2"},
        {"info", "--read", "2"},
        {"exchange"},
        {"exchange", "256"},
        {"exchange", "1", "--value", "70000"},
        {"exchange", "1", "--data", "abc"},
        {"exchange", "1", "--data", "zz"},
        {"exchange", "1", "--read"},
        {"log"},
        {"log", "export"},
        {"--bogus"},
    };
    for (const auto& args : cases) {
        const CliRun r = scopecli(args);
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(r.exitCode, 2) << joined;
        EXPECT_THAT(r.err, MatchesRegex("scopecli: [^\n]+\n")) << joined;
        EXPECT_EQ(r.out, "") << joined;
    }
}

TEST_F(ScopeCliTest, HelpNamesEveryCommand) {
    const CliRun r = scopecli({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    for (const char* word :
         {"list", "info", "exchange REQUEST", "log export FILE", "--demo", "--serial", "--guid",
          "--value", "--index", "--data", "--read", "--timeout", "Exit status"})
        EXPECT_THAT(r.out, HasSubstr(word));
}

TEST_F(ScopeCliTest, LogExportWritesTheRunsLog) {
    const std::string file = dir_ + "/scope.log";
    const CliRun r = scopecli({"--demo", "log", "export", file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string bytes = slurp(file);
    std::string ascii;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) ascii += bytes[i];
    EXPECT_THAT(ascii, HasSubstr("Evt: ---Exported to " + file));
    EXPECT_THAT(ascii, HasSubstr("Msg: SiDriver::WLB: Succeeded"));

    const CliRun bad = scopecli({"--demo", "log", "export", dir_ + "/no/such/dir/x.log"});
    EXPECT_EQ(bad.exitCode, 1);
}
