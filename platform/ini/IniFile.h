// INI settings files with the semantics of the Windows program's TIniFile:
// sections in brackets, key=value lines, reads with defaults, section and
// key names compared without regard to case (ASCII, Latin-1 and Cyrillic).
//
// Numbers always use "." as the decimal separator, whatever the locale;
// reading also accepts "," so that files written by the Windows program on a
// system with "," as separator still read as numbers. Booleans are 0/1.
//
// Files may be UTF-8 (with or without a byte-order mark) or, as the Windows
// program wrote them, CP1251; CRLF or LF line ends are kept as found. Files
// are written back in UTF-8.
//
// Changes are kept in memory and written by UpdateFile(), or by the
// destructor. A write goes to a temporary file in the same folder, is
// flushed to disk and then renamed over the file, so a crash leaves either
// the old file or the new one, never a mix. The file's permissions are kept;
// new files get 0644. Lines the parser does not understand are kept as they
// are.
//
// An IniFile is not safe for use from several threads at once.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ini {

class IniError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class IniFile {
public:
    enum class Encoding { Utf8, Cp1251 };

    // Reads `path`. A missing file reads as empty. A file that exists but
    // cannot be read (or is not a regular file, or is unreasonably large)
    // reads as empty too, and LoadError() says why; UpdateFile() then refuses
    // to overwrite it.
    explicit IniFile(std::string path);
    // Writes pending changes; failures are swallowed here, so call
    // UpdateFile() first where they matter.
    ~IniFile();
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    const std::string& FileName() const { return path_; }
    const std::string& LoadError() const { return loadError_; }
    // Encoding the file was read in.
    Encoding SourceEncoding() const { return encoding_; }
    bool Modified() const { return modified_; }

    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view def) const;
    // Decimal, or hexadecimal with "0x" or "$"; anything else gives `def`.
    int ReadInteger(std::string_view section, std::string_view key, int def) const;
    // "." or "," as decimal separator; non-numbers and non-finite values give `def`.
    double ReadFloat(std::string_view section, std::string_view key, double def) const;
    // Integers (non-zero = true), or true/false; anything else gives `def`.
    bool ReadBool(std::string_view section, std::string_view key, bool def) const;

    // Names must be non-empty and must not hold line breaks; a section name
    // must not hold "]", a key must not hold "=" nor start with "[", ";" or
    // "#". Values must not hold line breaks. Violations throw IniError.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, int value);
    // Shortest text that reads back as exactly the same double.
    void WriteFloat(std::string_view section, std::string_view key, double value);
    void WriteBool(std::string_view section, std::string_view key, bool value);

    // Removes every section of that name with all its lines.
    void EraseSection(std::string_view section);
    // Removes the key from the section.
    void DeleteKey(std::string_view section, std::string_view key);

    // Section names in file order, each once.
    std::vector<std::string> ReadSections() const;
    // Key names of a section in file order, each once.
    std::vector<std::string> ReadSection(std::string_view section) const;
    // True when the section holds at least one key (as TIniFile answers).
    bool SectionExists(std::string_view section) const;
    bool ValueExists(std::string_view section, std::string_view key) const;

    // Writes the file if anything changed. Throws IniError on failure, in
    // which case the file on disk is unchanged.
    void UpdateFile();

private:
    struct Line {
        enum Kind { kOther, kSection, kKey };
        Kind kind = kOther;
        std::string text;   // the line as it stands in the file
        std::string name;   // section or key name, trimmed
        std::string fold;   // `name` case-folded
        std::string value;  // raw value text of a key line
    };

    void parse(std::string_view text);
    const Line* find_key(std::string_view sectionFold, std::string_view keyFold) const;

    std::string path_;
    std::string loadError_;
    Encoding encoding_ = Encoding::Utf8;
    bool bom_ = false;
    std::string eol_ = "\n";
    bool modified_ = false;
    std::vector<Line> lines_;
};

// Text helpers, also used by other readers of the Windows program's files.
bool IsValidUtf8(std::string_view text);
std::string Cp1251ToUtf8(std::string_view text);
// Case fold for name comparison: ASCII, Latin-1 letters and Cyrillic
// (including Ё, Ґ and the other Cyrillic letters of CP1251).
std::string FoldCase(std::string_view utf8);
bool ParseInteger(std::string_view text, int* out);
bool ParseFloat(std::string_view text, double* out);
std::string FormatFloat(double value);

}  // namespace ini
