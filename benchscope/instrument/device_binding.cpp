/*
 * Classifies an opened instrument and filters hot-plug broadcasts with plain string tests. The
 * orvx2 flag comes from the serial's first five characters, and that flag alone picks the
 * calibration layout and the top range.
 */
#include "benchscope/instrument/device_binding.h"

#include <algorithm>
#include <cctype>

#include "benchscope/instrument/ranges.h"

namespace bench::instrument {

namespace {
std::string upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}
}  // namespace

DeviceKind device_kind(std::string_view opened_family, std::string_view serial) {
    DeviceKind k;
    k.is_orv25 = opened_family == kOrv25Family;
    // substr clamps its count, so a serial shorter than five characters just fails to match.
    k.is_orvx2 = serial.substr(0, 5) == "orvx2";
    return k;
}

CalibrationLayout calibration_layout(const DeviceKind& kind) {
    return kind.is_orvx2 ? CalibrationLayout::Orvx2 : CalibrationLayout::Older;
}

bool in_bootloader(std::string_view serial) {
    return !serial.empty() && serial.back() == '~';
}

int top_range(const DeviceKind& kind) {
    return kind.is_orvx2 ? kRangeCount - 1 : kOlderTopRange;
}

// The broadcast name is upper-cased before the search, so the constant is matched only in its
// upper-case form.
bool arrival_concerns_instrument(std::string_view broadcast_name) {
    return upper(broadcast_name).find(kDeviceInterfaceClass) != std::string::npos;
}

bool removal_concerns_link(std::string_view broadcast_name, std::string_view link_name) {
    // An empty link name matches nothing, so removals are ignored while no link is open.
    return !link_name.empty() && upper(broadcast_name) == upper(link_name);
}

}  // namespace bench::instrument
