// A look at the USB bridge's device list without opening anything: the
// device library refuses an instrument that runs its bootloader, so start-up
// looks here to tell "no instrument" from "instrument waiting for its
// firmware".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bench::shell {

// Serial-number strings of the devices on the bridge now.
std::vector<std::string> bridge_serials();
// "orvx2~_000001" (family code marked with "~") or a bare "orvx2~".
bool serial_in_bootloader(std::string_view serial);
bool bootloader_device_present();

}  // namespace bench::shell
