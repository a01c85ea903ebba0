// The logic analyser, pattern generator and I2C port of the instrument.
//
// Capture (request 7). Sample j of a run started at t0 is taken at
// t0 + (j + 1/2) * Td with the internal clock, so that it sees generator
// step j when the outputs are looped back; with the external clock samples
// are taken at the chosen edges of a bus B line. Bus A leaves the device
// bit-reversed when the device is of the newer kind; triggers compare the
// bytes as they leave the device (the host builds its masks that way).
//
// Buffered reads wait for the trigger and, once the post-trigger part has
// been sampled, put the record into the memory request 6 reads back and send
// its first block:
// - rate codes 0..2: 128 samples, sent whole;
// - rate codes 3, 4: 1160 samples, the first 8 a ring of the samples before
//   the trigger when the trigger is on and no pass count is active; the
//   write-index byte holds the ring slot of the newest pre-trigger sample
//   (code 3) or the ring's write counter (code 4);
// - rate code 5: 1544 samples (772 per bus, interleaved A, B, in 16-channel
//   mode); with the trigger on and a pretrigger P, the first P samples are a
//   ring whose newest sample is the one that met the trigger condition, and
//   the write index is P minus that sample's slot.
// The time-ordered record goes to memory 1412..1547 (its first 136
// samples, with the 8-sample ring at 1540..1547 at codes 3 and 4), 1548
// (write index), then 0..1407 (the rest).
// Streamed reads (rate code 6) send bus A continuously from the start; the
// host triggers them itself.
#include <algorithm>
#include <cmath>
#include <optional>

#include "simulator/digital/digital.h"
#include "simulator/digital/i2c_bus.h"
#include "simulator/digital/parse.h"

namespace sim {
namespace {

using digital::json;

constexpr double kClockHz = 24'000'000.0;
constexpr size_t kGeneratorRows = 1544;
constexpr size_t kSizedRowsMax = 1024;
// How many samples nextOutputTime() examines beyond those already taken,
// and produce() per call, so that a trigger that never comes cannot stall
// the caller.
constexpr uint64_t kScanAhead = uint64_t{1} << 17;
constexpr uint64_t kScanPerCall = uint64_t{1} << 24;
// Memory layout of a buffered record (request 6 blocks 0..3).
constexpr size_t kFinalBlockAt = 1412;
constexpr size_t kFinalBlockData = 136;
constexpr size_t kFirstBlock = 512;

// Mode byte (parameter byte 1).
constexpr uint8_t kModeSixteen = 0x80, kModeGenerator = 0x40, kModeExternal = 0x20,
                  kModeHold = 0x10, kModeCyclic = 0x08;
// Trigger byte (parameter byte 2).
constexpr uint8_t kTrigOn = 0x80, kTrigMask = 0x40, kTrigRising = 0x20, kTrigBusA = 0x10;
// Pass byte (parameter byte 3).
constexpr uint8_t kPassOn = 0x80, kPassBusA = 0x40, kPassRising = 0x20;
// I2C flags.
constexpr uint8_t kI2cWrite = 0x40, kI2cMaster = 0x80;

uint8_t reverse8(uint8_t b) {
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// What bus B drives while the generator runs. Shared by the output lines.
struct Generator {
    bool configured = false;
    double t0 = 0, step = 1;
    std::vector<uint8_t> table;
    bool cyclic = false, hold = false;
    double stopAt = kNever;
    bool holdAtStop = false;

    std::optional<uint8_t> value(double t) const {
        if (!configured || t < t0 || table.empty()) return std::nullopt;
        if (t >= stopAt && !holdAtStop) return std::nullopt;
        const double te = std::min(t, stopAt);
        const auto s = static_cast<uint64_t>(std::floor((te - t0) / step));
        const uint64_t n = table.size();
        if (cyclic) return table[s % n];
        if (s < n) return table[s];
        if (hold) return table[n - 1];
        return std::nullopt;
    }
    double nextChange(double t) const {
        if (!configured) return kNever;
        if (t < t0) return t0;
        if (t >= stopAt) return kNever;
        const double s = std::floor((t - t0) / step);
        if (!cyclic && s >= static_cast<double>(table.size())) return kNever;
        const double next = t0 + (s + 1) * step;
        return std::min(next > t ? next : std::nextafter(t, kNever), stopAt);
    }
};

// A line that follows a generator output while it drives, else its source.
class DrivenLine final : public LineSource {
public:
    DrivenLine(std::shared_ptr<const LineSource> own, std::shared_ptr<const Generator> gen, int bit)
        : own_(std::move(own)), gen_(std::move(gen)), bit_(bit) {}
    bool level(double t) const override {
        if (auto v = gen_->value(t)) return (*v >> bit_) & 1;
        return own_->level(t);
    }
    double nextChange(double t) const override {
        return std::min(own_->nextChange(t), gen_->nextChange(t));
    }

private:
    std::shared_ptr<const LineSource> own_;
    std::shared_ptr<const Generator> gen_;
    int bit_;
};

// The generator table as the upload leaves it in the two memory banks.
std::vector<uint8_t> generatorTable(const std::vector<uint8_t> (&banks)[2]) {
    struct Piece {
        size_t row, bank, offset, count;
    };
    static constexpr Piece kPieces[] = {
        {0, 0, 128, 64},      {64, 0, 192, 64},    {128, 0, 48, 8},    {136, 1, 0, 1024},
        {1160, 1, 1088, 256}, {1416, 1, 1344, 64}, {1480, 1, 1408, 64}};
    std::vector<uint8_t> table(kGeneratorRows, 0);
    for (const Piece& p : kPieces)
        std::copy_n(banks[p.bank].begin() + static_cast<std::ptrdiff_t>(p.offset), p.count,
                    table.begin() + static_cast<std::ptrdiff_t>(p.row));
    return table;
}

enum class Phase { Passing, Waiting, Collecting, Done, Streaming };

struct Capture {
    int code = 5;
    bool sixteen = false, stream = false, trigger = false, mask = false, rising = false,
         busA = false;
    uint8_t edgeMask = 0, value = 0, care = 0;
    bool passBusA = false, passRising = false;
    uint8_t passMask = 0;
    long long passLeft = 0;
    int ring = 0;      // slots of the pre-trigger ring (0: none)
    size_t need = 0;   // samples after the ring, the trigger sample first
    size_t total = 0;  // samples of the record
    bool external = false, extRising = false;
    int extLine = 8;
    double t0 = 0, Td = 1e-6;

    Phase phase = Phase::Waiting;
    uint64_t index = 0;   // samples taken
    double nextTime = 0;  // instant of the next sample; kNever: none will come
    bool extLevel = false;
    std::array<bool, kLineCount> level{};
    std::array<double, kLineCount> until{};
    uint16_t prev = 0;
    bool havePrev = false;
    std::vector<uint16_t> ringBuf;
    uint64_t ringWrites = 0;
    std::vector<uint16_t> post;
    double doneTime = kNever;
};

// A pending I2C exchange: its answer appears at `time`.
struct I2cJob {
    double time = kNever;
    uint16_t remaining = 0;
    std::vector<uint8_t> received;
};

}  // namespace

struct DigitalUnit::Impl {
    json description;
    bool reversed = true;
    std::array<int, 8> loopback{-1, -1, -1, -1, -1, -1, -1, -1};
    DigitalLines lines;  // what the inputs see (generator and loopback included)
    std::shared_ptr<Generator> gen = std::make_shared<Generator>();
    digital::I2cBus i2c;
    std::optional<Capture> cap;
    std::optional<I2cJob> job;

    void build(const std::string& where) {
        json full = description.is_null() ? json::object() : description;
        DigitalLines own = makeDigitalLines(full, where);
        reversed = digital::flag(full, "bus_a_reversed", where, true);
        loopback.fill(-1);
        if (full.contains("loopback")) {
            const json& l = full["loopback"];
            if (l.is_boolean()) {
                if (l.get<bool>())
                    for (int k = 0; k < 8; ++k) loopback[static_cast<size_t>(k)] = k;
            } else if (l.is_object()) {
                for (auto it = l.begin(); it != l.end(); ++it) {
                    const int a = lineNumber(it.key());
                    const int b = lineNumber(it.value());
                    if (a < 0 || a > 7 || b < 8)
                        digital::fail(
                            where + ".loopback",
                            "expected {\"A.k\": \"B.m\", ...} (an A line fed by a B line)");
                    loopback[static_cast<size_t>(a)] = b - 8;
                }
            } else {
                digital::fail(where + ".loopback", "expected true, false or {\"A.k\": \"B.m\"}");
            }
        }
        i2c = digital::makeI2cBus(full.contains("i2c") ? full["i2c"] : json(), where + ".i2c");
        gen = std::make_shared<Generator>();
        for (int k = 0; k < 8; ++k) {
            lines.line[static_cast<size_t>(8 + k)] =
                std::make_shared<DrivenLine>(own.line[static_cast<size_t>(8 + k)], gen, k);
            const int b = loopback[static_cast<size_t>(k)];
            lines.line[static_cast<size_t>(k)] =
                b < 0 ? own.line[static_cast<size_t>(k)]
                      : std::make_shared<DrivenLine>(own.line[static_cast<size_t>(k)], gen, b);
        }
    }

    // Bus words as they leave the device: A (reversed on newer devices) in
    // the low byte, B in the high byte.
    uint16_t wire(uint16_t natural) const {
        const auto a = static_cast<uint8_t>(natural);
        return static_cast<uint16_t>((natural & 0xFF00) | (reversed ? reverse8(a) : a));
    }

    double firstSampleAfter(Capture& c, double t) const {
        if (!c.external) return c.t0 + (static_cast<double>(c.index) + 0.5) * c.Td;
        // The chosen edge of the clock line.
        const LineSource& clk = *lines.line[static_cast<size_t>(c.extLine)];
        for (int guard = 0; guard < (1 << 20); ++guard) {
            const double tc = clk.nextChange(t);
            if (tc == kNever) return kNever;
            const bool v = clk.level(tc);
            const bool edge = v != c.extLevel && v == c.extRising;
            c.extLevel = v;
            t = tc;
            if (edge) return tc;
        }
        return kNever;  // a clock line that keeps announcing changes it never makes
    }

    uint16_t take(Capture& c) {
        const double t = c.nextTime;
        uint16_t w = 0;
        for (size_t k = 0; k < kLineCount; ++k) {
            if (t >= c.until[k]) {
                c.level[k] = lines.line[k]->level(t);
                c.until[k] = lines.line[k]->nextChange(t);
            }
            if (c.level[k]) w = static_cast<uint16_t>(w | 1u << k);
        }
        ++c.index;
        c.nextTime = firstSampleAfter(c, t);
        return wire(w);
    }

    static bool edge(uint16_t prev, uint16_t cur, bool busA, uint8_t mask, bool rising) {
        const int shift = busA ? 0 : 8;
        const bool was = (prev >> shift) & mask, is = (cur >> shift) & mask;
        return rising ? (!was && is) : (was && !is);
    }

    bool triggerHolds(const Capture& c, uint16_t s) const {
        if (c.mask) {
            const auto b = static_cast<uint8_t>(c.busA ? s : s >> 8);
            return (b & c.care) == (c.value & c.care);
        }
        return c.havePrev && edge(c.prev, s, c.busA, c.edgeMask, c.rising);
    }

    // One sample through the capture's state machine.
    void step(Capture& c) {
        const double t = c.nextTime;
        const uint16_t s = take(c);
        switch (c.phase) {
            case Phase::Passing:
                if (c.havePrev && edge(c.prev, s, c.passBusA, c.passMask, c.passRising) &&
                    --c.passLeft <= 0)
                    c.phase = Phase::Waiting;
                break;
            case Phase::Waiting: {
                const bool fired = !c.trigger || triggerHolds(c, s);
                if (c.ring == 0) {
                    if (fired) {
                        c.post.push_back(s);
                        c.phase = Phase::Collecting;
                    }
                } else if (c.code <= 4) {
                    // The trigger sample follows the ring.
                    if (fired && c.ringWrites >= static_cast<uint64_t>(c.ring)) {
                        c.post.push_back(s);
                        c.phase = Phase::Collecting;
                    } else {
                        c.ringBuf[c.ringWrites++ % static_cast<uint64_t>(c.ring)] = s;
                    }
                } else {
                    // The trigger sample is the newest of the ring.
                    c.ringBuf[c.ringWrites++ % static_cast<uint64_t>(c.ring)] = s;
                    if (fired && c.ringWrites >= static_cast<uint64_t>(c.ring))
                        c.phase = Phase::Collecting;
                }
                break;
            }
            case Phase::Collecting:
                c.post.push_back(s);
                break;
            default:
                break;
        }
        if (c.phase == Phase::Collecting && c.post.size() >= c.need) {
            c.phase = Phase::Done;
            c.doneTime = t;
        }
        c.prev = s;
        c.havePrev = true;
    }

    // Samples until the record is complete or the next sample lies past `until`.
    void scan(Capture& c, double until, uint64_t budget) {
        while (c.phase != Phase::Done && c.nextTime <= until && budget-- > 0) step(c);
    }

    // The record in time order, the write index, into memory; the bytes of
    // the first block into `out`.
    void deliver(Capture& c, std::vector<uint8_t>& out, std::vector<uint8_t>& memory) const {
        std::vector<uint8_t> seq;  // time order, ring in its slots
        uint8_t writeIndex = 0;
        const bool ringUsed = c.ring > 0;
        if (ringUsed)
            for (uint16_t v : c.ringBuf) seq.push_back(static_cast<uint8_t>(v));
        for (uint16_t v : c.post) {
            seq.push_back(static_cast<uint8_t>(v));
            if (c.sixteen) seq.push_back(static_cast<uint8_t>(v >> 8));
        }
        seq.resize(kGeneratorRows, 0);
        if (c.code <= 2) {
            std::copy_n(seq.begin(), 128, memory.begin());
            out.insert(out.end(), seq.begin(), seq.begin() + 128);
            return;
        }
        if (ringUsed) {
            const uint64_t newest = (c.ringWrites - 1) % static_cast<uint64_t>(c.ring);
            if (c.code == 3)
                writeIndex = static_cast<uint8_t>(newest);
            else if (c.code == 4)
                writeIndex = static_cast<uint8_t>(c.ringWrites);
            else
                writeIndex = static_cast<uint8_t>(static_cast<uint64_t>(c.ring) - newest);
        }
        std::vector<uint8_t> head(kFinalBlockData);
        if (c.code <= 4) {
            // Data area 1 (bytes 128..135 of the final block) holds the
            // first 8 samples, data area 0 the next 128.
            std::copy_n(seq.begin(), 8, head.begin() + 128);
            std::copy_n(seq.begin() + 8, 128, head.begin());
        } else {
            std::copy_n(seq.begin(), kFinalBlockData, head.begin());
        }
        std::fill(memory.begin(), memory.end(), 0);
        std::copy(head.begin(), head.end(), memory.begin() + kFinalBlockAt);
        memory[kFinalBlockAt + kFinalBlockData] = writeIndex;
        std::copy(seq.begin() + kFinalBlockData, seq.end(), memory.begin());
        out.insert(out.end(), memory.begin(), memory.begin() + kFirstBlock);
    }
};

DigitalUnit::DigitalUnit() : impl_(std::make_unique<Impl>()) {
    impl_->build("digital");
}
DigitalUnit::~DigitalUnit() = default;

void DigitalUnit::configure(const json& description) {
    auto next = std::make_unique<Impl>();
    next->description = description.is_null() ? json() : checkDigitalConfig(description, "digital");
    next->build("digital");
    impl_ = std::move(next);
}

const json& DigitalUnit::description() const {
    return impl_->description;
}
bool DigitalUnit::busAReversed() const {
    return impl_->reversed;
}
bool DigitalUnit::capturing() const {
    return impl_->cap.has_value();
}
uint16_t DigitalUnit::inputs(double t) const {
    return impl_->lines.sample(t);
}

void DigitalUnit::startCapture(uint16_t value, uint16_t index, std::span<const uint8_t> payload,
                               double now, const std::vector<uint8_t> (&banks)[2]) {
    Impl& m = *impl_;
    m.cap.reset();
    // Anything but the 9-byte parameter block starts nothing.
    if (payload.size() != 9) return;
    uint8_t p[9] = {};
    std::copy_n(payload.begin(), 9, p);
    Capture c;
    c.code = p[0];
    if (c.code > 6) return;  // not a rate the firmware knows: nothing starts
    const uint8_t mode = p[1];
    const bool generator = mode & kModeGenerator;
    c.stream = c.code == 6;
    c.sixteen = (mode & kModeSixteen) && c.code == 5;
    c.external = (mode & kModeExternal) && c.code >= 5 && !generator;
    static constexpr double kFixedRates[5] = {8e6, 6e6, 4e6, kClockHz / 9, 2e6};
    if (c.code <= 4) {
        c.Td = 1.0 / kFixedRates[c.code];
    } else {
        const uint32_t divider = value == 0 ? 65536u : 65536u - value;
        c.Td = divider / kClockHz;
    }
    if (c.external) {
        c.extLine = 8 + (p[4] & 7);
        c.extRising = p[4] & 8;
    }
    c.t0 = now;
    // Generator: bus B plays the table from the start of the run; the
    // capture then runs at once, whatever the trigger bytes hold.
    if (generator) {
        auto g = std::make_shared<Generator>();
        g->configured = true;
        g->t0 = now;
        g->step = c.Td;
        g->cyclic = mode & kModeCyclic;
        g->hold = mode & kModeHold;
        if (g->cyclic && index > 0) {
            g->table.assign(banks[1].begin(),
                            banks[1].begin() + std::min<size_t>(index, kSizedRowsMax));
        } else {
            g->table = generatorTable(banks);
        }
        *m.gen = *g;
    }
    c.trigger = !generator && !c.stream && (p[2] & kTrigOn);
    if (c.trigger) {
        c.mask = p[2] & kTrigMask;
        c.rising = p[2] & kTrigRising;
        if (c.mask) {
            c.busA = c.code <= 4 || (p[2] & kTrigBusA);
            c.value = p[5];
            c.care = p[6];
        } else if (c.code <= 4) {
            c.busA = false;
            c.edgeMask = static_cast<uint8_t>(1u << (p[4] & 7));
            c.rising = p[4] & 8;
        } else {
            c.busA = p[2] & kTrigBusA;
            c.edgeMask = p[5] ? p[5] : static_cast<uint8_t>(1u << ((p[4] >> 4) & 7));
        }
        const uint16_t word = index;
        const unsigned lo = word & 0xFF, hi = word >> 8;
        const long long passes = lo == 0 ? 256LL * hi : 256LL * (hi == 0 ? 255 : hi - 1) + lo;
        if ((p[3] & kPassOn) && passes > 0 && c.code >= 3) {
            c.phase = Phase::Passing;
            c.passLeft = passes;
            c.passBusA = p[3] & kPassBusA;
            c.passRising = p[3] & kPassRising;
            c.passMask = p[8];
        }
    }
    const bool passing = c.phase == Phase::Passing;
    if (c.code <= 2) {
        c.total = 128;
    } else if (c.code <= 4) {
        c.total = 1160;
        if (c.trigger && !passing) c.ring = 8;
    } else if (c.sixteen) {
        c.total = kGeneratorRows / 2;
    } else {
        c.total = kGeneratorRows;
        if (c.trigger && !passing) c.ring = p[7];
    }
    c.need = c.total - static_cast<size_t>(c.ring);
    c.ringBuf.assign(static_cast<size_t>(c.ring), 0);
    c.until.fill(-kNever);
    if (c.stream) c.phase = Phase::Streaming;
    if (c.external) c.extLevel = m.lines.line[static_cast<size_t>(c.extLine)]->level(now);
    c.nextTime = m.firstSampleAfter(c, now);
    m.cap = std::move(c);
}

void DigitalUnit::releaseOutputs(double now) {
    Generator& g = *impl_->gen;
    if (g.configured && g.stopAt > now) g.stopAt = now;
    g.holdAtStop = false;
}

void DigitalUnit::stop(double now) {
    Impl& m = *impl_;
    m.cap.reset();
    m.job.reset();
    Generator& g = *m.gen;
    if (g.configured && g.stopAt > now) {
        g.stopAt = now;
        g.holdAtStop = g.hold;
    }
}

void DigitalUnit::startI2c(uint16_t value, uint16_t index, std::span<const uint8_t> payload,
                           double now, const std::vector<uint8_t>& bank1) {
    Impl& m = *impl_;
    if (payload.size() != 1) return;  // the flags byte and nothing else
    const uint8_t flags = payload[0];
    const bool write = flags & kI2cWrite, master = flags & kI2cMaster;
    const size_t count = std::min<size_t>(value, 1024);
    const auto addressByte = static_cast<uint8_t>(index >> 8);
    const unsigned divider = 256u - (index & 0xFF);  // rate byte = -24 MHz / (3 * bit rate)
    const double bitTime = 3.0 * divider / kClockHz;
    I2cJob job;
    job.remaining = static_cast<uint16_t>(count);
    const int address = addressByte >> 1;
    auto duration = [&](size_t bytes) {
        return (2 + 9.0 * static_cast<double>(bytes + 1)) * bitTime;
    };
    if (count == 0) {
        return;  // nothing to exchange, nothing to answer
    }
    if (m.i2c.heldLow) {
        job.time = now + 1e-3;  // the port gives up on a bus it cannot free
    } else if (master) {
        digital::I2cDevice* d = m.i2c.find(address);
        size_t done = 0;
        if (d && d->acknowledgeAddress(now)) {
            if (write) {
                std::vector<uint8_t> data(bank1.begin(),
                                          bank1.begin() + static_cast<std::ptrdiff_t>(count));
                done = d->write(data, now + duration(count));
            } else {
                job.received = d->read(count);
                done = job.received.size();
            }
        }
        job.remaining = static_cast<uint16_t>(count - done);
        job.time = now + duration(done);
    } else if (m.i2c.master && (address == 0 || m.i2c.master->target == address)) {
        // Slave: the simulated master comes along after its delay.
        const digital::I2cMaster& sm = *m.i2c.master;
        size_t done;
        if (write) {
            done = std::min(count, sm.read);
            m.i2c.masterReceived.assign(bank1.begin(),
                                        bank1.begin() + static_cast<std::ptrdiff_t>(done));
        } else {
            done = std::min(count, sm.write.size());
            job.received.assign(sm.write.begin(),
                                sm.write.begin() + static_cast<std::ptrdiff_t>(done));
        }
        job.remaining = static_cast<uint16_t>(count - done);
        job.time = now + sm.delay + (2 + 9.0 * static_cast<double>(done + 1)) / sm.bitRate;
    }
    // Otherwise the port waits as slave for a master that never comes.
    m.job = std::move(job);
}

void DigitalUnit::produce(double now, std::vector<uint8_t>& out, std::vector<uint8_t>& memory,
                          size_t maxBytes) {
    Impl& m = *impl_;
    if (m.cap) {
        Capture& c = *m.cap;
        if (c.phase == Phase::Streaming) {
            size_t n = 0;
            while (c.nextTime <= now && n < maxBytes) {
                out.push_back(static_cast<uint8_t>(m.take(c)));
                ++n;
            }
        } else {
            m.scan(c, now, kScanPerCall);
            if (c.phase == Phase::Done && c.doneTime <= now) {
                m.deliver(c, out, memory);
                m.cap.reset();
            }
        }
    }
    if (m.job && m.job->time <= now) {
        std::copy_n(m.job->received.begin(), std::min(m.job->received.size(), memory.size()),
                    memory.begin());
        out.push_back(static_cast<uint8_t>(m.job->remaining));
        out.push_back(static_cast<uint8_t>(m.job->remaining >> 8));
        m.job.reset();
    }
}

double DigitalUnit::nextOutputTime() {
    Impl& m = *impl_;
    double next = kNever;
    if (m.cap) {
        Capture& c = *m.cap;
        if (c.phase == Phase::Streaming) {
            next = c.nextTime;
        } else {
            if (c.phase != Phase::Done) {
                const double horizon =
                    c.external ? kNever : c.nextTime + static_cast<double>(kScanAhead) * c.Td;
                m.scan(c, horizon, kScanAhead);
            }
            next = c.phase == Phase::Done ? c.doneTime : c.nextTime;
        }
    }
    if (m.job) next = std::min(next, m.job->time);
    return next == kNever ? -1.0 : next;
}

// ---------------------------------------------------------------------------
// Configuration

json digitalDemoConfig() {
    return json::parse(R"({
  "bus_a_reversed": true,
  "sources": [
    {"type": "uart", "line": "A.0", "baud": 9600, "parity": "even", "text": "Hello, bench!\r\n",
     "gap": 0.0002, "start": 0.0005, "repeat_gap": 0.004},
    {"type": "spi", "lines": {"cs": "A.1", "sck": "A.2", "mosi": "A.3", "miso": "A.4"},
     "mode": 0, "frequency": 250000, "mosi": [159, 0, 0, 0], "miso": [255, 239, 64, 23],
     "start": 0.0003, "repeat_gap": 0.003},
    {"type": "i2c", "lines": {"scl": "A.5", "sda": "A.6"}, "bit_rate": 100000,
     "transactions": [{"address": 80, "data": [16]},
                      {"address": 80, "read": true, "repeated_start": true,
                       "data": [83, 99, 111, 112]}],
     "start": 0.0002, "repeat_gap": 0.004},
    {"type": "onewire", "line": "A.7",
     "transactions": [{"rom": "read", "rom_code": [40, 255, 100, 30, 15, 22, 3, 120]},
                      {"rom": "skip", "write": [68]}],
     "start": 0.0001, "repeat_gap": 0.005},
    {"type": "clock", "line": "B.0", "frequency": 10000},
    {"type": "counter", "lines": ["B.1", "B.2", "B.3", "B.4"], "rate": 10000}
  ]
})");
}

json checkDigitalConfig(const json& description, const std::string& where) {
    json full;
    if (description.is_string()) {
        if (description.get<std::string>() != "demo")
            digital::fail(where, "expected an object or \"demo\"");
        full = digitalDemoConfig();
    } else {
        digital::onlyKeys(description, where,
                          {"preset", "bus_a_reversed", "loopback", "sources", "glitches", "i2c"});
        if (description.contains("preset")) {
            if (description["preset"] != "demo")
                digital::fail(where + ".preset", "the only preset is \"demo\"");
            full = digitalDemoConfig();
        } else {
            full = json::object();
        }
        for (auto it = description.begin(); it != description.end(); ++it)
            if (it.key() != "preset") full[it.key()] = it.value();
    }
    // Building it is the check.
    DigitalUnit::Impl probe;
    probe.description = full;
    probe.build(where);
    return full;
}

}  // namespace sim
