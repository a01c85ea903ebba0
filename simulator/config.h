// The bench configuration in JSON (simulator/README.md): parsing and the
// built-in demo set. Every error is a std::invalid_argument whose text says
// where in the configuration it is.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "simulator/device.h"

namespace sim {

struct BenchSetup {
    std::optional<double> speed;
    std::optional<uint32_t> reenumerationMs;
    std::optional<uint32_t> commandTimeoutMs;
    std::vector<DeviceSetup> devices;
};

// `ordinal` numbers devices without a serial (000001, 000002, ...).
DeviceSetup parseDeviceSetup(const nlohmann::json& device, int ordinal);
BenchSetup parseBenchSetup(const nlohmann::json& config);
// Inline JSON when the text starts with '{' or '[', otherwise a file path.
nlohmann::json readConfigText(std::string_view text);
nlohmann::json defaultConfig();

}  // namespace sim
