// Decoding of a buffer-mode frame (3460 bytes) into volts.
//
// Layout: with the trigger on, bytes 0..n-1 (n = round(1.25 * P), P = payload
// byte 2) are a circular pre-trigger area whose oldest byte is at the write
// position in bytes 3458-3459; the post-trigger groups follow from byte n up
// to the group at 3450. Byte 3456 holds the low bits of the newest
// pre-trigger samples, whose own low-bit byte the instrument had not written
// yet. Without trigger the groups run from byte 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "benchscope/analog/acquisition_state.h"
#include "platform/instrument/protocol.h"

namespace bench::analog {

inline constexpr std::size_t kFrameTornLowBitsByte = ::instrument::protocol::kFrameTornLowBitsByte;
inline constexpr std::size_t kFrameWritePositionByte =
    ::instrument::protocol::kFrameWritePositionByte;
inline constexpr std::size_t kFrameLastGroupStart = ::instrument::protocol::kFrameLastGroupStart;
inline constexpr int kBufferFrameTotalSamples = ::instrument::protocol::kFrameSamples;

struct DecodeOptions {
    bool eight_bit = false;  // "8bit"
    bool filter_a = false;   // the channel's filter box
    bool filter_b = false;
    bool force_small = false;  // "osc_force_small_buf"
    bool old_board = false;    // "old": which low-range code is channel B's
};

enum class DecodeStatus {
    Ok,
    // The frame's pre-trigger write position lies outside its area: the
    // reply is not a frame of this command. Nothing is decoded.
    BadWritePosition,
};

// Decodes state.receive_area, as produced for state.command, into
// samples_a/samples_b, counts and trigger indices.
DecodeStatus decode_buffer_frame(AnalogAcquisitionState& state, const DecodeOptions& options);

// A count after the power-of-two truncation the filters need: above 2047
// becomes 2048, else above 1023 becomes 1024.
int filter_sized_count(int count);

}  // namespace bench::analog
