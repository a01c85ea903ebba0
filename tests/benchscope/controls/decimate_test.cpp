#include "benchscope/controls/decimate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace bench::controls {
namespace {

std::vector<double> noise(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<double> y(n);
    for (double& v : y) v = d(gen);
    return y;
}

std::vector<double> ramp(size_t n, double x0, double dx) {
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = x0 + static_cast<double>(i) * dx;
    return x;
}

TEST(Decimate, KeepsIsolatedPeaksOfALargeFrame) {
    const size_t n = 1'000'000;
    std::vector<double> y = noise(n, 1);
    for (double& v : y) v *= 0.01;
    y[123'457] = 5.0;
    y[777'777] = -4.0;
    const int columns = 500;
    DecimatedLine d = decimate_min_max_uniform(0.0, 1e-6, y, 0.0, 1.0, columns);
    ASSERT_LE(d.x.size(), 2u * columns + 4);
    auto max_it = std::max_element(d.y.begin(), d.y.end());
    auto min_it = std::min_element(d.y.begin(), d.y.end());
    EXPECT_EQ(*max_it, 5.0);
    EXPECT_NEAR(d.x[static_cast<size_t>(max_it - d.y.begin())], 123'457e-6, 1e-12);
    EXPECT_EQ(*min_it, -4.0);
    EXPECT_NEAR(d.x[static_cast<size_t>(min_it - d.y.begin())], 777'777e-6, 1e-12);
}

// A single-sample spike of the largest stream frame survives wherever it
// falls: the first and last samples, both sides of a column boundary, and
// places spread over the frame; upwards and downwards, on a quiet trace and
// on one that moves more than the spike within a column elsewhere.
TEST(Decimate, EverySingleSampleSpikeOfAStreamFrameIsDrawn) {
    const size_t n = 263'167;
    const int columns = 1000;
    const double dx = 1.0 / 52'631.0;
    const double x0 = -100 * dx;
    const double lo = x0, hi = x0 + static_cast<double>(n - 1) * dx;
    std::vector<size_t> where = {0, 1, n / 2, n - 2, n - 1};
    for (int c : {1, 17, 499, 998}) {  // around column boundaries
        const size_t b = static_cast<size_t>(std::ceil(c * (hi - lo) / columns / dx));
        for (size_t d : {b - 1, b, b + 1}) where.push_back(d);
    }
    std::mt19937 gen(3);
    for (int k = 0; k < 40; ++k)
        where.push_back(std::uniform_int_distribution<size_t>(0, n - 1)(gen));

    const std::vector<double> quiet(n, 0.25);
    const std::vector<double> busy = noise(n, 13);
    for (const std::vector<double>* base : {&quiet, &busy}) {
        for (size_t at : where) {
            for (double spike : {7.5, -7.5}) {
                SCOPED_TRACE(testing::Message() << "spike " << spike << " at " << at);
                std::vector<double> y = *base;
                y[at] = spike;
                const DecimatedLine d = decimate_min_max_uniform(x0, dx, y, lo, hi, columns);
                ASSERT_LE(d.x.size(), 2u * columns + 4);
                const auto it = std::find(d.y.begin(), d.y.end(), spike);
                ASSERT_NE(it, d.y.end());
                EXPECT_DOUBLE_EQ(d.x[static_cast<size_t>(it - d.y.begin())],
                                 x0 + static_cast<double>(at) * dx);
            }
        }
    }
}

// Every pixel column of the output spans the same values as the input, and
// the points come out in sample order.
TEST(Decimate, EachColumnKeepsItsExtremesInOrder) {
    const size_t n = 50'000;
    const int columns = 300;
    std::vector<double> x = ramp(n, -2.0, 1e-4);
    std::vector<double> y = noise(n, 7);
    const double lo = -1.5, hi = 1.5;
    DecimatedLine d = decimate_min_max(x, y, lo, hi, columns);
    ASSERT_EQ(d.x.size(), d.y.size());
    EXPECT_TRUE(std::is_sorted(d.x.begin(), d.x.end()));

    auto column = [&](double xv) {
        return std::clamp(static_cast<long>(std::floor((xv - lo) * (columns / (hi - lo)))), -1L,
                          static_cast<long>(columns));
    };
    std::vector<double> in_min(columns + 2, INFINITY), in_max(columns + 2, -INFINITY);
    std::vector<double> out_min = in_min, out_max = in_max;
    for (size_t i = 0; i < n; ++i) {
        if (x[i] < lo - 1e-4 || x[i] > hi + 1e-4) continue;  // the view and its two neighbours
        size_t c = static_cast<size_t>(column(x[i]) + 1);
        in_min[c] = std::min(in_min[c], y[i]);
        in_max[c] = std::max(in_max[c], y[i]);
    }
    for (size_t i = 0; i < d.x.size(); ++i) {
        size_t c = static_cast<size_t>(column(d.x[i]) + 1);
        out_min[c] = std::min(out_min[c], d.y[i]);
        out_max[c] = std::max(out_max[c], d.y[i]);
    }
    for (size_t c = 1; c <= static_cast<size_t>(columns); ++c) {
        EXPECT_EQ(out_min[c], in_min[c]) << c;
        EXPECT_EQ(out_max[c], in_max[c]) << c;
    }
    EXPECT_LE(d.x.size(), 2u * columns + 4);
}

TEST(Decimate, SmallViewsKeepTheirPointsAndOneNeighbourEachSide) {
    std::vector<double> x = ramp(1000, 0.0, 1.0);
    std::vector<double> y = noise(1000, 3);
    DecimatedLine d = decimate_min_max(x, y, 100.0, 150.0, 800);
    ASSERT_EQ(d.x.size(), 53u);  // 100..150 and 99, 151
    EXPECT_EQ(d.x.front(), 99.0);
    EXPECT_EQ(d.x.back(), 151.0);
    for (size_t i = 0; i < d.x.size(); ++i) EXPECT_EQ(d.y[i], y[99 + i]);

    DecimatedLine u = decimate_min_max_uniform(0.0, 1.0, y, 100.0, 150.0, 800);
    EXPECT_EQ(u.x, d.x);
    EXPECT_EQ(u.y, d.y);
}

TEST(Decimate, UniformAndExplicitTimeAgree) {
    const size_t n = 263'168;
    std::vector<double> y = noise(n, 11);
    std::vector<double> x = ramp(n, -100.0, 0.5);
    for (auto [lo, hi] : {std::pair{-100.0, 131'484.0}, std::pair{5'000.0, 6'000.0}}) {
        DecimatedLine a = decimate_min_max(x, y, lo, hi, 640);
        DecimatedLine b = decimate_min_max_uniform(-100.0, 0.5, y, lo, hi, 640);
        EXPECT_EQ(a.x, b.x);
        EXPECT_EQ(a.y, b.y);
    }
}

TEST(Decimate, GapsSurvive) {
    const size_t n = 100'000;
    std::vector<double> y = noise(n, 5);
    for (size_t i = 40'000; i < 60'000; ++i) y[i] = NAN;
    DecimatedLine d = decimate_min_max_uniform(0.0, 1.0, y, 0.0, n - 1.0, 100);
    size_t nans = static_cast<size_t>(
        std::count_if(d.y.begin(), d.y.end(), [](double v) { return std::isnan(v); }));
    EXPECT_GE(nans, 19u);  // one per column the gap covers
    EXPECT_LE(d.x.size(), 2u * 100 + 8);
    // A single missing sample inside a column still breaks the line.
    std::vector<double> z = noise(n, 6);
    z[50'500] = NAN;
    DecimatedLine e = decimate_min_max_uniform(0.0, 1.0, z, 0.0, n - 1.0, 100);
    EXPECT_EQ(std::count_if(e.y.begin(), e.y.end(), [](double v) { return std::isnan(v); }), 1);
}

TEST(Decimate, LogarithmicAxisDropsNonPositiveX) {
    const size_t n = 100'000;
    std::vector<double> x = ramp(n, 0.0, 1.0);  // x = 0 cannot be drawn on a log axis
    std::vector<double> y = noise(n, 9);
    y[99'000] = 3.0;
    DecimatedLine d = decimate_min_max(x, y, 1.0, n - 1.0, 200, AxisScale::Logarithmic);
    EXPECT_TRUE(std::all_of(d.x.begin(), d.x.end(), [](double v) { return v > 0; }));
    EXPECT_LE(d.x.size(), 2u * 200 + 4);
    EXPECT_EQ(*std::max_element(d.y.begin(), d.y.end()), 3.0);
    // The first decade has few points and keeps all of them.
    EXPECT_EQ(d.x[0], 1.0);
    EXPECT_EQ(d.x[1], 2.0);
}

TEST(Decimate, BadArgumentsAreSafe) {
    std::vector<double> y = noise(100, 2);
    std::vector<double> x = ramp(100, 0, 1);
    EXPECT_TRUE(decimate_min_max_uniform(0, 0.0, y, 0, 10, 5).x.empty());
    EXPECT_TRUE(decimate_min_max_uniform(0, -1.0, y, 0, 10, 5).x.empty());
    EXPECT_TRUE(decimate_min_max_uniform(NAN, 1.0, y, 0, 10, 5).x.empty());
    EXPECT_TRUE(decimate_min_max({}, {}, 0, 1, 5).x.empty());
    // Mismatched lengths use the common part.
    EXPECT_EQ(decimate_min_max(std::span(x).first(40), y, 0, 100, 100).x.size(), 40u);
    // No columns, an empty or a non-finite view: everything in range, undecimated.
    EXPECT_EQ(decimate_min_max_uniform(0, 1, y, 0, 99, 0).x.size(), 100u);
    EXPECT_EQ(decimate_min_max_uniform(0, 1, y, 5, 5, 10).x.size(), 3u);
    EXPECT_EQ(decimate_min_max(x, y, -INFINITY, INFINITY, 10).x.size(), 100u);
    EXPECT_EQ(decimate_min_max_uniform(0, 1, y, NAN, NAN, 10).x.size(), 100u);
    // A view beyond the data keeps only the nearest point.
    EXPECT_EQ(decimate_min_max_uniform(0, 1, y, 500, 600, 10).x.size(), 1u);
}

}  // namespace
}  // namespace bench::controls
