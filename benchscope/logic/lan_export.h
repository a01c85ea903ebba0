// Captures in the formats other logic-analyser tools read: raw binary (one
// byte per sample per bus, as sigrok's "binary" input takes it) and VCD with
// the channel names.
#pragma once

#include <array>
#include <ostream>
#include <string>

#include "benchscope/logic/lan_capture.h"

namespace bench::logic {

using LanChannelNames = std::array<std::string, 16>;
// "A.0" ... "A.7", "B.0" ... "B.7"
LanChannelNames default_lan_channel_names();

// Raw samples: bus A, or A then B per sample when bus B was captured.
void write_lan_binary(std::ostream& out, const LanCapture& c);
// A VCD file of bus A (and bus B when captured); time 0 is the first
// sample. Names are made safe for VCD identifiers (no spaces).
void write_lan_vcd(std::ostream& out, const LanCapture& c, const LanChannelNames& names);
// The VCD time unit for a sample period: the largest power of ten of a
// second that divides it, else 1 ns. Returns seconds per unit and its text.
std::pair<double, std::string> lan_vcd_timescale(double td);

}  // namespace bench::logic
