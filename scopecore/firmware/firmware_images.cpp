/*
 * Maps a bare family code to the name of its image file and its last page, finds the folder that
 * holds the images, and loads and checks one image before it goes to a bootloader. The folder
 * comes from SCOPE_FIRMWARE_DIR, or else from the directory of the shared object that contains
 * this code, and imagePath joins it with the resource name and ".hex". loadImageFile sorts
 * failures into ImageStatus, so callers can tell a missing image from a broken one. checkImageFits
 * then requires the loaded image to end exactly at the family's last page and to carry a version
 * stamp.
 */
#include "scopecore/firmware/firmware_images.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/instrument/bootloader_protocol.h"
#include "scopecore/firmware/hex_data.h"
#include "scopecore/log/log.h"

namespace scopecore::firmware {

namespace {

// Two families share each image and last page. Lookups compare the whole text, so a code that
// still carries the bootloader's '~' matches no row.
constexpr FamilyFirmware kFamilies[] = {
    {"ofull", "RCDATA_osc_usb15_enc", 27},
    {"oltde", "RCDATA_osc_usb15_enc", 27},
    {"orvx2", "RCDATA_k2_usb15_enc", 123},
    {"orv25", "RCDATA_k2_usb15_enc", 123},
};

std::string libraryDirectory() {
    Dl_info info{};
    // dladdr on a function of this file names the object that contains the code. When it fails, or
    // gives no file name, the current directory is used.
    if (dladdr(reinterpret_cast<void*>(&libraryDirectory), &info) == 0 || !info.dli_fname)
        return ".";
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    // "/opt/x/libscopecore.so" gives "/opt/x". A file directly under "/" gives "", so the folder
    // then becomes "/firmware".
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

const FamilyFirmware* familyFirmware(std::string_view bareFamily) {
    for (const auto& f : kFamilies)
        if (bareFamily == f.family) return &f;
    return nullptr;
}

std::string firmwareFolder() {
    // An empty variable counts as unset.
    if (const char* dir = std::getenv("SCOPE_FIRMWARE_DIR"); dir && *dir) return dir;
    return libraryDirectory() + "/firmware";
}

std::string imagePath(const FamilyFirmware& firmware) {
    return firmwareFolder() + "/" + firmware.resource + ".hex";
}

ImageStatus loadImageFile(const FamilyFirmware& firmware, HexData* image) {
    const std::string path = imagePath(firmware);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        // Only a missing file, or a path part that is not a directory, counts as NotFound. Any
        // other stat failure, such as a denied permission, is Unreadable.
        if (errno == ENOENT || errno == ENOTDIR) {
            log().Warning("Firmware: No %s image in %s, the device keeps its firmware",
                          firmware.resource, firmwareFolder().c_str());
            return ImageStatus::NotFound;
        }
        return ImageStatus::Unreadable;
    }
    // A directory or device file of that name is reported as Unreadable rather than loaded.
    if (!S_ISREG(st.st_mode)) return ImageStatus::Unreadable;
    image->Clear();
    // On failure the image is left empty or partly filled. The fopen probe then separates a file
    // that opens, and so holds text the loader refused, from one that cannot be read.
    if (!image->LoadFromFile(path.c_str())) {
        // LoadFromFile tells an unreadable file from bad text only in its log.
        if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
            std::fclose(f);
            return ImageStatus::BadImage;
        }
        return ImageStatus::Unreadable;
    }
    return ImageStatus::Loaded;
}

bool imageVersion(HexData& image, int lastPage, uint8_t* major, uint8_t* minor) {
    using instrument::bootloader::kPageSize;
    uint8_t stamp[2] = {0xFF, 0xFF};
    // For lastPage 27 the stamp is read at 28 * kPageSize - 2. A negative page, or an image too
    // short to reach that point, returns false and leaves the outputs untouched.
    const int64_t at = static_cast<int64_t>(lastPage) * kPageSize + kPageSize - 2;
    if (lastPage < 0 || image.Read(stamp, at, 2) != 2) return false;
    if (stamp[0] == 0xFF && stamp[1] == 0xFF) return false;
    *major = stamp[0];
    *minor = stamp[1];
    return true;
}

bool checkImageFits(HexData& image, int lastPage, const char* operation) {
    using instrument::bootloader::kPageSize;
    // For lastPage 123 the image must be exactly 124 pages long. A shorter or longer image is
    // refused before the stamp is looked at.
    const int64_t expected = static_cast<int64_t>(lastPage + 1) * kPageSize;
    const int64_t length = image.GetLength();
    if (length != expected) {
        log().Error(
            "%s: The image of %lli bytes does not fit the device, whose last page %i ends at "
            "%lli bytes",
            operation, static_cast<long long>(length), lastPage, static_cast<long long>(expected));
        return false;
    }
    uint8_t major = 0, minor = 0;
    if (!imageVersion(image, lastPage, &major, &minor)) {
        log().Error("%s: The image carries no firmware version in its last two bytes", operation);
        return false;
    }
    return true;
}

}  // namespace scopecore::firmware
