// The firmware images ScopeCore brings devices up to, one per family.
//
// The instrument's own images are not ours to ship. They are looked up as
// Intel HEX files named after the family's resource ("RCDATA_k2_usb15_enc.hex")
// in the firmware folder: $SCOPE_FIRMWARE_DIR when set, otherwise "firmware"
// beside libscopecore.so, which is installed empty. A family whose image is
// missing keeps its current firmware.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace scopecore::firmware {

class HexData;

struct FamilyFirmware {
    const char* family;    // bare family code
    const char* resource;  // image name
    int lastPage;          // validation-signature page of the family's bootloader
};

// Null for a family this library has no image name for.
const FamilyFirmware* familyFirmware(std::string_view bareFamily);

std::string firmwareFolder();
std::string imagePath(const FamilyFirmware& firmware);

enum class ImageStatus {
    Loaded,
    NotFound,    // no file of that name in the folder
    Unreadable,  // the file is there but cannot be read
    BadImage,    // the text is not an image the loader accepts
};
// Empties `image` and loads the family's file into it.
ImageStatus loadImageFile(const FamilyFirmware& firmware, HexData* image);

// The version stamp: the last two bytes of the last page, major then minor.
// False when the image does not reach that far or the bytes are erased.
bool imageVersion(HexData& image, int lastPage, uint8_t* major, uint8_t* minor);

// An image may be written to a device whose last page is `lastPage` only if
// it ends exactly at the end of that page (so it neither loses pages nor
// carries its stamp anywhere else) and is stamped. Logs why not, under
// `operation` ("SiDriver::UploadFirmware").
bool checkImageFits(HexData& image, int lastPage, const char* operation);

}  // namespace scopecore::firmware
