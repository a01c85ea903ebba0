// The tagged binary records of BenchScope's measurement files: a type byte,
// a 32-bit length and the record's fields, little-endian and packed. The
// reader trusts nothing in the file: every read and every announced count is
// checked against what is left of the file before anything is allocated, so
// a damaged or truncated file ends in a TagFileError, never in a huge
// allocation or a read past the end.
#pragma once

#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench::files {

class TagFileError : public std::runtime_error {
public:
    explicit TagFileError(const std::string& what) : std::runtime_error(what) {}
};

// Head of a data tag: type, length, count.
inline constexpr std::size_t kTagHeadSize = 5;
inline constexpr std::size_t kDataTagHeadSize = 9;

class TagWriter {
public:
    explicit TagWriter(std::ostream& out) : out_(out) {}
    void u8(uint8_t v) { raw(&v, 1); }
    void i16(int16_t v) { le(static_cast<uint16_t>(v)); }
    void u16(uint16_t v) { le(v); }
    void i32(int32_t v) { le(static_cast<uint32_t>(v)); }
    void u32(uint32_t v) { le(v); }
    void f64(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        le(bits);
    }
    void zeros(std::size_t n);
    void raw(const void* data, std::size_t n);
    void head(uint8_t type, uint32_t length) {
        u8(type);
        u32(length);
    }
    // Throws TagFileError when the stream failed (disk full, closed).
    void check() const;

private:
    template <typename T>
    void le(T v) {
        uint8_t b[sizeof(T)];
        for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
        raw(b, sizeof(T));
    }
    std::ostream& out_;
};

class TagReader {
public:
    // `size` is the length of the file (or of what may be read from `in`).
    TagReader(std::istream& in, uint64_t size) : in_(in), left_(size) {}
    uint64_t left() const { return left_; }
    uint8_t u8();
    int16_t i16() { return static_cast<int16_t>(le<uint16_t>()); }
    uint16_t u16() { return le<uint16_t>(); }
    int32_t i32() { return static_cast<int32_t>(le<uint32_t>()); }
    uint32_t u32() { return le<uint32_t>(); }
    double f64() {
        const uint64_t bits = le<uint64_t>();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    void skip(uint64_t n);
    void raw(void* data, std::size_t n);
    // Throws unless `count` elements of `size` bytes fit in what is left.
    void require(uint64_t count, uint64_t size, const char* what) const;
    // `count` doubles, after checking that they are in the file.
    std::vector<double> doubles(uint64_t count, const char* what);

private:
    template <typename T>
    T le() {
        uint8_t b[sizeof(T)];
        raw(b, sizeof(T));
        T v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            v |= static_cast<T>(static_cast<T>(b[i]) << (8 * i));
        return v;
    }
    std::istream& in_;
    uint64_t left_;
};

}  // namespace bench::files
