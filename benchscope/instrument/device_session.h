// BenchScope's one link to the instrument: the CoDevice object of ScopeCore,
// opened by family code, with the command layer's TransferLink on top.
// No user interface here; the main window adds messages and hot-plug.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "benchscope/instrument/acquisition_command.h"
#include "benchscope/instrument/calibration.h"
#include "benchscope/instrument/device_link.h"

struct IDevice;

namespace bench::instrument {

class DeviceSession final : public TransferPort {
public:
    explicit DeviceSession(LinkSettings settings = {});
    ~DeviceSession() override;
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    // Creates CoDevice on first use (registering ScopeCore for the user when
    // it is not registered yet) and opens the instrument: InitEx with each
    // family code in turn, then Init as the fallback. With keep_closed the
    // device is opened but commands stay disabled. Throws LinkError when the
    // device object cannot be created.
    bool device_open(bool keep_closed = false);
    // Uninit when open; commands become no-ops.
    void device_close();
    // Ends any running acquisition (ResetDevice + the reset pause).
    void device_stop() { link_.device_stop(); }

    TransferLink& link() { return link_; }
    bool link_open() const { return link_.is_open(); }

    // After a successful open.
    const DeviceKind& kind() const { return kind_; }
    const std::string& serial() const { return serial_; }
    const std::string& opened_family() const { return opened_family_; }
    std::string link_name() const;
    std::string firmware_version() const;
    // The calibration block read by ScopeCore at open (GetDataFlash).
    std::optional<CalibrationBlock> calibration_flash() const;

    // 0 normal, 1 automatic update disabled ("-DU"), 2 mandatory ("-MU").
    void set_update_mode(int mode) { update_mode_ = mode; }
    int update_mode() const { return update_mode_; }

    // The questions and notices of a firmware update, whether ScopeCore
    // offers it at open or a file is written: `yes_no` asks Yes/No, else it
    // is a notice with OK; answers true for Yes or OK. Line breaks are "\r\n".
    using UpdatePrompt =
        std::function<bool(const std::string& text, const std::string& caption, bool yes_no)>;
    // Routes ScopeCore's update prompts to `prompt` for as long as the
    // session lives (empty: ScopeCore's own answer without a desktop).
    // Creates the device object; throws LinkError when it cannot. False
    // when this ScopeCore has no firmware extension.
    bool set_update_prompt(UpdatePrompt prompt);
    // Writes the firmware image `file` to the open instrument, calling
    // `progress(done, total)` (flash pages) as it goes; the instrument is
    // open again afterwards when it came back. False when the image was not written
    // (the reason is in ScopeCore's log); throws LinkError when the device
    // object cannot do it at all.
    bool upload_firmware(const std::string& file, const std::function<void(int, int)>& progress);

    // Non-empty when the first creation registered ScopeCore for the user.
    const std::string& registration_note() const { return registration_note_; }
    // The device object, for the service commands; null before the first open.
    IDevice* device() const { return device_; }

    // TransferPort over IDevice.Transfer / IDevice.ResetDevice.
    TransferOutcome transfer(uint32_t pipe, bool read, uint32_t options, uint8_t* buffer,
                             uint32_t size, const uint8_t* setup8, uint32_t timeout_ms) override;
    void reset_device() override;

private:
    void ensure_device();

    IDevice* device_ = nullptr;
    TransferLink link_;
    DeviceKind kind_;
    std::string serial_;
    std::string opened_family_;
    std::string registration_note_;
    int update_mode_ = 0;
    UpdatePrompt update_prompt_;
    bool prompt_installed_ = false;
};

}  // namespace bench::instrument
