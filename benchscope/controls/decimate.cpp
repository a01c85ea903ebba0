#include "benchscope/controls/decimate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bench::controls {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One pixel column being collected.
struct Column {
    long id = 0;
    bool open = false;
    size_t min_i = 0, max_i = 0;
    double min_y = 0, max_y = 0;
    bool finite = false;
    bool gap = false;
    size_t gap_i = 0;
};

template <typename XAt>
void flush(const Column& c, const XAt& x_at, std::span<const double> y, DecimatedLine& out) {
    if (!c.open) return;
    auto push = [&](size_t i) {
        out.x.push_back(x_at(i));
        out.y.push_back(y[i]);
    };
    if (!c.finite) {
        out.x.push_back(x_at(c.gap_i));
        out.y.push_back(kNaN);
        return;
    }
    // A gap inside the column stays a gap: it goes between the extremes in
    // sample order so the line breaks where the data does.
    size_t first = std::min(c.min_i, c.max_i);
    size_t last = std::max(c.min_i, c.max_i);
    if (c.gap && c.gap_i < first) {
        out.x.push_back(x_at(c.gap_i));
        out.y.push_back(kNaN);
    }
    push(first);
    if (c.gap && c.gap_i > first && c.gap_i < last) {
        out.x.push_back(x_at(c.gap_i));
        out.y.push_back(kNaN);
    }
    if (last != first) push(last);
    if (c.gap && c.gap_i > last) {
        out.x.push_back(x_at(c.gap_i));
        out.y.push_back(kNaN);
    }
}

// Evenly spaced samples on a linear axis: each column's samples form one
// index range, found from its boundary and checked against the same column
// formula as the general loop (so both put every sample in the same
// column), then scanned in a tight loop with no per-sample arithmetic.
void decimate_uniform_columns(double x0, double dx, std::span<const double> y, size_t begin,
                              size_t end, double t0, double scale_factor, int columns,
                              DecimatedLine& out) {
    auto x_at = [x0, dx](size_t i) { return x0 + static_cast<double>(i) * dx; };
    const double last_column = static_cast<double>(columns);
    auto column_of = [&](size_t i) {
        return static_cast<long>(
            std::clamp(std::floor((x_at(i) - t0) * scale_factor), -1.0, last_column));
    };
    size_t i = begin;
    while (i < end) {
        const long id = column_of(i);
        // First index past the column: estimated from where the next column
        // starts, then moved onto the exact boundary.
        size_t j = end;
        if (id < columns) {
            const double next_x = t0 + static_cast<double>(id + 1) / scale_factor;
            const double est = std::ceil((next_x - x0) / dx);
            j = est <= static_cast<double>(i + 1) ? i + 1
                : est >= static_cast<double>(end) ? end
                                                  : static_cast<size_t>(est);
            while (j > i + 1 && column_of(j - 1) != id) --j;
            while (j < end && column_of(j) == id) ++j;
        }
        Column c;
        c.id = id;
        c.open = true;
        size_t k = i;
        for (; k < j && std::isnan(y[k]); ++k) {
            if (!c.gap) c.gap_i = k;
            c.gap = true;
        }
        if (k < j) {
            double lo = y[k], hi = y[k];
            size_t lo_i = k, hi_i = k;
            for (++k; k < j; ++k) {
                const double v = y[k];
                if (v < lo) {
                    lo = v;
                    lo_i = k;
                } else if (v > hi) {
                    hi = v;
                    hi_i = k;
                } else if (v != v && !c.gap) {  // NaN: a gap
                    c.gap = true;
                    c.gap_i = k;
                }
            }
            c.finite = true;
            c.min_y = lo;
            c.max_y = hi;
            c.min_i = lo_i;
            c.max_i = hi_i;
        }
        flush(c, x_at, y, out);
        i = j;
    }
}

struct Uniform {
    double x0;
    double dx;
};

// begin/end: the index range to consider (already limited to the view plus
// one neighbour on each side). `uniform` is set for evenly spaced samples.
template <typename XAt>
DecimatedLine decimate(const XAt& x_at, std::span<const double> y, size_t begin, size_t end,
                       double view_min, double view_max, int columns, AxisScale scale,
                       const Uniform* uniform = nullptr) {
    DecimatedLine out;
    if (begin >= end) return out;
    bool log = scale == AxisScale::Logarithmic;
    auto transform = [log](double v) { return log ? std::log10(v) : v; };

    size_t wanted = columns > 0 ? 2 * static_cast<size_t>(columns) + 2 : 0;
    bool keep_all = columns <= 0 || end - begin <= wanted || !std::isfinite(view_min) ||
                    !std::isfinite(view_max) || !(view_max > view_min) || (log && !(view_min > 0));
    if (keep_all) {
        out.x.reserve(end - begin);
        out.y.reserve(end - begin);
        for (size_t i = begin; i < end; ++i) {
            double x = x_at(i);
            if (log && !(x > 0)) continue;
            out.x.push_back(x);
            out.y.push_back(y[i]);
        }
        return out;
    }

    double t0 = transform(view_min);
    double scale_factor = columns / (transform(view_max) - t0);
    out.x.reserve(wanted + 8);
    out.y.reserve(wanted + 8);
    if (uniform && !log) {
        decimate_uniform_columns(uniform->x0, uniform->dx, y, begin, end, t0, scale_factor, columns,
                                 out);
        return out;
    }
    Column c;
    for (size_t i = begin; i < end; ++i) {
        double x = x_at(i);
        if (log && !(x > 0)) continue;
        double pos = std::floor((transform(x) - t0) * scale_factor);
        // Neighbours outside the view get a column of their own.
        long id = static_cast<long>(std::clamp(pos, -1.0, static_cast<double>(columns)));
        if (!c.open || id != c.id) {
            flush(c, x_at, y, out);
            c = Column{};
            c.id = id;
            c.open = true;
        }
        double v = y[i];
        if (std::isnan(v)) {
            if (!c.gap) c.gap_i = i;
            c.gap = true;
            continue;
        }
        if (!c.finite) {
            c.finite = true;
            c.min_i = c.max_i = i;
            c.min_y = c.max_y = v;
        } else if (v < c.min_y) {
            c.min_y = v;
            c.min_i = i;
        } else if (v > c.max_y) {
            c.max_y = v;
            c.max_i = i;
        }
    }
    flush(c, x_at, y, out);
    return out;
}

}  // namespace

DecimatedLine decimate_min_max(std::span<const double> x, std::span<const double> y,
                               double view_min, double view_max, int columns, AxisScale scale) {
    size_t n = std::min(x.size(), y.size());
    if (n == 0) return {};
    auto xs = x.first(n);
    size_t begin = 0, end = n;
    if (view_max >= view_min) {
        begin = static_cast<size_t>(std::lower_bound(xs.begin(), xs.end(), view_min) - xs.begin());
        end = static_cast<size_t>(std::upper_bound(xs.begin(), xs.end(), view_max) - xs.begin());
        if (begin > 0) --begin;
        if (end < n) ++end;
    }
    return decimate([&](size_t i) { return xs[i]; }, y.first(n), begin, end, view_min, view_max,
                    columns, scale);
}

DecimatedLine decimate_min_max_uniform(double x0, double dx, std::span<const double> y,
                                       double view_min, double view_max, int columns,
                                       AxisScale scale) {
    size_t n = y.size();
    if (n == 0 || !std::isfinite(x0) || !std::isfinite(dx) || !(dx > 0)) return {};
    size_t begin = 0, end = n;
    if (std::isfinite(view_min) && std::isfinite(view_max) && view_max >= view_min) {
        // The same points as the search over explicit x: those in the view
        // plus one neighbour on each side.
        double limit = static_cast<double>(n);
        begin = static_cast<size_t>(std::clamp(std::ceil((view_min - x0) / dx), 0.0, limit));
        end = static_cast<size_t>(std::clamp(std::floor((view_max - x0) / dx) + 1, 0.0, limit));
        if (begin > 0) --begin;
        if (end < n) ++end;
    }
    const Uniform uniform{x0, dx};
    return decimate([x0, dx](size_t i) { return x0 + static_cast<double>(i) * dx; }, y, begin, end,
                    view_min, view_max, columns, scale, &uniform);
}

}  // namespace bench::controls
