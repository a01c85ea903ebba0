/*
 * Checks sim::makeSignalSource, which builds a source from a JSON description (an object with a
 * "type", or a bare number for a constant), and the source's volts(t), mean() and fill().
 * Parameterised cases pin each shape's value at chosen instants and the error text for bad
 * descriptions. The other tests check that means, batch fills and seeded noise agree with the
 * single-value path, and that deep nesting of sums is refused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulator/analog/analog.h"

namespace {

using nlohmann::json;
using sim::makeSignalSource;

// Worked values at 100 Hz: a sine with amplitude 2 and offset 1 reads 1 + 2 = 3 at the quarter
// period and 1 - 2 = -1 at three quarters. A duty of 0.2 keeps the square high until 2 ms. The
// sawtooth climbs from -1 at 0 to -1 + 2 × 0.75 = 0.5 at 7.5 ms.
struct ShapeCase {
    const char* description;
    double t;
    double volts;
};

class ShapeTest : public ::testing::TestWithParam<ShapeCase> {};

// Each case parses a new source. The case at 86400.00025 s is a whole number of 1 kHz periods plus
// a quarter, so it must still read the peak of 1.
TEST_P(ShapeTest, ValueAtInstant) {
    const auto& c = GetParam();
    const auto src = makeSignalSource(json::parse(c.description));
    EXPECT_NEAR(src->volts(c.t), c.volts, 1e-9) << c.description << " at " << c.t;
}

// 100 Hz: period 10 ms, quarter 2.5 ms.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ShapeTest,
    ::testing::Values(
        ShapeCase{R"({"type":"dc","offset":1.25})", 3.0, 1.25},
        ShapeCase{R"({"type":"dc","value":-0.5})", 0.0, -0.5}, ShapeCase{"2.5", 7.0, 2.5},
        ShapeCase{R"({"type":"sine","frequency":100,"amplitude":2,"offset":1})", 0.0, 1.0},
        ShapeCase{R"({"type":"sine","frequency":100,"amplitude":2,"offset":1})", 0.0025, 3.0},
        ShapeCase{R"({"type":"sine","frequency":100,"amplitude":2,"offset":1})", 0.0075, -1.0},
        ShapeCase{R"({"type":"sine","frequency":100,"amplitude":2,"phase":90})", 0.0, 2.0},
        ShapeCase{R"({"type":"square","frequency":100,"amplitude":1.5})", 0.001, 1.5},
        ShapeCase{R"({"type":"square","frequency":100,"amplitude":1.5})", 0.006, -1.5},
        ShapeCase{R"({"type":"square","frequency":100,"amplitude":1,"duty":0.2})", 0.0019, 1.0},
        ShapeCase{R"({"type":"square","frequency":100,"amplitude":1,"duty":0.2})", 0.0021, -1.0},
        ShapeCase{R"({"type":"triangle","frequency":100,"amplitude":4})", 0.00125, 2.0},
        ShapeCase{R"({"type":"triangle","frequency":100,"amplitude":4})", 0.0025, 4.0},
        ShapeCase{R"({"type":"triangle","frequency":100,"amplitude":4})", 0.0075, -4.0},
        ShapeCase{R"({"type":"sawtooth","frequency":100,"amplitude":1})", 0.0, -1.0},
        ShapeCase{R"({"type":"sawtooth","frequency":100,"amplitude":1})", 0.0075, 0.5},
        // Periodic sources keep their phase over long virtual times.
        ShapeCase{R"({"type":"sine","frequency":1000,"amplitude":1})", 86400.00025, 1.0},
        ShapeCase{R"({"type":"sum","offset":0.5,"parts":[{"type":"dc","offset":1},
                    {"type":"sine","frequency":100,"amplitude":2}]})",
                  0.0025, 3.5}));

TEST(SignalSource, MeanIsWhatAcCouplingRemoves) {
    EXPECT_DOUBLE_EQ(
        makeSignalSource(
            json::parse(R"({"type":"sine","frequency":50,"amplitude":3,"offset":0.7})"))
            ->mean(),
        0.7);
    EXPECT_NEAR(makeSignalSource(
                    json::parse(R"({"type":"square","frequency":50,"amplitude":2,"duty":0.25})"))
                    ->mean(),
                -1.0, 1e-12);
    EXPECT_NEAR(
        makeSignalSource(
            json::parse(
                R"({"type":"sum","offset":1,"parts":[2,{"type":"sawtooth","frequency":3,"offset":-0.5}]})"))
            ->mean(),
        2.5, 1e-12);
}

// fill(start, step, out) must match volts(start + i × step) to 1e-9 for every index. Because the
// noise part is included, noise must depend on the instant and not on how many values were drawn
// before.
TEST(SignalSource, FillMatchesSingleValues) {
    const auto src = makeSignalSource(json::parse(R"({"type":"sum","parts":[
        {"type":"sine","frequency":1234,"amplitude":1.5},
        {"type":"square","frequency":77,"amplitude":0.5,"duty":0.3},
        {"type":"triangle","frequency":501,"amplitude":0.25,"phase":33},
        {"type":"sawtooth","frequency":9,"amplitude":0.1},
        {"type":"noise","amplitude":0.01,"seed":5}]})"));
    std::vector<double> batch(1000);
    src->fill(12.5, 3.7e-6, batch);
    for (std::size_t i = 0; i < batch.size(); ++i)
        ASSERT_NEAR(batch[i], src->volts(12.5 + i * 3.7e-6), 1e-9) << i;
}

// Seed 42 must give identical doubles twice, and seed 43 must differ at more than 99 % of the
// instants. The default distribution must have a mean equal to the offset and a standard deviation
// equal to the amplitude, each within 0.01.
TEST(SignalSource, NoiseIsDeterministicPerSeedAndHasItsStatistics) {
    const auto a =
        makeSignalSource(json::parse(R"({"type":"noise","amplitude":0.5,"offset":2,"seed":42})"));
    const auto again =
        makeSignalSource(json::parse(R"({"type":"noise","amplitude":0.5,"offset":2,"seed":42})"));
    const auto other =
        makeSignalSource(json::parse(R"({"type":"noise","amplitude":0.5,"offset":2,"seed":43})"));
    int differ = 0;
    double sum = 0, sum2 = 0;
    const int n = 200000;
    for (int i = 0; i < n; ++i) {
        const double t = i * 1e-6 + 0.3e-6;
        const double v = a->volts(t);
        ASSERT_EQ(v, again->volts(t));
        differ += v != other->volts(t);
        sum += v;
        sum2 += v * v;
    }
    EXPECT_GT(differ, n * 0.99);
    const double mean = sum / n;
    EXPECT_NEAR(mean, 2.0, 0.01);
    EXPECT_NEAR(std::sqrt(sum2 / n - mean * mean), 0.5, 0.01);

    // With the uniform distribution the amplitude is a hard bound: every value stays within ±0.5,
    // yet the values still reach past ±0.49.
    const auto uniform = makeSignalSource(
        json::parse(R"({"type":"noise","amplitude":0.5,"distribution":"uniform"})"));
    double lo = 1, hi = -1;
    for (int i = 0; i < 100000; ++i) {
        const double v = uniform->volts(i * 1e-6);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    EXPECT_GE(lo, -0.5);
    EXPECT_LE(hi, 0.5);
    EXPECT_LT(lo, -0.49);
    EXPECT_GT(hi, 0.49);
}

struct BadCase {
    const char* description;
    const char* message;  // part of the error text
};

class BadDescriptionTest : public ::testing::TestWithParam<BadCase> {};

// Passes only if std::invalid_argument is thrown with the fragment in its text. An accepted
// description fails the test, and other exception types escape the catch.
TEST_P(BadDescriptionTest, ClearError) {
    const auto& c = GetParam();
    try {
        makeSignalSource(json::parse(c.description));
        FAIL() << "accepted " << c.description;
    } catch (const std::invalid_argument& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message)) << c.description;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Errors, BadDescriptionTest,
    ::testing::Values(
        BadCase{R"("sine")", "expected an object"},
        BadCase{R"({"amplitude":1})", "\"type\" is missing"},
        BadCase{R"({"type":7})", "\"type\" must be a string"},
        BadCase{R"({"type":"cosine","frequency":1})", "unknown type \"cosine\""},
        BadCase{R"({"type":"sine","amplitude":1})", "\"frequency\" is missing"},
        BadCase{R"({"type":"sine","frequency":-5})", "\"frequency\" must be above 0"},
        BadCase{R"({"type":"sine","frequency":"1k"})", "\"frequency\" must be a number"},
        BadCase{R"({"type":"sine","frequency":10,"amplitud":2})", "unknown key \"amplitud\""},
        BadCase{R"({"type":"square","frequency":10,"duty":1})",
                "\"duty\" must lie between 0 and 1"},
        BadCase{R"({"type":"noise","seed":-1})", "\"seed\" must be a non-negative integer"},
        BadCase{R"({"type":"noise","seed":1.5})", "\"seed\" must be a non-negative integer"},
        BadCase{R"({"type":"noise","distribution":"pink"})", "\"distribution\" must be"},
        BadCase{R"({"type":"dc","offset":1,"value":2})", "not both"},
        BadCase{R"({"type":"sum"})", "\"parts\" is missing"},
        BadCase{R"({"type":"sum","parts":[]})", "non-empty array"},
        BadCase{R"({"type":"sum","parts":[1,{"type":"sine"}]})", "parts[1]"}));

// Wraps a constant in 200 single-part sums, so the builder must give up at some depth below 200
// instead of recursing through every level.
TEST(SignalSource, DeepNestingIsRefusedNotOverflowed) {
    json d = 1.0;
    for (int i = 0; i < 200; ++i) d = json{{"type", "sum"}, {"parts", json::array({std::move(d)})}};
    EXPECT_THROW(makeSignalSource(d), std::invalid_argument);
}

}  // namespace
