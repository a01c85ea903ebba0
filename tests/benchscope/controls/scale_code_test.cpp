/*
 * Checks that parse_scale_code splits a text of "#key=value" tokens into a ScalePosition: mantissa
 * text and value, exponent, unit, hint, tick flags, label offsets and font. It also checks the
 * helpers that read and write the mantissa, parse_decimal and format_mantissa. A parameterised
 * table covers the plain value, unit and hint cases. Separate tests cover the flags, the label
 * text and the two number helpers.
 */
#include "benchscope/controls/scale_code.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace bench::controls {
namespace {

// One table row: the input code and every field the parse is expected to give. value is the
// mantissa times ten to the exponent.
struct CodeCase {
    const char* code;
    std::string mantissa_text;
    bool has_value;
    double value;
    int exponent;
    std::string unit;
    std::string hint;
};

class ScaleCodeTable : public ::testing::TestWithParam<CodeCase> {};

TEST_P(ScaleCodeTable, ReadsValueUnitAndHint) {
    const CodeCase& c = GetParam();
    ScalePosition p = parse_scale_code(c.code);
    EXPECT_EQ(p.mantissa_text, c.mantissa_text);
    EXPECT_EQ(p.has_value, c.has_value);
    // Expected values such as 0.2e-3 are products, so they are compared within a few ulps rather
    // than exactly.
    EXPECT_DOUBLE_EQ(p.value, c.value);
    EXPECT_EQ(p.exponent, c.exponent);
    EXPECT_EQ(p.unit, c.unit);
    EXPECT_EQ(p.hint, c.hint);
}

// Keys match in either case ("#V", "#D"). An exponent of 99 is expected back as 30, giving 1e30.
// An unreadable mantissa keeps its text but gives has_value false and value 0.
INSTANTIATE_TEST_SUITE_P(
    Codes, ScaleCodeTable,
    ::testing::Values(
        CodeCase{"#v=0,2 #e=-3 #d=мс", "0,2", true, 0.2e-3, -3, "мс", ""},
        CodeCase{"#v=0.2 #e=-3 #d=мс", "0.2", true, 0.2e-3, -3, "мс", ""},
        CodeCase{"#V=5 #D=В", "5", true, 5.0, 0, "В", ""},
        CodeCase{"#v=20 #e=3 #d=K", "20", true, 20e3, 3, "K", ""},
        // Hints run up to the next token, spaces and "=" included.
        CodeCase{"#v=1 #e=6 #d=МГц #h=Задание частоты дискретизации Fд = 1 МГц (Tд = 1 мкс)", "1",
                 true, 1e6, 6, "МГц", "Задание частоты дискретизации Fд = 1 МГц (Tд = 1 мкс)"},
        CodeCase{"#h=Период #v=-1,5", "-1,5", true, -1.5, 0, "", "Период"},
        // Bad tokens are ignored, the rest still counts.
        CodeCase{"#q=7 #v=3", "3", true, 3.0, 0, "", ""},
        CodeCase{"junk before #v=3", "3", true, 3.0, 0, "", ""},
        CodeCase{"#e=x #v=2", "2", true, 2.0, 0, "", ""},
        CodeCase{"#v=abc #d=В", "abc", false, 0.0, 0, "В", ""},
        CodeCase{"#v=1,2,3", "1,2,3", false, 0.0, 0, "", ""},
        CodeCase{"#v=inf", "inf", false, 0.0, 0, "", ""},
        CodeCase{"#v=nan", "nan", false, 0.0, 0, "", ""},
        CodeCase{"#v=0x10", "0x10", false, 0.0, 0, "", ""},
        // A '#' inside a word does not open a token.
        CodeCase{"#v=1#d=В", "1#d=В", false, 0.0, 0, "", ""},
        CodeCase{"#v=1 #e=99", "1", true, 1e30, 30, "", ""},
        CodeCase{"", "", false, 0.0, 0, "", ""},
        CodeCase{"# #= #1=2 #", "", false, 0.0, 0, "", ""}));

// A comma and a point must yield bit-identical doubles, not just close ones. For example, "#v=0,5
// #e=-3" and "#v=0.5 #e=-3" must match exactly.
TEST(ScaleCode, CommaAndPointGiveTheSameValue) {
    for (const char* m : {"0,5", "12,25", "-3,75", "1,000001"}) {
        std::string comma = std::string("#v=") + m + " #e=-3";
        std::string point = comma;
        // Each mantissa here has exactly one comma, so find never returns npos.
        point[point.find(',')] = '.';
        EXPECT_EQ(parse_scale_code(comma).value, parse_scale_code(point).value) << m;
    }
}

// "#s", "#p" and "#R" are bare flags. A sign on "#f" makes the size relative, and the last "#f"
// wins.
TEST(ScaleCode, FlagsOffsetsAndFont) {
    ScalePosition a = parse_scale_code("#v=10 #s #p");
    EXPECT_TRUE(a.minor_tick);
    EXPECT_TRUE(a.tick_only);
    EXPECT_FALSE(a.rotated);
    EXPECT_FALSE(a.has_font);

    ScalePosition b = parse_scale_code("#v=20 #R #x=-3 #y=4 #f=+2");
    EXPECT_TRUE(b.rotated);
    EXPECT_FALSE(b.minor_tick);
    EXPECT_EQ(b.label_dx, -3);
    EXPECT_EQ(b.label_dy, 4);
    EXPECT_TRUE(b.has_font);
    EXPECT_TRUE(b.font_relative);
    EXPECT_EQ(b.font_size, 2);

    ScalePosition c = parse_scale_code("#f=9 #f=-1");  // the last one counts
    EXPECT_TRUE(c.font_relative);
    EXPECT_EQ(c.font_size, -1);
    ScalePosition d = parse_scale_code("#f=9");
    EXPECT_FALSE(d.font_relative);
    EXPECT_EQ(d.font_size, 9);

    // "huge" and "1,5" are not integers, so the offsets stay 0. An empty "#f=" sets no font.
    ScalePosition e = parse_scale_code("#x=huge #y=1,5 #f=");
    EXPECT_EQ(e.label_dx, 0);
    EXPECT_EQ(e.label_dy, 0);
    EXPECT_FALSE(e.has_font);
}

// The label keeps the mantissa as written, with no exponent applied, and the unit with any leading
// space.
TEST(ScaleCode, LabelIsMantissaAsWrittenAndUnit) {
    EXPECT_EQ(parse_scale_code("#v=0,5 #e=-3 #d=мс").label(), "0,5мс");
    EXPECT_EQ(parse_scale_code("#v=2 #d= В").label(), "2 В");
}

// Surrounding spaces and one sign are accepted. Mixed separators, overflow, a doubled sign, an
// inner space and a trailing unit are all rejected.
TEST(ScaleCode, ParseDecimal) {
    double v = 0;
    EXPECT_TRUE(parse_decimal(" +3 ", v));
    EXPECT_EQ(v, 3.0);
    EXPECT_TRUE(parse_decimal("-0,125", v));
    EXPECT_EQ(v, -0.125);
    for (const char* bad : {"", " ", "1,2.3", "1e999", "--1", "1 2", "0,5В"}) {
        EXPECT_FALSE(parse_decimal(bad, v)) << bad;
    }
}

// Three significant digits with trailing zeros dropped: 0.349985 gives "0,35", 347.2 gives "347"
// and 0.0012345 gives "0.00123". A value that rounds to zero gives "0" without a sign.
TEST(ScaleCode, FormatMantissa) {
    struct Case {
        double value;
        char sep;
        const char* text;
    };
    for (const Case& c :
         {Case{0.35, ',', "0,35"}, Case{0.349985, ',', "0,35"}, Case{347.2, ',', "347"},
          Case{1.234, ',', "1,23"}, Case{12.0, ',', "12"}, Case{0.0, ',', "0"},
          Case{-0.5, ',', "-0,5"}, Case{0.0012345, '.', "0.00123"}, Case{-0.0000001, ',', "0"}}) {
        EXPECT_EQ(format_mantissa(c.value, c.sep), c.text) << c.value;
    }
    // NaN formats as an empty string.
    EXPECT_EQ(format_mantissa(NAN, ','), "");
}

}  // namespace
}  // namespace bench::controls
