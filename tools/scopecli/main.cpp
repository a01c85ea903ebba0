// scopecli: a command-line client of ScopeCore. It lists the bridge devices
// and talks to an instrument through the CoDevice component, created by its
// class identifier like any other client would.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/com.h"
#include "platform/instrument/protocol.h"
#include "platform/usbxpress/SiUSBXp.h"
#include "scopecore/client/scopecore_client.h"
#include "scopecore/com/scopecore_idl.h"
#include "tools/scopecli/capture_logic.h"
#include "tools/scopecli/decode.h"

namespace {

// Exit codes main and the commands return: a UsageError ends with 2 and a Failure or any other
// std::exception with 1. A command that returns normally gives 0, except exchange with --exact
// after a short reply, which gives kExitFailure.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Starts an analog acquisition; its frame is the reply.
constexpr uint32_t kAnalogStartRequest = 5;

// main prints this text on stdout when -h or --help appears anywhere among the arguments, before
// any command is checked or run.
constexpr const char* kHelp = R"(Usage: scopecli [--demo] COMMAND [OPTIONS]

Talks to the oscilloscope through ScopeCore (libscopecore.so).

Commands:
  list
      The devices on the USB bridge, one per line: number, serial number and
      link name (tab-separated).
  info [--serial FAMILY] [--guid GUID]
      Opens an instrument and prints its family code, GUID, firmware version,
      library version, link name and a summary of its calibration block.
  exchange REQUEST [--value V] [--index I] [--data HEX] [--read N] [--exact]
                   [--timeout MS] [--serial FAMILY] [--guid GUID]
      Sends request REQUEST (0..255) with the 16-bit arguments V and I
      (default 0; -32768..65535, a negative number sends its 16-bit two's
      complement) and the payload HEX (hex bytes, e.g. "0a 1b 2c" or
      "0a1b2c"), then reads up to N reply bytes (default 0: no reply)
      waiting at most MS milliseconds (default 1000). Prints the bytes that
      arrived as hex on one line. A reply shorter than N (a time-out) is
      reported on stderr; it fails only when nothing arrived, or with
      --exact when fewer than N bytes did.
  capture logic --rate HZ [--channels 8|16] [--depth N] [--trigger MASK]
                [--format bin|vcd] --out FILE [--timeout MS]
                [--serial FAMILY] [--guid GUID]
      One logic-analyser capture at rate HZ (one of the instrument's 37
      rates, 1000 ... 8000000; "k" and "M" suffixes are accepted). 8
      channels (bus A) or 16 (A and B, 772 samples, 1 MHz or below).
      --depth N streams N samples (4096 * 2^i up to 268435456; 1 MHz or
      below); otherwise rates above 250 kHz are buffered (1544 samples at
      1 MHz and below, 1160 at 2 and 2.667 MHz, 128 above), slower ones
      streamed 65536 samples deep. --trigger MASK: 8 characters 0, 1 or x
      for A.7 ... A.0; the capture waits for a bus A sample that matches and
      keeps samples before it. --format bin (default) writes one byte per
      sample per bus (A, then B), as sigrok's "binary" input reads it;
      vcd writes a VCD file with the channel names A.0 ... B.7. Waits at
      most MS milliseconds (default 10000) for the trigger, plus the
      stream's own duration.
  decode uart --rate HZ --rx CH [--tx CH] --baud N [--bits 5..8]
              [--parity none|even|odd] [--stop 1|2] FILE
  decode spi --rate HZ --clk CH --mosi CH --miso CH [--cs CH] --mode 0..3
             [--lsb-first] FILE
      Decodes a raw capture sampled at HZ (one byte per sample, bit k =
      channel k; two bytes, little-endian, when a channel 8..15 is used), as
      "capture logic --format bin" writes it and sigrok's "binary" input
      reads it. CH is a channel 0..15. Prints one line per byte: start time
      in seconds, line (RxD/TxD, MISO/MOSI) and the byte in hex, in time
      order. UART: 8 data bits, no parity, 1 stop bit by default; a frame
      whose stop bit is low is dropped. SPI: bytes of eight sampling edges
      from the start of the file (or, with --cs, while CS is low). At most
      20000 bytes per line.
  stream --rate HZ --seconds S --out FILE [--channels A|B|AB] [--range V]
         [--serial FAMILY] [--guid GUID]
      Records S seconds (at most 3600) of the analog inputs through
      ScopeCore's acquisition engine, HZ samples per second and channel
      (1 ... 200000; a "k" suffix is accepted), and writes them to FILE as
      text: a header line, then one line per sample with its time in
      seconds (index / HZ) and the volts of each channel, tab-separated.
      --channels chooses the channels (default A); --range the full scale
      of both in volts (0.1 ... 200, default 20). Prints the number of
      samples written; fewer than asked for are reported on stderr, none at
      all is a failure.
  log export FILE [--serial FAMILY] [--guid GUID]
      Opens an instrument (a failure is logged, not fatal) and writes
      ScopeCore's log of this run to FILE (UTF-16LE text).
  firmware FILE [--serial FAMILY] [--guid GUID]
      Opens an instrument and writes the firmware image FILE (Intel HEX) to
      it through its bootloader, showing the progress on stderr, then prints
      the firmware version it reports. A file that does not fit the
      instrument is refused before anything is written. Takes tens of
      seconds; do not unplug the instrument meanwhile.

Device selection (info, exchange, capture logic, stream, log export,
firmware):
  --serial FAMILY   family code such as orvx2, ofull, oltde; "*" (default)
                    takes the first instrument of this line
  --guid GUID       the device GUID in ScopeCore's text form, e.g.
                    3F2504E0-4F89-11D3-9AC-35E82C331 (no zero padding);
                    "*" (default) takes any

Global options:
  --demo            runs against the virtual instrument (same as
                    SCOPE_BRIDGE=sim)
  -h, --help        shows this text

Numbers may be decimal or 0x-prefixed hex. When CoDevice is not registered
yet, scopecli registers ScopeCore for the current user and says so.

Exit status: 0 success, 1 device or operation failure (exchange: no reply
byte, or a short reply with --exact), 2 usage error.
)";

// A bad command line. main prints its message with the "see scopecli --help" hint and exits with
// kExitUsage. Commands convert std::invalid_argument from the planning helpers into this type.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A device or operation error. main prints only its message, without the help hint, and exits with
// kExitFailure.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Filled by parseArguments. Every valued option stays empty unless given, so allowOnly and
// commandDecode can refuse options a command does not take. words holds the positional arguments
// in order, with words[0] being the command. --rate is stored here even for decode, and
// commandDecode copies it into the decoder options.
struct Options {
    bool demo = false;
    bool help = false;
    bool exact = false;
    std::vector<std::string> words;
    std::optional<std::string> serial, guid, data;
    std::optional<std::string> value, index, read, timeout;
    std::optional<std::string> rate, channels, depth, trigger, format, out;
    scopecli::DecodeOptions decode;
    std::optional<std::string> seconds, range;
};

// Two lowercase hex digits of the low byte only. For example, 0x1A5 gives "a5".
std::string hex2(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02x", v & 0xFFu);
    return buf;
}

// Accepts plain decimal or 0x/0X hex and nothing else, so signs, spaces and suffixes are usage
// errors. For example, "0x1F" with max 255 gives 31. "0x" alone keeps its 'x' as a digit and is
// refused.
uint32_t parseNumber(const std::string& text, uint32_t max, const std::string& what) {
    std::string digits = text;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
        base = 16;
    }
    // At most ten digits, so even ten hex digits (40 bits) fit in strtoull's result and the
    // comparison with max is exact.
    bool ok = !digits.empty() && digits.size() <= 10;
    for (char c : digits)
        ok = ok && (base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                               : std::isdigit(static_cast<unsigned char>(c)) != 0);
    const unsigned long long v = ok ? std::strtoull(digits.c_str(), nullptr, base) : 0;
    if (!ok || v > max)
        throw UsageError(what + ": expected a number from 0 to " + std::to_string(max) +
                         ", got \"" + text + "\"");
    return static_cast<uint32_t>(v);
}

// A 16-bit request argument: 0..65535, or -32768..-1 for the two's-complement
// pattern of a signed word (the differential trigger step is one).
uint16_t parseWord(const std::string& text, const std::string& what) {
    // A leading '-' is parsed as a magnitude of at most 32768 and turned into its 16-bit pattern.
    // "-1" gives 0x10000 - 1 = 0xFFFF, and "-32768" gives 0x8000. "-0" gives 0x10000, which the
    // uint16_t cast makes 0.
    const bool negative = !text.empty() && text[0] == '-';
    uint32_t magnitude = 0;
    try {
        magnitude = parseNumber(negative ? text.substr(1) : text, negative ? 32768 : 0xFFFF, what);
    } catch (const UsageError&) {
        // The message is replaced so that it names the whole accepted range, not only the limit of
        // the half that failed.
        throw UsageError(what + ": expected a number from -32768 to 65535, got \"" + text + "\"");
    }
    return static_cast<uint16_t>(negative ? 0x10000u - magnitude : magnitude);
}

// Separators (space, comma, colon, tab) are dropped and the remaining digits are paired from the
// start. So "0a 1b", "0a1b" and "0a1 b" all give {0x0a, 0x1b}. Grouping across separators is not
// checked.
std::vector<uint8_t> parseHex(const std::string& text) {
    std::string digits;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == ',' || c == ':' || c == '\t') continue;
        // A "0x" prefix is skipped only at the start or after a space or comma. After a colon or
        // tab, its 'x' reaches the hex-digit check and the text is refused.
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
            (i == 0 || text[i - 1] == ' ' || text[i - 1] == ',')) {
            ++i;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw UsageError("--data: \"" + text + "\" is not hex bytes");
        digits += c;
    }
    if (digits.size() % 2 != 0) throw UsageError("--data: an odd number of hex digits");
    // The payload length is later passed to Exchange as a USHORT, so it is limited to 65535 bytes
    // here.
    if (digits.size() / 2 > 0xFFFF) throw UsageError("--data: more than 65535 bytes");
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(
            static_cast<uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    return bytes;
}

// Options may come before or after the command words, as "--name value" or "--name=value". A
// repeated option keeps its last value.
Options parseArguments(int argc, char** argv) {
    Options o;
    // Without "=", the next argument is taken as the value whatever it looks like, even if it
    // starts with "--". An option given last with no value is a usage error.
    auto valueOf = [&](int& i, const std::string& arg, const std::string& name) -> std::string {
        const std::string prefix = name + "=";
        if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
        if (i + 1 >= argc) throw UsageError(name + " needs a value");
        return argv[++i];
    };
    // Each valued option is tied to its Options member through a member pointer, so one loop
    // assigns any of them.
    struct Valued {
        const char* name;
        std::optional<std::string> Options::*field;
    } valued[] = {{"--serial", &Options::serial},     {"--guid", &Options::guid},
                  {"--data", &Options::data},         {"--value", &Options::value},
                  {"--index", &Options::index},       {"--read", &Options::read},
                  {"--timeout", &Options::timeout},   {"--rate", &Options::rate},
                  {"--channels", &Options::channels}, {"--depth", &Options::depth},
                  {"--trigger", &Options::trigger},   {"--format", &Options::format},
                  {"--out", &Options::out},           {"--seconds", &Options::seconds},
                  {"--range", &Options::range}};
    struct DecodeValued {
        const char* name;
        std::optional<std::string> scopecli::DecodeOptions::*field;
    } decode_valued[] = {
        {"--rx", &scopecli::DecodeOptions::rx},         {"--tx", &scopecli::DecodeOptions::tx},
        {"--baud", &scopecli::DecodeOptions::baud},     {"--bits", &scopecli::DecodeOptions::bits},
        {"--parity", &scopecli::DecodeOptions::parity}, {"--stop", &scopecli::DecodeOptions::stop},
        {"--clk", &scopecli::DecodeOptions::clk},       {"--mosi", &scopecli::DecodeOptions::mosi},
        {"--miso", &scopecli::DecodeOptions::miso},     {"--cs", &scopecli::DecodeOptions::cs},
        {"--mode", &scopecli::DecodeOptions::mode}};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--demo") {
            o.demo = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            o.help = true;
            continue;
        }
        if (arg == "--exact") {
            o.exact = true;
            continue;
        }
        if (arg == "--lsb-first") {
            o.decode.lsb_first = true;
            continue;
        }
        // The general table is tried first. The decoder table is consulted only when nothing
        // matched, and its names are distinct from the general ones.
        bool matched = false;
        for (const auto& v : valued) {
            const std::string name = v.name;
            if (arg == name || arg.rfind(name + "=", 0) == 0) {
                o.*(v.field) = valueOf(i, arg, name);
                matched = true;
                break;
            }
        }
        for (const auto& v : decode_valued) {
            const std::string name = v.name;
            if (!matched && (arg == name || arg.rfind(name + "=", 0) == 0)) {
                o.decode.*(v.field) = valueOf(i, arg, name);
                matched = true;
            }
        }
        if (matched) continue;
        // An argument of '-' followed by a digit, or a lone "-", is kept as a word, and the
        // command that reads it judges it.
        if (arg.size() > 1 && arg[0] == '-' && !std::isdigit(static_cast<unsigned char>(arg[1])))
            throw UsageError("unknown option " + arg);
        o.words.push_back(arg);
    }
    return o;
}

// Options a command does not take are refused rather than ignored.
void allowOnly(const Options& o, const std::string& command, bool selection, bool exchange,
               bool capture = false, bool stream = false) {
    auto refuse = [&](bool given, const char* name) {
        if (given) throw UsageError(std::string(name) + " does not apply to " + command);
    };
    refuse(!capture && !stream && o.rate.has_value(), "--rate");
    refuse(!capture && !stream && o.channels.has_value(), "--channels");
    refuse(!capture && o.depth.has_value(), "--depth");
    refuse(!capture && o.trigger.has_value(), "--trigger");
    refuse(!capture && o.format.has_value(), "--format");
    refuse(!capture && !stream && o.out.has_value(), "--out");
    refuse(!stream && o.seconds.has_value(), "--seconds");
    refuse(!stream && o.range.has_value(), "--range");
    refuse(!selection && o.serial.has_value(), "--serial");
    refuse(!selection && o.guid.has_value(), "--guid");
    refuse(!exchange && o.value.has_value(), "--value");
    refuse(!exchange && o.index.has_value(), "--index");
    refuse(!exchange && o.data.has_value(), "--data");
    refuse(!exchange && o.read.has_value(), "--read");
    refuse(!exchange && !capture && o.timeout.has_value(), "--timeout");
    refuse(!exchange && o.exact, "--exact");
    if (o.decode.any()) throw UsageError("decoder options apply to decode only");
}

// decode reads a file and needs no instrument.
int commandDecode(const Options& o) {
    // words are "decode", the kind (uart or spi) and the file. The kind itself is checked by
    // plan_decode.
    if (o.words.size() != 3) throw UsageError("decode takes uart|spi and one FILE");
    // decode keeps its own list instead of calling allowOnly, because allowOnly refuses every
    // decoder option and also the --rate that decode needs.
    const auto refuse = [&](bool given, const char* name) {
        if (given) throw UsageError(std::string(name) + " does not apply to decode");
    };
    refuse(o.channels.has_value(), "--channels");
    refuse(o.depth.has_value(), "--depth");
    refuse(o.trigger.has_value(), "--trigger");
    refuse(o.format.has_value(), "--format");
    refuse(o.out.has_value(), "--out");
    refuse(o.serial.has_value(), "--serial");
    refuse(o.guid.has_value(), "--guid");
    refuse(o.seconds.has_value(), "--seconds");
    refuse(o.range.has_value(), "--range");
    refuse(o.value.has_value() || o.index.has_value() || o.data.has_value() || o.read.has_value() ||
               o.timeout.has_value() || o.exact,
           "an exchange option");
    scopecli::DecodeOptions d = o.decode;
    d.rate = o.rate;
    scopecli::DecodePlan plan;
    try {
        plan = scopecli::plan_decode(o.words[1], d, o.words[2]);
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
    // Both streams are buffered. A failed decode prints none of its output lines, only its
    // messages. A successful one prints all bytes first and its messages after.
    std::ostringstream out, err;
    try {
        scopecli::run_decode(plan, out, err);
    } catch (const std::runtime_error& e) {
        std::fputs(err.str().c_str(), stderr);
        throw Failure(std::string("decode: ") + e.what());
    }
    std::fputs(out.str().c_str(), stdout);
    std::fputs(err.str().c_str(), stderr);
    return kExitOk;
}

using scopecore::client::hresultText;

// --- The component ----------------------------------------------------------

com::ComPtr<IDevice> createDevice() {
    // createObject may register ScopeCore for the current user and describe that in note. The note
    // is printed even when creation then fails, and a ClientError from the client library becomes
    // a Failure.
    com::ComPtr<IDevice> device;
    std::string note;
    HRESULT hr;
    try {
        hr = scopecore::client::createObject(CLSID_CoDevice, IID_IDevice, device.putVoid(), &note);
    } catch (const scopecore::client::ClientError& e) {
        throw Failure(e.what());
    }
    if (!note.empty()) std::fprintf(stderr, "scopecli: %s\n", note.c_str());
    if (FAILED(hr)) throw Failure("cannot create CoDevice (" + hresultText(hr) + ")");
    return device;
}

// A missing --serial or --guid becomes the "*" wildcard. The call only counts as opened when the
// HRESULT succeeds and the opened flag is set. A successful call that opened nothing returns
// false.
bool openDevice(IDevice* device, const Options& o) {
    com::Bstr serial(o.serial.value_or("*"));
    com::Bstr guid(o.guid.value_or("*"));
    BSTR s = serial.get(), g = guid.get();
    VARIANT_BOOL opened = VARIANT_FALSE;
    const HRESULT hr = device->InitEx(&s, &g, ScopeCoreLib::DeviceOpenModeAttachOrOpen,
                                      ScopeCoreLib::NormalAutoUpdate, &opened);
    return SUCCEEDED(hr) && opened == VARIANT_TRUE;
}

void requireOpen(IDevice* device, const Options& o) {
    // Used by every command that needs a working instrument. log export calls openDevice directly,
    // because a failure there is not fatal.
    if (!openDevice(device, o))
        throw Failure("no instrument could be opened (serial " + o.serial.value_or("*") +
                      ", GUID " + o.guid.value_or("*") + ")");
}

// Calls any BSTR-returning getter of IDevice through a member pointer. A failing getter yields "",
// so info prints an empty field rather than stopping.
std::string textOf(IDevice* device, HRESULT (STDMETHODCALLTYPE IDevice::*method)(BSTR*)) {
    com::Bstr text;
    if (FAILED((device->*method)(text.out()))) return "";
    return text.utf8();
}

// --- Calibration summary -------------------------------------------------------

double doubleAt(const std::vector<uint8_t>& block, size_t index) {
    // Reads slot `index` as the eight bytes at index * 8, in the machine's byte order. memcpy
    // avoids an unaligned double read. The caller must keep (index + 1) * 8 within the block.
    double d;
    std::memcpy(&d, block.data() + index * 8, 8);
    return d;
}

// Up to six significant digits. For example, 0.000123456789 prints as "0.000123457".
std::string fmt(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// min..max of the finite doubles first..first+count-1, and how many were unset.
std::string rangeOf(const std::vector<uint8_t>& block, size_t first, size_t count) {
    // NaN and infinities count as unset; a slot of erased FF bytes reads as a NaN. For example,
    // values 1.0, NaN, 3.0 give "1 .. 3 (1 not set)". When every slot is unset, lo and hi stay
    // infinite and are never printed.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    size_t unset = 0;
    for (size_t i = first; i < first + count; ++i) {
        const double d = doubleAt(block, i);
        if (!std::isfinite(d)) {
            ++unset;
            continue;
        }
        lo = std::min(lo, d);
        hi = std::max(hi, d);
    }
    if (unset == count) return "not set";
    std::string s = fmt(lo) + " .. " + fmt(hi);
    if (unset) s += " (" + std::to_string(unset) + " not set)";
    return s;
}

std::vector<std::string> calibrationSummary(const std::vector<uint8_t>& block,
                                            const std::string& family) {
    // A fully erased block is reported before any layout is applied, since every slot would read
    // as unset.
    bool erased = true;
    for (uint8_t b : block) erased = erased && b == 0xFF;
    if (erased) return {"erased (every byte FF)"};
    // The family string chooses the layout. orvx2 stores four arrays of kCalibrationRanges
    // doubles, and every other family uses the older layout of U0/K pairs plus a device-type byte.
    if (family == "orvx2") {
        namespace p = instrument::protocol;
        constexpr size_t n = p::kCalibrationRanges;
        return {"offsets A " + rangeOf(block, p::kOffsetASlot, n) + " V",
                "offsets B " + rangeOf(block, p::kOffsetBSlot, n) + " V",
                "scales A " + rangeOf(block, p::kScaleASlot, n),
                "scales B " + rangeOf(block, p::kScaleBSlot, n)};
    }
    // Each pair is two consecutive double slots, U0 at i and K at i + 1.
    auto pair = [&](size_t i) {
        return "U0 " + fmt(doubleAt(block, i)) + ", K " + fmt(doubleAt(block, i + 1));
    };
    const auto& slots = instrument::protocol::kOlderPairSlots;
    std::vector<std::string> lines{
        "A above 2 V: " + pair(slots[0]), "A up to 2 V: " + pair(slots[1]),
        "B above 2 V: " + pair(slots[2]), "B up to 2 V: " + pair(slots[3])};
    const uint8_t type = block[instrument::protocol::kOlderDeviceTypeByte];
    lines.push_back("device type " +
                    (type == 0xFF ? std::string("not set") : std::to_string(type)));
    return lines;
}

// --- Commands ---------------------------------------------------------------------

int commandList() {
    // Queries the bridge library directly, not through the component. run calls this before
    // starting the component runtime.
    uint32_t count = 0;
    const SI_STATUS st = SI_GetNumDevices(&count);
    if (st != SI_SUCCESS)
        throw Failure("the bridge cannot count its devices (status " + std::to_string(st) + ")");
    // No devices is not a failure: the note goes to stderr and the exit status stays 0.
    if (count == 0) std::fprintf(stderr, "scopecli: no devices on the bridge\n");
    for (uint32_t i = 0; i < count; ++i) {
        // Zeroed buffers keep each string terminated; a query that fails prints "?" in its column.
        char serial[SI_MAX_DEVICE_STRLEN] = {};
        char link[SI_MAX_DEVICE_STRLEN] = {};
        if (SI_GetProductString(i, serial, SI_RETURN_SERIAL_NUMBER) != SI_SUCCESS)
            std::strcpy(serial, "?");
        if (SI_GetProductString(i, link, SI_RETURN_LINK_NAME) != SI_SUCCESS) std::strcpy(link, "?");
        std::printf("%u\t%s\t%s\n", i, serial, link);
    }
    return kExitOk;
}

int commandInfo(const Options& o) {
    com::ComPtr<IDevice> device = createDevice();
    requireOpen(device.get(), o);
    // The family code printed here also chooses the calibration layout below.
    const std::string family = textOf(device.get(), &IDevice::Serial);
    std::printf("family:      %s\n", family.c_str());
    const std::string guid = textOf(device.get(), &IDevice::GetDeviceGUID);
    std::printf("guid:        %s\n", guid.empty() ? "(none)" : guid.c_str());
    std::printf("firmware:    %s\n", textOf(device.get(), &IDevice::GetFirmwareVersion).c_str());

    // Request 0x26 with value 0 and index 1 is expected to return exactly two bytes within 1000
    // ms. Any other count prints "(no answer)" instead of failing the command.
    uint8_t version[2] = {};
    USHORT got = 0;
    const HRESULT hr = device->Exchange(0x26, 0, 1, nullptr, 0, version, 2, 1000, &got);
    if (SUCCEEDED(hr) && got == 2)
        std::printf("library:     %u.%u\n", version[0], version[1]);
    else
        std::printf("library:     (no answer)\n");
    std::printf("link:        %s\n", textOf(device.get(), &IDevice::GetLinkName).c_str());

    // GetDataFlash fills this 512-byte block. If the call fails, the calibration lines are left
    // out and info still succeeds.
    std::vector<uint8_t> block(512);
    if (SUCCEEDED(device->GetDataFlash(block.data()))) {
        const auto lines = calibrationSummary(block, family);
        for (size_t i = 0; i < lines.size(); ++i)
            std::printf("%s%s\n", i == 0 ? "calibration: " : "             ", lines[i].c_str());
    }
    device->Uninit();
    return kExitOk;
}

// The virtual instrument gives a device configured without "signals" 0 V on
// both inputs, so a triggered acquisition on it waits forever. When an
// acquisition on the virtual instrument brought nothing, say so if that is
// the likely cause.
void warnIfSilent(const Options& o) {
    // Only runs against the virtual instrument, chosen by --demo or SCOPE_BRIDGE=sim. Without
    // SCOPE_SIM, the simulator's default set is used, and that set has signals.
    const char* bridge = std::getenv("SCOPE_BRIDGE");
    if (!o.demo && !(bridge && std::string(bridge) == "sim")) return;
    const char* config = std::getenv("SCOPE_SIM");
    if (!config) return;  // the demo set has signals
    std::string text = config;
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return;
    // SCOPE_SIM is either inline JSON (starting with '{' or '[' after whitespace) or the path of a
    // JSON file. An unreadable file ends the check silently.
    if (text[first] != '{' && text[first] != '[') {
        std::ifstream in(text, std::ios::binary);
        if (!in) return;
        std::ostringstream body;
        body << in.rdbuf();
        text = body.str();
    }
    // Parsed without exceptions. Invalid JSON gives a discarded value that is neither object nor
    // array, so the function returns without a note.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    const nlohmann::json* devices = &j;
    // A top-level object must carry a "devices" member; a top-level array is the device list
    // itself.
    if (j.is_object()) {
        if (!j.contains("devices")) return;
        devices = &j["devices"];
    }
    if (!devices->is_array()) return;
    std::string silent;
    int ordinal = 0;
    for (const auto& d : *devices) {
        // The ordinal counts every entry, including skipped non-objects, so "device N" matches the
        // entry's 1-based position in the list.
        ++ordinal;
        if (!d.is_object()) continue;
        const auto s = d.find("signals");
        // A device with a "signals" object naming A or B has input, so it is not reported.
        if (s != d.end() && s->is_object() && (s->contains("A") || s->contains("B"))) continue;
        std::string name = "device " + std::to_string(ordinal);
        if (d.contains("serial") && d["serial"].is_string()) name = d["serial"].get<std::string>();
        silent += (silent.empty() ? "" : ", ") + name;
    }
    if (silent.empty()) return;
    std::fprintf(stderr,
                 "scopecli: note: SCOPE_SIM gives %s no \"signals\": its inputs see 0 V, so a "
                 "triggered acquisition never fires there (see simulator/README.md)\n",
                 silent.c_str());
}

int commandExchange(const Options& o) {
    // All arguments are parsed before the component is created, so a bad number never touches the
    // instrument.
    if (o.words.size() != 2) throw UsageError("exchange takes one REQUEST");
    const uint32_t request = parseNumber(o.words[1], 0xFF, "REQUEST");
    const uint16_t value = o.value ? parseWord(*o.value, "--value") : 0;
    const uint16_t index = o.index ? parseWord(*o.index, "--index") : 0;
    const uint32_t read = o.read ? parseNumber(*o.read, 0xFFFF, "--read") : 0;
    // The time-out is limited to 600000 ms (ten minutes).
    const uint32_t timeout = o.timeout ? parseNumber(*o.timeout, 600000, "--timeout") : 1000;
    std::vector<uint8_t> payload = o.data ? parseHex(*o.data) : std::vector<uint8_t>{};

    com::ComPtr<IDevice> device = createDevice();
    requireOpen(device.get(), o);
    // At least one byte, so reply.data() is valid even when no reply is read. The read length
    // passed is still `read`.
    std::vector<uint8_t> reply(read > 0 ? read : 1);
    USHORT got = 0;
    const HRESULT hr = device->Exchange(static_cast<BYTE>(request), value, index,
                                        payload.empty() ? nullptr : payload.data(),
                                        static_cast<USHORT>(payload.size()), reply.data(),
                                        static_cast<USHORT>(read), timeout, &got);
    // The instrument is released before any result is reported, so every exit path below has
    // already closed it.
    device->Uninit();
    // Without --read, only the HRESULT decides the result and nothing is printed.
    if (read == 0) {
        if (FAILED(hr)) throw Failure("request 0x" + hex2(request) + " failed");
        return kExitOk;
    }
    // The count is clamped to what was asked for, so the print loop cannot run past the reply
    // buffer.
    got = std::min<USHORT>(got, static_cast<USHORT>(read));
    // What arrived is shown even when the read ended early: "up to N" bytes.
    if (got > 0) {
        std::string line;
        line.reserve(got * 3u);
        for (USHORT i = 0; i < got; ++i) {
            if (i) line += ' ';
            line += hex2(reply[i]);
        }
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    // Full reply: success. No byte: failure. A short reply is reported on stderr and fails only
    // with --exact. For example, 3 of 8 bytes exits 0 without --exact and 1 with it.
    if (got == read) return kExitOk;
    const std::string counted = std::to_string(got) + " of " + std::to_string(read) +
                                " reply bytes arrived within " + std::to_string(timeout) + " ms";
    if (got == 0) {
        // An analog start that brought nothing gets the simulator note, which explains the likely
        // cause before the failure.
        if (request == kAnalogStartRequest) warnIfSilent(o);
        throw Failure("request 0x" + hex2(request) + " failed: " + counted);
    }
    std::fprintf(stderr, "scopecli: request 0x%s: short reply, %s\n", hex2(request).c_str(),
                 counted.c_str());
    return o.exact ? kExitFailure : kExitOk;
}

int commandCaptureLogic(const Options& o, const scopecli::LogicCapturePlan& plan) {
    // Already validated in run, before the component runtime started; parsing again only supplies
    // the value. The default is 10000 ms.
    const uint32_t timeout = o.timeout ? parseNumber(*o.timeout, 3600000, "--timeout") : 10000;
    com::ComPtr<IDevice> device = createDevice();
    requireOpen(device.get(), o);
    // Releases the instrument on every way out, including an exception from run_logic_capture.
    struct Close {
        IDevice* d;
        ~Close() { d->Uninit(); }
    } close{device.get()};
    try {
        // Prints the one-line result returned by run_logic_capture; its runtime errors become
        // Failures prefixed with the command name.
        std::printf("%s\n", scopecli::run_logic_capture(device.get(), plan, timeout).c_str());
    } catch (const std::runtime_error& e) {
        throw Failure(std::string("capture logic: ") + e.what());
    }
    return kExitOk;
}

// words are "log", "export" and the file. run checks only the first two, so the count is enforced
// here.
int commandLogExport(const Options& o) {
    if (o.words.size() != 3) throw UsageError("log export takes one FILE");
    const std::string file = o.words[2];
    com::ComPtr<IDevice> device = createDevice();
    // The export is attempted even when nothing opened, because the log then records why the open
    // failed.
    if (!openDevice(device.get(), o))
        std::fprintf(stderr, "scopecli: no instrument was opened; the log says why\n");
    com::ComPtr<IDeviceLogExport> exporter;
    // The export interface is optional. A ScopeCore without it is a failure, and the instrument is
    // not released on this path.
    if (FAILED(device.as(&exporter)))
        throw Failure("this ScopeCore cannot export its log to a file");
    com::Bstr name(file);
    VARIANT_BOOL written = VARIANT_FALSE;
    const HRESULT hr = exporter->ExportLogToFile(name.get(), &written);
    device->Uninit();
    // A failed call or a false `written` flag both count as failure. The device was released
    // before either is reported.
    if (FAILED(hr) || !written)
        throw Failure("the log could not be written to " + file +
                      " (is libtracelog.so beside libscopecore.so?)");
    std::printf("log written to %s\n", file.c_str());
    return kExitOk;
}

// --- Firmware upload ---------------------------------------------------------------

struct UploadProgress {
    // Starts at -1 so the first callback always prints, and so commandFirmware knows whether a
    // progress line needs ending.
    int lastPercent = -1;
};

// Called by ScopeCore during the upload with pages done and total. It redraws one stderr line
// through '\r', only when the whole percent changes. For example, done 3 of total 40 gives 7 %.
void STDMETHODCALLTYPE showUploadProgress(void* context, LONG done, LONG total) {
    auto* progress = static_cast<UploadProgress*>(context);
    // A total of zero or less is shown as 100 % instead of dividing by zero.
    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
    if (percent == progress->lastPercent) return;
    progress->lastPercent = percent;
    std::fprintf(stderr, "\rwriting firmware: %3d %% (page %ld of %ld)", percent,
                 static_cast<long>(done), static_cast<long>(total));
    std::fflush(stderr);
}

// The error lines ScopeCore logged in this run (the last few), read back
// through the log export, so that a failed upload says why.
std::vector<std::string> loggedErrors(IDevice* device) {
    // Exports the whole log to a fresh temporary file and keeps the last six lines that start with
    // "Err: ", with that prefix removed. Any failure along the way just yields fewer lines.
    std::vector<std::string> errors;
    com::ComPtr<IDeviceLogExport> exporter;
    if (FAILED(device->QueryInterface(IID_IDeviceLogExport, exporter.putVoid()))) return errors;
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/scopecli-log-XXXXXX";
    // mkstemp creates a uniquely named empty file. It is closed at once, and the exporter writes
    // to that path.
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return errors;
    ::close(fd);
    com::Bstr name(path);
    VARIANT_BOOL written = VARIANT_FALSE;
    if (SUCCEEDED(exporter->ExportLogToFile(name.get(), &written)) && written) {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        std::u16string wide;
        // Decodes UTF-16LE two bytes at a time, low byte first. A trailing odd byte is ignored,
        // and the UTF-16 text is then converted to UTF-8 for line splitting.
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            wide += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          static_cast<unsigned char>(bytes[i + 1]) << 8);
        std::istringstream lines(com::toUtf8(wide));
        for (std::string line; std::getline(lines, line);) {
            // A trailing CR is dropped so CRLF log lines match the prefix and print cleanly.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("Err: ", 0) == 0) errors.push_back(line.substr(5));
        }
    }
    // Removed whether or not the export succeeded.
    std::remove(path.c_str());
    constexpr size_t kShown = 6;
    if (errors.size() > kShown) errors.erase(errors.begin(), errors.end() - kShown);
    return errors;
}

int commandFirmware(const Options& o) {
    // words are "firmware" and the image file. The image itself is checked by ScopeCore during the
    // upload.
    if (o.words.size() != 2) throw UsageError("firmware takes one FILE");
    const std::string file = o.words[1];
    com::ComPtr<IDevice> device = createDevice();
    requireOpen(device.get(), o);
    com::ComPtr<IDeviceFirmwareUpload> uploader;
    // Progress reporting needs this optional interface. Without it, the command stops before
    // writing anything.
    if (FAILED(device.as(&uploader))) {
        device->Uninit();
        throw Failure("this ScopeCore cannot write firmware with progress");
    }
    // Read before the upload only to name the version being replaced.
    const std::string before = textOf(device.get(), &IDevice::GetFirmwareVersion);
    std::fprintf(stderr, "scopecli: writing %s over firmware %s; do not unplug the instrument\n",
                 file.c_str(), before.c_str());
    UploadProgress progress;
    com::Bstr path(file);
    VARIANT_BOOL written = VARIANT_FALSE;
    const HRESULT hr =
        uploader->UploadFirmwareWithProgress(path.get(), showUploadProgress, &progress, &written);
    // Ends the '\r' progress line so the following messages start on their own line.
    if (progress.lastPercent >= 0) std::fputs("\n", stderr);
    if (FAILED(hr) || !written) {
        // ScopeCore's logged errors are shown first, because the HRESULT alone does not say why
        // the upload failed.
        for (const auto& line : loggedErrors(device.get()))
            std::fprintf(stderr, "scopecli: log: %s\n", line.c_str());
        device->Uninit();
        throw Failure("the firmware in " + file + " was not written");
    }
    // After a successful upload, the connection state and the new version are read before the
    // instrument is released.
    VARIANT_BOOL connected = VARIANT_FALSE;
    device->IsDeviceConnected(&connected);
    const std::string after = textOf(device.get(), &IDevice::GetFirmwareVersion);
    device->Uninit();
    if (connected != 1)
        throw Failure(
            "the firmware was written, but the instrument did not come back; "
            "reconnect it and run \"scopecli info\"");
    std::printf("firmware:    %s\n", after.c_str());
    return kExitOk;
}

// --- Streaming through the acquisition engine ----------------------------------

struct StreamPlan {
    // Defaults: 20 V full scale, channel A only. rate and seconds are always set by planStream.
    double rate = 0, seconds = 0, range = 20;
    bool a = true, b = false;
    std::string out;
};

// A positive number no larger than `max`; with `kilo`, "k" multiplies by 1000.
double parsePositive(const std::string& text, double max, const std::string& what, bool kilo) {
    // std::stod also accepts leading spaces, exponents such as "1e3", "inf" and "nan". The negated
    // comparisons below reject NaN, since every comparison with NaN is false.
    double v = 0;
    size_t used = 0;
    try {
        v = std::stod(text, &used);
    } catch (const std::exception&) {
        throw UsageError(what + " must be a number, not \"" + text + "\"");
    }
    const std::string rest = text.substr(used);
    // The 'k' multiplier is applied before the limit check. So "200k" for --rate gives 200000 and
    // passes, while "200.5k" does not.
    if (kilo && (rest == "k" || rest == "K"))
        v *= 1000;
    else if (!rest.empty())
        throw UsageError(what + " must be a number, not \"" + text + "\"");
    if (!(v > 0) || !(v <= max))
        throw UsageError(what + " must be above 0 and at most " + fmt(max));
    return v;
}

StreamPlan planStream(const Options& o) {
    // words must be just "stream"; the file comes from --out.
    if (o.words.size() != 1) throw UsageError("stream takes no arguments");
    if (!o.rate) throw UsageError("stream needs --rate HZ");
    if (!o.seconds) throw UsageError("stream needs --seconds S");
    if (!o.out || o.out->empty()) throw UsageError("stream needs --out FILE");
    StreamPlan plan;
    plan.rate = parsePositive(*o.rate, 200000, "--rate", true);
    plan.seconds = parsePositive(*o.seconds, 3600, "--seconds", false);
    if (o.range) {
        plan.range = parsePositive(*o.range, 200, "--range", false);
        // parsePositive only requires a value above 0, so the lower bound of the range is checked
        // here.
        if (plan.range < 0.1) throw UsageError("--range must be at least 0.1");
    }
    std::string channels = o.channels.value_or("A");
    // Case-insensitive, so "ab" means AB. The order is fixed, so "BA" is refused.
    for (char& c : channels) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (channels != "A" && channels != "B" && channels != "AB")
        throw UsageError("--channels must be A, B or AB");
    plan.a = channels.find('A') != std::string::npos;
    plan.b = channels.find('B') != std::string::npos;
    plan.out = *o.out;
    return plan;
}

int commandStream(const Options& o, const StreamPlan& plan) {
    com::ComPtr<IDevice> device = createDevice();
    requireOpen(device.get(), o);
    IDevice* d = device.get();
    using namespace ScopeCoreLib;
    // On any failed step, the error description is fetched first, then streaming is stopped and
    // the instrument released before throwing. The description is taken before those calls can
    // replace it.
    const auto check = [&](HRESULT hr, const char* what) {
        if (SUCCEEDED(hr)) return;
        const std::string why = com::currentErrorDescription();
        d->StopStreaming();
        d->Uninit();
        throw Failure(std::string(what) + " failed" + (why.empty() ? "" : ": " + why));
    };
    // Configuration must precede StartStreamingData. Both channels get the same full scale even
    // when one is switched off.
    check(d->SetSamplingFrequency(plan.rate), "SetSamplingFrequency");
    check(d->SetChannelMaxGain(A, plan.range), "SetChannelMaxGain");
    check(d->SetChannelMaxGain(B, plan.range), "SetChannelMaxGain");
    check(d->SetChannelOnOff(A, plan.a ? On : Off), "SetChannelOnOff");
    check(d->SetChannelOnOff(B, plan.b ? On : Off), "SetChannelOnOff");
    check(d->SetDependedTriggerMode(), "SetDependedTriggerMode");
    check(d->SetPipeMode(Pipe), "SetPipeMode");
    check(d->StartStreamingData(), "StartStreamingData");

    // rate × seconds, rounded, with at least one sample. For example, 1000 Hz × 0.0004 s rounds to
    // 0 and becomes 1.
    const LONG wanted =
        std::max<LONG>(1, static_cast<LONG>(std::llround(plan.rate * plan.seconds)));
    // The instrument streams in real time; a stream that stalls ends the
    // recording with what arrived.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(static_cast<int64_t>(plan.seconds * 2000) + 10000);
    LONG count = 0;
    // Polls the sample count every 50 ms until enough samples have arrived or the deadline passes.
    while (std::chrono::steady_clock::now() < deadline) {
        check(d->GetSampleCount(&count), "GetSampleCount");
        if (count >= wanted) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Counted again after stopping, since samples may have arrived after the last poll.
    check(d->StopStreaming(), "StopStreaming");
    check(d->GetSampleCount(&count), "GetSampleCount");
    // Extra samples beyond the request are not written.
    const LONG n = std::min(count, wanted);
    if (n <= 0) {
        d->Uninit();
        throw Failure("no samples arrived");
    }
    if (n < wanted)
        std::fprintf(stderr, "scopecli: only %ld of %ld samples arrived\n", static_cast<long>(n),
                     static_cast<long>(wanted));

    std::ofstream file(plan.out, std::ios::binary | std::ios::trunc);
    if (!file) {
        d->Uninit();
        throw Failure("cannot write " + plan.out);
    }
    file << "time_s" << (plan.a ? "\tA_V" : "") << (plan.b ? "\tB_V" : "") << "\n";
    // Data is fetched in blocks of 10000 samples per channel. For example, n = 25000 gives blocks
    // of 10000, 10000 and 5000.
    constexpr LONG kChunk = 10000;
    std::vector<double> a(kChunk), b(kChunk);
    char line[96];
    for (LONG from = 0; from < n; from += kChunk) {
        const LONG len = std::min(kChunk, n - from);
        LONG got = 0;
        if (plan.a)
            check(d->GetChannelDataArray(A, a.data(), from, len, &got), "GetChannelDataArray");
        if (plan.b)
            check(d->GetChannelDataArray(B, b.data(), from, len, &got), "GetChannelDataArray");
        for (LONG i = 0; i < len; ++i) {
            // Time is the sample index divided by the rate, with nine significant digits. For
            // example, index 3 at 1000 Hz is 0.003.
            int at =
                std::snprintf(line, sizeof line, "%.9g", static_cast<double>(from + i) / plan.rate);
            if (plan.a)
                at += std::snprintf(line + at, sizeof line - static_cast<size_t>(at), "\t%.6f",
                                    a[static_cast<size_t>(i)]);
            if (plan.b)
                at += std::snprintf(line + at, sizeof line - static_cast<size_t>(at), "\t%.6f",
                                    b[static_cast<size_t>(i)]);
            file << line << "\n";
        }
    }
    // The instrument is released before the file is closed. Checking the stream after close()
    // catches write errors that buffering delayed.
    d->Uninit();
    file.close();
    if (!file) throw Failure("cannot write " + plan.out);
    std::printf("samples:     %ld\n", static_cast<long>(n));
    return kExitOk;
}

// list and decode need no component runtime and run first. For the other commands, the option
// checks here happen before the runtime starts. Checks left to the commands themselves (exchange's
// words, log export's file count) run after it has started.
int run(const Options& o) {
    if (o.words.empty()) throw UsageError("no command given");
    const std::string& command = o.words[0];
    if (command == "list") {
        if (o.words.size() != 1) throw UsageError("list takes no arguments");
        allowOnly(o, "list", false, false);
        return commandList();
    }
    if (command == "decode") return commandDecode(o);
    if (command != "info" && command != "exchange" && command != "log" && command != "capture" &&
        command != "firmware" && command != "stream")
        throw UsageError("unknown command \"" + command + "\"");
    scopecli::LogicCapturePlan plan;
    StreamPlan streamPlan;
    if (command == "stream") {
        allowOnly(o, "stream", true, false, false, true);
        streamPlan = planStream(o);
    } else if (command == "firmware") {
        allowOnly(o, "firmware", true, false);
    } else if (command == "info") {
        if (o.words.size() != 1) throw UsageError("info takes no arguments");
        allowOnly(o, "info", true, false);
    } else if (command == "exchange") {
        allowOnly(o, "exchange", true, true);
    } else if (command == "capture") {
        if (o.words.size() != 2 || o.words[1] != "logic")
            throw UsageError("capture knows only \"logic\"");
        allowOnly(o, "capture logic", true, false, true);
        // Validated here so that a bad --timeout is a usage error before any instrument is opened;
        // commandCaptureLogic parses it again for its value.
        if (o.timeout) parseNumber(*o.timeout, 3600000, "--timeout");
        try {
            plan = scopecli::plan_logic_capture(o.rate, o.channels, o.depth, o.trigger, o.format,
                                                o.out);
        } catch (const std::invalid_argument& e) {
            throw UsageError(e.what());
        }
    } else {
        // Only the second word is checked here; commandLogExport requires exactly one FILE after
        // it.
        if (o.words.size() < 2 || o.words[1] != "export")
            throw UsageError("log knows only \"export FILE\"");
        allowOnly(o, "log export", true, false);
    }

    // Every command from here on talks to CoDevice, so the runtime starts once for this thread.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
        throw Failure("the component runtime cannot start");
    // Undoes CoInitializeEx when the command returns or throws. It is declared after the
    // successful start, so a failed start is never undone.
    struct Apartment {
        ~Apartment() { CoUninitialize(); }
    } apartment;
    if (command == "info") return commandInfo(o);
    if (command == "exchange") return commandExchange(o);
    if (command == "firmware") return commandFirmware(o);
    if (command == "capture") return commandCaptureLogic(o, plan);
    if (command == "stream") return commandStream(o, streamPlan);
    return commandLogExport(o);
}

}  // namespace

// A parse error exits with the usage status before --help is looked at. Otherwise --help wins over
// any command, even an invalid one.
int main(int argc, char** argv) {
    Options options;
    try {
        options = parseArguments(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "scopecli: %s (see scopecli --help)\n", e.what());
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    // Before anything loads the bridge: it reads the choice once.
    if (options.demo) ::setenv("SCOPE_BRIDGE", "sim", 1);
    // Exceptions the commands do not convert themselves, including std::bad_alloc, are reported as
    // failures with exit status 1.
    try {
        return run(options);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "scopecli: %s (see scopecli --help)\n", e.what());
        return kExitUsage;
    } catch (const Failure& e) {
        std::fprintf(stderr, "scopecli: %s\n", e.what());
        return kExitFailure;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "scopecli: %s\n", e.what());
        return kExitFailure;
    }
}
