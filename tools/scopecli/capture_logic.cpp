/*
 * Turns the logic-capture command's options into a checked capture plan, then runs that plan on an
 * open device and writes the result to a file. plan_logic_capture parses the rate and matches it
 * to one of the instrument's rates. It then checks format, channel count, depth and trigger, and
 * stores the resolved reading and options in the plan. run_logic_capture wraps the device in
 * DevicePort so a TransferLink can drive it, starts a LanAcquisitionState from the plan, and runs
 * the stream job or the buffer job until data is ready or a deadline passes. It then writes the
 * capture as raw binary or VCD, so the plan must come from plan_logic_capture first.
 */
#include "tools/scopecli/capture_logic.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "benchscope/instrument/device_link.h"
#include "benchscope/logic/lan_export.h"
#include "benchscope/logic/lan_jobs.h"
#include "scopecore/com/scopecore_idl.h"

namespace scopecli {

namespace lg = bench::logic;
namespace ins = bench::instrument;

namespace {

// The bench link over the device object scopecli has opened.
class DevicePort final : public ins::TransferPort {
public:
    // Stores the pointer and never releases it, so the device must stay open for as long as the
    // port is used.
    explicit DevicePort(IDevice* device) : device_(device) {}
    // Copies the optional 8-byte setup packet into a local array and passes null when none was
    // given. A failed HRESULT is reported through call_ok and failure, while the error code and
    // byte count from the call are returned either way.
    ins::TransferOutcome transfer(uint32_t pipe, bool read, uint32_t options, uint8_t* buffer,
                                  uint32_t size, const uint8_t* setup8,
                                  uint32_t timeout_ms) override {
        ins::TransferOutcome out;
        ULONG transferred = 0, error = 0;
        uint8_t setup[8] = {};
        if (setup8) std::copy(setup8, setup8 + 8, setup);
        const HRESULT hr =
            device_->Transfer(pipe, read ? 1 : 0, options, buffer, size, &transferred,
                              setup8 ? setup : nullptr, timeout_ms, &error);
        if (FAILED(hr)) {
            out.call_ok = false;
            out.failure = "IDevice.Transfer failed";
        }
        out.error = error;
        out.transferred = transferred;
        return out;
    }
    void reset_device() override { device_->ResetDevice(); }

private:
    IDevice* device_;
};

// Lists every instrument rate rounded to whole hertz, separated by commas, for the message shown
// when --rate matches none.
std::string rate_list() {
    std::string s;
    for (int i = 0; i < lg::kLanRateCount; ++i) {
        if (i) s += ", ";
        s += std::to_string(std::llround(lg::lan_rate_hz(i)));
    }
    return s;
}

// Reads a leading number and accepts one k, K or M after it; for example "2.5M" gives 2500000 and
// "100k" gives 100000. Any other trailing text throws, as does text that has neither a leading
// number nor a suffix.
double parse_rate(const std::string& text) {
    std::size_t used = 0;
    double v = 0;
    try {
        v = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    std::string rest = text.substr(used);
    if (rest == "k" || rest == "K")
        v *= 1e3;
    else if (rest == "M")
        v *= 1e6;
    else if (!rest.empty() || used == 0)
        throw std::invalid_argument("--rate: \"" + text + "\" is not a rate in Hz");
    return v;
}

}  // namespace

LogicCapturePlan plan_logic_capture(const std::optional<std::string>& rate,
                                    const std::optional<std::string>& channels,
                                    const std::optional<std::string>& depth,
                                    const std::optional<std::string>& trigger,
                                    const std::optional<std::string>& format,
                                    const std::optional<std::string>& out) {
    if (!rate) throw std::invalid_argument("capture logic needs --rate HZ");
    if (!out) throw std::invalid_argument("capture logic needs --out FILE");
    const double fd = parse_rate(*rate);
    int index = -1;
    // Accepts a rate within 0.1% of an instrument rate, so small rounding in the typed value still
    // matches. If two rates were that close, the later index would win.
    for (int i = 0; i < lg::kLanRateCount; ++i)
        if (std::abs(lg::lan_rate_hz(i) - fd) <= 1e-3 * lg::lan_rate_hz(i)) index = i;
    if (index < 0)
        throw std::invalid_argument("--rate: " + *rate + " Hz is not a rate of the instrument (" +
                                    rate_list() + ")");
    LogicCapturePlan plan;
    plan.out = *out;
    const std::string fmt = format.value_or("bin");
    if (fmt != "bin" && fmt != "vcd")
        throw std::invalid_argument("--format: expected bin or vcd, got \"" + fmt + "\"");
    plan.vcd = fmt == "vcd";

    // Only the exact texts "8" and "16" are accepted, and 8 is the default.
    const std::string ch = channels.value_or("8");
    if (ch != "8" && ch != "16")
        throw std::invalid_argument("--channels: expected 8 or 16, got \"" + ch + "\"");
    const bool sixteen = ch == "16";
    // Sixteen channels put bus B into analyser mode, which is allowed only at rate indices below
    // kLanFirstFastIndex, the rates the message calls 1 MHz or below.
    if (sixteen && index >= lg::kLanFirstFastIndex)
        throw std::invalid_argument("--channels 16 needs a rate of 1 MHz or below");

    lg::LanOptions opt;
    if (depth) {
        if (sixteen) throw std::invalid_argument("--depth applies to 8 channels only");
        if (index >= lg::kLanFirstFastIndex)
            throw std::invalid_argument("--depth needs a rate of 1 MHz or below");
        int found = -1;
        // Depth text must equal one of lan_depth(0 .. kLanDepthIndexMax) written as plain decimal
        // digits, so "4k" or "04096" is refused.
        for (int i = 0; i <= lg::kLanDepthIndexMax; ++i)
            if (std::to_string(lg::lan_depth(i)) == *depth) found = i;
        if (found < 0)
            throw std::invalid_argument("--depth: expected 4096 * 2^i samples (4096 ... " +
                                        std::to_string(lg::lan_depth(lg::kLanDepthIndexMax)) +
                                        "), got \"" + *depth + "\"");
        opt.mem_size_index = found;
        // Every rate up to 1 MHz is then read as a stream.
        opt.index_buf = lg::kLanFirstFastIndex;
    }

    lg::LanControls c;
    c.rate_index = index;
    c.bus_b = sixteen ? lg::BusBMode::Analyser : lg::BusBMode::Off;
    // Any --trigger turns the trigger on, even an all-x pattern. The pattern must be exactly eight
    // characters of 0, 1 or x, with the first for A.7 and the last for A.0.
    c.trigger_on = trigger.has_value();
    if (trigger) {
        bool ok = trigger->size() == 8;
        for (const char x : *trigger) ok = ok && (x == '0' || x == '1' || x == 'x' || x == 'X');
        if (!ok)
            throw std::invalid_argument(
                "--trigger: expected 8 characters 0, 1 or x for A.7 ... "
                "A.0, got \"" +
                *trigger + "\"");
    }
    plan.inputs.options = opt;
    plan.inputs.reading = lg::resolve_lan_reading(c, opt);
    // The mask is always enabled, and with no --trigger the mask text is all x, so the plan always
    // carries an eight-character pattern.
    plan.inputs.mask_trigger = true;
    plan.inputs.mask_text = trigger.value_or("xxxxxxxx");
    return plan;
}

std::string run_logic_capture(IDevice* device, const LogicCapturePlan& plan, uint32_t timeout_ms) {
    DevicePort port(device);
    ins::TransferLink link(port, ins::LinkSettings{});
    link.set_open(true);
    const lg::LanRunParams p = lg::build_lan_run_params(plan.inputs);
    lg::LanAcquisitionState st;
    // Everything the jobs need, including whether the capture is streamed and its depth, comes
    // from this state.
    st.begin(p, plan.inputs.reading, plan.inputs.options, false, 0);
    // A stream takes its depth's time besides the wait for the trigger.
    const double stream_ms = st.streamed ? static_cast<double>(st.depth) / p.fd * 1000.0 : 0.0;
    // The deadline is the caller's timeout plus the stream time; for example, a 4096-sample stream
    // at 1 kHz adds 4096 ms.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms) +
                         std::chrono::milliseconds(static_cast<long long>(stream_ms));
    bool timed_out = false;
    // Passed to the job's execute as its stop test, and returns true once the deadline has passed.
    const auto stop = [&] {
        timed_out = std::chrono::steady_clock::now() > give_up;
        return timed_out;
    };
    if (st.streamed)
        lg::LanStreamJob(link, st).execute(stop);
    else
        lg::LanBufferJob(link, st).execute(stop);
    // Without data the device is stopped first. A recorded stream error then takes precedence over
    // the timeout message, and that message names only the caller's timeout, not the added stream
    // time.
    if (!st.data_ready) {
        link.device_stop();
        if (st.stream_error != lg::LanStreamError::None)
            throw std::runtime_error(lg::lan_stream_error_text(st.stream_error));
        throw std::runtime_error(
            plan.inputs.reading.controls.trigger_on
                ? "the trigger did not fire within " + std::to_string(timeout_ms) + " ms"
                : "no capture arrived within " + std::to_string(timeout_ms) + " ms");
    }
    const lg::LanCapture cap = st.take_capture();
    std::ofstream out(plan.out, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + plan.out);
    // VCD output uses the default channel names, while binary output carries the samples alone.
    if (plan.vcd)
        lg::write_lan_vcd(out, cap, lg::default_lan_channel_names());
    else
        lg::write_lan_binary(out, cap);
    // Closing before the check lets a failed flush show up in the stream state.
    out.close();
    if (!out) throw std::runtime_error("writing " + plan.out + " failed");
    char rate[32];
    // With six significant digits, a rate of 1000000 prints as "1e+06".
    std::snprintf(rate, sizeof rate, "%.6g", p.fd);
    // The summary reports 16 channels whenever bus B holds samples, and the sample count comes
    // from bus A.
    return std::to_string(cap.countA()) + " samples of " + (cap.b.empty() ? "8" : "16") +
           " channels at " + rate + " Hz, trigger at sample " + std::to_string(cap.pretrigger) +
           ", written to " + plan.out;
}

}  // namespace scopecli
