// End to end against the virtual instrument: a 1 kHz sine of 2 V amplitude
// on channel A, acquired through the command layer and the acquisition
// workers, decoded and measured.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "benchscope/analog/acquisition_jobs.h"
#include "benchscope/analog/buffer_frame.h"
#include "benchscope/analog/measure.h"
#include "benchscope/instrument/device_session.h"
#include "platform/com/runtime.h"
#include "simulator/bench.h"

namespace bench::analog {
namespace {

namespace ins = bench::instrument;

class MeasureEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    }
    static void TearDownTestSuite() { CoUninitialize(); }

    void SetUp() override {
        // Cases run in parallel processes on devices of the same names: each
        // gets its own lock folder.
        static const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
        const std::string dir =
            runtime + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        mkdir(dir.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);

        sim::Bench::instance().configure(nlohmann::json{
            {"speed", "max"},
            {"devices",
             {{{"serial", "orvx2_000901"},
               {"signals", {{"A", {{"type", "sine"}, {"amplitude", 2}, {"frequency", 1000}}}}}}}}});
        ASSERT_TRUE(session.device_open());
        const auto flash = session.calibration_flash();
        ASSERT_TRUE(flash.has_value());
        tables = ins::reference_tables(ins::CalibrationLayout::Orvx2, false);
        ins::load_calibration(ins::CalibrationLayout::Orvx2, *flash, false, tables);
    }
    void TearDown() override { session.device_close(); }

    ins::OscSettings settings(bool stream) const {
        ins::OscSettings s;
        s.device = session.kind();
        s.a.on = true;
        s.a.volts_per_div = 1.0;
        s.time_per_div = 1e-3;
        s.stream = stream;
        s.capacity = stream ? 8192 : ins::kBufferFrameSamples;
        s.pretrigger = 100;
        s.trigger.on = true;
        s.trigger.source = ins::TriggerSource::ChannelA;
        s.trigger.edge = ins::TriggerEdge::Rising;
        s.trigger.level_a = 0.5;
        return s;
    }

    // The frequency is found from mean-level crossings interpolated between
    // samples: each end of the span may be off by up to a sample, so the
    // frequency is good to 2 Td over the span the crossings cover.
    static void expect_sine(const FrameParams& p, double td, std::size_t count) {
        ASSERT_TRUE(p.a.shown);
        EXPECT_FALSE(p.b.shown);
        const double span = (static_cast<double>(count) - 1000e-6 / td) * td;  // less a period
        const double f_tolerance = 1000 * 2 * td / span;
        EXPECT_NEAR(p.a.params.frequency, 1000, f_tolerance);
        EXPECT_NEAR(p.a.params.rms, std::sqrt(2.0), 0.02);
        EXPECT_NEAR(p.a.params.deviation, std::sqrt(2.0), 0.02);
        EXPECT_NEAR(p.a.params.mean, 0.0, 0.03);
        EXPECT_NEAR(p.a.params.maximum, 2.0, 0.05);
        EXPECT_NEAR(p.a.params.minimum, -2.0, 0.05);
    }

    ins::DeviceSession session;
    ins::CalibrationTables tables;
    std::unique_ptr<AnalogAcquisitionState> st = std::make_unique<AnalogAcquisitionState>();
};

TEST_F(MeasureEndToEnd, BufferFrameReadsTheSine) {
    const ins::AcquisitionCommand cmd = ins::osc_build_command(settings(false), tables);
    prepare_acquisition(session.link(), *st, cmd, 0);
    int polls = 0;
    OscBufferJob(session.link(), *st).execute([&] { return ++polls > 50; });
    ASSERT_TRUE(st->data_ready);
    ASSERT_EQ(decode_buffer_frame(*st, DecodeOptions{}), DecodeStatus::Ok);

    const FrameView frame = frame_view(*st);
    EXPECT_GT(frame.td, 0);
    EXPECT_GE(frame.a.size(), 2000u);
    expect_sine(measure_frame(frame), frame.td, frame.a.size());
}

TEST_F(MeasureEndToEnd, StreamFrameReadsTheSine) {
    // Free-running: the stream's level trigger needs its "before" counter at
    // 3 or 4 when the level is crossed, and a sine of exactly 200 samples a
    // period meets it at the same count every period, so whether it ever
    // fires depends on the phase the stream starts at.
    ins::OscSettings s = settings(true);
    s.trigger.on = false;
    const ins::AcquisitionCommand cmd = ins::osc_build_command(s, tables);
    prepare_acquisition(session.link(), *st, cmd, 0);
    // Some twenty 512-byte reads make the frame; give up long after that
    // rather than hang.
    int polls = 0;
    OscStreamJob(session.link(), *st, false).execute([&] { return ++polls > 2000; });
    ASSERT_TRUE(st->data_ready);

    const FrameView frame = frame_view(*st);
    EXPECT_EQ(frame.a.size(), 8192u);
    expect_sine(measure_frame(frame), frame.td, frame.a.size());
}

}  // namespace
}  // namespace bench::analog
