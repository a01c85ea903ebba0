/*
 * Loads and saves a TFreqMask as the [main] section of an ini file. The keys are CountPoint, Kmax,
 * Kmin, Fmax, KdB, Flog and the numbered pairs F1…Fn and K1…Kn. Loading reads into a copy of the
 * caller's mask, so a missing key keeps the caller's value. The copy is handed back only after
 * every check passes, so on failure *mask stays as it was and *error says why. Saving refuses
 * impossible point counts and turns ini library errors into error text.
 */
#include "common/dsp/MaskFile.h"

#include <sys/stat.h>

#include <cmath>
#include <string_view>

#include "platform/ini/IniFile.h"

namespace FFT87B2 {

namespace {

constexpr std::string_view kSection = "main";

std::string number(double v) {
    return ini::FormatFloat(v);
}

}  // namespace

bool LoadMaskFile(const std::string& path, TFreqMask* mask, std::string* error) {
    const std::string where = "Файл фильтра \"" + path + "\": ";
    struct stat st {};
    // A missing file gets its own message, before any parsing is tried.
    if (::stat(path.c_str(), &st) != 0) {
        *error = where + "файл не найден";
        return false;
    }
    const ini::IniFile file(path);
    if (!file.LoadError().empty()) {
        *error = "Не удалось прочитать файл фильтра " + file.LoadError();
        return false;
    }
    if (!file.SectionExists(kSection)) {
        *error = where + "это не файл фильтра (нет секции [main])";
        return false;
    }

    TFreqMask m = *mask;
    const int count = file.ReadInteger(kSection, "CountPoint", m.CountPoint);
    // The int is checked before it is narrowed: 300 stored as uint8_t would wrap to 44 and pass
    // silently.
    if (count < 0 || count > TFreqMask::kMaxPoints) {
        *error = where + "число точек CountPoint = " + std::to_string(count) + " вне диапазона 0…" +
                 std::to_string(TFreqMask::kMaxPoints);
        return false;
    }
    m.CountPoint = static_cast<uint8_t>(count);
    m.Kmax = file.ReadFloat(kSection, "Kmax", m.Kmax);
    m.Kmin = file.ReadFloat(kSection, "Kmin", m.Kmin);
    m.Fmax = file.ReadFloat(kSection, "Fmax", m.Fmax);
    m.KdB = file.ReadBool(kSection, "KdB", m.KdB);
    m.Flog = file.ReadBool(kSection, "Flog", m.Flog);
    // Only the first `count` points are read; entries after them keep whatever the caller's mask
    // held.
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i + 1);
        m.Points[i].F = file.ReadFloat(kSection, "F" + n, m.Points[i].F);
        m.Points[i].K = file.ReadFloat(kSection, "K" + n, m.Points[i].K);
    }

    // The editor keeps these true; a file that breaks them was not written
    // by it, and the gain curve it describes would be meaningless.
    if (!(m.Kmax > m.Kmin)) {
        *error = where + "Kmax должно быть больше чем Kmin";
        return false;
    }
    if (!(m.Fmax > 0) || !std::isfinite(m.Fmax)) {
        *error = where + "Fmax должно быть больше 0";
        return false;
    }
    for (int i = 0; i < count; ++i) {
        const TMaskPoint& p = m.Points[i];
        if (!std::isfinite(p.F) || !std::isfinite(p.K) || p.F < 0) {
            *error = where + "недопустимая точка " + std::to_string(i + 1);
            return false;
        }
        // Frequencies must rise strictly. F1 = 100 and F2 = 100 is rejected with a message naming
        // "F1 = 100, F2 = 100", because i is 1 there and i + 1 is 2.
        if (i > 0 && !(p.F > m.Points[i - 1].F)) {
            *error = where + "частоты точек должны возрастать (F" + std::to_string(i) + " = " +
                     number(m.Points[i - 1].F) + ", F" + std::to_string(i + 1) + " = " +
                     number(p.F) + ")";
            return false;
        }
    }
    *mask = m;
    return true;
}

bool SaveMaskFile(const std::string& path, const TFreqMask& mask, std::string* error) {
    // CountPoint is a byte and can hold up to 255, while Points has room for 99.
    if (mask.CountPoint > TFreqMask::kMaxPoints) {
        *error = "Фильтр содержит недопустимое число точек: " + std::to_string(mask.CountPoint);
        return false;
    }
    try {
        ini::IniFile file(path);
        file.EraseSection(kSection);  // no stale points of a longer mask
        file.WriteInteger(kSection, "CountPoint", mask.CountPoint);
        file.WriteFloat(kSection, "Kmax", mask.Kmax);
        file.WriteFloat(kSection, "Kmin", mask.Kmin);
        file.WriteFloat(kSection, "Fmax", mask.Fmax);
        file.WriteBool(kSection, "KdB", mask.KdB);
        file.WriteBool(kSection, "Flog", mask.Flog);
        // All F keys come before all K keys; reading looks keys up by name, so the order does not
        // matter.
        for (int i = 0; i < mask.CountPoint; ++i)
            file.WriteFloat(kSection, "F" + std::to_string(i + 1), mask.Points[i].F);
        for (int i = 0; i < mask.CountPoint; ++i)
            file.WriteFloat(kSection, "K" + std::to_string(i + 1), mask.Points[i].K);
        file.UpdateFile();
    } catch (const ini::IniError& e) {
        *error = e.what();
        return false;
    }
    return true;
}

}  // namespace FFT87B2
