// HexData: a firmware image read from Intel HEX text, as one flat block of
// bytes addressed from 0 (gaps between records read 0xFF, as erased flash).
//
// The loader takes exactly the form the instrument's images are shipped in:
// data and end-of-file records with 16-bit addresses, upper-case hex digits
// and CR LF line ends. Anything else is refused with one log line, so that a
// damaged or foreign file never reaches the bootloader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "scopecore/storage/adata.h"
#include "scopecore/storage/data_any.h"

namespace scopecore::firmware {

class HexData final : public storage::AData {
public:
    HexData();
    ~HexData() override = default;
    HexData(const HexData&) = delete;
    HexData& operator=(const HexData&) = delete;

    // Empties the image and loads the file; false (logged) when the file
    // cannot be read or its text is not accepted.
    bool LoadFromFile(const char* path);
    // Adds the records of `text` to the image; on failure the image keeps
    // what the records before the faulty one wrote.
    bool LoadHexData(const char* text, std::size_t length);

    int GetType() const override;
    int GetDataSize() const override;
    int64_t Clear() override;
    int64_t GetLength() const override;
    int64_t Read(void* buffer, int64_t from, int64_t count) override;
    int64_t Write(const void* buffer, int64_t from, int64_t count) override;
    int64_t Insert(const void* buffer, int64_t at, int64_t count) override;
    int64_t Delete(int64_t at, int64_t count) override;

    // The bytes in place (null when empty), valid until the next change.
    const uint8_t* bytes() const;

    // Larger files are refused: the largest image 16-bit addresses can
    // describe is well below this even with one data byte per record.
    static constexpr int64_t kMaxFileSize = 4 * 1024 * 1024;

private:
    std::unique_ptr<storage::DataAny> data_;
};

}  // namespace scopecore::firmware
