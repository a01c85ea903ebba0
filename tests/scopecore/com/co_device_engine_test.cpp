// CoDevice's acquisition engine methods as clients call them: through the
// interface and late bound by name, against the virtual instrument.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/scopecore/com/codevice_fixture.h"

using namespace codevicetest;
using ::testing::HasSubstr;

namespace {

// Every method of the engine, in slot order, called with harmless arguments.
struct EngineCall {
    const char* name;
    std::function<HRESULT(IDevice*)> call;
};

std::vector<EngineCall> engineCalls() {
    static BSTR guid = nullptr;
    static VARIANT_BOOL b;
    static LONG l, l2;
    static INT size;
    static double d[4];
    static SAFEARRAY* array;
    return {
        {"GetSynchroGUID", [](IDevice* x) { return x->GetSynchroGUID(&guid); }},
        {"SetSynchroGUID", [](IDevice* x) { return x->SetSynchroGUID(&guid, &b); }},
        {"ClearSynchroEvent", [](IDevice* x) { return x->ClearSynchroEvent(); }},
        {"SetStreamingPause", [](IDevice* x) { return x->SetStreamingPause(); }},
        {"ClearStreamingPause", [](IDevice* x) { return x->ClearStreamingPause(); }},
        {"SetStreamDataPartSize", [](IDevice* x) { return x->SetStreamDataPartSize(2000, &b); }},
        {"SetStreamingBuffersOptions",
         [](IDevice* x) { return x->SetStreamingBuffersOptions(0, 1024); }},
        {"SetStreamingDataOptions", [](IDevice* x) { return x->SetStreamingDataOptions(0); }},
        {"StartStreamingData", [](IDevice* x) { return x->StartStreamingData(); }},
        {"RestartStreaming", [](IDevice* x) { return x->RestartStreaming(); }},
        {"StopStreaming", [](IDevice* x) { return x->StopStreaming(); }},
        {"IsSynchro", [](IDevice* x) { return x->IsSynchro(&b); }},
        {"IsDataReady", [](IDevice* x) { return x->IsDataReady(&b); }},
        {"GetSynchroIndexes", [](IDevice* x) { return x->GetSynchroIndexes(&l, &l2, &b); }},
        {"GetSampleCount", [](IDevice* x) { return x->GetSampleCount(&l); }},
        {"GetChannelData", [](IDevice* x) { return x->GetChannelData(&array, &size, A); }},
        {"GetChannelSample", [](IDevice* x) { return x->GetChannelSample(0, A, d); }},
        {"GetChannelDataArray", [](IDevice* x) { return x->GetChannelDataArray(A, d, 0, 4, &l); }},
        {"SetChannelDataArray", [](IDevice* x) { return x->SetChannelDataArray(A, d, 0, 4, &l); }},
        {"GetVoltage", [](IDevice* x) { return x->GetVoltage(A, d); }},
        {"SetImmediateTriggerMode", [](IDevice* x) { return x->SetImmediateTriggerMode(); }},
        {"SetDependedTriggerMode", [](IDevice* x) { return x->SetDependedTriggerMode(); }},
        {"SetTrigger", [](IDevice* x) { return x->SetTrigger(A, Immediate, 0.0, &b); }},
        {"SetChannelOnOff", [](IDevice* x) { return x->SetChannelOnOff(A, On); }},
        {"SetPipeMode", [](IDevice* x) { return x->SetPipeMode(Pipe); }},
        {"SetPipeBufferSize", [](IDevice* x) { return x->SetPipeBufferSize(10000); }},
        {"SetTriggerEdge", [](IDevice* x) { return x->SetTriggerEdge(Rising); }},
        {"SetTriggerSource", [](IDevice* x) { return x->SetTriggerSource(ChannelA); }},
        {"SetTriggerType", [](IDevice* x) { return x->SetTriggerType(Absolute); }},
        {"SetTriggerLevel", [](IDevice* x) { return x->SetTriggerLevel(A, 0.0); }},
        {"SetDiffTriggerLevel", [](IDevice* x) { return x->SetDiffTriggerLevel(0.5); }},
        {"UseExtrenalClock", [](IDevice* x) { return x->UseExtrenalClock(0); }},
        {"SetTimerMultiplier", [](IDevice* x) { return x->SetTimerMultiplier(HzX10); }},
        {"SetTimeBase", [](IDevice* x) { return x->SetTimeBase(0.001); }},
        {"SetSamplingFrequency", [](IDevice* x) { return x->SetSamplingFrequency(1000); }},
        {"SetChannelMaxGain", [](IDevice* x) { return x->SetChannelMaxGain(A, 20.0); }},
        {"GetSyncMark", [](IDevice* x) { return x->GetSyncMark(A, 0, &l); }},
        {"SetSyncMark", [](IDevice* x) { return x->SetSyncMark(A, 0, 1); }},
        {"GetMarkCount", [](IDevice* x) { return x->GetMarkCount(A, &l2); }},
        {"GetChannelStatParam", [](IDevice* x) { return x->GetChannelStatParam(StatAvg, A, d); }},
        {"SetChannelSyncSkip", [](IDevice* x) { return x->SetChannelSyncSkip(A, 0); }},
        {"SetDecimation", [](IDevice* x) { return x->SetDecimation(Dec1to1); }},
        {"ReSync", [](IDevice* x) { return x->ReSync(); }},
        {"ClearData", [](IDevice* x) { return x->ClearData(); }},
        {"SetChannelClosed", [](IDevice* x) { return x->SetChannelClosed(A, 0); }},
    };
}

// The text a failing call left as the thread's error information.
std::string failure(HRESULT hr) {
    return hr == E_FAIL ? com::currentErrorDescription() : "HRESULT " + std::to_string(hr);
}

// A square wave between -1 and +1 V: low for the first 600 samples of every
// 1000, so that it rises at 600, 1600, 2600, ...
std::vector<double> squareWave(int n) {
    std::vector<double> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = (i % 1000) < 600 ? -1.0 : 1.0;
    return v;
}

class CoDeviceEngineTest : public CoDeviceTest {
protected:
    // One supported instrument with `signals`, opened through `c`.
    void open(Client& c, const std::string& serial,
              const nlohmann::json& signals = nlohmann::json::object()) {
        configure({{{"serial", serial}, {"signals", signals}}});
        ASSERT_EQ(c.initEx("*", "*"), -1);
    }

    static LONG sampleCount(Client& c) {
        LONG n = -1;
        EXPECT_EQ(c.device->GetSampleCount(&n), S_OK);
        return n;
    }
    static LONG markCount(Client& c, Channel channel) {
        LONG n = -1;
        EXPECT_EQ(c.device->GetMarkCount(channel, &n), S_OK);
        return n;
    }
    static std::vector<LONG> marks(Client& c, Channel channel) {
        std::vector<LONG> out(static_cast<std::size_t>(markCount(c, channel)));
        for (std::size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(c.device->GetSyncMark(channel, static_cast<LONG>(i), &out[i]), S_OK);
        return out;
    }
    static LONG write(Client& c, Channel channel, std::vector<double> v, LONG from) {
        LONG n = -1;
        EXPECT_EQ(
            c.device->SetChannelDataArray(channel, v.data(), from, static_cast<LONG>(v.size()), &n),
            S_OK);
        return n;
    }
    static double stat(Client& c, StatParam param, Channel channel) {
        double v = std::nan("");
        EXPECT_EQ(c.device->GetChannelStatParam(param, channel, &v), S_OK);
        return v;
    }
};

}  // namespace

TEST_F(CoDeviceEngineTest, EngineMethodsNeedInitOrInitEx) {
    configure(nlohmann::json::array());
    Client c;
    const auto expectAllRefused = [&](const char* when) {
        for (const auto& k : engineCalls()) {
            SetErrorInfo(0, nullptr);
            const HRESULT hr = k.call(c.device.get());
            EXPECT_EQ(hr, E_FAIL) << k.name << " " << when;
            EXPECT_EQ(failure(hr),
                      std::string("CCoDevice::") + k.name + ": Call Init or InitEx first")
                << when;
        }
        // It does nothing, engine or not.
        EXPECT_EQ(c.device->UseTrigger(VARIANT_TRUE), S_OK);
    };
    expectAllRefused("before Init");

    // Init without an instrument still makes an engine, one without a device.
    VARIANT_BOOL result = 7;
    ASSERT_EQ(c.device->Init(1, NormalAutoUpdate, &result), S_OK);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(c.device->SetSamplingFrequency(5000), S_OK);
    EXPECT_EQ(sampleCount(c), 0);
    double volts = 0;
    const HRESULT hr = c.device->GetVoltage(A, &volts);
    EXPECT_EQ(failure(hr), "Oscilloscope::GetVoltage: A device was not connected");

    // InitEx makes none when it fails, and Uninit takes it away.
    EXPECT_EQ(c.initEx("*", "*"), 0);
    expectAllRefused("after a failed InitEx");
    ASSERT_EQ(c.device->Init(1, NormalAutoUpdate, &result), S_OK);
    EXPECT_EQ(c.device->Uninit(), S_OK);
    expectAllRefused("after Uninit");
}

TEST_F(CoDeviceEngineTest, StreamDataPartSize) {
    Client c;
    open(c, "orvx2_000101");
    const std::string kBadSize = "Unspecifyed dataPartSize should be multiple of 5 and more than 0";
    struct Case {
        LONG size;
        HRESULT hr;
        VARIANT_BOOL result;
        std::string error;
    } cases[] = {
        {12, E_FAIL, 0, kBadSize},
        {0, E_FAIL, 0, kBadSize},
        {-5, E_FAIL, 0, kBadSize},
        {2001, E_FAIL, 0, kBadSize},
        {10000, S_OK, 1, ""},
        {5, S_OK, 1, ""},
        // Larger than the receive ring: no part of it could ever be taken.
        {262145, S_OK, 0, ""},
        {2000, S_OK, 1, ""},
    };
    for (const auto& k : cases) {
        SetErrorInfo(0, nullptr);
        VARIANT_BOOL result = 7;
        const HRESULT hr = c.device->SetStreamDataPartSize(k.size, &result);
        EXPECT_EQ(hr, k.hr) << k.size;
        EXPECT_EQ(result, k.result) << k.size;
        if (FAILED(hr)) {
            EXPECT_EQ(failure(hr), k.error) << k.size;
        }
    }
    c.device->Uninit();
}

TEST_F(CoDeviceEngineTest, SamplesOfEnabledAndDisabledChannels) {
    Client c;
    open(c, "orvx2_000102");
    std::vector<double> samples(10);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.25 * static_cast<double>(i) - 1;
    ASSERT_EQ(write(c, A, samples, 0), 10);
    EXPECT_EQ(sampleCount(c), 10);
    double v = 7;
    EXPECT_EQ(c.device->GetChannelSample(3, A, &v), S_OK);
    EXPECT_EQ(v, samples[3]);
    EXPECT_EQ(c.device->GetChannelSample(10, A, &v), S_OK);
    EXPECT_EQ(v, 0.0) << "a sample that was never stored";

    // B is off until the client turns it on.
    SetErrorInfo(0, nullptr);
    HRESULT hr = c.device->GetChannelSample(0, B, &v);
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(failure(hr), "An attempt of reading sample from a disabled channel");
    std::vector<double> buffer(4, 9.0);
    LONG n = -1;
    EXPECT_EQ(c.device->GetChannelDataArray(B, buffer.data(), 0, 4, &n), S_OK);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(buffer, std::vector<double>(4, 0.0));
    n = -1;
    hr = c.device->SetChannelDataArray(B, samples.data(), 0, 3, &n);
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(failure(hr), "An attempt of writing sample to a disabled channel");

    // A range that runs past the end reads what is there and zeroes the rest.
    std::vector<double> tail(8, 9.0);
    EXPECT_EQ(c.device->GetChannelDataArray(A, tail.data(), 6, 8, &n), S_OK);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(tail,
              (std::vector<double>{samples[6], samples[7], samples[8], samples[9], 0, 0, 0, 0}));
    // So does one that starts before the first sample.
    std::vector<double> head(4, 9.0);
    EXPECT_EQ(c.device->GetChannelDataArray(A, head.data(), -2, 4, &n), S_OK);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(head, (std::vector<double>{0, 0, samples[0], samples[1]}));
    const auto lines = c.exportLog();
    EXPECT_TRUE(contains(lines, "Err: An attempt of reading sample from a disabled channel"));
    EXPECT_TRUE(contains(lines, "Err: Index incorrect"));

    // Writes overwrite or append; one that would leave a gap is refused.
    EXPECT_EQ(write(c, A, {5.0, 6.0}, 12), 0);
    EXPECT_EQ(sampleCount(c), 10);
    EXPECT_EQ(write(c, A, {5.0, 6.0}, 10), 2);
    EXPECT_EQ(write(c, A, {4.0}, 0), 1);
    EXPECT_EQ(sampleCount(c), 12);
    EXPECT_EQ(c.device->GetChannelSample(0, A, &v), S_OK);
    EXPECT_EQ(v, 4.0);

    // With both channels on, the count is B's.
    ASSERT_EQ(c.device->SetChannelOnOff(B, On), S_OK);
    EXPECT_EQ(write(c, B, {1, 2, 3, 4}, 0), 4);
    EXPECT_EQ(sampleCount(c), 4);
    ASSERT_EQ(c.device->SetChannelOnOff(A, Off), S_OK);
    EXPECT_EQ(sampleCount(c), 4);
    ASSERT_EQ(c.device->SetChannelOnOff(A, On), S_OK);
    ASSERT_EQ(c.device->SetChannelOnOff(B, Off), S_OK);
    EXPECT_EQ(sampleCount(c), 12);

    SetErrorInfo(0, nullptr);
    hr = c.device->GetChannelDataArray(A, nullptr, 0, 3, &n);
    EXPECT_EQ(failure(hr), "CCoDevice::GetChannelDataArray: buffer is NULL");
    EXPECT_EQ(c.device->GetChannelDataArray(A, nullptr, 0, 0, &n), S_OK);
    EXPECT_EQ(n, 0);

    EXPECT_EQ(c.device->ClearData(), S_OK);
    EXPECT_EQ(sampleCount(c), 0);
    c.device->Uninit();
}

TEST_F(CoDeviceEngineTest, StatisticsAndMarksFromStoredSamples) {
    Client c;
    open(c, "orvx2_000103");
    ASSERT_EQ(c.device->SetChannelOnOff(B, On), S_OK);
    ASSERT_EQ(write(c, A, squareWave(4000), 0), 4000);
    ASSERT_EQ(write(c, B, squareWave(4000), 0), 4000);
    VARIANT_BOOL ok = 0;
    ASSERT_EQ(c.device->SetTrigger(A, AbsoluteRisingEdge, 0.0, &ok), S_OK);
    EXPECT_EQ(ok, 1);
    ASSERT_EQ(c.device->SetTrigger(B, AbsoluteRisingEdge, 0.0, &ok), S_OK);
    ASSERT_EQ(c.device->ReSync(), S_OK);

    // -1 V for 60 % of the time, +1 V for 40 %.
    const struct {
        StatParam param;
        double value;
    } stats[] = {{StatAvg, -0.2}, {StatSigma, std::sqrt(1 - 0.04)}, {StatMin, -1}, {StatMax, 1}};
    for (const auto& k : stats) {
        EXPECT_NEAR(stat(c, k.param, A), k.value, 1e-9) << k.param;
        EXPECT_NEAR(stat(c, k.param, B), k.value, 1e-9) << k.param;
    }

    // The rises are at 600, 1600, 2600 and 3600. The engine's first trigger
    // went to its synchronisation group; the others are A's marks, more than
    // 500 samples apart. B's marks must lie 3000 apart: only 3600 is one,
    // and with one mark on each channel it is also the first combined mark.
    EXPECT_EQ(marks(c, A), (std::vector<LONG>{1600, 2600, 3600}));
    EXPECT_EQ(marks(c, B), (std::vector<LONG>{3600}));
    EXPECT_EQ(marks(c, Sync), (std::vector<LONG>{3600}));

    // Now the device has its synchro: the first rise is a mark too.
    ASSERT_EQ(c.device->ReSync(), S_OK);
    EXPECT_EQ(marks(c, A), (std::vector<LONG>{600, 1600, 2600, 3600}));
    // Until the client clears it.
    ASSERT_EQ(c.device->ClearSynchroEvent(), S_OK);
    ASSERT_EQ(c.device->ReSync(), S_OK);
    EXPECT_EQ(marks(c, A), (std::vector<LONG>{1600, 2600, 3600}));

    // A combined mark waits for more marks of A than A's skip count.
    ASSERT_EQ(c.device->SetChannelSyncSkip(A, 4), S_OK);
    ASSERT_EQ(c.device->ReSync(), S_OK);
    EXPECT_EQ(markCount(c, Sync), 0);

    // Marks of the client's own; one the file does not hold reads as 0.
    EXPECT_EQ(c.device->SetSyncMark(Sync, 0, 77), S_OK);
    EXPECT_EQ(c.device->SetSyncMark(Sync, 1, 99), S_OK);
    EXPECT_EQ(marks(c, Sync), (std::vector<LONG>{77, 99}));
    LONG m = -1;
    EXPECT_EQ(c.device->GetSyncMark(A, 99, &m), S_OK);
    EXPECT_EQ(m, 0);

    // Triggers that never fire leave no marks.
    ASSERT_EQ(c.device->SetDependedTriggerMode(), S_OK);
    ASSERT_EQ(c.device->ReSync(), S_OK);
    EXPECT_EQ(markCount(c, A), 0);
    EXPECT_EQ(markCount(c, B), 0);

    ASSERT_EQ(c.device->ClearData(), S_OK);
    EXPECT_EQ(sampleCount(c), 0);
    EXPECT_EQ(stat(c, StatAvg, A), 0.0);
    EXPECT_EQ(stat(c, StatMin, A), 1e100);
    c.device->Uninit();
}

TEST_F(CoDeviceEngineTest, MisuseIsRefusedWithItsReason) {
    Client c;
    open(c, "orvx2_000104");
    VARIANT_BOOL b = 0;
    double d = 0;
    LONG l = 0;
    INT size = 0;
    SAFEARRAY* array = nullptr;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string kChannel = "ChannelToIndex: Unable to recoconize channel number ";
    const struct {
        std::function<HRESULT(IDevice*)> call;
        std::string error;
    } cases[] = {
        {[&](IDevice* x) { return x->SetTrigger(A, OscTriggerType(11), 0, &b); },
         "CCoDevice::SetTrigger: Unknown trigger 11"},
        {[&](IDevice* x) { return x->SetTrigger(A, OscTriggerType(-1), 0, &b); },
         "CCoDevice::SetTrigger: Unknown trigger -1"},
        {[&](IDevice* x) { return x->SetTrigger(Sync, Immediate, 0, &b); }, kChannel + "2"},
        {[&](IDevice* x) { return x->SetChannelOnOff(A, OnOff(2)); },
         "CCoDevice::SetChannelOnOff: Unknown OnOff 2"},
        {[&](IDevice* x) { return x->SetChannelOnOff(Channel(-1), On); }, kChannel + "-1"},
        {[&](IDevice* x) { return x->SetPipeMode(PipeMode(-1)); },
         "CCoDevice::SetPipeMode: Unknown mode -1"},
        {[&](IDevice* x) { return x->SetTriggerEdge(TriggerEdge(2)); },
         "CCoDevice::SetTriggerEdge: Unknown edge 2"},
        {[&](IDevice* x) { return x->SetTriggerSource(TriggerSource(3)); },
         "CCoDevice::SetTriggerSource: Unknown src 3"},
        {[&](IDevice* x) { return x->SetTriggerType(TriggerType(2)); },
         "CCoDevice::SetTriggerType: Unknown type 2"},
        {[&](IDevice* x) { return x->SetTimerMultiplier(TimerMultiplier(2)); },
         "CCoDevice::SetTimerMultiplier: Unknown multiplier 2"},
        {[&](IDevice* x) { return x->SetDecimation(Decimation(7)); },
         "CCoDevice::SetDecimation: Unknown Decimation 7"},
        {[&](IDevice* x) { return x->GetChannelStatParam(StatParam(8), A, &d); },
         "CCoDevice::GetChannelStatParam: Unknown StatParam 8"},
        {[&](IDevice* x) { return x->GetChannelStatParam(StatAvg, Sync, &d); }, kChannel + "2"},
        {[&](IDevice* x) { return x->SetSamplingFrequency(0); },
         "CCoDevice::SetSamplingFrequency: samplingFrequency should be more than 0"},
        {[&](IDevice* x) { return x->SetSamplingFrequency(nan); },
         "CCoDevice::SetSamplingFrequency: samplingFrequency should be more than 0"},
        {[&](IDevice* x) { return x->SetSamplingFrequency(inf); },
         "CCoDevice::SetSamplingFrequency: samplingFrequency should be more than 0"},
        {[&](IDevice* x) { return x->SetTimeBase(0); },
         "CCoDevice::SetTimeBase: timeBase should be more than 0"},
        {[&](IDevice* x) { return x->SetTimeBase(-0.001); },
         "CCoDevice::SetTimeBase: timeBase should be more than 0"},
        {[&](IDevice* x) { return x->SetTimeBase(1e-320); },
         "CCoDevice::SetTimeBase: timeBase should be more than 0"},
        {[&](IDevice* x) { return x->SetChannelMaxGain(A, 0); },
         "CCoDevice::SetChannelMaxGain: voltage should be more than 0"},
        {[&](IDevice* x) { return x->SetChannelMaxGain(Channel(7), 5); }, kChannel + "7"},
        {[&](IDevice* x) { return x->SetTriggerLevel(Sync, 0); }, kChannel + "2"},
        {[&](IDevice* x) { return x->SetChannelSyncSkip(Sync, 0); }, kChannel + "2"},
        {[&](IDevice* x) { return x->SetChannelClosed(Sync, 1); }, kChannel + "2"},
        {[&](IDevice* x) { return x->SetStreamingBuffersOptions(-1, 0); },
         "CCoDevice::SetStreamingBuffersOptions: preBufferSize should not be negative"},
        {[&](IDevice* x) { return x->SetStreamingBuffersOptions(0, -1); },
         "CCoDevice::SetStreamingBuffersOptions: synchroBufferSize should not be negative"},
        {[&](IDevice* x) { return x->SetPipeBufferSize(-1); },
         "CCoDevice::SetPipeBufferSize: size should not be negative"},
        {[&](IDevice* x) { return x->GetChannelSample(0, Sync, &d); }, kChannel + "2"},
        {[&](IDevice* x) { return x->GetChannelDataArray(Sync, &d, 0, 1, &l); }, kChannel + "2"},
        {[&](IDevice* x) { return x->GetVoltage(Sync, &d); }, kChannel + "2"},
        {[&](IDevice* x) { return x->GetSyncMark(Channel(3), 0, &l); }, kChannel + "3"},
        {[&](IDevice* x) { return x->GetMarkCount(Channel(-2), &l); }, kChannel + "-2"},
        {[&](IDevice* x) { return x->GetChannelData(&array, &size, A); },
         "GetChannelData: Unable to get the data. Call LoadStreamingData first.)"},
        {[&](IDevice* x) { return x->GetSampleCount(nullptr); },
         "CCoDevice::GetSampleCount: count is NULL"},
        {[&](IDevice* x) { return x->SetTrigger(A, Never, 0, nullptr); },
         "CCoDevice::SetTrigger: funcResult is NULL"},
    };
    for (const auto& k : cases) {
        SetErrorInfo(0, nullptr);
        const HRESULT hr = k.call(c.device.get());
        EXPECT_EQ(hr, E_FAIL) << k.error;
        EXPECT_EQ(failure(hr), k.error);
    }
    c.device->Uninit();
}

TEST_F(CoDeviceEngineTest, GetVoltageMeasuresTheInstrumentsInputs) {
    Client c;
    open(c, "orvx2_000105", {{"A", 3.1}, {"B", -1.3}});
    // 5 V and 2 V full scale: codes of 11.9 mV and 4.8 mV, of which the
    // 8-bit samples drop up to three.
    ASSERT_EQ(c.device->SetChannelMaxGain(A, 5.0), S_OK);
    ASSERT_EQ(c.device->SetChannelMaxGain(B, 2.0), S_OK);
    double v = 0;
    ASSERT_EQ(c.device->GetVoltage(B, &v), S_OK);
    EXPECT_NEAR(v, -1.3, 0.022);
    ASSERT_EQ(c.device->GetVoltage(A, &v), S_OK);
    EXPECT_NEAR(v, 3.1, 0.05);
    // It leaves only the measured channel on.
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(failure(c.device->GetChannelSample(0, B, &v)),
              "An attempt of reading sample from a disabled channel");
    c.device->Uninit();
}

TEST_F(CoDeviceEngineTest, SynchronisationGroupByName) {
    configure({{{"serial", "orvx2_000106"}}, {{"serial", "orvx2_000107"}}});
    Client first, second;
    ASSERT_EQ(first.initEx("*", "*", DeviceOpenModeOpen), -1);
    ASSERT_EQ(second.initEx("*", "*", DeviceOpenModeOpen), -1);

    // Each engine starts alone, in a group named by a GUID of its own.
    const std::string own = first.text(&IDevice::GetSynchroGUID);
    EXPECT_THAT(own, ::testing::MatchesRegex("[0-9A-F]+-[0-9A-F]+-[0-9A-F]+-[0-9A-F]+-[0-9A-F]+"));
    EXPECT_NE(own, second.text(&IDevice::GetSynchroGUID));

    const auto join = [](Client& c, const std::string& name) {
        Bstr text(name);
        BSTR p = text.get();
        VARIANT_BOOL result = 7;
        EXPECT_EQ(c.device->SetSynchroGUID(&p, &result), S_OK);
        return result;
    };
    EXPECT_EQ(join(first, "workshop-bench"), 1);
    EXPECT_EQ(join(second, "workshop-bench"), 1);
    EXPECT_EQ(first.text(&IDevice::GetSynchroGUID), "workshop-bench");
    EXPECT_EQ(second.text(&IDevice::GetSynchroGUID), "workshop-bench");
    // No group has an empty name: the engine stays where it is.
    EXPECT_EQ(join(first, ""), 0);
    EXPECT_EQ(first.text(&IDevice::GetSynchroGUID), "workshop-bench");
    // A name is 255 characters at most.
    EXPECT_EQ(join(second, std::string(300, 'g')), 1);
    EXPECT_EQ(second.text(&IDevice::GetSynchroGUID), std::string(255, 'g'));

    // Nobody in this library marks devices or groups synchronised.
    VARIANT_BOOL flag = 7;
    EXPECT_EQ(first.device->IsSynchro(&flag), S_OK);
    EXPECT_EQ(flag, 0);
    flag = 7;
    EXPECT_EQ(first.device->IsDataReady(&flag), S_OK);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(first.device->SetStreamingPause(), S_OK);
    EXPECT_EQ(first.device->ClearStreamingPause(), S_OK);
    EXPECT_EQ(first.device->ClearSynchroEvent(), S_OK);
    first.device->Uninit();
    second.device->Uninit();
}

// --- Late binding: a script client's view ---------------------------------------

namespace {

// Calls `name` on `device` through IDispatch with the arguments in their
// declaration order.
HRESULT callByName(IDispatch* device, const char16_t* name, std::vector<VARIANT> args,
                   VARIANT* result, EXCEPINFO* exception = nullptr, UINT* argErr = nullptr) {
    LPOLESTR member = const_cast<LPOLESTR>(name);
    DISPID id = 0;
    const HRESULT found = device->GetIDsOfNames(IID_NULL, &member, 1, 0, &id);
    if (FAILED(found)) return found;
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    return device->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, result, exception, argErr);
}

VARIANT i4(LONG v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_I4;
    x.lVal = v;
    return x;
}
VARIANT r8(double v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_R8;
    x.dblVal = v;
    return x;
}
VARIANT array(SAFEARRAY* a, VARTYPE vt = VT_R8) {
    VARIANT x;
    VariantInit(&x);
    x.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
    x.parray = a;
    return x;
}

// A safe array of doubles and what it holds.
struct DoubleArray {
    explicit DoubleArray(const std::vector<double>& v)
        : array(SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(v.size()))) {
        for (LONG i = 0; i < static_cast<LONG>(v.size()); ++i) {
            double x = v[static_cast<std::size_t>(i)];
            SafeArrayPutElement(array, &i, &x);
        }
    }
    ~DoubleArray() { SafeArrayDestroy(array); }
    std::vector<double> values() const {
        std::vector<double> v(array->rgsabound[0].cElements);
        for (LONG i = 0; i < static_cast<LONG>(v.size()); ++i)
            SafeArrayGetElement(array, &i, &v[static_cast<std::size_t>(i)]);
        return v;
    }
    SAFEARRAY* array;
};

}  // namespace

TEST_F(CoDeviceEngineTest, EveryEngineMethodHasTheDispatchIdOfItsSlot) {
    Client c;
    const char16_t* names[] = {
        u"GetSynchroGUID",
        u"SetSynchroGUID",
        u"ClearSynchroEvent",
        u"SetStreamingPause",
        u"ClearStreamingPause",
        u"SetStreamDataPartSize",
        u"SetStreamingBuffersOptions",
        u"SetStreamingDataOptions",
        u"StartStreamingData",
        u"RestartStreaming",
        u"StopStreaming",
        u"IsSynchro",
        u"IsDataReady",
        u"GetSynchroIndexes",
        u"GetSampleCount",
        u"GetChannelData",
        u"GetChannelSample",
        u"GetChannelDataArray",
        u"SetChannelDataArray",
        u"GetVoltage",
        u"GetDataFlash",
        u"SetImmediateTriggerMode",
        u"SetDependedTriggerMode",
        u"SetTrigger",
        u"SetChannelOnOff",
        u"SetPipeMode",
        u"SetPipeBufferSize",
        u"UseTrigger",
        u"SetTriggerEdge",
        u"SetTriggerSource",
        u"SetTriggerType",
        u"SetTriggerLevel",
        u"SetDiffTriggerLevel",
        u"UseExtrenalClock",
        u"SetTimerMultiplier",
        u"SetTimeBase",
        u"SetSamplingFrequency",
        u"SetChannelMaxGain",
        u"GetSyncMark",
        u"SetSyncMark",
        u"GetMarkCount",
        u"GetChannelStatParam",
        u"SetChannelSyncSkip",
        u"SetDecimation",
        u"ReSync",
        u"ClearData",
        u"SetChannelClosed",
    };
    DISPID expected = 0x60020010;  // slot 17
    for (const char16_t* name : names) {
        LPOLESTR member = const_cast<LPOLESTR>(name);
        DISPID id = 0;
        EXPECT_EQ(c.device->GetIDsOfNames(IID_NULL, &member, 1, 0, &id), S_OK) << com::toUtf8(name);
        EXPECT_EQ(id, expected++) << com::toUtf8(name);
    }
    EXPECT_EQ(expected, 0x6002003F);
}

// The calibration block is 512 bytes: by name, only a byte array that holds
// it is accepted, so a script cannot make the copy run past its buffer.
TEST_F(CoDeviceEngineTest, ScriptReadsTheCalibrationBlockOnlyIntoAnArrayThatHoldsIt) {
    Client c;
    open(c, "orvx2_000130", {{"A", 1.5}});
    IDispatch* device = c.device.get();
    com::Variant result;

    uint8_t lone = 0x5a;
    VARIANT byteRef;
    VariantInit(&byteRef);
    byteRef.vt = VT_BYREF | VT_UI1;
    byteRef.pbVal = &lone;
    SAFEARRAY* shortArray = SafeArrayCreateVector(VT_UI1, 0, 511);
    SAFEARRAY* doubles = SafeArrayCreateVector(VT_R8, 0, 512);
    for (VARIANT wrong : {byteRef, array(shortArray, VT_UI1), array(doubles), i4(0)}) {
        UINT argErr = 99;
        EXPECT_EQ(callByName(device, u"GetDataFlash", {wrong}, result.out(), nullptr, &argErr),
                  DISP_E_TYPEMISMATCH);
        EXPECT_EQ(argErr, 0u);
    }
    EXPECT_EQ(lone, 0x5a);
    SafeArrayDestroy(shortArray);
    SafeArrayDestroy(doubles);

    SAFEARRAY* block = SafeArrayCreateVector(VT_UI1, 0, 512);
    ASSERT_EQ(callByName(device, u"GetDataFlash", {array(block, VT_UI1)}, result.out()), S_OK);
    std::vector<uint8_t> got(512);
    for (LONG i = 0; i < 512; ++i)
        SafeArrayGetElement(block, &i, &got[static_cast<std::size_t>(i)]);
    SafeArrayDestroy(block);
    EXPECT_EQ(got, sim::Bench::instance().calibration("orvx2_000130"));
}

TEST_F(CoDeviceEngineTest, ScriptClientConfiguresAndReadsByName) {
    Client c;
    open(c, "orvx2_000108", {{"A", 1.5}});
    IDispatch* device = c.device.get();
    com::Variant result;
    EXPECT_EQ(callByName(device, u"SetSamplingFrequency", {r8(2000)}, result.out()), S_OK);
    EXPECT_EQ(callByName(device, u"SetChannelOnOff", {i4(B), i4(On)}, result.out()), S_OK);
    EXPECT_EQ(callByName(device, u"setchannelmaxgain", {i4(A), r8(5.0)}, result.out()), S_OK);

    // Samples in and out through safe arrays.
    DoubleArray in({0.5, 1.5, 2.5, 3.5, 4.5, 5.5});
    ASSERT_EQ(callByName(device, u"SetChannelDataArray", {i4(A), array(in.array), i4(0), i4(6)},
                         result.out()),
              S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 6);
    ASSERT_EQ(callByName(device, u"GetSampleCount", {}, result.out()), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 0) << "B is on, and B holds nothing";
    EXPECT_EQ(callByName(device, u"SetChannelOnOff", {i4(B), i4(Off)}, result.out()), S_OK);
    ASSERT_EQ(callByName(device, u"GetSampleCount", {}, result.out()), S_OK);
    EXPECT_EQ(result.lVal, 6);

    // A count beyond the array is held to the array.
    DoubleArray out(std::vector<double>(4, 9.0));
    ASSERT_EQ(callByName(device, u"GetChannelDataArray", {i4(A), array(out.array), i4(1), i4(100)},
                         result.out()),
              S_OK);
    EXPECT_EQ(result.lVal, 4);
    EXPECT_EQ(out.values(), (std::vector<double>{1.5, 2.5, 3.5, 4.5}));
    // So is one double by reference, as a script passes a variable.
    double one = 9.0;
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_R8;
    ref.pdblVal = &one;
    ASSERT_EQ(callByName(device, u"GetChannelDataArray", {i4(A), ref, i4(2), i4(50)}, result.out()),
              S_OK);
    EXPECT_EQ(result.lVal, 1);
    EXPECT_EQ(one, 2.5);
    // And an array by reference, inside a variant by reference.
    SAFEARRAY* held = out.array;
    VARIANT arrayRef;
    VariantInit(&arrayRef);
    arrayRef.vt = VT_BYREF | VT_ARRAY | VT_R8;
    arrayRef.pparray = &held;
    VARIANT outer;
    VariantInit(&outer);
    outer.vt = VT_BYREF | VT_VARIANT;
    outer.pvarVal = &arrayRef;
    ASSERT_EQ(
        callByName(device, u"GetChannelDataArray", {i4(A), outer, i4(3), i4(3)}, result.out()),
        S_OK);
    EXPECT_EQ(result.lVal, 3);
    EXPECT_EQ(out.values(), (std::vector<double>{3.5, 4.5, 5.5, 4.5}));
    // An array of anything but doubles is refused, and named as the culprit.
    SAFEARRAY* bytes = SafeArrayCreateVector(VT_UI1, 0, 64);
    UINT argErr = 99;
    EXPECT_EQ(callByName(device, u"GetChannelDataArray", {i4(A), array(bytes), i4(0), i4(8)},
                         result.out(), nullptr, &argErr),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 2u) << "the second of four, counted from the end";
    EXPECT_EQ(callByName(device, u"GetChannelDataArray", {i4(A), array(bytes, VT_R8), i4(0), i4(8)},
                         result.out()),
              DISP_E_TYPEMISMATCH)
        << "a byte array labelled as doubles";
    SafeArrayDestroy(bytes);

    ASSERT_EQ(callByName(device, u"GetChannelSample", {i4(3), i4(A)}, result.out()), S_OK);
    EXPECT_EQ(result.vt, VT_R8);
    EXPECT_EQ(result.dblVal, 3.5);
    ASSERT_EQ(callByName(device, u"ReSync", {}, result.out()), S_OK);
    ASSERT_EQ(callByName(device, u"GetChannelStatParam", {i4(StatMax), i4(A)}, result.out()), S_OK);
    EXPECT_EQ(result.vt, VT_R8);
    EXPECT_EQ(result.dblVal, 5.5);
    ASSERT_EQ(callByName(device, u"SetSyncMark", {i4(Sync), i4(0), i4(1234)}, result.out()), S_OK);
    ASSERT_EQ(callByName(device, u"GetSyncMark", {i4(Sync), i4(0)}, result.out()), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 1234);

    ASSERT_EQ(
        callByName(device, u"SetTrigger", {i4(A), i4(AbsoluteRisingEdge), r8(0.5)}, result.out()),
        S_OK);
    EXPECT_EQ(result.vt, VT_BOOL);
    EXPECT_EQ(result.boolVal, 1);

    // Texts: the group's name back as a string, a new one by reference.
    Bstr name("bench-7");
    VARIANT nameRef;
    VariantInit(&nameRef);
    nameRef.vt = VT_BYREF | VT_BSTR;
    BSTR p = name.get();
    nameRef.pbstrVal = &p;
    ASSERT_EQ(callByName(device, u"SetSynchroGUID", {nameRef}, result.out()), S_OK);
    EXPECT_EQ(result.vt, VT_BOOL);
    EXPECT_EQ(result.boolVal, 1);
    ASSERT_EQ(callByName(device, u"GetSynchroGUID", {}, result.out()), S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(com::bstrToUtf8(result.bstrVal), "bench-7");

    // The instrument answers through late binding as well.
    ASSERT_EQ(callByName(device, u"GetVoltage", {i4(A)}, result.out()), S_OK);
    EXPECT_EQ(result.vt, VT_R8);
    EXPECT_NEAR(result.dblVal, 1.5, 0.05);

    // Misuse arrives as an exception carrying the engine's text.
    EXCEPINFO exception{};
    EXPECT_EQ(callByName(device, u"SetStreamDataPartSize", {i4(12)}, result.out(), &exception),
              DISP_E_EXCEPTION);
    EXPECT_EQ(exception.scode, E_FAIL);
    EXPECT_EQ(com::bstrToUtf8(exception.bstrDescription),
              "Unspecifyed dataPartSize should be multiple of 5 and more than 0");
    EXPECT_EQ(com::bstrToUtf8(exception.bstrSource), "CoDevice");
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrHelpFile);
    c.device->Uninit();
}

// --- Streaming ----------------------------------------------------------------

namespace {

// The streaming command as the instrument received it: request 5 with its
// twelve configuration bytes.
struct StreamCommand {
    uint16_t value = 0;
    uint16_t index = 0;
    std::vector<uint8_t> config;
    bool bit(int k) const { return (config.at(0) >> k) & 1; }
};

// Waits for the next streaming command the device receives.
std::optional<StreamCommand> nextStreamCommand(const std::string& id, std::size_t after) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto requests = sim::Bench::instance().requests(id);
        for (std::size_t i = after; i < requests.size(); ++i)
            if (requests[i].code == 5 && requests[i].payload.size() == 12)
                return StreamCommand{requests[i].value, requests[i].index, requests[i].payload};
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

}  // namespace

// Each setting is checked where it ends up: in the configuration byte the
// virtual instrument received. Bit 0: 8-bit samples; 1: rate in Hz (x1);
// 2: external clock; 3: differential trigger; 4: external trigger source;
// 5: falling edge; 6: never sent; 7: streaming.
TEST_F(CoDeviceEngineTest, SettingsReachTheInstrumentsStreamingCommand) {
    Client c;
    const std::string id = "orvx2_000120";
    open(c, id, {{"A", 1.0}, {"B", -1.0}});
    IDevice* d = c.device.get();
    ASSERT_EQ(d->SetPipeMode(Pipe), S_OK);
    ASSERT_EQ(d->SetSamplingFrequency(1000), S_OK);
    struct Case {
        const char* what;
        std::function<void()> configure;
        uint8_t flags;  // byte 0 as expected
        uint8_t triggerChannel;
        uint8_t inputs;  // byte 9 of this board: which inputs are open
    } cases[] = {
        {"defaults", [] {}, 0x81, 8, 0x50},
        {"external clock", [&] { d->UseExtrenalClock(-1); }, 0x85, 8, 0x50},
        {"1 is not -1", [&] { d->UseExtrenalClock(1); }, 0x81, 8, 0x50},
        {"UseTrigger changes nothing", [&] { d->UseTrigger(-1); }, 0x81, 8, 0x50},
        {"differential", [&] { d->SetTriggerType(Differential); }, 0x89, 8, 0x50},
        {"absolute", [&] { d->SetTriggerType(Absolute); }, 0x81, 8, 0x50},
        {"external source", [&] { d->SetTriggerSource(External); }, 0x91, 8, 0x50},
        {"source B", [&] { d->SetTriggerSource(ChannelB); }, 0x81, 9, 0x50},
        {"falling", [&] { d->SetTriggerEdge(Falling); }, 0xA1, 9, 0x50},
        {"rising", [&] { d->SetTriggerEdge(Rising); }, 0x81, 9, 0x50},
        // The device rate (50 kHz) is too high for the x1 multiplier.
        {"x1 asked", [&] { d->SetTimerMultiplier(HzX1); }, 0x81, 9, 0x50},
        {"A closed", [&] { d->SetChannelClosed(A, -1); }, 0x81, 9, 0x40},
        {"B closed", [&] { d->SetChannelClosed(A, 0), d->SetChannelClosed(B, 1); }, 0x81, 9, 0x10},
    };
    for (const auto& k : cases) {
        k.configure();
        const std::size_t before = sim::Bench::instance().requests(id).size();
        ASSERT_EQ(d->StartStreamingData(), S_OK) << k.what;
        const auto command = nextStreamCommand(id, before);
        ASSERT_TRUE(command) << k.what;
        EXPECT_EQ(command->config[0], k.flags) << k.what;
        EXPECT_FALSE(command->bit(6)) << k.what;
        // One channel at 1 kHz: 50 samples averaged, 50 kHz in tens of Hz.
        EXPECT_EQ(command->value, 5000) << k.what;
        EXPECT_EQ(command->config[3], k.triggerChannel) << k.what;
        EXPECT_EQ(command->config[9], k.inputs) << k.what;
        ASSERT_EQ(d->StopStreaming(), S_OK) << k.what;
        EXPECT_FALSE(sim::Bench::instance().status(id).acquiring) << k.what;
    }
    c.device->Uninit();
}

// A client records a 50 Hz sine: configured through the methods, started,
// polled for its sample count, read back and stopped, as the recorder does.
TEST_F(CoDeviceEngineTest, StreamsTheSimulatedSignalIntoTheChannelStore) {
    Client c;
    const std::string id = "orvx2_000121";
    const double amplitude = 2.0, offset = 0.5, hz = 50.0, rate = 1000.0;
    open(
        c, id,
        {{"A", {{"type", "sine"}, {"amplitude", amplitude}, {"frequency", hz}, {"offset", offset}}},
         {"B", -1.25}});
    IDevice* d = c.device.get();
    ASSERT_EQ(d->SetChannelMaxGain(A, 5.0), S_OK);
    ASSERT_EQ(d->SetChannelMaxGain(B, 2.0), S_OK);
    ASSERT_EQ(d->SetSamplingFrequency(rate), S_OK);
    ASSERT_EQ(d->SetDecimation(Dec1to1), S_OK);
    ASSERT_EQ(d->SetChannelOnOff(A, On), S_OK);
    ASSERT_EQ(d->SetChannelOnOff(B, On), S_OK);
    VARIANT_BOOL ok = 0;
    ASSERT_EQ(d->SetStreamDataPartSize(10000, &ok), S_OK);
    ASSERT_EQ(ok, 1);
    ASSERT_EQ(d->SetPipeBufferSize(10000), S_OK);
    ASSERT_EQ(d->SetStreamingBuffersOptions(1000, 1000), S_OK);
    ASSERT_EQ(d->SetStreamingDataOptions(-1), S_OK);
    ASSERT_EQ(d->SetTrigger(A, AbsoluteRisingEdge, offset, &ok), S_OK);
    ASSERT_EQ(d->SetTrigger(B, Never, 0, &ok), S_OK);
    ASSERT_EQ(d->SetPipeMode(Pipe), S_OK);
    ASSERT_EQ(d->StartStreamingData(), S_OK);

    // Three simulated minutes.
    const LONG wanted = 180000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    LONG n = 0;
    while ((n = sampleCount(c)) < wanted && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(n, wanted);
    LONG pre = -1, synchro = -1;
    VARIANT_BOOL ready = 0;
    ASSERT_EQ(d->GetSynchroIndexes(&pre, &synchro, &ready), S_OK);
    ASSERT_EQ(d->StopStreaming(), S_OK);
    EXPECT_FALSE(sim::Bench::instance().status(id).acquiring);
    n = sampleCount(c);
    EXPECT_EQ(sampleCount(c), n) << "nothing is stored once stopped";

    // Alone in its group, the engine's first rise is the group's synchro;
    // the pre-buffer reaches back 1000 samples from it.
    EXPECT_EQ(ready, 1);
    EXPECT_GE(synchro, 0);
    EXPECT_EQ(pre, std::max(0, synchro - 1000));

    std::vector<double> a(static_cast<std::size_t>(n)), b(static_cast<std::size_t>(n));
    LONG got = 0;
    ASSERT_EQ(d->GetChannelDataArray(A, a.data(), 0, n, &got), S_OK);
    ASSERT_EQ(got, n);
    ASSERT_EQ(d->GetChannelDataArray(B, b.data(), 0, n, &got), S_OK);
    ASSERT_EQ(got, n);

    // A stream that stalls or overruns (a loaded machine) is restarted, and
    // the sine goes on at another phase: each restart may spoil the block it
    // falls in, and the next one when the part lost with it straddles the
    // boundary.
    int restarts = 0;
    for (const auto& line : c.exportLog())
        restarts +=
            line.find("Oscilloscope::StreamingData: auto-restart complete") != std::string::npos;
    // The sine, whatever its phase, fitted over blocks of 50 periods: each
    // output is the mean over 1 ms, which scales the amplitude by sin(x)/x.
    // A code of this range is 11.9 mV, and the 8-bit samples drop the two
    // low bits of the code: 1.5 codes lower on average.
    const double x = M_PI * hz / rate;
    const std::size_t block = 1000;
    int bad = 0, blocks = 0;
    for (std::size_t start = 0; start + block <= a.size(); start += block, ++blocks) {
        double mean = 0, re = 0, im = 0;
        for (std::size_t i = start; i < start + block; ++i) {
            const double w = 2 * M_PI * hz * static_cast<double>(i) / rate;
            mean += a[i];
            re += a[i] * std::cos(w);
            im += a[i] * std::sin(w);
        }
        mean /= static_cast<double>(block);
        re *= 2.0 / static_cast<double>(block);
        im *= 2.0 / static_cast<double>(block);
        double worst = 0;
        for (std::size_t i = start; i < start + block; ++i) {
            const double w = 2 * M_PI * hz * static_cast<double>(i) / rate;
            worst = std::max(worst, std::abs(a[i] - (mean + re * std::cos(w) + im * std::sin(w))));
        }
        const bool fits = std::abs(mean - offset) < 0.03 &&
                          std::abs(std::hypot(re, im) - amplitude * std::sin(x) / x) < 0.01 &&
                          worst < 0.05;
        bad += fits ? 0 : 1;
    }
    EXPECT_LE(bad, 2 * restarts) << "every stored sample lies on the simulated sine";
    EXPECT_LT(bad, blocks / 10);
    // B's steady -1.25 V on its 2 V range (4.8 mV codes).
    for (std::size_t i = 0; i < b.size(); ++i) ASSERT_NEAR(b[i], -1.25, 0.02) << i;
    // And the per-sample read agrees with the array.
    double one = 0;
    ASSERT_EQ(d->GetChannelSample(n / 2, A, &one), S_OK);
    EXPECT_EQ(one, a[static_cast<std::size_t>(n / 2)]);

    // Marks on every seventh rise: the first past the minimum spacing of
    // 125 samples (0.25 % of the 50 kHz device rate) is 140 samples on.
    const auto m = marks(c, A);
    ASSERT_GE(m.size(), 100u);
    int offBeat = 0;
    for (std::size_t i = 1; i < m.size(); ++i) offBeat += m[i] - m[i - 1] != 140;
    EXPECT_LE(offBeat, 2 * restarts);
    EXPECT_NEAR(stat(c, StatAvg, A), offset, 0.03);
    EXPECT_NEAR(stat(c, StatAvg, B), -1.25, 0.02);
    c.device->Uninit();
}

// A script starts, polls and stops a stream by name.
TEST_F(CoDeviceEngineTest, ScriptClientStreamsByName) {
    Client c;
    open(c, "orvx2_000122", {{"A", 0.75}});
    IDispatch* device = c.device.get();
    com::Variant result;
    ASSERT_EQ(callByName(device, u"SetSamplingFrequency", {r8(5000)}, result.out()), S_OK);
    ASSERT_EQ(callByName(device, u"SetChannelMaxGain", {i4(A), r8(1.0)}, result.out()), S_OK);
    ASSERT_EQ(callByName(device, u"SetPipeMode", {i4(Pipe)}, result.out()), S_OK);
    ASSERT_EQ(callByName(device, u"StartStreamingData", {}, result.out()), S_OK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    LONG n = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(callByName(device, u"GetSampleCount", {}, result.out()), S_OK);
        n = result.lVal;
        if (n >= 5000) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(n, 5000);
    LONG pre = -7, synchro = -7;
    VARIANT refs[2];
    VariantInit(&refs[0]);
    VariantInit(&refs[1]);
    refs[0].vt = refs[1].vt = VT_BYREF | VT_I4;
    refs[0].plVal = &pre;
    refs[1].plVal = &synchro;
    ASSERT_EQ(callByName(device, u"GetSynchroIndexes", {refs[0], refs[1]}, result.out()), S_OK);
    EXPECT_EQ(result.vt, VT_BOOL);
    // Immediate triggers: the second sample is the first that can fire, and
    // it is the group's synchro; without a pre-buffer the data start there.
    EXPECT_EQ(result.boolVal, 1);
    EXPECT_EQ(synchro, 1);
    EXPECT_EQ(pre, 1);
    ASSERT_EQ(callByName(device, u"RestartStreaming", {}, result.out()), S_OK);
    ASSERT_EQ(callByName(device, u"StopStreaming", {}, result.out()), S_OK);
    ASSERT_EQ(callByName(device, u"GetChannelSample", {i4(10), i4(A)}, result.out()), S_OK);
    // 1 V full scale: codes of 2.4 mV, of which the 8-bit samples drop up
    // to three.
    EXPECT_NEAR(result.dblVal, 0.75, 0.01);
    c.device->Uninit();
}
