/*
 * Exercises ini::IniFile against real files in a fresh temporary folder for each test. Each test
 * writes bytes or values, then checks them through a second IniFile or a raw read, comparing exact
 * text. That pins down number formatting, line ends, CP1251-to-UTF-8 conversion, case-blind names
 * and the keeping of lines the parser does not understand. Writes stay in memory until UpdateFile
 * or the destructor, and Modified reports unsaved changes. Failure tests use file-size limits and
 * folder permissions to check that a failed save throws IniError and leaves the old file whole.
 */
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/ini/IniFile.h"

namespace {

namespace fs = std::filesystem;
using ini::IniError;
using ini::IniFile;

// Reads the whole file as raw bytes; a missing file gives an empty string.
std::string read_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Truncates and writes raw bytes with no line-end translation.
void write_bytes(const fs::path& p, const std::string& data) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << data;
}

// Cyrillic text as the Windows program stores it (only the letters these
// tests use).
std::string cp1251(std::u16string_view text) {
    // Maps U+0410..U+044F onto bytes 0xC0..0xFF. For example, U+0421 becomes 0x21+0xC0=0xE1. Three
    // other letters and signs have single bytes of their own, ASCII passes through, and anything
    // else fails the test.
    std::string out;
    for (char16_t c : text) {
        if (c < 0x80)
            out += static_cast<char>(c);
        else if (c >= 0x410 && c <= 0x44F)
            out += static_cast<char>(c - 0x410 + 0xC0);
        else if (c == 0x401)
            out += '\xA8';
        else if (c == 0x451)
            out += '\xB8';
        else if (c == 0x2116)
            out += '\xB9';
        else
            ADD_FAILURE() << "no CP1251 byte for U+" << std::hex << static_cast<int>(c);
    }
    return out;
}

// Each test gets a private folder from mkdtemp. TearDown first restores write permission, because
// some tests make the folder read-only and remove_all would otherwise fail.
class IniTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "ini_test_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        ::chmod(dir_.c_str(), 0755);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path path(const char* name = "settings.ini") const { return dir_ / name; }
    // Sorted names let tests check that no temporary file was left beside the settings file.
    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

// Random 64-bit patterns reinterpreted as doubles give varied finite values, subnormals included,
// and seed 7 keeps the run repeatable. Every double must read back exactly equal, so the writer
// has to print enough digits. -0.0 must also keep its sign.
TEST_F(IniTest, EveryTypeSurvivesARoundTrip) {
    std::mt19937_64 gen(7);
    std::vector<double> floats = {0.5,    -2.0,    0.1,      1.0 / 3,      1e-300,
                                  5e-324, DBL_MAX, -DBL_MAX, 123456789.25, 2.0e-5};
    for (int i = 0; i < 50; ++i) {
        double d;
        uint64_t bits = gen();
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d)) floats.push_back(d);
    }
    const std::vector<std::pair<std::string, std::string>> strings = {
        {"name", "Осциллограф ОРВ-2"},
        {"padded", "  two blanks each side  "},
        {"quoted", "\"in quotes\""},
        {"single", "'x'"},
        {"equals", "a=b;c # not a comment"},
        {"empty", ""},
        {"path", "/home/user/Мои данные/osc.dat"},
    };
    {
        IniFile f(path());
        EXPECT_EQ(f.LoadError(), "");
        for (const auto& [k, v] : strings) f.WriteString("strings", k, v);
        f.WriteInteger("opt", "count_osc_sample_pipe", 8192);
        f.WriteInteger("opt", "negative", -9999);
        f.WriteInteger("opt", "min", INT_MIN);
        f.WriteInteger("opt", "max", INT_MAX);
        f.WriteBool("opt", "on", true);
        f.WriteBool("opt", "off", false);
        for (size_t i = 0; i < floats.size(); ++i)
            f.WriteFloat("floats", "f" + std::to_string(i), floats[i]);
        f.WriteFloat("floats", "minus_zero", -0.0);
        // Modified is true after the writes and false once UpdateFile has saved them.
        EXPECT_TRUE(f.Modified());
        f.UpdateFile();
        EXPECT_FALSE(f.Modified());
    }
    const std::string text = read_bytes(path());
    // Numbers are written in shortest form: 0.5, -2 without a fraction, and 0.1. Booleans are
    // written as 1 and 0.
    for (const char* line : {"\ncount_osc_sample_pipe=8192\n", "\non=1\n", "\noff=0\n",
                             "\nf0=0.5\n", "\nf1=-2\n", "\nf2=0.1\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;

    IniFile g(path());
    for (const auto& [k, v] : strings) EXPECT_EQ(g.ReadString("strings", k, "?"), v) << k;
    EXPECT_EQ(g.ReadInteger("opt", "count_osc_sample_pipe", 0), 8192);
    EXPECT_EQ(g.ReadInteger("opt", "negative", 0), -9999);
    EXPECT_EQ(g.ReadInteger("opt", "min", 0), INT_MIN);
    EXPECT_EQ(g.ReadInteger("opt", "max", 0), INT_MAX);
    EXPECT_TRUE(g.ReadBool("opt", "on", false));
    EXPECT_FALSE(g.ReadBool("opt", "off", true));
    for (size_t i = 0; i < floats.size(); ++i)
        EXPECT_EQ(g.ReadFloat("floats", "f" + std::to_string(i), 0.0), floats[i]) << i;
    EXPECT_TRUE(std::signbit(g.ReadFloat("floats", "minus_zero", 1.0)));
}

// The destructor saves pending writes. Writing the value already present, whether as integer 1 or
// as string "1", must not mark the file modified.
TEST_F(IniTest, DestructorWritesAndUnchangedValuesDoNotDirty) {
    {
        IniFile f(path());
        f.WriteInteger("s", "k", 1);
    }
    {
        IniFile f(path());
        EXPECT_EQ(f.ReadInteger("s", "k", 0), 1);
        f.WriteInteger("s", "k", 1);
        f.WriteString("s", "k", "1");
        EXPECT_FALSE(f.Modified());
    }
}

// Integers accept decimal, 0x and $ hex, and surrounding blanks, so 0x1F is 31 and $ff is 255.
// Trailing junk, a fraction, a value outside int range or an empty value yields the default.
TEST_F(IniTest, UnreadableValuesGiveTheDefault) {
    write_bytes(path(),
                "[s]\n"
                "int_ok=42\nint_hex=0x1F\nint_dollar=$ff\nint_neg=-7\nint_blank=  12  \n"
                "int_junk=12abc\nint_float=1.5\nint_big=99999999999\nint_empty=\n"
                "f_dot=0.5\nf_comma=0,5\nf_neg_comma=-1,25e3\nf_exp=1E-5\nf_plus=+2.5\n"
                "f_both=1,234.5\nf_two_commas=1,2,3\nf_nan=nan\nf_inf=inf\nf_text=abc\n"
                "f_plus_minus=+-2\nf_empty=\n"
                "b1=1\nb0=0\nb5=5\nb_true=True\nb_false=FALSE\nb_junk=yes\n"
                "s_dq=\"  x  \"\ns_sq='y'\ns_blank=   spaced   \n");
    IniFile f(path());
    struct IntCase {
        const char* key;
        int want;
    };
    for (const IntCase& c : {IntCase{"int_ok", 42},
                             {"int_hex", 31},
                             {"int_dollar", 255},
                             {"int_neg", -7},
                             {"int_blank", 12},
                             {"int_junk", -1},
                             {"int_float", -1},
                             {"int_big", -1},
                             {"int_empty", -1},
                             {"missing", -1}})
        EXPECT_EQ(f.ReadInteger("s", c.key, -1), c.want) << c.key;
    EXPECT_EQ(f.ReadInteger("no such section", "int_ok", -1), -1);

    struct FloatCase {
        const char* key;
        double want;
    };
    // Floats accept a dot or a single comma as separator, so 0,5 is 0.5 and -1,25e3 is -1250. An
    // exponent and a leading plus are allowed. Mixed separators, two commas, nan, inf, text, "+-"
    // and empty values give the default.
    for (const FloatCase& c : {FloatCase{"f_dot", 0.5},
                               {"f_comma", 0.5},
                               {"f_neg_comma", -1250},
                               {"f_exp", 1e-5},
                               {"f_plus", 2.5},
                               {"f_both", -1},
                               {"f_two_commas", -1},
                               {"f_nan", -1},
                               {"f_inf", -1},
                               {"f_text", -1},
                               {"f_plus_minus", -1},
                               {"f_empty", -1},
                               {"missing", -1}})
        EXPECT_EQ(f.ReadFloat("s", c.key, -1), c.want) << c.key;

    struct BoolCase {
        const char* key;
        bool whenDefaultFalse, whenDefaultTrue;
    };
    // Any integer reads as a boolean, nonzero meaning true, as does True or False in any case.
    // Other text such as "yes" gives the default, so the result follows the default passed in.
    for (const BoolCase& c : {BoolCase{"b1", true, true},
                              {"b0", false, false},
                              {"b5", true, true},
                              {"b_true", true, true},
                              {"b_false", false, false},
                              {"b_junk", false, true},
                              {"missing", false, true}}) {
        EXPECT_EQ(f.ReadBool("s", c.key, false), c.whenDefaultFalse) << c.key;
        EXPECT_EQ(f.ReadBool("s", c.key, true), c.whenDefaultTrue) << c.key;
    }
    // A quoted value loses one matching pair of quotes and keeps its inner blanks; an unquoted
    // value is trimmed.
    EXPECT_EQ(f.ReadString("s", "s_dq", ""), "  x  ");
    EXPECT_EQ(f.ReadString("s", "s_sq", ""), "y");
    EXPECT_EQ(f.ReadString("s", "s_blank", ""), "spaced");
    EXPECT_EQ(f.ReadString("s", "missing", "default"), "default");
}

// A CP1251 file with CRLF ends is detected as Cp1251. Values and names come back as UTF-8, names
// match regardless of Cyrillic case, and comma decimals read as floats.
TEST_F(IniTest, ReadsTheWindowsProgramsCp1251CrlfFiles) {
    const std::string original =
        "[misc]\r\n"
        "lang=Russian.ini\r\n"
        "strLangPreView=" +
        cp1251(u"Русский язык") +
        "\r\n"
        "\r\n"
        "[" +
        cp1251(u"Секция") + "]\r\n" + cp1251(u"Ключ") + "=" + cp1251(u"Значение Ёё №5") +
        "\r\n"
        "\r\n"
        "[main]\r\n"
        "trigger_level_ch1=2,5\r\n"
        "trigger_level_ch2=-2,0\r\n";
    write_bytes(path(), original);

    IniFile f(path());
    EXPECT_EQ(f.SourceEncoding(), IniFile::Encoding::Cp1251);
    EXPECT_EQ(f.ReadString("misc", "lang", ""), "Russian.ini");
    EXPECT_EQ(f.ReadString("misc", "strLangPreView", ""), "Русский язык");
    EXPECT_EQ(f.ReadString("СЕКЦИЯ", "ключ", ""), "Значение Ёё №5");
    EXPECT_EQ(f.ReadFloat("main", "trigger_level_ch1", 0), 2.5);
    EXPECT_EQ(f.ReadFloat("main", "trigger_level_ch2", 0), -2.0);

    // A rewrite keeps the CRLF line ends and every other line, now in UTF-8.
    f.WriteInteger("misc", "ActivePageIndex", 2);
    f.UpdateFile();
    const std::string text = read_bytes(path());
    EXPECT_TRUE(ini::IsValidUtf8(text));
    // ActivePageIndex lands after the last key of [misc], ahead of the blank line before the next
    // section. Every unchanged line comes back as before apart from its encoding.
    EXPECT_EQ(text,
              "[misc]\r\nlang=Russian.ini\r\nstrLangPreView=Русский язык\r\n"
              "ActivePageIndex=2\r\n\r\n[Секция]\r\nКлюч=Значение Ёё №5\r\n\r\n"
              "[main]\r\ntrigger_level_ch1=2,5\r\ntrigger_level_ch2=-2,0\r\n");
    // The rewritten file is now detected as UTF-8, and case-blind lookup still finds the Cyrillic
    // names.
    IniFile g(path());
    EXPECT_EQ(g.SourceEncoding(), IniFile::Encoding::Utf8);
    EXPECT_EQ(g.ReadString("секция", "КЛЮЧ", ""), "Значение Ёё №5");
}

// Compares the module's CP1251 conversion with iconv for every byte from 0x80 to 0xFF, skipping
// when iconv has no such converter.
TEST(Cp1251, EveryHighByteMatchesTheSystemConverter) {
    iconv_t cd = iconv_open("UTF-8", "CP1251");
    if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "iconv has no CP1251 converter";
    for (int b = 0x80; b <= 0xFF; ++b) {
        char in[1] = {static_cast<char>(b)};
        char out[8] = {};
        char* ip = in;
        char* op = out;
        size_t il = 1, ol = sizeof out;
        // Calling iconv with null buffers resets the converter's state, so each byte converts
        // independently of the last.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        const size_t rc = iconv(cd, &ip, &il, &op, &ol);
        // Unassigned bytes (0x98) become the replacement character.
        const std::string want =
            rc == static_cast<size_t>(-1) ? "\xEF\xBF\xBD" : std::string(out, op);
        EXPECT_EQ(ini::Cp1251ToUtf8(std::string(1, static_cast<char>(b))), want)
            << "byte 0x" << std::hex << b;
    }
    iconv_close(cd);
}

// FoldCase lowers ASCII letters, Latin-1 letters and Cyrillic letters, including those outside the
// basic Russian set. × has no lower form and stays, and a byte that is not valid UTF-8 is kept as
// it is.
TEST(FoldCase, AsciiLatinAndCyrillic) {
    EXPECT_EQ(ini::FoldCase("ABC xyz 09_[]"), "abc xyz 09_[]");
    EXPECT_EQ(ini::FoldCase("АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ"),
              "абвгдеёжзийклмнопрстуфхцчшщъыьэюя");
    EXPECT_EQ(ini::FoldCase("ЂЃЄЅІЇЈЉЊЋЌЎЏҐ"), "ђѓєѕіїјљњћќўџґ");
    EXPECT_EQ(ini::FoldCase("ÀÉÖ×Þ"), "àéö×þ");
    EXPECT_EQ(ini::FoldCase("a\xFF"
                            "B"),
              "a\xFF"
              "b");  // stray byte kept
}

// Makes a locale with "," as decimal separator current, building a German
// one under the test's private home when the system has none. Empty on
// failure.
std::string use_comma_locale() {
    // Installed comma-locale names are tried first. Otherwise localedef compiles one into
    // HOME/locale, and LOCPATH must be set before setlocale for glibc to look there.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "ru_RU.UTF-8", "ru_RU.utf8", "de_DE"})
        if (std::setlocale(LC_ALL, name)) return name;
    const char* home = std::getenv("HOME");
    if (!home) return {};
    const fs::path locales = fs::path(home) / "locale";
    std::error_code ec;
    fs::create_directories(locales, ec);
    if (!fs::exists(locales / "de_DE.UTF-8")) {
        const std::string cmd = "localedef -i de_DE -f UTF-8 '" +
                                (locales / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return {};
    }
    ::setenv("LOCPATH", locales.c_str(), 1);
    return std::setlocale(LC_ALL, "de_DE.UTF-8") ? "de_DE.UTF-8" : "";
}

// With a comma locale current, writes must still use a dot and reads must accept it. Restore puts
// the locale back to "C" when the test ends, so later tests are unaffected.
TEST_F(IniTest, DotIsTheSeparatorWhateverTheLocale) {
    const std::string name = use_comma_locale();
    if (name.empty()) GTEST_SKIP() << "no locale with \",\" as decimal separator";
    struct Restore {
        ~Restore() { std::setlocale(LC_ALL, "C"); }
    } restore;
    ASSERT_STREQ(std::localeconv()->decimal_point, ",") << name;

    {
        IniFile f(path());
        f.WriteFloat("main", "trigger_level_ch1", 2.5);
        f.WriteFloat("main", "big", 1234567.125);
        f.UpdateFile();
    }
    const std::string text = read_bytes(path());
    EXPECT_NE(text.find("trigger_level_ch1=2.5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("big=1234567.125\n"), std::string::npos) << text;
    IniFile g(path());
    EXPECT_EQ(g.ReadFloat("main", "trigger_level_ch1", 0), 2.5);
    EXPECT_EQ(g.ReadFloat("main", "big", 0), 1234567.125);
}

// Section and key names are matched after trimming blanks and folding case. A write keeps the
// spelling already in the file, and ReadSections returns that original spelling.
TEST_F(IniTest, NamesMatchWithoutRegardToCase) {
    write_bytes(path(), "[Main]\nKey=1\n[Секция]\nЁлка=2\n[Été]\nÀ=3\n");
    IniFile f(path());
    EXPECT_EQ(f.ReadInteger("MAIN", "key", 0), 1);
    EXPECT_EQ(f.ReadInteger("  main ", " KEY ", 0), 1);
    EXPECT_EQ(f.ReadInteger("сЕКЦИЯ", "ёЛКА", 0), 2);
    EXPECT_EQ(f.ReadInteger("ÉTÉ", "à", 0), 3);
    EXPECT_TRUE(f.ValueExists("СЕКЦИЯ", "ЁЛКА"));

    // A write under another spelling changes the existing line.
    f.WriteInteger("main", "KEY", 5);
    f.WriteInteger("секция", "ёлка", 6);
    f.UpdateFile();
    EXPECT_EQ(read_bytes(path()), "[Main]\nKey=5\n[Секция]\nЁлка=6\n[Été]\nÀ=3\n");
    EXPECT_EQ(f.ReadSections(), (std::vector<std::string>{"Main", "Секция", "Été"}));
}

// A repeated section, here [A] after [a], is merged for reading. Keys are listed once in order,
// and the first value wins, so x reads 1, not 9. A write to the merged section joins the first
// block. Deleting a key removes every matching line in every block. A new section is appended
// after a blank line.
TEST_F(IniTest, EraseDeleteAndListing) {
    write_bytes(path(),
                "; settings\n"
                "[a]\nx=1\ny=2\n"
                "[b]\n"
                "[A]\nz=3\nX=9\n"
                "\n"
                "[c]\nk=\n");
    IniFile f(path());
    EXPECT_EQ(f.ReadSections(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(f.ReadSection("a"), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(f.ReadInteger("a", "x", 0), 1);  // the first one counts
    EXPECT_EQ(f.ReadInteger("a", "z", 0), 3);
    EXPECT_TRUE(f.SectionExists("a"));
    EXPECT_FALSE(f.SectionExists("b"));  // a section without keys, as TIniFile answers
    EXPECT_FALSE(f.SectionExists("nope"));
    EXPECT_TRUE(f.ValueExists("c", "k"));
    EXPECT_EQ(f.ReadString("c", "k", "default"), "");
    EXPECT_FALSE(f.ValueExists("c", "q"));
    EXPECT_TRUE(f.ReadSection("nope").empty());

    f.DeleteKey("a", "X");
    EXPECT_EQ(f.ReadSection("a"), (std::vector<std::string>{"y", "z"}));
    f.WriteInteger("a", "new", 4);  // joins the first [a]
    f.WriteInteger("d", "k", 5);    // a new section at the end
    f.UpdateFile();
    EXPECT_EQ(read_bytes(path()),
              "; settings\n[a]\ny=2\nnew=4\n[b]\n[A]\nz=3\n\n[c]\nk=\n\n[d]\nk=5\n");

    // EraseSection removes every block matching the name, here both [a] and [A], with their lines
    // and the blank line that followed z=3. Deleting an absent key changes nothing.
    f.EraseSection("A");
    f.DeleteKey("c", "missing");  // nothing to do
    f.UpdateFile();
    EXPECT_EQ(read_bytes(path()), "; settings\n[b]\n[c]\nk=\n\n[d]\nk=5\n");
    IniFile g(path());
    EXPECT_EQ(g.ReadSections(), (std::vector<std::string>{"b", "c", "d"}));
    EXPECT_EQ(g.ReadInteger("a", "y", -1), -1);
}

// Lines that are neither headers nor key=value pairs are kept verbatim. "[unclosed" is not a
// section, "[s] trailing text" counts as [s], and keys before any header are not listed. Only the
// changed line differs, and a final line end is added.
TEST_F(IniTest, MalformedLinesSurviveARewrite) {
    const std::string original =
        "stray line before any section\n"
        "global=1\n"
        "[unclosed\n"
        "=no key\n"
        "[s] trailing text\n"
        "key=1\n"
        "  indented = 2 \n"
        "\x01\x02 control bytes\n"
        ";comment\n"
        "#hash comment\n"
        "[s2]\n"
        "x=y";  // no final line end
    write_bytes(path(), original);
    IniFile f(path());
    EXPECT_EQ(f.ReadInteger("s", "indented", 0), 2);
    EXPECT_EQ(f.ReadSections(), (std::vector<std::string>{"s", "s2"}));
    f.WriteInteger("s", "key", 5);
    f.UpdateFile();
    std::string expected = original + "\n";
    expected.replace(expected.find("key=1"), 5, "key=5");
    EXPECT_EQ(read_bytes(path()), expected);
}

// Random files are built mostly from INI syntax characters, with a random byte one time in three.
// Each listed key is read as a string, a float and an integer. The fixed seed makes any failure
// repeatable.
TEST_F(IniTest, RandomBytesNeverCrash) {
    std::mt19937 gen(11);
    const char alphabet[] = "[]=;#\r\n \t\"'abcXYZ019,.";
    for (int round = 0; round < 300; ++round) {
        std::string data(gen() % 600, '\0');
        for (char& c : data)
            c = gen() % 3 ? alphabet[gen() % (sizeof alphabet - 1)] : static_cast<char>(gen());
        write_bytes(path(), data);
        IniFile f(path());
        for (const std::string& s : f.ReadSections()) {
            for (const std::string& k : f.ReadSection(s)) {
                (void)f.ReadString(s, k, "");
                (void)f.ReadFloat(s, k, 0);
                (void)f.ReadInteger(s, k, 0);
            }
        }
        if (round % 50 == 0) {  // each write syncs to disk: only now and then
            f.WriteInteger("probe", "value", round);
            f.UpdateFile();
            // A fresh reader must find the probe value, so rewriting arbitrary input keeps the
            // result parseable.
            IniFile g(path());
            ASSERT_EQ(g.ReadInteger("probe", "value", -1), round) << "round " << round;
        }
    }
}

TEST_F(IniTest, FailedWriteLeavesTheOldFileWhole) {
    {
        IniFile f(path());
        f.WriteString("s", "old", "value");
        f.UpdateFile();
    }
    const std::string before = read_bytes(path());
    IniFile f(path());
    for (int i = 0; i < 200; ++i) f.WriteInteger("s", "key" + std::to_string(i), i);

    // A write that runs out of room: the file-size limit bites even for root.
    {
        // A 64-byte limit makes the save fail partway, and ignoring SIGXFSZ turns the kill signal
        // into an ordinary write error. Afterwards the old file is unchanged and Modified stays
        // true, so a later UpdateFile can retry.
        struct rlimit old {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        small.rlim_cur = 64;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        EXPECT_THROW(f.UpdateFile(), IniError);
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
    }
    EXPECT_EQ(read_bytes(path()), before);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"settings.ini"});  // no temp file left
    EXPECT_TRUE(f.Modified());

    // A folder that may not be written (root may write anywhere).
    if (geteuid() != 0) {
        // A read-only folder blocks creating the temporary file, so the save must fail in the same
        // way.
        ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
        EXPECT_THROW(f.UpdateFile(), IniError);
        ::chmod(dir_.c_str(), 0755);
        EXPECT_EQ(read_bytes(path()), before);
        EXPECT_EQ(folder_entries(), std::vector<std::string>{"settings.ini"});
    }

    // With the limit and permissions restored, the retry saves all 200 keys and keeps the old
    // value.
    f.UpdateFile();
    IniFile g(path());
    EXPECT_EQ(g.ReadInteger("s", "key199", -1), 199);
    EXPECT_EQ(g.ReadString("s", "old", ""), "value");
}

// A new file gets mode 0644, while a rewrite keeps the existing file's mode, here 0600. Saving
// through a symlink updates the target and leaves the link in place.
TEST_F(IniTest, PermissionsAndLinksAreKept) {
    {
        IniFile f(path("new.ini"));
        f.WriteInteger("s", "k", 1);
        f.UpdateFile();
    }
    struct stat st {};
    ASSERT_EQ(::stat(path("new.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    ASSERT_EQ(::chmod(path("new.ini").c_str(), 0600), 0);
    {
        IniFile f(path("new.ini"));
        f.WriteInteger("s", "k", 2);
        f.UpdateFile();
    }
    ASSERT_EQ(::stat(path("new.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    fs::create_symlink("new.ini", path("link.ini"));
    {
        IniFile f(path("link.ini"));
        EXPECT_EQ(f.ReadInteger("s", "k", 0), 2);
        f.WriteInteger("s", "k", 3);
        f.UpdateFile();
    }
    EXPECT_TRUE(fs::is_symlink(path("link.ini")));
    EXPECT_EQ(IniFile(path("new.ini")).ReadInteger("s", "k", 0), 3);
}

// When the file cannot be read, whether it is a folder or a write-only file, LoadError is set and
// reads give defaults. UpdateFile then throws instead of replacing content that was never loaded.
TEST_F(IniTest, UnreadableFileIsNeverOverwritten) {
    fs::create_directory(path("folder.ini"));
    IniFile f(path("folder.ini"));
    EXPECT_NE(f.LoadError(), "");
    EXPECT_EQ(f.ReadInteger("s", "k", 7), 7);
    f.WriteInteger("s", "k", 1);
    EXPECT_THROW(f.UpdateFile(), IniError);
    EXPECT_TRUE(fs::is_directory(path("folder.ini")));

    if (geteuid() != 0) {
        write_bytes(path(), "[s]\nk=1\n");
        ASSERT_EQ(::chmod(path().c_str(), 0200), 0);
        IniFile g(path());
        EXPECT_NE(g.LoadError(), "");
        g.WriteInteger("s", "k", 2);
        EXPECT_THROW(g.UpdateFile(), IniError);
        ::chmod(path().c_str(), 0600);
        EXPECT_EQ(read_bytes(path()), "[s]\nk=1\n");
    }
}

// A section name must not be blank and must not hold "]" or a line break. A key must not be empty,
// contain "=" or CR, or start with "[", ";" or "#". A value must not hold a line break. Each
// refusal throws IniError and leaves the file unmodified.
TEST_F(IniTest, BadNamesAndValuesAreRefused) {
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"", "k", "v"},   {"  ", "k", "v"},   {"a]b", "k", "v"},  {"a\nb", "k", "v"},
        {"s", "", "v"},   {"s", "a=b", "v"},  {"s", "[k", "v"},   {"s", ";k", "v"},
        {"s", "#k", "v"}, {"s", "a\rb", "v"}, {"s", "k", "a\nb"}, {"s", "k", "a\r\nb"},
    };
    IniFile f(path());
    for (const Case& c : cases)
        EXPECT_THROW(f.WriteString(c.section, c.key, c.value), IniError)
            << "[" << c.section << "] " << c.key << "=" << c.value;
    EXPECT_FALSE(f.Modified());
}

// A UTF-8 byte order mark is skipped for reading and written back at the start when the file is
// rewritten.
TEST_F(IniTest, ByteOrderMarkIsKept) {
    write_bytes(path(), "\xEF\xBB\xBF[s]\nk=Да\n");
    IniFile f(path());
    EXPECT_EQ(f.ReadString("s", "k", ""), "Да");
    f.WriteInteger("s", "n", 1);
    f.UpdateFile();
    EXPECT_EQ(read_bytes(path()), "\xEF\xBB\xBF[s]\nk=Да\nn=1\n");
}

}  // namespace
