/*
 * Parses Intel HEX text into one flat byte image held in a storage::DataAny, and forwards the
 * AData interface to that store. LoadFromFile first measures the file by reading it, then reads it
 * whole into memory and hands the text to LoadHexData. LoadHexData walks the records in order: it
 * pads any gap before a record with 0xFF, writes the data bytes, and then checks the checksum and
 * the CR LF. Every accessor tests data_ first, because the constructor leaves it null when its
 * allocation fails.
 */
#include "scopecore/firmware/hex_data.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "scopecore/log/log.h"

namespace scopecore::firmware {

namespace {

constexpr int64_t kGrowthReserve = 1024;
// Gaps are padded from one static buffer of this many 0xFF bytes, so a large gap takes several
// writes rather than one large allocation.
constexpr std::size_t kFillerBlock = 1024;
constexpr std::size_t kReadBlock = 1024;
// ":" count(2) address(4) type(2) checksum(2): the shortest record.
constexpr std::size_t kMinRecord = 11;

// The images are written with upper-case digits; anything else counts as 0,
// so a record in another form fails its checksum instead of loading skewed.
unsigned hexDigit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    // "3a" reads as 0x30 instead of 0x3A, so the byte comes out wrong and the record's checksum
    // rejects it.
    return 0;
}

unsigned hexByte(const char* p) {
    // "3A" gives 3 << 4 | 10 = 0x3A.
    return hexDigit(p[0]) << 4 | hexDigit(p[1]);
}

struct FileCloser {
    // Lets unique_ptr close the file on every return path of LoadFromFile.
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// With nothrow new, a failed allocation leaves data_ null. The object still exists, and every
// method below then returns its error value.
HexData::HexData() : data_(new (std::nothrow) storage::DataAny(1, kGrowthReserve)) {
    if (!data_) log().Error("HexData::HexData: Cannot create DataAny");
}

bool HexData::LoadFromFile(const char* path) {
    // A null path takes the same path as a file that cannot be opened.
    std::unique_ptr<std::FILE, FileCloser> file(path ? std::fopen(path, "rb") : nullptr);
    if (!file) {
        log().Error("HexData::LoadFromFile: Cannot open a firmware");
        return false;
    }
    // Measured by reading, so that pipes and special files answer their real
    // size (or stop at the limit) instead of whatever a seek reports.
    int64_t size = 0;
    char block[kReadBlock];
    for (;;) {
        const std::size_t n = std::fread(block, 1, sizeof block, file.get());
        size += static_cast<int64_t>(n);
        // Checked after each block, so at most one block beyond the limit is read before the file
        // is refused.
        if (size > kMaxFileSize) {
            log().Error("HexData::LoadFromFile: The firmware is larger than %lli bytes",
                        static_cast<long long>(kMaxFileSize));
            return false;
        }
        // A short read means end of file or an error; ferror below tells which.
        if (n < sizeof block) break;
    }
    if (std::ferror(file.get())) {
        log().Error("HexData::LoadFromFile: Cannot open a firmware");
        return false;
    }
    // One byte more than the size, so an empty file still gets a buffer. Its text then loads as an
    // empty image and succeeds.
    std::unique_ptr<char[]> text(new (std::nothrow) char[static_cast<std::size_t>(size) + 1]);
    if (!text) {
        log().Error("HexData::LoadFromFile: Insufficient of memory, expected %i",
                    static_cast<int>(size));
        return false;
    }
    // The second pass reads from the start again. A file that shrank between the two passes fails
    // the count comparison below.
    std::rewind(file.get());
    const std::size_t got = std::fread(text.get(), 1, static_cast<std::size_t>(size), file.get());
    if (static_cast<int64_t>(got) != size) {
        log().Error("HexData::LoadFromFile: All data was not readed, expected %i",
                    static_cast<int>(size));
        return false;
    }
    // Cleared only after the whole text is in memory, so a read failure leaves the earlier
    // contents in place.
    Clear();
    if (!LoadHexData(text.get(), got)) {
        log().Error("HexData::LoadFromFile: An error in LoadHexData()");
        return false;
    }
    return true;
}

bool HexData::LoadHexData(const char* text, std::size_t length) {
    if (!data_) {
        log().Error("HexData::Write: data is NULL");
        return false;
    }
    // Null text is read as empty text, which loads nothing and returns true.
    if (!text) length = 0;
    std::size_t offset = 0;
    for (;;) {
        // Any tail shorter than the shortest record, such as a trailing blank line, ends the load
        // successfully.
        if (length - offset < kMinRecord) return true;
        const char* r = text + offset;
        if (r[0] != ':') {
            log().Error("HexData::LoadHexData: Cannot find a start symbol, the symbol is %i",
                        static_cast<int>(static_cast<unsigned char>(r[0])));
            return false;
        }
        const unsigned count = hexByte(r + 1);
        const unsigned addressHigh = hexByte(r + 3);
        const unsigned addressLow = hexByte(r + 5);
        const unsigned type = hexByte(r + 7);
        // ":10010000..." gives addressHigh 0x01 and addressLow 0x00, so the address is 256. Only
        // 16-bit addresses exist, so the image never goes past 65535 + 255 bytes.
        const int64_t address = static_cast<int64_t>(addressHigh << 8 | addressLow);
        unsigned sum = count + addressHigh + addressLow + type;
        // An end-of-file record ends the load at once. Its checksum, and any text after it, are
        // not read.
        if (type == 0x01) return true;
        if (type != 0x00) {
            log().Error("HexData::LoadHexData: An unsupported dataType %i", static_cast<int>(type));
            return false;
        }
        // The data, the checksum and the line end must all be inside the text.
        const std::size_t recordLength = 9 + 2 * static_cast<std::size_t>(count) + 2;
        if (length - offset < recordLength) {
            log().Error("HexData::LoadHexData: A record is cut short at the %i address",
                        static_cast<int>(address));
            return false;
        }

        const int64_t have = data_->GetLength();
        // If the image holds 256 bytes and the record starts at 1280, one write of 1024 filler
        // bytes closes the gap. A record at or below the current length overwrites bytes in place.
        if (have < address) {
            static const std::vector<uint8_t> filler(kFillerBlock, 0xFF);
            for (int64_t at = have; at < address;) {
                const int64_t n = std::min<int64_t>(address - at, kFillerBlock);
                if (data_->Write(filler.data(), at, n) != n) {
                    log().Error("HexData::LoadHexData: Cannot write filler of %i bytes",
                                static_cast<int>(n));
                    return false;
                }
                at += n;
            }
        }
        // Bytes are stored before the checksum is known, so a record that fails its checksum still
        // leaves its data in the image.
        for (unsigned i = 0; i < count; ++i) {
            const uint8_t value = static_cast<uint8_t>(hexByte(r + 9 + 2 * i));
            sum += value;
            if (data_->Write(&value, address + i, 1) != 1) {
                log().Error("HexData::LoadHexData: Cannot write data at the %i address",
                            static_cast<int>(address + i));
                return false;
            }
        }
        const unsigned checksum = hexByte(r + 9 + 2 * count);
        // All record bytes plus the checksum must sum to 0 modulo 256. Count 0x01, address 0x0000,
        // type 0x00 and data 0xAB sum to 0xAC, so the checksum must be 0x54.
        if (((sum + checksum) & 0xFF) != 0) {
            log().Error("HexData::LoadHexData: An invalid checksum");
            return false;
        }
        offset += recordLength;
        // Every data record must end in CR LF, including the last one before the end record. A
        // bare LF fails.
        if (length - offset < 2 || text[offset] != '\r' || text[offset + 1] != '\n') {
            log().Error("HexData::LoadHexData: A new line symbols was not found at offset %i",
                        static_cast<int>(address));
            return false;
        }
        offset += 2;
    }
}

int HexData::GetType() const {
    // Reports the memory type even when data_ is null.
    return storage::kMemoryDataType;
}

int HexData::GetDataSize() const {
    if (!data_) {
        log().Error("HexData::GetDataSize: data is NULL");
        return 0;
    }
    return data_->GetDataSize();
}

int64_t HexData::Clear() {
    // Unlike the other accessors, a null data_ returns -1 here without a log line.
    if (!data_) return -1;
    return data_->Clear();
}

int64_t HexData::GetLength() const {
    if (!data_) {
        log().Error("HexData::GetLength: data is NULL");
        return -1;
    }
    return data_->GetLength();
}

int64_t HexData::Read(void* buffer, int64_t from, int64_t count) {
    if (!data_) {
        log().Error("HexData::Read: data is NULL");
        return -1;
    }
    return data_->Read(buffer, from, count);
}

int64_t HexData::Write(const void* buffer, int64_t from, int64_t count) {
    if (!data_) {
        log().Error("HexData::Write: data is NULL");
        return -1;
    }
    return data_->Write(buffer, from, count);
}

int64_t HexData::Insert(const void* buffer, int64_t at, int64_t count) {
    if (!data_) {
        log().Error("HexData::Insert: data is NULL");
        return -1;
    }
    return data_->Insert(buffer, at, count);
}

int64_t HexData::Delete(int64_t at, int64_t count) {
    if (!data_) {
        log().Error("HexData::Delete: data is NULL");
        return -1;
    }
    return data_->Delete(at, count);
}

const uint8_t* HexData::bytes() const {
    // Null when data_ was never created, as well as whenever the store returns null.
    return data_ ? data_->GetBuffer() : nullptr;
}

}  // namespace scopecore::firmware
