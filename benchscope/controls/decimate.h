// Min/max decimation of line series for drawing: a frame of a quarter of a
// million samples on a chart a thousand pixels wide keeps, per pixel column,
// only its lowest and highest sample, so every peak stays visible while the
// chart draws a few thousand points.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace bench::controls {

enum class AxisScale { Linear, Logarithmic };

struct DecimatedLine {
    std::vector<double> x;
    std::vector<double> y;
};

// Points of (x, y) to draw for the view [view_min, view_max] spread over
// `columns` pixel columns. x must ascend. Only the points in the view are
// kept, plus one neighbour on each side so the line runs to the edges. When
// the view holds no more than two points per column they are kept as they
// are; otherwise each column keeps its minimum and maximum, in sample order.
// A NaN y is a gap in the line and survives as one NaN per column. With a
// logarithmic axis the columns are spaced logarithmically and points at
// x <= 0 are dropped.
DecimatedLine decimate_min_max(std::span<const double> x, std::span<const double> y,
                               double view_min, double view_max, int columns,
                               AxisScale scale = AxisScale::Linear);

// The same for evenly spaced samples: x[i] = x0 + i × dx, dx > 0.
DecimatedLine decimate_min_max_uniform(double x0, double dx, std::span<const double> y,
                                       double view_min, double view_max, int columns,
                                       AxisScale scale = AxisScale::Linear);

}  // namespace bench::controls
