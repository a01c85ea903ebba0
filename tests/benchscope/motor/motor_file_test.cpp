// The motor tester's file: its layout read back with a decoder of its own,
// round trips, files of version 16, and damaged files.
#include "benchscope/motor/motor_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/benchscope/motor/engine_player.h"

namespace {

using namespace bench::motor;

// Every field gets a distinct value that is not its default, so the layout test can find each one
// at its own offset. The remark is Cyrillic, so its UTF-16 units are not plain ASCII. The six
// series have 10k+3 points for k = 0..5, which is 3, 13, 23, 33, 43 and 53 points.
MotorFile sample_file() {
    MotorFile f;
    f.window_ms = 12;
    f.zoom = 3;
    f.on_b = false;
    f.range_a = 4;
    f.range_b = 7;
    f.trigger_level_a = 5.5;
    f.trigger_level_b = -0.25;
    f.left_max = 24;
    f.left_min = -24;
    f.right_max = 2;
    f.right_min = -2;
    f.bottom_max = 0.15;
    f.bottom_min = 0;
    f.revo = 812;
    for (int i = 0; i < kMaxCylinders; ++i) {
        f.level[static_cast<std::size_t>(i)] = 1.0 + i;
        f.peak[static_cast<std::size_t>(i)] = 10.0 + i;
        f.time[static_cast<std::size_t>(i)] = 0.5 * i;
    }
    f.firing_order = 4;  // 1-3-4-2
    f.sync = SyncSource::A;
    f.remark = u"Цилиндр 4: пропуск";
    for (int k = 0; k < 2 + 4; ++k) {
        // The layout test finds the second of these values eight bytes into a series record and
        // the point count 32 bytes in. Each series therefore costs 36 bytes of head plus 16 bytes
        // per point.
        MotorSeries s{0.0, 0.01 * (k + 1), -1.0 * k, 1.0 * k, {}, {}};
        for (int i = 0; i < 10 * k + 3; ++i) {
            s.x.push_back(i * 5e-6);
            s.y.push_back(std::sin(i + k));
        }
        f.series.push_back(s);
    }
    return f;
}

struct Saved {
    std::string bytes;
    MemoryMotorStream stream;
};

// The tests always pass 1 for base. The stream may be null, as in the version 16 test.
std::string save(const MotorFile& f, MotorStream* s, int base) {
    std::ostringstream out;
    write_motor_file(out, f, s, base);
    return out.str();
}

// The reader is given the total byte count along with the stream, so lengths and counts inside the
// file can be checked against it.
MotorFile load(const std::string& bytes) {
    std::istringstream in(bytes);
    return read_motor_file(in, bytes.size());
}

template <typename T>
T at(const std::string& b, std::size_t off) {
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

// Samples of the virtual engine, with marks on B, recorded as the engine
// would hand them over.
MemoryMotorStream recorded_engine() {
    // The parameters are applied before streaming starts. Only channel B's marks are copied, so
    // the file's mark block holds B's marks alone.
    motortest::EnginePlayer p("4cyl-3000rpm", 200000);
    MotorSetup setup;
    setup.trigger_level_b = 0.25;
    apply_parameters(p, setup);
    p.StartStreamingData();
    p.play(0.2);
    MemoryMotorStream m;
    m.samples[0] = p.samples[0];
    m.samples[1] = p.samples[1];
    m.marks[1] = p.marks[1];
    return m;
}

// The header opens with tag byte 192, a uint32 giving 1315 as the offset where the remark starts,
// and version byte 32. After the header come the remark, the six series, sample blocks 193 and
// 194, and mark block 195.
TEST(MotorFile, LayoutByItsOwnDecoder) {
    auto stream = recorded_engine();
    const auto f = sample_file();
    const std::string b = save(f, &stream, 1);
    EXPECT_EQ(static_cast<uint8_t>(b[0]), 192);
    EXPECT_EQ(at<uint32_t>(b, 1), 1315u);
    EXPECT_EQ(static_cast<uint8_t>(b[5]), 32);
    EXPECT_EQ(at<int16_t>(b, 6), 12);
    EXPECT_EQ(at<int16_t>(b, 8), 3);
    EXPECT_EQ(b[10], 1);
    EXPECT_EQ(b[11], 0);
    EXPECT_EQ(at<int16_t>(b, 12), 4);
    EXPECT_EQ(at<int16_t>(b, 14), 7);
    EXPECT_EQ(at<double>(b, 16), 5.5);
    EXPECT_EQ(at<double>(b, 24), -0.25);
    EXPECT_EQ(at<double>(b, 48), 24.0);
    EXPECT_EQ(at<double>(b, 56), -24.0);
    EXPECT_EQ(at<double>(b, 80), 0.15);
    EXPECT_EQ(at<int16_t>(b, 96), 812);
    // Level, Peak and Time are eight doubles each, 64 bytes apiece, from 98, 162 and 226. So
    // Peak[7] sits at 162 + 56 = 218 and holds 10 + 7 = 17.
    EXPECT_EQ(at<double>(b, 98 + 8 * 2), 3.0);    // Level[2]
    EXPECT_EQ(at<double>(b, 162 + 8 * 7), 17.0);  // Peak[7]
    EXPECT_EQ(at<double>(b, 226 + 8 * 1), 0.5);   // Time[1]
    EXPECT_EQ(static_cast<uint8_t>(b[290]), 4);
    // Sync source A is stored as 0 in the byte after the firing order.
    EXPECT_EQ(static_cast<uint8_t>(b[291]), 0);
    // Every byte from 292 up to the declared header end at 1315 must be zero.
    for (std::size_t i = 292; i < 1315; ++i) ASSERT_EQ(b[i], 0) << i;
    std::size_t p = 1315;
    // The remark is a uint32 count of UTF-16 units, then two bytes per unit. Each Cyrillic letter
    // here is one unit, so the count equals the string's size.
    const uint32_t chars = at<uint32_t>(b, p);
    EXPECT_EQ(chars, f.remark.size());
    EXPECT_EQ(at<char16_t>(b, p + 4), u'Ц');
    p += 4 + 2 * chars;
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(at<double>(b, p + 8), 0.01 * (k + 1));
        const uint32_t n = at<uint32_t>(b, p + 32);
        EXPECT_EQ(n, static_cast<uint32_t>(10 * k + 3));
        // For k = 0 this advances by 36 + 16·3 = 84 bytes.
        p += 36 + 16 * n;
    }
    const auto n = static_cast<uint32_t>(stream.samples[0].size());
    EXPECT_EQ(static_cast<uint8_t>(b[p]), 193);
    // A block's length counts its own 9-byte head of tag, length and count. For example, 1000
    // samples give 8009.
    EXPECT_EQ(at<uint32_t>(b, p + 1), n * 8 + 9);
    EXPECT_EQ(at<uint32_t>(b, p + 5), n);
    EXPECT_EQ(at<double>(b, p + 9 + 8 * 123), stream.samples[0][123]);
    p += 9 + 8 * n;
    EXPECT_EQ(static_cast<uint8_t>(b[p]), 194);
    // Block 194 is skipped with A's count, so B must hold as many samples as A.
    p += 9 + 8 * n;
    EXPECT_EQ(static_cast<uint8_t>(b[p]), 195);
    const auto marks = static_cast<uint32_t>(stream.marks[1].size());
    // Marks are int32, four bytes each, behind the same 9-byte head.
    EXPECT_EQ(at<uint32_t>(b, p + 1), marks * 4 + 9);
    EXPECT_EQ(at<uint32_t>(b, p + 5), marks);
    EXPECT_EQ(at<int32_t>(b, p + 9 + 4), stream.marks[1][1]);
    p += 9 + 4 * marks;
    // Exactly five zero bytes follow the mark block and end the file.
    ASSERT_EQ(b.size(), p + 5);
    EXPECT_EQ(b.substr(p), std::string(5, '\0'));
}

// Sync is switched to Sigma so that a non-default enum value has to survive the trip.
TEST(MotorFile, RoundTripIsExact) {
    auto stream = recorded_engine();
    // Values no decimal text would keep.
    stream.samples[0][7] = 1.0 / 3.0;
    stream.samples[1][9] = -0.0;
    auto f = sample_file();
    f.sync = SyncSource::Sigma;
    const auto r = load(save(f, &stream, 1));
    EXPECT_TRUE(r.has_samples);
    EXPECT_EQ(r.samples_a, stream.samples[0]);
    EXPECT_EQ(r.samples_b, stream.samples[1]);
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is checked on its own.
    EXPECT_TRUE(std::signbit(r.samples_b[9]));
    EXPECT_EQ(r.marks, stream.marks[1]);
    EXPECT_EQ(r.remark, f.remark);
    EXPECT_EQ(r.window_ms, 12);
    EXPECT_EQ(r.zoom, 3);
    EXPECT_FALSE(r.on_b);
    EXPECT_EQ(r.range_a, 4);
    EXPECT_EQ(r.peak, f.peak);
    EXPECT_EQ(r.sync, SyncSource::Sigma);
    ASSERT_EQ(r.series.size(), 6u);
    EXPECT_EQ(r.series[5].y, f.series[5].y);
    EXPECT_EQ(r.series[5].x_max, f.series[5].x_max);
    // And back into a stream as they were.
    MemoryMotorStream back;
    // The file's samples and marks are written back into an empty stream, with the same base as
    // the save.
    ASSERT_TRUE(restore_samples(back, r, 1));
    EXPECT_EQ(back.samples[0], stream.samples[0]);
    EXPECT_EQ(back.marks[1], stream.marks[1]);
}

TEST(MotorFile, Version16FileHasNoSamplesAndAnOlderList) {
    auto f = sample_file();
    std::string b = save(f, nullptr, 1);
    // Cut after the series, as those files end, and make it old: its index
    // 3 meant what is 4 today.
    std::size_t p = 1315 + 4 + 2 * f.remark.size();
    // The series end is 1315 + 4 + 2 × remark units, plus 36 + 16n for each series.
    for (const auto& s : f.series) p += 36 + 16 * s.x.size();
    b.resize(p);
    // Version byte 16 turns the firing-order byte into an old index, which the reader maps forward
    // by one.
    b[5] = 16;
    b[290] = 3;
    const auto r = load(b);
    EXPECT_EQ(r.firing_order, 4);
    EXPECT_EQ(firing_orders()[static_cast<std::size_t>(r.firing_order)], "1-3-4-2");
    EXPECT_FALSE(r.has_samples);
    EXPECT_EQ(r.series.size(), 6u);
    // The last old index has no entry today.
    b[290] = 28;
    // Index 28 is valid today, as the page test shows, but as an old index it maps past the list
    // and must be refused.
    EXPECT_THROW(load(b), MotorFileError);
}

// Truncation must always give Damaged. Only an empty input gives UnknownFormat, because there is
// no tag byte to read.
TEST(MotorFile, DamagedFilesAreRefusedClearly) {
    auto stream = recorded_engine();
    const auto f = sample_file();
    const std::string good = save(f, &stream, 1);
    const std::size_t series_end = [&] {
        std::size_t p = 1315 + 4 + 2 * f.remark.size();
        for (const auto& s : f.series) p += 36 + 16 * s.x.size();
        return p;
    }();
    const std::size_t n = stream.samples[0].size();
    // Mark block 195 starts after two sample blocks of 9 + 8n bytes each.
    const std::size_t marks_at = series_end + 2 * (9 + 8 * n);

    // Every cut is refused, whatever it cuts.
    for (std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{200}, std::size_t{1315},
                            std::size_t{1320}, series_end - 7, series_end + 4,
                            series_end + 9 + 8 * 1000, marks_at + 6, good.size() - 1}) {
        // The cuts land inside the header length, the header, the remark, the last series, a block
        // head, the A samples, the mark head, and the final zero bytes.
        try {
            load(good.substr(0, cut));
            ADD_FAILURE() << "accepted a file cut at " << cut;
        } catch (const MotorFileError& e) {
            EXPECT_EQ(e.kind(), MotorFileError::Kind::Damaged) << cut;
        }
    }
    // The inner catch checks the kind and rethrows, so EXPECT_THROW still sees the exception.
    EXPECT_THROW(
        {
            try {
                load("");
            } catch (const MotorFileError& e) {
                EXPECT_EQ(e.kind(), MotorFileError::Kind::UnknownFormat);
                throw;
            }
        },
        MotorFileError);

    // Overwrites len bytes at off in a copy of the good file, in host byte order.
    auto patched = [&](std::size_t off, const void* v, std::size_t len) {
        std::string b = good;
        std::memcpy(b.data() + off, v, len);
        return b;
    };
    // Counts near 2^32 must be reported as Damaged rather than be trusted as sizes.
    const uint32_t huge = 0xFFFFFFF0u;
    const uint8_t b200 = 200, b9 = 9, b128 = 128;
    const int32_t farMark = 1 << 30;
    const uint32_t wrongLen = 17;
    // "series count" patches the first series' count, 32 bytes into its record. "block twice"
    // writes tag 193 where 194 should stand.
    struct Case {
        const char* name;
        std::string bytes;
        MotorFileError::Kind kind;
    } cases[] = {
        {"another format", patched(0, &b128, 1), MotorFileError::Kind::UnknownFormat},
        {"header length", patched(1, &wrongLen, 4), MotorFileError::Kind::Damaged},
        {"remark count", patched(1315, &huge, 4), MotorFileError::Kind::Damaged},
        {"series count", patched(1315 + 4 + 2 * f.remark.size() + 32, &huge, 4),
         MotorFileError::Kind::Damaged},
        {"sample count", patched(series_end + 5, &huge, 4), MotorFileError::Kind::Damaged},
        {"block length", patched(series_end + 1, &wrongLen, 4), MotorFileError::Kind::Damaged},
        {"mark count", patched(marks_at + 5, &huge, 4), MotorFileError::Kind::Damaged},
        {"mark outside", patched(marks_at + 9, &farMark, 4), MotorFileError::Kind::Damaged},
        {"firing order", patched(290, &b200, 1), MotorFileError::Kind::Damaged},
        {"sync source", patched(291, &b9, 1), MotorFileError::Kind::Damaged},
        {"range", patched(12, &b200, 1), MotorFileError::Kind::Damaged},
        {"block twice", patched(series_end + 9 + 8 * n, "\xC1", 1), MotorFileError::Kind::Damaged},
    };
    // Each case reports its name and the error text when the kind differs.
    for (const auto& c : cases) {
        try {
            load(c.bytes);
            ADD_FAILURE() << "accepted: " << c.name;
        } catch (const MotorFileError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
        }
    }
}

}  // namespace
