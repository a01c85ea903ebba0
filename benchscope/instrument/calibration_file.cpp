/*
 * Reads and writes the text form of one device's calibration coefficients. parse first splits the
 * text into name=value entries keyed by name. It then uses up the layout key, the number keys that
 * number_keys lists for that layout and, for the older layout, the two byte keys, erasing each
 * entry as it goes so that anything left over is reported as unknown. number_keys hands out
 * pointers into a CalibrationFile, so the same list drives parsing (writing through the pointers)
 * and formatting (reading them), and key names and order live in one place. Internal failures
 * travel as Detail and are rethrown as CalibrationFileError with a prefix naming the text or the
 * file.
 */
#include "benchscope/instrument/calibration_file.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace bench::instrument {

namespace {

// A calibration file is a few dozen short lines; anything much larger is not
// one and is refused before it is read into memory.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

// Internal error carrier for parse; each public entry point catches it and adds its own prefix
// before rethrowing it as CalibrationFileError.
struct Detail {
    std::string text;
};

// A key name and the field it fills; the pointer is valid only while the CalibrationFile given to
// number_keys lives.
struct NumberKey {
    std::string name;
    double* value;
};

// Carriage returns are stripped along with blanks because getline splits only on '\n', so CRLF
// files would otherwise leave '\r' at the end of every value.
std::string trim(const std::string& s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

std::string line_prefix(int line) {
    return "строка " + std::to_string(line) + ": ";
}

// Keys of f's layout in file order: orvx2 gives four columns of kRangeCount keys each (offset_a_0,
// offset_a_1, … then offset_b_0, …), older gives the eight U0/K keys. Only f.layout decides which.
std::vector<NumberKey> number_keys(CalibrationFile& f) {
    std::vector<NumberKey> keys;
    if (f.layout == CalibrationLayout::Orvx2) {
        struct Column {
            const char* name;
            std::array<double, kRangeCount>* values;
        };
        const Column columns[] = {{"offset_a_", &f.orvx2.offset_a},
                                  {"offset_b_", &f.orvx2.offset_b},
                                  {"scale_a_", &f.orvx2.scale_a},
                                  {"scale_b_", &f.orvx2.scale_b}};
        for (const Column& col : columns)
            for (int i = 0; i < kRangeCount; ++i)
                keys.push_back(
                    {col.name + std::to_string(i), &(*col.values)[static_cast<std::size_t>(i)]});
    } else {
        keys = {{"u0_a_high", &f.older.a_high.u0}, {"k_a_high", &f.older.a_high.k},
                {"u0_a_low", &f.older.a_low.u0},   {"k_a_low", &f.older.a_low.k},
                {"u0_b_high", &f.older.b_high.u0}, {"k_b_high", &f.older.b_high.k},
                {"u0_b_low", &f.older.b_low.u0},   {"k_b_low", &f.older.b_low.k}};
    }
    return keys;
}

struct Entry {
    std::string value;
    int line;
};

CalibrationFile parse(const std::string& input) {
    // The size limit is checked here as well because parse_calibration_file passes in text that
    // never went through read_calibration_file.
    if (input.size() > kMaxFileBytes) throw Detail{"файл слишком большой."};
    std::string text = input;
    // A leading three-byte sequence is dropped so that it does not become part of the first key
    // name.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);

    std::map<std::string, Entry> entries;
    std::istringstream in(text);
    std::string raw;
    int line = 0;
    while (std::getline(in, raw)) {
        ++line;
        const std::string s = trim(raw);
        // Blank and comment lines are skipped but still counted, so line numbers in errors match
        // the file.
        if (s.empty() || s[0] == ';' || s[0] == '#') continue;
        const std::size_t eq = s.find('=');
        // eq == 0 catches a line that starts with '='; a name made only of blanks is caught after
        // trimming, below.
        if (eq == std::string::npos || eq == 0)
            throw Detail{line_prefix(line) + "ожидается запись вида имя=значение."};
        const std::string name = trim(s.substr(0, eq));
        const std::string value = trim(s.substr(eq + 1));
        if (name.empty()) throw Detail{line_prefix(line) + "ожидается запись вида имя=значение."};
        // A repeated key is an error rather than last-one-wins; values stay as text until the
        // layout says how to parse them.
        if (!entries.emplace(name, Entry{value, line}).second)
            throw Detail{line_prefix(line) + "параметр \"" + name + "\" задан повторно."};
    }

    CalibrationFile f;
    const auto layout = entries.find("layout");
    if (layout == entries.end()) throw Detail{"не задан параметр \"layout\"."};
    if (layout->second.value == "orvx2")
        f.layout = CalibrationLayout::Orvx2;
    else if (layout->second.value == "older")
        f.layout = CalibrationLayout::Older;
    else
        throw Detail{line_prefix(layout->second.line) + "неизвестный тип калибровки \"" +
                     layout->second.value + "\" (ожидается orvx2 или older)."};
    // Every entry that is used is erased, so whatever remains at the end is an unknown key.
    entries.erase(layout);

    for (const NumberKey& key : number_keys(f)) {
        const auto it = entries.find(key.name);
        if (it == entries.end()) throw Detail{"не задан параметр \"" + key.name + "\"."};
        const std::string& v = it->second.value;
        double x = 0;
        // from_chars ignores the locale, so '.' is always the decimal separator. The whole value
        // must be consumed and be finite: "1.5x" fails the end check, and "inf" or "nan" parse but
        // fail isfinite.
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
        if (v.empty() || ec != std::errc() || end != v.data() + v.size() || !std::isfinite(x))
            throw Detail{line_prefix(it->second.line) + "значение параметра \"" + key.name +
                         "\" не является числом."};
        *key.value = x;
        entries.erase(it);
    }

    // The byte keys exist only in the older layout; in an orvx2 file they are left over and
    // reported as unknown.
    if (f.layout == CalibrationLayout::Older) {
        struct ByteKey {
            const char* name;
            uint8_t* value;
        };
        const ByteKey bytes[] = {{"device_type", &f.device_type},
                                 {"device_number", &f.device_number}};
        for (const ByteKey& key : bytes) {
            const auto it = entries.find(key.name);
            if (it == entries.end())
                throw Detail{std::string("не задан параметр \"") + key.name + "\"."};
            const std::string& v = it->second.value;
            int x = -1;
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
            // Base-10 integer parse: "256" and "-1" fail the range test, and "0x10" stops at 'x'
            // and fails the end check.
            if (v.empty() || ec != std::errc() || end != v.data() + v.size() || x < 0 || x > 255)
                throw Detail{line_prefix(it->second.line) + "значение параметра \"" + key.name +
                             "\" должно быть целым числом от 0 до 255."};
            *key.value = static_cast<uint8_t>(x);
            entries.erase(it);
        }
    }

    // entries is a std::map, so the key reported is the alphabetically first leftover, not the
    // first one in the file.
    if (!entries.empty()) {
        const auto& [name, entry] = *entries.begin();
        throw Detail{line_prefix(entry.line) + "неизвестный параметр \"" + name + "\"."};
    }
    return f;
}

// to_chars without a format gives the shortest text that reads back as the same double, so format
// and parse round-trip exactly.
std::string number_text(double x) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
    return ec == std::errc() ? std::string(buf, end) : std::string("nan");
}

}  // namespace

Orvx2Coefficients orvx2_coefficients(const CalibrationTables& t) {
    return {t.offset_a, t.offset_b, t.scale_a, t.scale_b};
}

// Starts from the reference tables so that the slot codes are the orvx2 ones for old_board; only
// the four coefficient arrays are replaced.
CalibrationTables orvx2_tables(const Orvx2Coefficients& c, bool old_board) {
    CalibrationTables t = orvx2_reference_tables(old_board);
    t.offset_a = c.offset_a;
    t.offset_b = c.offset_b;
    t.scale_a = c.scale_a;
    t.scale_b = c.scale_b;
    return t;
}

CalibrationFile parse_calibration_file(const std::string& text) {
    try {
        return parse(text);
    } catch (const Detail& d) {
        throw CalibrationFileError("Ошибка в файле калибровки: " + d.text);
    }
}

std::string format_calibration_file(const CalibrationFile& file) {
    // number_keys needs a mutable file to hand out pointers, so a copy is walked; nothing is
    // written through them here.
    CalibrationFile copy = file;
    std::string out = "; BenchScope calibration\n";
    out += file.layout == CalibrationLayout::Orvx2 ? "layout=orvx2\n" : "layout=older\n";
    for (const NumberKey& key : number_keys(copy)) {
        // Refusing non-finite values before anything is returned means every produced file has
        // numbers that parse accepts.
        if (!std::isfinite(*key.value))
            throw CalibrationFileError("Коэффициент \"" + key.name +
                                       "\" не задан: калибровку нельзя сохранить в файл.");
        out += key.name + "=" + number_text(*key.value) + "\n";
    }
    if (file.layout == CalibrationLayout::Older) {
        out += "device_type=" + std::to_string(file.device_type) + "\n";
        out += "device_number=" + std::to_string(file.device_number) + "\n";
    }
    return out;
}

// Type and size are checked before opening, so a directory or an oversized file is refused without
// being read; every error is prefixed with the path.
CalibrationFile read_calibration_file(const std::string& path) {
    const std::string where = "Ошибка в файле калибровки \"" + path + "\": ";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw CalibrationFileError(where + "файл не найден или не является обычным файлом.");
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) throw CalibrationFileError(where + "не удалось прочесть файл.");
    if (size > kMaxFileBytes) throw CalibrationFileError(where + "файл слишком большой.");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CalibrationFileError(where + "не удалось открыть файл.");
    std::ostringstream buf;
    buf << in.rdbuf();
    // Only a hard read error on the input stream is treated as a failure here.
    if (in.bad()) throw CalibrationFileError(where + "не удалось прочесть файл.");
    try {
        return parse(buf.str());
    } catch (const Detail& d) {
        throw CalibrationFileError(where + d.text);
    }
}

void write_calibration_file(const std::string& path, const CalibrationFile& file) {
    const std::string text = format_calibration_file(file);
    // Write beside the target and rename, so a failed save never leaves a
    // truncated calibration in place of a good one.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            throw CalibrationFileError("Не удалось создать файл калибровки \"" + path + "\".");
        out << text;
        out.flush();
        // Flushing and then testing the stream catches write errors before the rename; the
        // temporary file is removed so none is left behind.
        if (!out) {
            out.close();
            std::error_code ignored;
            std::filesystem::remove(tmp, ignored);
            throw CalibrationFileError("Не удалось записать файл калибровки \"" + path + "\".");
        }
    }
    std::error_code ec;
    // std::filesystem::rename replaces an existing file at path, so the old calibration is
    // overwritten only once the new text is complete on disk.
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        throw CalibrationFileError("Не удалось записать файл калибровки \"" + path + "\".");
    }
}

}  // namespace bench::instrument
