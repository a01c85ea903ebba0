/*
 * Converts command headers to and from their 8-byte wire form through the shared protocol helpers,
 * and turns the identify and firmware-version replies into display text.
 */
#include "benchscope/instrument/requests.h"

#include <cstdio>

namespace bench::instrument {

std::array<uint8_t, 8> CommandHeader::bytes() const {
    return protocol::packHeader({request_type, request, value, index, length});
}

// Reads eight bytes from `b`; the caller must supply all eight.
CommandHeader CommandHeader::from_bytes(const uint8_t* b) {
    const protocol::Header p = protocol::parseHeader(b);
    CommandHeader h;
    h.request_type = p.requestType;
    h.request = p.request;
    h.value = p.value;
    h.index = p.index;
    h.length = p.length;
    return h;
}

std::string identify_text(uint8_t id) {
    if (id == kIdMainApplication) return "In main application (ID=0xaa)";
    if (id == kIdBootloader) return "In boot loader (ID=0x55)";
    char buf[32];
    // Any other ID is shown as two upper-case hex digits, for example 0x3C gives "Error (ID=3C)".
    std::snprintf(buf, sizeof buf, "Error (ID=%02X)", static_cast<unsigned>(id));
    return buf;
}

std::string firmware_version_text(const uint8_t* reply, std::size_t received) {
    if (reply == nullptr || received != 5) return "?.? (?\?/?\?/?\?)";  // escaped: not trigraphs
    char buf[64];
    // Each byte prints in decimal, the last three zero-padded to two digits.
    std::snprintf(buf, sizeof buf, "%d.%d (%02d/%02d/%02d)", reply[0], reply[1], reply[2], reply[3],
                  reply[4]);
    return buf;
}

}  // namespace bench::instrument
