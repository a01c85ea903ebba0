// Scale codes of the rotary knobs: one string per knob position, such as
// "#v=0,2 #e=-3 #d=мс #h=Период 0,2 мс". Pure text handling (UTF-8), so that
// language files and tests can use it without a user interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bench::controls {

// Everything one scale code says about its position.
struct ScalePosition {
    std::string mantissa_text;   // #v as written ("0,2"): the label shows it unchanged
    double mantissa = 0.0;       // 0 when #v is missing or not a number
    bool has_value = false;      // #v parsed as a number
    int exponent = 0;            // #e
    double value = 0.0;          // mantissa × 10^exponent
    std::string unit;            // #d, shown after the mantissa
    std::string hint;            // #h
    int label_dx = 0;            // #x, pixels
    int label_dy = 0;            // #y, pixels
    bool has_font = false;       // #f present
    bool font_relative = false;  // #f written with a sign: added to the default size
    int font_size = 0;           // #f
    bool minor_tick = false;     // #s
    bool tick_only = false;      // #p
    bool rotated = false;        // #r

    std::string label() const { return mantissa_text + unit; }
};

// Reads one scale code. A token is "#" + letter (either case) at the start of
// the code or after white space, followed by "=", white space or the end; its
// text runs up to the next token, so hints may contain spaces. Unknown letters,
// text outside tokens and numbers that do not parse are ignored.
ScalePosition parse_scale_code(std::string_view code);

std::vector<ScalePosition> parse_scale_codes(const std::vector<std::string>& codes);

// A decimal number written with a comma or a point ("0,5", "-1.25", "+3").
// False for anything else, including empty text, inf and nan.
bool parse_decimal(std::string_view text, double& out);

// A knob's fine value as a short label mantissa: at most three significant
// digits, no exponent, trailing zeros dropped, `separator` as decimal mark.
std::string format_mantissa(double value, char separator);

}  // namespace bench::controls
