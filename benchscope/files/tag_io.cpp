/*
 * Writes raw bytes and zero padding, and reads with bounds: each read or skip is checked against
 * left_ and then subtracted from it.
 */
#include "benchscope/files/tag_io.h"

#include <algorithm>

namespace bench::files {

void TagWriter::zeros(std::size_t n) {
    // Padding is written in chunks from one shared 256-byte zero block, so nothing of size n is
    // allocated.
    static const char block[256] = {};
    while (n > 0) {
        const std::size_t k = std::min(n, sizeof block);
        raw(block, k);
        n -= k;
    }
}

void TagWriter::raw(const void* data, std::size_t n) {
    // Write errors are not checked here; check() reports them.
    out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

void TagWriter::check() const {
    if (!out_) throw TagFileError("the file could not be written");
}

uint8_t TagReader::u8() {
    uint8_t v;
    raw(&v, 1);
    return v;
}

void TagReader::raw(void* data, std::size_t n) {
    // Checked before reading, so a short file throws without touching the stream.
    if (n > left_) throw TagFileError("the file ends inside a record");
    in_.read(static_cast<char*>(data), static_cast<std::streamsize>(n));
    if (static_cast<std::size_t>(in_.gcount()) != n)
        throw TagFileError("the file could not be read");
    left_ -= n;
}

void TagReader::skip(uint64_t n) {
    if (n > left_) throw TagFileError("the file ends inside a record");
    in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    if (!in_) throw TagFileError("the file could not be read");
    left_ -= n;
}

void TagReader::require(uint64_t count, uint64_t size, const char* what) const {
    // Divides left_ instead of multiplying count by size, so a huge count cannot overflow. A size
    // of 0 always passes.
    if (size != 0 && count > left_ / size)
        throw TagFileError(std::string(what) + ": " + std::to_string(count) +
                           " entries announced, more than the file holds");
}

std::vector<double> TagReader::doubles(uint64_t count, const char* what) {
    require(count, 8, what);
    // Allocated only after require has confirmed that the bytes exist.
    std::vector<double> v(static_cast<std::size_t>(count));
    for (auto& d : v) d = f64();
    return v;
}

}  // namespace bench::files
