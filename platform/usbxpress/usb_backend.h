// The backend for real instruments, over libusb-1.0.
#pragma once

#include <memory>

#include "platform/usbxpress/backend.h"

namespace usbx {

// `idsSetting` is the SCOPE_USB_IDS text, or null for the default pair.
// Never fails: a malformed setting or a machine without a USB stack gives a
// backend that sees no devices, after one line on stderr.
std::shared_ptr<Backend> makeUsbBackend(const char* idsSetting);

}  // namespace usbx
