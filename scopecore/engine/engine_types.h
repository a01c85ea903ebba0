// The acquisition engine's own names for the choices its clients make. The
// numbers are those of the component interface's enumerations, so the
// component layer passes them through unchanged, but the engine's numeric
// code does not depend on the component headers.
#pragma once

#include <cstdint>

namespace scopecore::engine {

inline constexpr int kChannelA = 0;
inline constexpr int kChannelB = 1;
inline constexpr int kChannelCount = 2;

// OscTriggerType.
enum class OscTriggerType : int32_t {
    Never = 0,
    Immediate = 1,
    AbsoluteRisingEdge = 2,
    AbsoluteFallingEdge = 3,
    DifferentialRisingEdge = 4,
    DifferentialFallingEdge = 5,
    AbsoluteRisingSigma = 6,
    AbsoluteFallingSigma = 7,
    AbsoluteBothSigma = 8,
    BusARisingEdge = 9,
    BusAFallingEdge = 10,
};

// TriggerType: how the hardware trigger level of the stream is given.
enum class TriggerType : int32_t { Absolute = 0, Differential = 1 };

// TriggerSource.
enum class TriggerSource : int32_t { ChannelA = 0, ChannelB = 1, External = 2 };

// StatParam.
enum class StatParam : int32_t {
    StatAvg = 0,
    StatSigma = 1,
    StatMin = 2,
    StatMax = 3,
    StatNoiseAvg = 4,
    StatNoiseSigma = 5,
    StatNoiseMin = 6,
    StatNoiseMax = 7,
};

// Decimation. Only Dec1to1 and Dec8to1 change how samples are assigned to
// the channels and how the rate is computed; the others are stored.
enum class Decimation : int32_t {
    Dec1to8 = 0,
    Dec1to4 = 1,
    Dec1to2 = 2,
    Dec1to1 = 3,
    Dec2to1 = 4,
    Dec4to1 = 5,
    Dec8to1 = 6,
};

}  // namespace scopecore::engine

#include <stdexcept>
#include <string>

namespace scopecore::engine {

// Misuse of an engine: the component layer turns the text into the caller's
// error information.
class EngineError : public std::runtime_error {
public:
    explicit EngineError(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace scopecore::engine
