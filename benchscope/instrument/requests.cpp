#include "benchscope/instrument/requests.h"

#include <cstdio>

namespace bench::instrument {

std::array<uint8_t, 8> CommandHeader::bytes() const {
    return {request_type,
            request,
            static_cast<uint8_t>(value & 0xFF),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(index & 0xFF),
            static_cast<uint8_t>(index >> 8),
            static_cast<uint8_t>(length & 0xFF),
            static_cast<uint8_t>(length >> 8)};
}

CommandHeader CommandHeader::from_bytes(const uint8_t* b) {
    CommandHeader h;
    h.request_type = b[0];
    h.request = b[1];
    h.value = static_cast<uint16_t>(b[2] | (b[3] << 8));
    h.index = static_cast<uint16_t>(b[4] | (b[5] << 8));
    h.length = static_cast<uint16_t>(b[6] | (b[7] << 8));
    return h;
}

std::string identify_text(uint8_t id) {
    if (id == kIdMainApplication) return "In main application (ID=0xaa)";
    if (id == kIdBootloader) return "In boot loader (ID=0x55)";
    char buf[32];
    std::snprintf(buf, sizeof buf, "Error (ID=%02X)", static_cast<unsigned>(id));
    return buf;
}

std::string firmware_version_text(const uint8_t* reply, std::size_t received) {
    if (reply == nullptr || received != 5) return "?.? (?\?/?\?/?\?)";  // escaped: not trigraphs
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d.%d (%02d/%02d/%02d)", reply[0], reply[1], reply[2], reply[3],
                  reply[4]);
    return buf;
}

}  // namespace bench::instrument
