// scopecli capture logic: one logic-analyser capture through BenchScope's
// own run parameters, reading-thread bodies and assembly, written as raw
// binary (sigrok's "binary" input) or VCD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "benchscope/logic/lan_params.h"

struct IDevice;

namespace scopecli {

struct LogicCapturePlan {
    bench::logic::LanRunInputs inputs;
    bool vcd = false;
    std::string out;
};

// Checks the command's options; throws std::invalid_argument with the
// usage message.
LogicCapturePlan plan_logic_capture(const std::optional<std::string>& rate,
                                    const std::optional<std::string>& channels,
                                    const std::optional<std::string>& depth,
                                    const std::optional<std::string>& trigger,
                                    const std::optional<std::string>& format,
                                    const std::optional<std::string>& out);

// Takes the capture from the open device and writes the file. Throws
// std::runtime_error when the capture or the file fails; returns the line
// that tells what was written.
std::string run_logic_capture(IDevice* device, const LogicCapturePlan& plan, uint32_t timeout_ms);

}  // namespace scopecli
