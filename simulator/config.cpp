/*
 * Turns the JSON description of the bench into setup structures. readConfigText loads inline JSON
 * or a file, parseBenchSetup reads the bench settings and walks the device list, and
 * parseDeviceSetup checks each device and fills its defaults from the family and from a seed
 * hashed from the device id. Every check goes through fail, so any bad value throws
 * std::invalid_argument whose text begins with a path such as "device
 * orvx2_000001.faults.replies[0]". The small readers share that path convention, and onlyKeys
 * rejects unknown keys so that a misspelt key is reported rather than ignored. defaultConfig
 * builds the demo set in the same JSON form that the parser reads.
 */
#include "simulator/config.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace sim {
namespace {

using nlohmann::json;

// The single exit for every configuration error; the message is "where: what", so callers only
// build the path and the complaint.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw std::invalid_argument(where + ": " + what);
}

// Checks names only: it rejects a non-object and any key outside the list, but it requires no key
// to be present and ignores the order of keys.
void onlyKeys(const json& object, const std::string& where,
              std::initializer_list<const char*> keys) {
    if (!object.is_object()) fail(where, "expected a JSON object");
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool known = false;
        for (const char* k : keys) known = known || it.key() == k;
        if (!known) fail(where, "unknown key \"" + it.key() + "\"");
    }
}

// An integer from min to max, given as a number or as a "0x.." / decimal text.
long long integer(const json& v, const std::string& where, long long min, long long max) {
    // Three accepted forms (integer, whole float, text) all end in the shared range check at the
    // bottom.
    long long n = 0;
    if (v.is_number_integer()) {
        n = v.get<long long>();
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        if (d != std::floor(d) || !std::isfinite(d)) fail(where, "expected a whole number");
        if (d < static_cast<double>(min) || d > static_cast<double>(max))
            fail(where, "must be from " + std::to_string(min) + " to " + std::to_string(max));
        n = static_cast<long long>(d);
    } else if (v.is_string()) {
        const std::string s = v.get<std::string>();
        size_t used = 0;
        try {
            // Base 0 lets std::stoll read the prefix itself: "0x1F" gives 31, "010" gives 8
            // (octal), "25" gives 25; its invalid_argument and out_of_range exceptions both become
            // a configuration error.
            n = std::stoll(s, &used, 0);
        } catch (const std::exception&) {
            fail(where, "\"" + s + "\" is not a number");
        }
        // `used` must reach the end, so trailing text such as "12abc" is rejected even though
        // stoll parsed "12".
        if (used != s.size() || s.empty()) fail(where, "\"" + s + "\" is not a number");
    } else {
        fail(where, "expected a number");
    }
    // Applied to every form, so an integer given directly is bounded the same way as one parsed
    // from text.
    if (n < min || n > max)
        fail(where, "must be from " + std::to_string(min) + " to " + std::to_string(max));
    return n;
}

uint8_t byteValue(const json& v, const std::string& where) {
    return static_cast<uint8_t>(integer(v, where, 0, 255));
}

bool boolean(const json& v, const std::string& where) {
    if (!v.is_boolean()) fail(where, "expected true or false");
    return v.get<bool>();
}

std::string text(const json& v, const std::string& where) {
    if (!v.is_string()) fail(where, "expected a text");
    return v.get<std::string>();
}

// A family code is 1 to 16 characters, lower-case ASCII letters and digits only.
bool validFamily(const std::string& f) {
    if (f.empty() || f.size() > 16) return false;
    for (char c : f)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// The serial tail is 1 to 200 printable ASCII characters (0x21..0x7E, so no space) and never '~',
// the mark that the bootloader serial form uses.
bool validRest(const std::string& r) {
    if (r.empty() || r.size() > 200) return false;
    for (unsigned char c : r)
        if (c < 0x21 || c > 0x7E || c == '~') return false;
    return true;
}

// "M.m" -> {M, m}
std::pair<uint8_t, uint8_t> versionPair(const json& v, const std::string& where) {
    // Two forms: [major, minor] with each element read as a byte, or the text "M.m".
    if (v.is_array()) {
        if (v.size() != 2) fail(where, "expected [major, minor]");
        return {byteValue(v[0], where + ".major"), byteValue(v[1], where + ".minor")};
    }
    const std::string s = text(v, where);
    unsigned major = 0, minor = 0;
    char tail = 0;
    // sscanf returns 2 only when nothing follows the minor number; "2.5x" fills `tail` and returns
    // 3, so it is rejected, while "2.5" gives {2, 5}.
    if (std::sscanf(s.c_str(), "%u.%u%c", &major, &minor, &tail) != 2 || major > 255 || minor > 255)
        fail(where, "\"" + s + "\" is not a version like \"2.5\"");
    return {static_cast<uint8_t>(major), static_cast<uint8_t>(minor)};
}

// The array form replaces all five fields; the object form starts from `base`, so giving only
// "date" keeps the family's default version.
FirmwareInfo firmwareInfo(const json& v, const std::string& where, FirmwareInfo base) {
    if (v.is_array()) {
        if (v.size() != 5) fail(where, "expected [major, minor, day, month, year]");
        FirmwareInfo f;
        f.major = byteValue(v[0], where + "[0]");
        f.minor = byteValue(v[1], where + "[1]");
        f.day = byteValue(v[2], where + "[2]");
        f.month = byteValue(v[3], where + "[3]");
        f.year = byteValue(v[4], where + "[4]");
        return f;
    }
    onlyKeys(v, where, {"version", "date"});
    if (v.contains("version")) {
        auto [major, minor] = versionPair(v["version"], where + ".version");
        base.major = major;
        base.minor = minor;
    }
    if (v.contains("date")) {
        const std::string s = text(v["date"], where + ".date");
        unsigned d = 0, m = 0, y = 0;
        char tail = 0;
        // "15/03/12" gives day 15, month 3, year 12; a trailing character makes sscanf return 4
        // and is rejected.
        if (std::sscanf(s.c_str(), "%u/%u/%u%c", &d, &m, &y, &tail) != 3 || d < 1 || d > 31 ||
            m < 1 || m > 12 || y > 99)
            fail(where + ".date", "\"" + s + "\" is not a date like \"15/03/12\" (DD/MM/YY)");
        base.day = static_cast<uint8_t>(d);
        base.month = static_cast<uint8_t>(m);
        base.year = static_cast<uint8_t>(y);
    }
    return base;
}

// Braces and dashes are skipped wherever they appear; what is left must be exactly 32 hex digits.
std::array<uint8_t, 16> guidFromText(const std::string& s, const std::string& where) {
    std::string hex;
    for (char c : s) {
        if (c == '{' || c == '}' || c == '-') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            fail(where, "\"" + s + "\" is not a GUID (32 hex digits)");
        hex += c;
    }
    if (hex.size() != 32) fail(where, "\"" + s + "\" is not a GUID (32 hex digits)");
    uint8_t raw[16];
    for (int i = 0; i < 16; ++i)
        raw[i] = static_cast<uint8_t>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
    // Written as Data1-Data2-Data3-bytes; stored in the GUID's memory layout.
    return {raw[3], raw[2], raw[1],  raw[0],  raw[5],  raw[4],  raw[7],  raw[6],
            raw[8], raw[9], raw[10], raw[11], raw[12], raw[13], raw[14], raw[15]};
}

// "request" missing or "any" keeps -1 (any request); "kind" is the only required key; amount is
// limited to 0..600000 and count to -1..1000000, where -1 keeps the fault until it is cleared.
ReplyFault replyFault(const json& v, const std::string& where) {
    onlyKeys(v, where, {"request", "kind", "amount", "count"});
    ReplyFault f;
    if (v.contains("request")) {
        if (v["request"].is_string() && v["request"].get<std::string>() == "any")
            f.request = -1;
        else
            f.request = static_cast<int>(integer(v["request"], where + ".request", 0, 255));
    }
    if (!v.contains("kind")) fail(where, "\"kind\" is missing");
    const std::string k = text(v["kind"], where + ".kind");
    if (k == "drop")
        f.kind = ReplyFaultKind::Drop;
    else if (k == "truncate")
        f.kind = ReplyFaultKind::Truncate;
    else if (k == "corrupt")
        f.kind = ReplyFaultKind::Corrupt;
    else if (k == "extend")
        f.kind = ReplyFaultKind::Extend;
    else if (k == "delay")
        f.kind = ReplyFaultKind::Delay;
    else
        fail(where + ".kind", "\"" + k + "\" is not drop, truncate, corrupt, extend or delay");
    if (v.contains("amount"))
        f.amount = static_cast<uint32_t>(integer(v["amount"], where + ".amount", 0, 600000));
    if (v.contains("count"))
        f.count = static_cast<int>(integer(v["count"], where + ".count", -1, 1000000));
    return f;
}

// Same shape as replyFault without "request"; amount is capped at 65536, the receive queue's
// capacity.
LinkFault linkFault(const json& v, const std::string& where) {
    onlyKeys(v, where, {"kind", "amount", "count"});
    LinkFault f;
    if (!v.contains("kind")) fail(where, "\"kind\" is missing");
    const std::string k = text(v["kind"], where + ".kind");
    if (k == "read_timeout")
        f.kind = LinkFaultKind::ReadTimeout;
    else if (k == "short_read")
        f.kind = LinkFaultKind::ShortRead;
    else if (k == "short_write")
        f.kind = LinkFaultKind::ShortWrite;
    else if (k == "write_error")
        f.kind = LinkFaultKind::WriteError;
    else
        fail(where + ".kind",
             "\"" + k + "\" is not read_timeout, short_read, short_write or write_error");
    if (v.contains("amount"))
        f.amount = static_cast<uint32_t>(integer(v["amount"], where + ".amount", 0, 65536));
    if (v.contains("count"))
        f.count = static_cast<int>(integer(v["count"], where + ".count", -1, 1000000));
    return f;
}

// Layers are applied in a fixed order: nominal values, then "erased", then "hex" (all 512 bytes),
// then "doubles", then "bytes", so a later layer overrides an earlier one; {"erased": true,
// "bytes": {"0": 1}} gives 0xFF everywhere except byte 0 = 1.
void calibration(const json& v, const std::string& where, DeviceSetup& setup, uint32_t seed) {
    // "erased" alone is short for {"erased": true}.
    if (v.is_string()) {
        if (v.get<std::string>() != "erased")
            fail(where, "expected \"erased\" or an object of calibration keys");
        setup.calibration.assign(kCalibrationSize, 0xFF);
        return;
    }
    onlyKeys(v, where, {"erased", "spread", "doubles", "bytes", "hex"});
    double spread = 0.01;
    if (v.contains("spread")) {
        if (!v["spread"].is_number()) fail(where + ".spread", "expected a number");
        spread = v["spread"].get<double>();
        // Written as a negated range test so that a NaN spread is rejected as well.
        if (!(spread >= 0 && spread <= 1)) fail(where + ".spread", "must be from 0 to 1");
    }
    setup.calibration = nominalCalibration(setup.family, spread, seed);
    if (v.contains("erased") && boolean(v["erased"], where + ".erased"))
        setup.calibration.assign(kCalibrationSize, 0xFF);
    if (v.contains("hex")) {
        const std::string h = text(v["hex"], where + ".hex");
        if (h.size() != kCalibrationSize * 2) fail(where + ".hex", "expected 1024 hex digits");
        for (size_t i = 0; i < kCalibrationSize; ++i) {
            const std::string pair = h.substr(i * 2, 2);
            if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
                !std::isxdigit(static_cast<unsigned char>(pair[1])))
                fail(where + ".hex", "not hex at offset " + std::to_string(i * 2));
            setup.calibration[i] = static_cast<uint8_t>(std::stoul(pair, nullptr, 16));
        }
    }
    if (v.contains("doubles")) {
        const json& d = v["doubles"];
        if (!d.is_object()) fail(where + ".doubles", "expected an object of index: value");
        for (auto it = d.begin(); it != d.end(); ++it) {
            const std::string w = where + ".doubles." + it.key();
            // Object keys are always text, so each key is wrapped in a json string and goes
            // through integer, which also accepts "0x3F"; slots 0..63 of 8 bytes cover the 512
            // bytes exactly.
            const auto i = static_cast<size_t>(integer(json(it.key()), w, 0, 63));
            double x;
            // JSON has no NaN literal, so null stands for it; the double is copied in host byte
            // order.
            if (it.value().is_null())
                x = std::nan("");
            else if (it.value().is_number())
                x = it.value().get<double>();
            else
                fail(w, "expected a number or null (NaN)");
            std::memcpy(setup.calibration.data() + i * 8, &x, 8);
        }
    }
    if (v.contains("bytes")) {
        const json& b = v["bytes"];
        if (!b.is_object()) fail(where + ".bytes", "expected an object of offset: byte");
        for (auto it = b.begin(); it != b.end(); ++it) {
            const std::string w = where + ".bytes." + it.key();
            // Byte offsets run from 0 to 511, and each value must be 0..255.
            const auto i = static_cast<size_t>(integer(json(it.key()), w, 0, 511));
            setup.calibration[i] = byteValue(it.value(), w);
        }
    }
}

// Fault lists are appended in the order given; each entry's path carries its index, as in
// ".replies[2]".
void faults(const json& v, const std::string& where, DeviceSetup& setup) {
    onlyKeys(v, where,
             {"unplugged", "replies", "link", "guid_mismatch", "flash_protection_status",
              "bootloader_crc_errors", "interrupt_flash_after", "interrupt_flash_replug"});
    if (v.contains("unplugged")) setup.unplugged = boolean(v["unplugged"], where + ".unplugged");
    if (v.contains("replies")) {
        if (!v["replies"].is_array()) fail(where + ".replies", "expected a list");
        for (size_t i = 0; i < v["replies"].size(); ++i)
            setup.replyFaults.push_back(
                replyFault(v["replies"][i], where + ".replies[" + std::to_string(i) + "]"));
    }
    if (v.contains("link")) {
        if (!v["link"].is_array()) fail(where + ".link", "expected a list");
        for (size_t i = 0; i < v["link"].size(); ++i)
            setup.linkFaults.push_back(
                linkFault(v["link"][i], where + ".link[" + std::to_string(i) + "]"));
    }
    if (v.contains("guid_mismatch"))
        setup.guidMismatch = boolean(v["guid_mismatch"], where + ".guid_mismatch");
    // A null status is skipped, which leaves the field at its default, so the device behaves
    // normally.
    if (v.contains("flash_protection_status") && !v["flash_protection_status"].is_null())
        setup.flashProtectionStatus =
            byteValue(v["flash_protection_status"], where + ".flash_protection_status");
    if (v.contains("bootloader_crc_errors"))
        setup.crcErrors = static_cast<int>(
            integer(v["bootloader_crc_errors"], where + ".bootloader_crc_errors", 0, 100000));
    if (v.contains("interrupt_flash_after"))
        setup.interruptFlashAfter = static_cast<int>(
            integer(v["interrupt_flash_after"], where + ".interrupt_flash_after", 0, 100000));
    if (v.contains("interrupt_flash_replug"))
        setup.interruptReplug =
            boolean(v["interrupt_flash_replug"], where + ".interrupt_flash_replug");
}

// Firmware a family reports when the configuration gives none, in FirmwareInfo order: orvx2 and
// orv25 give version 2.5 dated 15/03/12.
FirmwareInfo defaultFirmware(const std::string& family) {
    if (family == "orvx2" || family == "orv25") return {2, 5, 15, 3, 12};
    if (family == "ofull" || family == "oltde") return {1, 7, 20, 4, 11};
    return {1, 0, 1, 1, 10};
}

}  // namespace

// `ordinal` is the 1-based position in the list; it names the device in errors until the id is
// known and supplies the default serial.
DeviceSetup parseDeviceSetup(const json& device, int ordinal) {
    std::string where = "device " + std::to_string(ordinal);
    onlyKeys(device, where,
             {"family", "serial", "link", "guid", "firmware", "library", "bootloader_version",
              "device_id", "bootloader_mode", "flash_protected", "old_board", "calibration",
              "signals", "engine", "faults", "digital"});
    DeviceSetup setup;
    std::string family, rest;
    if (device.contains("family")) family = text(device["family"], where + ".family");
    // The serial is split at its first '_': the part before is the family and must match an
    // explicit "family"; a serial with no '_' is taken whole as the tail.
    if (device.contains("serial")) {
        const std::string s = text(device["serial"], where + ".serial");
        const auto us = s.find('_');
        if (us == std::string::npos) {
            rest = s;
        } else {
            const std::string f = s.substr(0, us);
            if (!family.empty() && f != family)
                fail(where + ".serial",
                     "\"" + s + "\" does not begin with the family \"" + family + "_\"");
            family = f;
            rest = s.substr(us + 1);
        }
        if (!validRest(rest))
            fail(where + ".serial", "\"" + s +
                                        "\": the text after \"_\" must be 1 to 200 printable "
                                        "characters without spaces or \"~\"");
    }
    if (family.empty()) family = "orvx2";
    if (!validFamily(family))
        fail(where + ".family",
             "\"" + family + "\" is not a family code (lower-case letters and digits, e.g. orvx2)");
    // Without a serial tail, the ordinal padded to six digits is used: the first device becomes
    // "000001", so its id is "orvx2_000001".
    if (rest.empty()) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%06d", ordinal);
        rest = buf;
    }
    setup.family = family;
    setup.rest = rest;
    where = "device " + family + "_" + rest;
    // The seed comes from the id, so each default derived from it below (GUID, device id byte,
    // calibration) depends on the serial.
    const uint32_t seed = hashText(family + "_" + rest);

    if (device.contains("link")) {
        setup.linkName = text(device["link"], where + ".link");
        if (setup.linkName.empty() || setup.linkName.size() > 259)
            fail(where + ".link", "must be 1 to 259 characters");
    }
    if (device.contains("guid")) {
        setup.guid = guidFromText(text(device["guid"], where + ".guid"), where + ".guid");
    } else {
        // Without "guid", the 16 bytes are drawn from the generator seeded from the id.
        Lcg rng(seed ^ 0x6D1Du);
        for (auto& b : setup.guid) b = rng.byte();
    }
    setup.firmware = defaultFirmware(family);
    if (device.contains("firmware"))
        setup.firmware = firmwareInfo(device["firmware"], where + ".firmware", setup.firmware);
    if (device.contains("library")) {
        auto [major, minor] = versionPair(device["library"], where + ".library");
        setup.libraryMajor = major;
        setup.libraryMinor = minor;
    }
    setup.bootloaderVersion = defaultBootloaderVersion(family);
    if (device.contains("bootloader_version"))
        setup.bootloaderVersion =
            byteValue(device["bootloader_version"], where + ".bootloader_version");
    // The third byte is the low byte of the seed; "device_id" replaces all six bytes.
    setup.deviceId = {0x0F, 0x34, static_cast<uint8_t>(seed), 0x00, 0x01, 0x00};
    if (device.contains("device_id")) {
        const json& id = device["device_id"];
        if (!id.is_array() || id.size() != 6)
            fail(where + ".device_id", "expected a list of 6 bytes");
        for (size_t i = 0; i < 6; ++i) setup.deviceId[i] = byteValue(id[i], where + ".device_id");
    }
    if (device.contains("bootloader_mode"))
        setup.bootloaderMode = boolean(device["bootloader_mode"], where + ".bootloader_mode");
    if (device.contains("old_board"))
        setup.oldBoard = boolean(device["old_board"], where + ".old_board");
    if (device.contains("flash_protected"))
        setup.flashProtected = boolean(device["flash_protected"], where + ".flash_protected");
    // Set before the "calibration" key is read, so that key's "erased" short form and its layers
    // start from the same nominal values with spread 0.01.
    setup.calibration = nominalCalibration(family, 0.01, seed);
    if (device.contains("calibration"))
        calibration(device["calibration"], where + ".calibration", setup, seed);
    if (device.contains("signals")) {
        const json& s = device["signals"];
        onlyKeys(s, where + ".signals", {"A", "B", "external", "external_threshold"});
        if (s.contains("A")) setup.signals[0] = s["A"];
        if (s.contains("B")) setup.signals[1] = s["B"];
        if (s.contains("external")) setup.externalTrigger = s["external"];
        if (s.contains("external_threshold")) {
            const json& t = s["external_threshold"];
            if (!t.is_number() || !std::isfinite(t.get<double>()))
                fail(where + ".signals.external_threshold", "expected a number of volts");
            setup.externalThreshold = t.get<double>();
        }
    }
    // "engine" only fills channels whose signal was not given.
    if (device.contains("engine")) {
        // The motor tester's wiring: ignition probe on A, sync pickup on B,
        // unless the signals say otherwise.
        const json& engine = device["engine"];
        if (setup.signals[0].is_null())
            setup.signals[0] = {{"type", "ignition"}, {"engine", engine}};
        if (setup.signals[1].is_null()) setup.signals[1] = {{"type", "sync"}, {"engine", engine}};
        // Both sources are built once and thrown away, so that a bad engine description fails here
        // under the ".engine" path.
        try {
            (void)makeSignalSource(setup.signals[0]);
            (void)makeSignalSource(setup.signals[1]);
        } catch (const std::invalid_argument& e) {
            fail(where + ".engine", e.what());
        }
    }
    if (device.contains("faults")) faults(device["faults"], where + ".faults", setup);
    if (device.contains("digital"))
        setup.digital = checkDigitalConfig(device["digital"], where + ".digital");
    return setup;
}

// The configuration is either an object with bench settings and "devices", or a bare list of
// devices.
BenchSetup parseBenchSetup(const json& config) {
    BenchSetup bench;
    const json* devices = &config;
    if (config.is_object()) {
        onlyKeys(config, "configuration",
                 {"speed", "reenumerate_ms", "command_timeout_ms", "devices"});
        if (config.contains("speed")) {
            const json& s = config["speed"];
            if (s.is_string() && s.get<std::string>() == "max") {
                // "max" selects speed 0, kAsFastAsPossible; a number must be above 0 and at most
                // 1e6, so 0 has to be written as "max".
                bench.speed = 0.0;
            } else if (s.is_number() && s.get<double>() > 0 && s.get<double>() <= 1e6) {
                bench.speed = s.get<double>();
            } else {
                fail("configuration.speed", "expected a factor above 0 (1 = real time) or \"max\"");
            }
        }
        if (config.contains("reenumerate_ms"))
            bench.reenumerationMs = static_cast<uint32_t>(
                integer(config["reenumerate_ms"], "configuration.reenumerate_ms", 0, 600000));
        // Unlike the re-enumeration delay, the command time-out must be at least 1 ms.
        if (config.contains("command_timeout_ms"))
            bench.commandTimeoutMs = static_cast<uint32_t>(integer(
                config["command_timeout_ms"], "configuration.command_timeout_ms", 1, 600000));
        // A static empty list keeps the pointer valid, so an object without "devices" yields a
        // bench with no devices.
        static const json empty = json::array();
        devices = config.contains("devices") ? &config["devices"] : &empty;
    }
    if (!devices->is_array()) fail("configuration", "\"devices\" must be a list of devices");
    if (devices->size() > 64) fail("configuration", "at most 64 devices");
    std::set<std::string> ids;
    int ordinal = 0;
    for (const json& d : *devices) {
        DeviceSetup setup = parseDeviceSetup(d, ++ordinal);
        const std::string id = setup.family + "_" + setup.rest;
        // Ids are compared after defaults are filled: a first device with serial "orvx2_000002"
        // and a second with no serial (ordinal 2, tail "000002") collide and throw.
        if (!ids.insert(id).second) fail("device " + id, "the serial is used twice");
        bench.devices.push_back(std::move(setup));
    }
    return bench;
}

// After leading whitespace, '{' or '[' marks inline JSON; anything else is taken as a file path
// and read whole in binary mode.
json readConfigText(std::string_view textIn) {
    std::string t(textIn);
    const auto first = t.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) fail("SCOPE_SIM", "empty");
    std::string body;
    std::string source = "inline configuration";
    if (t[first] == '{' || t[first] == '[') {
        body = t;
    } else {
        std::ifstream in(t, std::ios::binary);
        if (!in) fail("SCOPE_SIM", "cannot read the file \"" + t + "\"");
        std::ostringstream s;
        s << in.rdbuf();
        body = s.str();
        source = t;
    }
    // A parse error becomes std::invalid_argument naming the file path or "inline configuration".
    try {
        return json::parse(body);
    } catch (const json::parse_error& e) {
        fail(source, std::string("not valid JSON: ") + e.what());
    }
}

// Demo set: one orvx2 with a 2 V, 1 kHz sine on A and a 1 V, 250 Hz square wave on B, parsed like
// any other configuration.
json defaultConfig() {
    json config{{"devices",
                 json::array({json{
                     {"family", "orvx2"},
                     {"serial", "orvx2_000001"},
                     {"signals",
                      {{"A", {{"type", "sine"}, {"amplitude", 2.0}, {"frequency", 1000.0}}},
                       {"B", {{"type", "square"}, {"amplitude", 1.0}, {"frequency", 250.0}}}}}}})}};
    // The logic analyser has traffic to show as well.
    config["devices"][0]["digital"] = "demo";
    return config;
}

}  // namespace sim
