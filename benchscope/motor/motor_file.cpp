/*
 * Writes and reads the motor tester's tagged binary file, and puts a read file's samples back into
 * a stream. Writing emits a fixed-size header, the remark and the shown series. Then come one
 * block per channel and one of marks, each with a tag, a byte length and an item count, and
 * finally a closing tag 0. Reading walks the same layout, checks every field and block, and throws
 * MotorFileError before the caller gets anything, so a page applies a result only when it is
 * whole. Progress runs 0–50 for channel A and 50–100 for channel B in both directions. Tag-layer
 * errors become Io when writing and Damaged when reading.
 */
#include "benchscope/motor/motor_file.h"

#include <algorithm>
#include <cmath>
#include <istream>
#include <ostream>

#include "benchscope/files/tag_io.h"

namespace bench::motor {

namespace {

using files::TagFileError;
using files::TagReader;
using files::TagWriter;

// Every structural fault of a read file goes through here, so the page shows all of them as a
// damaged file with `what` as the reason.
[[noreturn]] void damaged(const std::string& what) {
    throw MotorFileError(MotorFileError::Kind::Damaged, what);
}

// Maps done/total onto the band from..from+span, truncating: 500 done of 1000 with from 50 and
// span 50 gives 75. A zero or negative total counts as finished and returns the end of the band.
int percent(long long done, long long total, int from, int span) {
    if (total <= 0) return from + span;
    return from + static_cast<int>(static_cast<double>(done) * span / static_cast<double>(total));
}

// Copies one channel into a data block in chunks of kTransferChunk, reading at `pre + done`
// because stream indices count from before the pre-buffer. The caller has already clamped `n` so
// that the announced length fits in 32 bits.
void write_samples(TagWriter& w, MotorStream& stream, int channel, uint8_t tag, long long n,
                   long long pre, const Progress& progress, int from) {
    // The length covers the tag byte, the length field and the count field (9 bytes, as the reader
    // reads them back) plus 8 bytes per sample, so 1000 samples announce 8009.
    w.head(tag, static_cast<uint32_t>(n * 8 + 9));
    w.u32(static_cast<uint32_t>(n));
    std::vector<double> chunk(kTransferChunk);
    for (long long done = 0; done < n;) {
        const long long k = std::min<long long>(kTransferChunk, n - done);
        std::fill(chunk.begin(), chunk.end(), 0.0);
        // A short read leaves zeros: the block keeps the length it announced.
        stream.GetChannelDataArray(channel, chunk.data(), pre + done, k);
        for (long long i = 0; i < k; ++i) w.f64(chunk[static_cast<std::size_t>(i)]);
        done += k;
        // `from` gives channel A the band 0–50 and channel B the band 50–100.
        if (progress) progress(percent(done, n, from, 50));
    }
}

}  // namespace

// Writes the fields in exactly the order read_motor_file reads them. The int settings are narrowed
// to 16 or 8 bits, so only values within those widths survive a round trip.
void write_motor_file(std::ostream& out, const MotorFile& f, MotorStream* stream, int base,
                      const Progress& progress) {
    try {
        TagWriter w(out);
        w.head(kMotorFileTag, kMotorHeaderSize);
        w.u8(kMotorFileVersion);
        w.i16(static_cast<int16_t>(f.window_ms));
        w.i16(static_cast<int16_t>(f.zoom));
        w.u8(f.on_a ? 1 : 0);
        w.u8(f.on_b ? 1 : 0);
        w.i16(static_cast<int16_t>(f.range_a));
        w.i16(static_cast<int16_t>(f.range_b));
        w.f64(f.trigger_level_a);
        w.f64(f.trigger_level_b);
        // These sixteen zero bytes hold the place that the reader skips between the trigger levels
        // and the axes.
        w.zeros(16);
        for (double v :
             {f.left_max, f.left_min, f.right_max, f.right_min, f.bottom_max, f.bottom_min})
            w.f64(v);
        // Revo alone is clamped before narrowing, so 40000 is stored as 32767 instead of wrapping.
        w.i16(static_cast<int16_t>(std::clamp(f.revo, -32768, 32767)));
        for (double v : f.level) w.f64(v);
        for (double v : f.peak) w.f64(v);
        for (double v : f.time) w.f64(v);
        w.u8(static_cast<uint8_t>(f.firing_order));
        w.u8(static_cast<uint8_t>(f.sync));
        // Zero padding fills the header to kMotorHeaderSize, the length announced at its start;
        // the reader skips the same count after the sync byte.
        w.zeros(kMotorHeaderSize - 292);

        w.u32(static_cast<uint32_t>(f.remark.size()));
        for (char16_t c : f.remark) w.u16(static_cast<uint16_t>(c));

        // Each series stores its axes and only as many points as the shorter of x and y holds, so
        // unequal vectors still give matching pairs.
        for (const auto& s : f.series) {
            for (double v : {s.x_min, s.x_max, s.y_min, s.y_max}) w.f64(v);
            const std::size_t n = std::min(s.x.size(), s.y.size());
            w.u32(static_cast<uint32_t>(n));
            for (std::size_t i = 0; i < n; ++i) {
                w.f64(s.x[i]);
                w.f64(s.y[i]);
            }
        }

        // The counts are clamped so that count * 8 + 9 and count * 4 + 9 still fit the 32-bit
        // block length. With no stream every count stays 0, which also keeps the mark loop below
        // from touching the null stream.
        long long n = 0, pre = 0, marks = 0;
        if (stream != nullptr) {
            n = std::clamp<long long>(stream->GetSampleCount(), 0, (0xFFFFFFFFLL - 9) / 8);
            pre = stream->GetPreBufferStart();
            marks = std::clamp<long long>(stream->GetMarkCount(base), 0, (0xFFFFFFFFLL - 9) / 4);
        }
        if (stream != nullptr) {
            write_samples(w, *stream, 0, kMotorSamplesATag, n, pre, progress, 0);
            write_samples(w, *stream, 1, kMotorSamplesBTag, n, pre, progress, 50);
        } else {
            for (uint8_t tag : {kMotorSamplesATag, kMotorSamplesBTag}) {
                w.head(tag, 9);
                w.u32(0);
            }
        }
        w.head(kMotorMarksTag, static_cast<uint32_t>(marks * 4 + 9));
        w.u32(static_cast<uint32_t>(marks));
        // Marks already count from the pre-buffer start, where the saved
        // samples begin: they are stored as they are.
        for (long long i = 0; i < marks; ++i)
            w.i32(static_cast<int32_t>(
                std::clamp<long long>(stream->GetSyncMark(base, i), INT32_MIN, INT32_MAX)));
        // Tag 0 with length 0 ends the block list; the reader stops on the tag alone.
        w.head(0, 0);
        out.flush();
        w.check();
    } catch (const TagFileError& e) {
        throw MotorFileError(MotorFileError::Kind::Io, e.what());
    }
}

// Reads in layout order and checks each setting against the table it indexes, so the page can
// apply the firing order, window, zoom and ranges without bounds checks of its own.
MotorFile read_motor_file(std::istream& in, uint64_t size, const Progress& progress) {
    MotorFile f;
    try {
        TagReader r(in, size);
        // The size test comes first, so an empty file is reported as an unknown format and not as
        // a damaged one.
        if (size < 1 || r.u8() != kMotorFileTag)
            throw MotorFileError(MotorFileError::Kind::UnknownFormat, "not a motor-tester file");
        if (r.u32() != kMotorHeaderSize) damaged("the header has a wrong length");
        f.version = r.u8();
        f.window_ms = r.i16();
        f.zoom = r.i16();
        f.on_a = r.u8() != 0;
        f.on_b = r.u8() != 0;
        f.range_a = r.i16();
        f.range_b = r.i16();
        f.trigger_level_a = r.f64();
        f.trigger_level_b = r.f64();
        r.skip(16);
        f.left_max = r.f64();
        f.left_min = r.f64();
        f.right_max = r.f64();
        f.right_min = r.f64();
        f.bottom_max = r.f64();
        f.bottom_min = r.f64();
        f.revo = r.i16();
        for (double& v : f.level) v = r.f64();
        for (double& v : f.peak) v = r.f64();
        for (double& v : f.time) v = r.f64();
        int order = r.u8();
        const int sync = r.u8();
        r.skip(kMotorHeaderSize - 292);
        // For version 16 or lower the firing-order index is shifted before it is checked, so a
        // stored 0 becomes index 1 of the current list.
        const bool old = f.version <= kMotorLastOldVersion;
        if (old) ++order;  // the list gained an entry at its start since
        // The index is checked before it is used on firing_orders(), which also decides how many
        // cylinder series follow.
        if (order < 0 || order >= static_cast<int>(firing_orders().size()))
            damaged("no such firing order");
        f.firing_order = order;
        // Only the raw values 0, 1 and 2 are cast to SyncSource.
        if (sync > 2) damaged("no such sync source");
        f.sync = static_cast<SyncSource>(sync);
        if (f.window_ms < kWindowMsMin || f.window_ms > kWindowMsMax) damaged("window width");
        if (f.zoom < 0 || f.zoom >= kZoomCount) damaged("magnification");
        if (f.range_a < 0 || f.range_a >= static_cast<int>(kRangeAKv.size()) || f.range_b < 0 ||
            f.range_b >= static_cast<int>(kRangeBVolts.size()))
            damaged("range");
        // Non-finite levels and axes are refused because the page passes them straight to the
        // chart ranges.
        for (double v : {f.trigger_level_a, f.trigger_level_b, f.left_max, f.left_min, f.right_max,
                         f.right_min, f.bottom_max, f.bottom_min})
            if (!std::isfinite(v)) damaged("an axis or level is not a number");

        // The character count goes to require, with 2 bytes per character, before the string is
        // resized to it.
        const uint32_t chars = r.u32();
        r.require(chars, 2, "remark");
        f.remark.resize(chars);
        for (auto& c : f.remark) c = static_cast<char16_t>(r.u16());

        // The series count is not stored in the file. It is 2 (chMotor's two graphs) plus one per
        // cylinder of the checked firing order, which matches what SaveToFile builds.
        const int n = cylinder_count(firing_orders()[static_cast<std::size_t>(order)]);
        for (int k = 0; k < 2 + n; ++k) {
            MotorSeries s;
            s.x_min = r.f64();
            s.x_max = r.f64();
            s.y_min = r.f64();
            s.y_max = r.f64();
            const uint32_t points = r.u32();
            r.require(points, 16, "series");
            s.x.reserve(points);
            s.y.reserve(points);
            for (uint32_t i = 0; i < points; ++i) {
                s.x.push_back(r.f64());
                s.y.push_back(r.f64());
            }
            f.series.push_back(std::move(s));
        }
        if (old) return f;  // no samples in these files

        // One flag per known tag, indexed by tag - kMotorSamplesATag, so each block may appear
        // only once.
        bool seen[3] = {false, false, false};
        for (;;) {
            const uint8_t tag = r.u8();
            const uint32_t length = r.u32();
            if (tag == 0) break;  // its length field is not to be relied on
            // An unknown tag is skipped by its length, which must at least cover its own head. A
            // known block must announce exactly count * unit + kDataTagHeadSize bytes. That sum is
            // computed in 64 bits, so a large count cannot wrap.
            if (tag < kMotorSamplesATag || tag > kMotorMarksTag) {
                if (length < files::kTagHeadSize) damaged("a block with a wrong length");
                r.skip(length - files::kTagHeadSize);
                continue;
            }
            auto& once = seen[tag - kMotorSamplesATag];
            if (once) damaged("a block given twice");
            once = true;
            const uint32_t count = r.u32();
            const uint64_t unit = tag == kMotorMarksTag ? 4 : 8;
            if (length != count * unit + files::kDataTagHeadSize)
                damaged("a block with a wrong length");
            if (tag == kMotorMarksTag) {
                r.require(count, 4, "marks");
                f.marks.resize(count);
                for (auto& m : f.marks) m = r.i32();
            } else {
                r.require(count, 8, "samples");
                auto& dst = tag == kMotorSamplesATag ? f.samples_a : f.samples_b;
                dst.resize(count);
                const int from = tag == kMotorSamplesATag ? 0 : 50;
                for (uint32_t i = 0; i < count; ++i) {
                    dst[i] = r.f64();
                    // Progress is reported once per kTransferChunk samples, within this channel's
                    // half of the bar.
                    if (progress && (i + 1) % kTransferChunk == 0)
                        progress(percent(i + 1, count, from, 50));
                }
            }
        }
        // A new-version file must carry all three blocks, and its channels must have equal
        // lengths. Marks must lie within 0..total and never decrease: with 1000 samples, marks 10,
        // 10, 500 pass, while 500, 10 or 1001 fail.
        if (!seen[0] || !seen[1] || !seen[2]) damaged("a sample or mark block is missing");
        if (f.samples_a.size() != f.samples_b.size()) damaged("the channels differ in length");
        const auto total = static_cast<long long>(f.samples_a.size());
        for (std::size_t i = 0; i < f.marks.size(); ++i)
            if (f.marks[i] < 0 || f.marks[i] > total || (i > 0 && f.marks[i] < f.marks[i - 1]))
                damaged("a mark lies outside the samples");
        // has_samples is set only here, so an old file never claims samples and a refused file is
        // never returned.
        f.has_samples = true;
        if (progress) progress(100);
        return f;
    } catch (const TagFileError& e) {
        // damaged throws, so this branch also ends the function.
        damaged(e.what());
    }
}

// Switches both channels on, writes the samples from index 0 in chunks, then sets each mark at its
// own index on channel `base`. Returns true at once for a file without samples. Returns false on
// the first write the stream refuses or shortens; whatever was written before that stays in the
// stream.
bool restore_samples(MotorStream& stream, const MotorFile& f, int base) {
    if (!f.has_samples) return true;
    if (!stream.SetChannelOnOff(0, true) || !stream.SetChannelOnOff(1, true)) return false;
    const auto n = static_cast<long long>(f.samples_a.size());
    for (long long done = 0; done < n; done += kTransferChunk) {
        const long long k = std::min<long long>(kTransferChunk, n - done);
        // A chunk counts as written only when the stream reports that it took all k values.
        if (stream.SetChannelDataArray(0, f.samples_a.data() + done, done, k) != k ||
            stream.SetChannelDataArray(1, f.samples_b.data() + done, done, k) != k)
            return false;
    }
    for (std::size_t i = 0; i < f.marks.size(); ++i)
        if (!stream.SetSyncMark(base, static_cast<long long>(i), f.marks[i])) return false;
    return true;
}

}  // namespace bench::motor
