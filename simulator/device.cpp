/*
 * Simulates one bench instrument: its flash, calibration, two data banks and readable memory, plus
 * the byte stream it sends back to the host. Host bytes enter through hostWrite, which buffers
 * them and, by mode, cuts out either 7-byte-header commands (main firmware) or fixed-length
 * bootloader commands; each command is logged, then executed, and may return an Effect for the
 * caller to act on. Answers go through reply, which applies configured faults and keeps delayed
 * answers in order in pending_. catchUp merges the due answers with analog and digital sample
 * output up to the current simulated time. Power cycling reads the signature in the last flash
 * page to choose the mode.
 */
#include "simulator/device.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

// putDouble copies native doubles byte for byte, so the stored layout is only right on a
// little-endian host.
static_assert(std::endian::native == std::endian::little,
              "the calibration block is stored as little-endian doubles");

// record drops the oldest entry once this many requests are logged.
constexpr size_t kRequestLogLimit = 4096;
// Appended by an Extend reply fault; flood uses the byte below.
constexpr uint8_t kExtendFiller = 0xE5;
constexpr uint8_t kFloodFiller = 0xEE;
// Acknowledge of request 8: stored, or refused (no such bank, or past its end).
constexpr uint8_t kAckStored = 0x00;
// Sent as the single-byte answer to request 8.
constexpr uint8_t kAckRefused = 0x01;

// Bootloader status bytes. 3 is the one the host names ("signature should be
// erased"); the others only have to be non-zero.
constexpr uint8_t kBlOk = 0;
constexpr uint8_t kBlBadPage = 1;        // no page selected, or past the last page
constexpr uint8_t kBlProtectedPage = 2;  // the bootloader's own pages
constexpr uint8_t kBlSignatureNotErased = 3;
// Returned by erase, write and signature commands while command 6 has not armed the flash keys;
// kBlBadKeys is the answer to a wrong key pair.
constexpr uint8_t kBlKeysNotSet = 4;
constexpr uint8_t kBlBadKeys = 5;

// Flash-protection (request 0x28) status bytes.
constexpr uint8_t kFpDone = 0;
// Request 0x28 reports these unless setup_.flashProtectionStatus forces a value.
constexpr uint8_t kFpAlreadyDone = 1;
constexpr uint8_t kFpCannotExecute = 2;
constexpr uint8_t kFpWrongGuard = 3;

// One entry per range step; nominalCalibration writes one value per step into each of its four
// groups.
constexpr double kSteps[11] = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20};

// Request 6 blocks: offset in the readable memory and size.
struct Block {
    size_t offset, size;
};
// The blocks are contiguous and end at byte 1549, so readable_ must hold at least that many bytes
// for request 6 to stay in range.
constexpr Block kBlocks[4] = {{0, 512}, {512, 512}, {1024, 388}, {1412, 137}};

// Full length including the code byte: page select carries a page number, a half-page write
// carries the half and 256 data bytes, 6 and 7 carry two bytes. Unknown codes count as one byte,
// so they are consumed and ignored instead of stalling the input.
size_t bootloaderCommandLength(uint8_t code) {
    switch (code) {
        case 0x01:
            return 2;
        case 0x03:
            return 2 + 256;
        case 0x04:
            return 7;  // identify arrives as a whole 7-byte request header
        case 0x06:
        case 0x07:
            return 3;
        default:
            return 1;
    }
}

// Slot `index` covers bytes index*8 to index*8+7; for example slot 58 fills bytes 464..471, so the
// block must be at least 472 bytes for the orvx2 layout.
void putDouble(std::vector<uint8_t>& block, size_t index, double v) {
    std::memcpy(block.data() + index * 8, &v, 8);
}

// Stands in for a channel whose signal description is null.
class ZeroSource final : public SignalSource {
public:
    double volts(double) const override { return 0.0; }
};

}  // namespace

// 32-bit FNV-1a, which gives each device id a stable seed, so the same id always synthesises the
// same flash and firmware bytes.
uint32_t hashText(const std::string& text) {
    uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// CRC-16/KERMIT arithmetic: reflected polynomial 0x8408, start value 0, no final XOR; the
// page-write answer sends the result high byte first.
uint16_t crc16Kermit(const uint8_t* data, size_t size) {
    uint16_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408)
                            : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// Via lastPageFor, 0x84 gives a last page of 123 and 0x80 a last page of 27.
uint8_t defaultBootloaderVersion(std::string_view family) {
    if (family == "orvx2" || family == "orv25") return 0x84;
    return 0x80;
}

// Returns -1 for any version not listed; the Device constructor then falls back to page 123.
int lastPageFor(uint8_t v) {
    switch (v) {
        case 0x80:
            return 27;
        case 0x81:
        case 0x82:
            return 29;
        case 0x83:
            return 62;
        case 0x84:
            return 123;
        default:
            return -1;
    }
}

// The upper bound of 255 matches the single byte that selects a page. The image spans pages
// 0..lastPage filled with 0xFF, and only application pages receive content; synthesiseFlash
// supplies the bootloader pages.
std::vector<uint8_t> makeFirmwareImage(int lastPage, const FirmwareInfo& version, uint32_t seed) {
    if (lastPage < kFirstApplicationPage + 1 || lastPage > 255)
        throw std::invalid_argument("makeFirmwareImage: last page out of range");
    std::vector<uint8_t> image(static_cast<size_t>(lastPage + 1) * kPageSize, 0xFF);
    Lcg rng(seed);
    // Code in the first application pages, then an erased gap, as a linker
    // leaves it; one page in the middle of the code stays erased too.
    const int codePages = std::min(lastPage - kFirstApplicationPage, 8);
    for (int p = kFirstApplicationPage; p < kFirstApplicationPage + codePages; ++p) {
        // This page keeps 0xFF, giving an erased page inside the code.
        if (p == kFirstApplicationPage + 3) continue;
        // The last code page is used for only its first 300 bytes, the rest stays erased.
        const size_t used = p == kFirstApplicationPage + codePages - 1 ? 300 : kPageSize;
        for (size_t i = 0; i < used; ++i)
            image[static_cast<size_t>(p) * kPageSize + i] = rng.byte();
    }
    uint8_t* last = image.data() + static_cast<size_t>(lastPage) * kPageSize;
    // readVersionFromFlash reads these five bytes back after a power-on in main mode.
    last[kVersionRecordOffset + 0] = version.day;
    last[kVersionRecordOffset + 1] = version.month;
    last[kVersionRecordOffset + 2] = version.year;
    last[kVersionRecordOffset + 3] = version.major;
    last[kVersionRecordOffset + 4] = version.minor;
    // Major and minor are also kept in bytes 510 and 511 of the last page.
    last[510] = version.major;
    last[511] = version.minor;
    return image;
}

// Each nominal value is scaled by 1 + spread·(2u − 1) with u from the seeded generator; for
// example spread 0.01 and u 0.75 give 1.005 times the nominal.
std::vector<uint8_t> nominalCalibration(const std::string& family, double spread, uint32_t seed) {
    std::vector<uint8_t> block(kCalibrationSize, 0xFF);
    Lcg rng(seed);
    auto vary = [&](double nominal) {
        return nominal * (1.0 + spread * (2.0 * rng.uniform() - 1.0));
    };
    // Four groups of sixteen slots start at slots 0, 16, 32 and 48, and only the first eleven of
    // each are written; the rest stay 0xFF. For step 1 the offset is −12.2 and the scale
    // −0.000372314453125.
    if (family == "orvx2" || family == "orv25") {
        for (size_t i = 0; i < 11; ++i) {
            const double offset = kSteps[i] * -1.22 * 10;
            const double scale = kSteps[i] * -0.0023828125 * 10 / 64;
            putDouble(block, i, vary(offset));
            putDouble(block, 16 + i, vary(offset));
            putDouble(block, 32 + i, vary(scale));
            putDouble(block, 48 + i, vary(scale));
        }
    } else {
        // Two channels with four doubles each fill slots 0..7.
        const double high[2] = {22.8748891964313, 0.00071381527528063};
        const double low[2] = {2.5062196601162, 7.46321147175893e-05};
        for (size_t ch = 0; ch < 2; ++ch) {
            putDouble(block, ch * 4 + 0, vary(high[0]));
            putDouble(block, ch * 4 + 1, vary(high[1]));
            putDouble(block, ch * 4 + 2, vary(low[0]));
            putDouble(block, ch * 4 + 3, vary(low[1]));
        }
        block[256] = 1;                                  // device type
        block[257] = static_cast<uint8_t>(seed & 0xFF);  // device number
    }
    return block;
}

// Order matters: lastPage_ is needed by synthesiseFlash, and calibration_ is padded to
// kCalibrationSize with 0xFF before analog_ reads it. The setters re-store their arguments into
// setup_, so each is called with setup_'s own field. The starting mode comes from setup_, not from
// the signature, but synthesiseFlash erases the signature in bootloader mode, so a later powerOn
// agrees.
Device::Device(DeviceSetup setup, instrument::Keys keys)
    : setup_(std::move(setup)), keys_(keys), id_(setup_.family + "_" + setup_.rest) {
    lastPage_ = lastPageFor(setup_.bootloaderVersion);
    if (lastPage_ < 0) lastPage_ = 123;  // a bootloader the host refuses; flash as large as any
    firmware_ = setup_.firmware;
    calibration_ = setup_.calibration;
    calibration_.resize(kCalibrationSize, 0xFF);
    flashProtected_ = setup_.flashProtected;
    banks_[0].assign(kBankSize, 0);
    banks_[1].assign(kBankSize, 0);
    readable_.assign(kReadableMemorySize, 0);
    synthesiseFlash();
    analog_.setDevice(setup_.family, calibration_);
    for (int ch = 0; ch < 2; ++ch) setSignal(ch, setup_.signals[ch]);
    setExternalTrigger(setup_.externalTrigger, setup_.externalThreshold);
    setOldBoard(setup_.oldBoard);
    digital_.configure(setup_.digital);
    setInterruptFlash(setup_.interruptFlashAfter, setup_.interruptReplug);
    mode_ = setup_.bootloaderMode ? Mode::Bootloader : Mode::Main;
}

// Replaces the whole flash, so any earlier page writes are lost. Bootloader pages get
// pseudo-random bytes and application pages get makeFirmwareImage, both seeded from the id hash,
// so they are reproducible per device.
void Device::synthesiseFlash() {
    flash_.assign(static_cast<size_t>(lastPage_ + 1) * kPageSize, 0xFF);
    Lcg rng(hashText(id_) ^ 0xB007u);
    for (size_t i = 0; i < static_cast<size_t>(kFirstApplicationPage) * kPageSize; ++i)
        flash_[i] = rng.byte();
    const FirmwareInfo& v = setup_.firmware;
    std::vector<uint8_t> image = makeFirmwareImage(lastPage_, v, hashText(id_));
    std::copy(image.begin() + kFirstApplicationPage * kPageSize, image.end(),
              flash_.begin() + kFirstApplicationPage * kPageSize);
    uint8_t* last = page(lastPage_);
    // Erasing the whole last page also erases the version record, so readVersionFromFlash keeps
    // firmware_ as it is.
    if (setup_.bootloaderMode) {
        // An update was interrupted: the signature page is erased.
        std::fill(last, last + kPageSize, 0xFF);
    } else {
        // Stored high byte first; signatureValid reads it back the same way.
        last[kSignatureOffset] = static_cast<uint8_t>(keys_.validationSignature >> 8);
        last[kSignatureOffset + 1] = static_cast<uint8_t>(keys_.validationSignature & 0xFF);
    }
}

// Bootloader mode inserts "~" after the family, for example "orvx2" and "123" give "orvx2~_123".
std::string Device::serial() const {
    return setup_.family + (mode_ == Mode::Bootloader ? "~" : "") + "_" + setup_.rest;
}

std::string Device::linkName() const {
    // A configured link name is used only in main mode; bootloader mode always gets the generated
    // path.
    if (mode_ == Mode::Main && !setup_.linkName.empty()) return setup_.linkName;
    // Shaped like the bridge driver's device-interface path, with the
    // interface class that BenchScope looks for in arrival broadcasts.
    return "\\\\?\\usb#vid_10c4&pid_ea61#" + serial() + "#{3c5e1462-5695-4e18-876b-f3f3d08aaf18}";
}

bool Device::signatureValid() const {
    const uint8_t* last = flash_.data() + static_cast<size_t>(lastPage_) * kPageSize;
    const uint16_t sig =
        static_cast<uint16_t>(last[kSignatureOffset] << 8 | last[kSignatureOffset + 1]);
    return sig == keys_.validationSignature;
}

// Drops queued output, pending replies and any half-received command, and ends the bootloader
// session (page, keys, written halves). Flash, banks, calibration and readable memory survive.
void Device::powerOff() {
    analog_.stop();
    digital_.stop(producedUntil_);
    rx.clear();
    pending_.clear();
    input_.clear();
    selectedPage_ = -1;
    keysArmed_ = false;
    halvesWritten_ = 0;
}

void Device::powerOn(bool forceBootloader) {
    powerOff();
    // A missing or wrong signature always starts the bootloader, as does forceBootloader.
    mode_ = forceBootloader || !signatureValid() ? Mode::Bootloader : Mode::Main;
    if (mode_ == Mode::Main) readVersionFromFlash();
}

// Each group (major/minor, then day/month/year) is taken only when it is not all 0xFF, so an
// erased record leaves the earlier values.
void Device::readVersionFromFlash() {
    const uint8_t* rec = page(lastPage_) + kVersionRecordOffset;
    if (rec[3] != 0xFF || rec[4] != 0xFF) {
        firmware_.major = rec[3];
        firmware_.minor = rec[4];
    }
    if (rec[0] != 0xFF || rec[1] != 0xFF || rec[2] != 0xFF) {
        firmware_.day = rec[0];
        firmware_.month = rec[1];
        firmware_.year = rec[2];
    }
}

// The source is built before setup_ changes, so a bad description throws and leaves the old signal
// in place.
void Device::setSignal(int channel, const nlohmann::json& description) {
    if (channel < 0 || channel > 1) throw std::invalid_argument("channel must be 0 (A) or 1 (B)");
    std::shared_ptr<SignalSource> source;
    if (description.is_null()) {
        source = std::make_shared<ZeroSource>();
    } else {
        source = makeSignalSource(description);
        if (!source) throw std::invalid_argument("the signal description gave no source");
    }
    setup_.signals[channel] = description;
    analog_.setSource(channel, std::move(source));
}

void Device::setExternalTrigger(const nlohmann::json& description, double threshold) {
    std::shared_ptr<SignalSource> source;
    // A null description leaves the source empty, which removes the external trigger.
    if (!description.is_null()) {
        source = makeSignalSource(description);
        if (!source) throw std::invalid_argument("the external trigger description gave no source");
    }
    setup_.externalTrigger = description;
    setup_.externalThreshold = threshold;
    analog_.setExternalTrigger(std::move(source), threshold);
}

void Device::setDigital(const nlohmann::json& description) {
    digital_.configure(description);
    // Stores the description as digital_ reports it back, not the argument.
    setup_.digital = digital_.description();
}

void Device::setOldBoard(bool old) {
    setup_.oldBoard = old;
    analog_.setLowRangeCodesSwapped(old);
}

// Clears only configured faults; flashProtected_ and flash contents are not restored.
void Device::clearFaults() {
    setup_.replyFaults.clear();
    setup_.linkFaults.clear();
    setup_.guidMismatch = false;
    setup_.flashProtectionStatus.reset();
    setup_.crcErrors = 0;
    setup_.interruptFlashAfter = 0;
    setup_.interruptReplug = false;
}

// Takes the first read-side or write-side fault matching forRead. A negative count never runs out,
// a positive one is decremented and the entry erased at zero, and entries with count 0 are
// skipped.
std::optional<LinkFault> Device::takeLinkFault(bool forRead) {
    for (auto it = setup_.linkFaults.begin(); it != setup_.linkFaults.end(); ++it) {
        const bool isRead =
            it->kind == LinkFaultKind::ReadTimeout || it->kind == LinkFaultKind::ShortRead;
        if (isRead != forRead || it->count == 0) continue;
        LinkFault f = *it;
        if (it->count > 0 && --it->count == 0) setup_.linkFaults.erase(it);
        return f;
    }
    return std::nullopt;
}

// Pushes filler straight into rx, bypassing send, so bytesToHost_ and pending order are not
// involved; 150000 bytes go as 65536, 65536 and 18928.
void Device::flood(uint32_t count) {
    std::vector<uint8_t> filler(std::min<uint32_t>(count, 65536), kFloodFiller);
    while (count > 0) {
        const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(filler.size()));
        rx.push(filler.data(), n);
        count -= n;
    }
}

// Shorter input is padded with zeros and longer input is cut to kReadableMemorySize.
void Device::setReadableMemory(const std::vector<uint8_t>& bytes) {
    readable_.assign(kReadableMemorySize, 0);
    std::copy_n(bytes.begin(), std::min(bytes.size(), readable_.size()), readable_.begin());
}

DeviceStatus Device::status() const {
    DeviceStatus s;
    s.id = id_;
    s.family = setup_.family;
    s.serial = serial();
    s.linkName = linkName();
    s.present = present;
    s.open = open;
    s.mode = mode_;
    s.led = led_;
    s.acquiring = analog_.running();
    s.flashProtected = flashProtected_;
    s.firmware = firmware_;
    s.bootloaderVersion = setup_.bootloaderVersion;
    s.lastPage = lastPage_;
    s.signatureValid = signatureValid();
    s.rxQueued = static_cast<uint32_t>(rx.size());
    s.rxOverrun = rx.overrun();
    s.bytesFromHost = bytesFromHost_;
    s.bytesToHost = bytesToHost_;
    return s;
}

// ---------------------------------------------------------------------------
// Output

void Device::send(const std::vector<uint8_t>& bytes) {
    // Only bytes passing through send count toward bytesToHost_.
    if (bytes.empty()) return;
    bytesToHost_ += bytes.size();
    rx.push(bytes);
}

// Advances producedUntil_ to `until`; a negative next time means the producer has nothing
// scheduled.
void Device::produceAnalog(double until) {
    while (producedUntil_ < until) {
        double next = analog_.nextOutputTime();
        const double digitalNext = digital_.nextOutputTime();
        if (digitalNext >= 0 && (next < 0 || digitalNext < next)) next = digitalNext;
        if (next < 0 || next > until) {
            producedUntil_ = until;
            break;
        }
        // In steps, so that a host that has not read for a long time does not
        // make one huge buffer (what the queue cannot hold is dropped anyway).
        const double step = std::min(until, std::max(next, producedUntil_ + 0.05));
        scratch_.clear();
        analog_.produce(step, scratch_);
        digital_.produce(step, scratch_, readable_);
        send(scratch_);
        producedUntil_ = step;
    }
}

// Due replies are sent between sample chunks at their own times, so samples produced before a
// delayed reply's time reach the host ahead of it.
void Device::catchUp(double now) {
    while (!pending_.empty() && pending_.front().time <= now) {
        produceAnalog(pending_.front().time);
        send(pending_.front().bytes);
        pending_.pop_front();
    }
    produceAnalog(now);
}

// The earliest of analog, digital and pending-reply times, or negative when none is scheduled.
double Device::nextOutputTime() const {
    double next = analog_.nextOutputTime();
    const double digitalNext = digital_.nextOutputTime();
    if (digitalNext >= 0 && (next < 0 || digitalNext < next)) next = digitalNext;
    if (!pending_.empty() && (next < 0 || pending_.front().time < next))
        next = pending_.front().time;
    return next;
}

// Only the first applicable fault is used; a negative fault request matches every request. Drop
// returns before catchUp, so no output is produced by that call.
void Device::reply(int request, std::vector<uint8_t> bytes, double now) {
    double delay = 0;
    for (auto it = setup_.replyFaults.begin(); it != setup_.replyFaults.end(); ++it) {
        if (it->count == 0 || (it->request >= 0 && it->request != request)) continue;
        const ReplyFault f = *it;
        if (it->count > 0 && --it->count == 0) setup_.replyFaults.erase(it);
        switch (f.kind) {
            case ReplyFaultKind::Drop:
                return;
            case ReplyFaultKind::Truncate:
                bytes.resize(std::min<size_t>(bytes.size(), f.amount));
                break;
            case ReplyFaultKind::Corrupt:
                for (auto& b : bytes) b = static_cast<uint8_t>(~b);
                break;
            case ReplyFaultKind::Extend:
                bytes.insert(bytes.end(), f.amount, kExtendFiller);
                break;
            case ReplyFaultKind::Delay:
                // The fault amount is in milliseconds of simulated time.
                delay = f.amount / 1000.0;
                break;
        }
        break;
    }
    // Output due up to now is queued before this reply.
    catchUp(now);
    if (delay > 0 || !pending_.empty()) {
        // Replies leave the device in order: one never overtakes a delayed one.
        double at = now + delay;
        // With pending replies at 2.0, a zero-delay reply at 1.5 is queued at 2.0 rather than
        // sent.
        if (!pending_.empty()) at = std::max(at, pending_.back().time);
        pending_.push_back({at, std::move(bytes)});
        return;
    }
    send(bytes);
}

void Device::record(Mode mode, uint8_t code, uint16_t value, uint16_t index,
                    std::vector<uint8_t> payload, double now) {
    if (requests_.size() >= kRequestLogLimit) requests_.pop_front();
    requests_.push_back({now, mode, code, value, index, std::move(payload)});
}

// ---------------------------------------------------------------------------
// Input

Device::Effect Device::hostWrite(const uint8_t* data, size_t count, double now,
                                 Steady::time_point realNow) {
    // The half-command timeout uses the real steady clock, not simulated time.
    bytesFromHost_ += count;
    // The firmware forgets a command that stopped half-way, so that stray
    // bytes cannot swallow the next real command for ever.
    if (!input_.empty() && realNow - lastInput_ > commandTimeout_) input_.clear();
    lastInput_ = realNow;
    input_.insert(input_.end(), data, data + count);
    return mode_ == Mode::Main ? feedMain(now) : feedBootloader(now);
}

// A header is code, then value, index and payload length as little-endian 16-bit fields: 05 34 12
// 00 00 02 00 AA BB is code 5, value 0x1234, index 0, payload AA BB.
Device::Effect Device::feedMain(double now) {
    size_t pos = 0;
    Effect effect = Effect::None;
    while (effect == Effect::None && input_.size() - pos >= 7) {
        const uint8_t* h = input_.data() + pos;
        const uint8_t code = h[0];
        const uint16_t value = static_cast<uint16_t>(h[1] | h[2] << 8);
        const uint16_t index = static_cast<uint16_t>(h[3] | h[4] << 8);
        const uint16_t length = static_cast<uint16_t>(h[5] | h[6] << 8);
        if (length > kMaxPayload) {
            // Only the 7 header bytes are skipped; whatever follows is parsed as the next header.
            pos += 7;  // no buffer for that: garbage
            continue;
        }
        // Waits for the rest of the payload and keeps the header for the next write.
        if (input_.size() - pos < 7u + length) break;
        std::vector<uint8_t> payload(h + 7, h + 7 + length);
        pos += 7u + length;
        effect = executeMain(code, value, index, payload, now);
    }
    // After a mode change, reset or interruption, the rest of the input is discarded.
    if (effect != Effect::None) {
        input_.clear();
    } else {
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    return effect;
}

Device::Effect Device::executeMain(uint8_t code, uint16_t value, uint16_t index,
                                   const std::vector<uint8_t>& payload, double now) {
    // Every command is logged before it runs, unknown codes included.
    record(Mode::Main, code, value, index, payload, now);
    switch (code) {
        case 0x00:  // stop: what is on the wire stays for the host to drain
            // Samples produced up to now stay queued for the host; only later output stops.
            catchUp(now);
            analog_.stop();
            digital_.stop(now);
            break;
        case 0x01:
            led_ = true;
            break;
        case 0x02:
            led_ = false;
            break;
        case 0x03:
            catchUp(now);
            analog_.stop();
            digital_.stop(now);
            return Effect::SwitchToBootloader;
        case 0x04:
            reply(code, {0xAA}, now);
            break;
        case 0x05: {
            catchUp(now);
            AcquisitionRequest request;
            request.value = value;
            request.index = index;
            request.payload = payload;
            analog_.start(request, now);
            // Keeps produceAnalog from generating output for the idle time before the start.
            producedUntil_ = std::max(producedUntil_, now);
            break;
        }
        case 0x06:
            // Values of 4 and above get no answer.
            if (value < 4) {
                const Block& b = kBlocks[value];
                reply(code,
                      std::vector<uint8_t>(
                          readable_.begin() + static_cast<std::ptrdiff_t>(b.offset),
                          readable_.begin() + static_cast<std::ptrdiff_t>(b.offset + b.size)),
                      now);
            }
            break;
        case 0x07:
            catchUp(now);
            digital_.startCapture(value, index, payload, now, banks_);
            producedUntil_ = std::max(producedUntil_, now);
            break;
        case 0x09:
            catchUp(now);
            digital_.releaseOutputs(now);
            break;
        case 0x0E:
            catchUp(now);
            digital_.startI2c(value, index, payload, now, banks_[1]);
            producedUntil_ = std::max(producedUntil_, now);
            break;
        case 0x08: {
            // The sum is taken in size_t so index plus payload size cannot wrap; bank numbers
            // above 1 are refused.
            bool stored = value <= 1 && size_t{index} + payload.size() <= kBankSize;
            if (stored) std::copy(payload.begin(), payload.end(), banks_[value].begin() + index);
            reply(code, {stored ? kAckStored : kAckRefused}, now);
            break;
        }
        case 0x0A:
            reply(
                code,
                {firmware_.major, firmware_.minor, firmware_.day, firmware_.month, firmware_.year},
                now);
            break;
        case 0x0B:
            reply(code, calibration_, now);
            break;
        case 0x0C:
            // Only the right key commits: a stray request 12 must not replace
            // the calibration with whatever happens to be in bank 1.
            if (value == keys_.calibrationCommitKey) {
                // Copies the first kCalibrationSize bytes of bank 1, so the bank must be at least
                // that large.
                calibration_.assign(banks_[1].begin(), banks_[1].begin() + kCalibrationSize);
                analog_.setDevice(setup_.family, calibration_);
            }
            break;
        case 0x25: {
            // The GUID is sent twice; guidMismatch flips the low bit of byte 31, the last byte of
            // the second copy for a 16-byte GUID.
            std::vector<uint8_t> bytes(setup_.guid.begin(), setup_.guid.end());
            bytes.insert(bytes.end(), setup_.guid.begin(), setup_.guid.end());
            if (setup_.guidMismatch) bytes[31] ^= 0x01;
            reply(code, std::move(bytes), now);
            break;
        }
        case 0x26:
            reply(code, {setup_.libraryMajor, setup_.libraryMinor}, now);
            break;
        case 0x28: {
            if (setup_.family != "orvx2") break;  // other firmware has no such request
            uint8_t status;
            // A forced status wins over all checks; otherwise the payload must be exactly the
            // two-byte little-endian guard.
            if (setup_.flashProtectionStatus) {
                status = *setup_.flashProtectionStatus;
            } else if (payload.size() != 2) {
                status = kFpCannotExecute;
            } else if (static_cast<uint16_t>(payload[0] | payload[1] << 8) !=
                       keys_.flashProtectionGuard) {
                status = kFpWrongGuard;
            } else if (flashProtected_) {
                status = kFpAlreadyDone;
            } else {
                flashProtected_ = true;
                status = kFpDone;
            }
            reply(code, {status, 0x00}, now);
            break;
        }
        default:
            // Unknown codes: nothing answered.
            break;
    }
    return Effect::None;
}

// A command waits until all its fixed-length bytes have arrived.
Device::Effect Device::feedBootloader(double now) {
    size_t pos = 0;
    Effect effect = Effect::None;
    while (effect == Effect::None && pos < input_.size()) {
        const size_t length = bootloaderCommandLength(input_[pos]);
        if (input_.size() - pos < length) break;
        std::vector<uint8_t> command(input_.begin() + static_cast<std::ptrdiff_t>(pos),
                                     input_.begin() + static_cast<std::ptrdiff_t>(pos + length));
        pos += length;
        effect = executeBootloader(command, now);
    }
    if (effect != Effect::None) {
        input_.clear();
    } else {
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    return effect;
}

Device::Effect Device::executeBootloader(const std::vector<uint8_t>& cmd, double now) {
    const uint8_t code = cmd[0];
    // Logged without the code byte, with value and index set to 0.
    record(Mode::Bootloader, code, 0, 0, std::vector<uint8_t>(cmd.begin() + 1, cmd.end()), now);
    uint8_t* last = page(lastPage_);
    switch (code) {
        case 0x00: {
            // The answer is the device id, the two signature bytes high first, and the bootloader
            // version.
            std::vector<uint8_t> info(setup_.deviceId.begin(), setup_.deviceId.end());
            info.push_back(last[kSignatureOffset]);
            info.push_back(last[kSignatureOffset + 1]);
            info.push_back(setup_.bootloaderVersion);
            reply(code, std::move(info), now);
            break;
        }
        case 0x01: {
            const int p = cmd[1];
            halvesWritten_ = 0;
            // Any page up to the last is accepted here, bootloader pages too; protection is
            // checked by erase and write. Selecting always restarts the half count.
            if (p <= lastPage_) {
                selectedPage_ = p;
                reply(code, {kBlOk}, now);
            } else {
                selectedPage_ = -1;
                reply(code, {kBlBadPage}, now);
            }
            break;
        }
        case 0x02: {
            uint8_t status = kBlOk;
            // Checks run in this order, so a missing page is reported before missing keys.
            if (selectedPage_ < 0) {
                status = kBlBadPage;
            } else if (selectedPage_ < kFirstApplicationPage) {
                status = kBlProtectedPage;
            } else if (!keysArmed_) {
                status = kBlKeysNotSet;
            } else {
                std::fill_n(page(selectedPage_), kPageSize, 0xFF);
                halvesWritten_ = 0;
            }
            reply(code, {status}, now);
            break;
        }
        case 0x03: {
            const unsigned half = cmd[1];
            if (selectedPage_ < 0 || half > 1) {
                reply(code, {kBlBadPage}, now);
                break;
            }
            if (selectedPage_ < kFirstApplicationPage) {
                reply(code, {kBlProtectedPage}, now);
                break;
            }
            uint8_t* target = page(selectedPage_) + half * 256;
            // When the countdown reaches zero, only the first 100 bytes are programmed and no
            // answer is sent.
            if (setup_.interruptFlashAfter > 0 && --setup_.interruptFlashAfter == 0) {
                // Power lost while programming: a part of the half made it.
                for (size_t i = 0; i < 100; ++i) target[i] &= cmd[2 + i];
                return Effect::Interrupted;
            }
            // The answer always starts with kBlOk, followed by the write status.
            std::vector<uint8_t> answer{kBlOk};
            if (!keysArmed_) {
                answer.push_back(kBlKeysNotSet);
            } else {
                // Programming only clears bits, as on the real flash.
                for (size_t i = 0; i < 256; ++i) target[i] &= cmd[2 + i];
                answer.push_back(kBlOk);
                halvesWritten_ |= 1u << half;
            }
            // Writing half 0 then half 1 makes the mask 1, then 3; the CRC of the whole page is
            // then appended high byte first and the count restarts.
            if (halvesWritten_ == 3) {
                uint8_t* p = page(selectedPage_);
                if (setup_.crcErrors > 0) {
                    --setup_.crcErrors;
                    // The bit flips before the CRC is taken, so the CRC matches the damaged page,
                    // not the sent data.
                    p[37] ^= 0x10;  // a cell that did not take its value
                }
                const uint16_t crc = crc16Kermit(p, kPageSize);
                answer.push_back(static_cast<uint8_t>(crc >> 8));
                answer.push_back(static_cast<uint8_t>(crc & 0xFF));
                halvesWritten_ = 0;
            }
            reply(code, std::move(answer), now);
            break;
        }
        case 0x04:
            reply(code, {0x55}, now);
            break;
        case 0x05:
            // feedBootloader discards any remaining input when this is returned.
            return Effect::Reset;
        case 0x06: {
            uint8_t status = kBlOk;
            // Two zero bytes disarm with status OK rather than kBlBadKeys.
            if (cmd[1] == 0 && cmd[2] == 0) {
                keysArmed_ = false;
            } else if (cmd[1] == keys_.flashKey1 && cmd[2] == keys_.flashKey2) {
                keysArmed_ = true;
            } else {
                keysArmed_ = false;
                status = kBlBadKeys;
            }
            reply(code, {status}, now);
            break;
        }
        case 0x07: {
            uint8_t status = kBlOk;
            if (!keysArmed_) {
                status = kBlKeysNotSet;
            } else if (last[kSignatureOffset] != 0xFF || last[kSignatureOffset + 1] != 0xFF) {
                status = kBlSignatureNotErased;
            } else {
                last[kSignatureOffset] = cmd[2];      // high byte
                last[kSignatureOffset + 1] = cmd[1];  // low byte
            }
            reply(code, {status}, now);
            break;
        }
        default:
            break;  // unknown command byte: ignored
    }
    return Effect::None;
}

}  // namespace sim
