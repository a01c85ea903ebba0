// The pure parts of binding to the instrument: which family codes are tried
// at open, what the opened device is, and which hot-plug broadcasts concern
// it. The device object itself is driven by the program.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "benchscope/instrument/acquisition_command.h"
#include "benchscope/instrument/calibration.h"

namespace bench::instrument {

// Family codes tried with IDevice.InitEx, in this order; the first that opens
// wins. orv25 devices are then reported by their serial as orvx2.
inline constexpr std::array<std::string_view, 4> kOpenFamilies = {"orvx2", "orv25", "ofull",
                                                                  "oltde"};
inline constexpr std::string_view kOrv25Family = "orv25";

// The device-interface class of the instrument's driver, as hot-plug
// broadcasts name it.
inline constexpr std::string_view kDeviceInterfaceClass = "{3C5E1462-5695-4E18-876B-F3F3D08AAF18}";

// `opened_family` is the family code InitEx succeeded with (empty after the
// plain Init fallback); `serial` is what IDevice.Serial answers.
DeviceKind device_kind(std::string_view opened_family, std::string_view serial);
CalibrationLayout calibration_layout(const DeviceKind& kind);
// A serial ending in "~" is a device running its bootloader: not usable.
bool in_bootloader(std::string_view serial);
// The highest gain range the knobs may reach on this device.
int top_range(const DeviceKind& kind);

// Arrival: a broadcast for our interface class (compared in upper case).
bool arrival_concerns_instrument(std::string_view broadcast_name);
// Removal: the broadcast names the open device's link (compared in upper case).
bool removal_concerns_link(std::string_view broadcast_name, std::string_view link_name);

}  // namespace bench::instrument
