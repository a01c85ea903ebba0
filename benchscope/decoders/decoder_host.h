// What a decoder window needs from the logic-analyser page: the capture and
// generator data with their channel access functions, the markers, the
// channel names and a refresh after the generator table changed. The page
// implements it; tests give their own.
#pragma once

#include <array>
#include <string>

#include "benchscope/logic/lan_data.h"

namespace bench::decoders {

class DecoderHost {
public:
    virtual ~DecoderHost() = default;
    virtual logic::LanData& lanData() = 0;
    // Marker 1 or 2 in chart units (seconds times lanData().multiplier).
    virtual double markerTime(int marker) const = 0;
    // set_marker: moves a marker to a chart time on channel ch's trace.
    virtual void setMarker(int ch, int marker, double time) = 0;
    virtual std::array<std::string, 16> channelNames() const = 0;
    // The generator table was rewritten: grid and traces follow it.
    virtual void generatorChanged() = 0;
};

}  // namespace bench::decoders
