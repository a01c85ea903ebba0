// One QApplication for every oscilloscope-page test of a binary, made before
// the first test and skipped when the runner only lists the tests. The
// component runtime is initialised on the same (GUI) thread, as the program
// does, for the tests that open the virtual instrument.
#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

#include "platform/com/runtime.h"

namespace {

class OscQtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "bench_osc_test";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        com_ = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) == S_OK;
    }
    void TearDown() override {
        if (com_) CoUninitialize();
        app_.reset();
    }

private:
    std::unique_ptr<QApplication> app_;
    bool com_ = false;
};

[[maybe_unused]] ::testing::Environment* const kOscQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new OscQtEnvironment);

}  // namespace
