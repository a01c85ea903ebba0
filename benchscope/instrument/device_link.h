// The link the command layer talks through. InstrumentLink is what the
// calibration code and the acquisition jobs use; TransferLink implements it on
// top of a TransferPort, which the program backs with IDevice.Transfer and
// IDevice.ResetDevice, and which tests replace with a fake.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "benchscope/instrument/requests.h"

namespace bench::instrument {

// Outcome of a general pipe transfer: `error` is the bridge status (0 is
// success), `transferred` the bytes that moved.
struct PipeResult {
    uint32_t error = 0;
    uint32_t transferred = 0;
    bool ok() const { return error == 0; }
};

class InstrumentLink {
public:
    virtual ~InstrumentLink() = default;

    // Sends `header` with its length set to `length`, followed by the payload.
    // Returns the payload bytes transferred (the header alone counts 0);
    // 0 at once while no instrument is open.
    virtual int send_command(CommandHeader header, const uint8_t* payload, uint16_t length) = 0;
    // Reads up to `size` reply bytes from the data pipe with the read
    // time-out of the settings. Returns the bytes read; 0 while closed.
    virtual int read_reply(uint8_t* buffer, uint32_t size) = 0;
    // The general transfer of the acquisition jobs: arguments go straight to
    // the device. `setup` may be null. Not gated by the open state.
    virtual PipeResult pipe_read(uint32_t pipe, bool read, uint32_t timeout_ms,
                                 const CommandHeader* setup, uint8_t* buffer, uint32_t size,
                                 uint32_t options = 0) = 0;
    // Ends any acquisition running in the instrument and waits the reset pause.
    virtual void device_stop() = 0;
    // The instrument's own pacing (pauses after writes and before replies).
    virtual void pause_ms(uint32_t ms) = 0;
};

// What the transfer call of the device object answers: `call_ok` is false
// when the call itself failed (a failing HRESULT), with `failure` its text.
struct TransferOutcome {
    bool call_ok = true;
    std::string failure;
    uint32_t error = 0;
    uint32_t transferred = 0;
};

class TransferPort {
public:
    virtual ~TransferPort() = default;
    // setup8 is the 8-byte command header (its first byte is not sent), or
    // null for a plain read.
    virtual TransferOutcome transfer(uint32_t pipe, bool read, uint32_t options, uint8_t* buffer,
                                     uint32_t size, const uint8_t* setup8, uint32_t timeout_ms) = 0;
    virtual void reset_device() = 0;
    virtual void sleep_ms(uint32_t ms);
};

// Raised when the device object's transfer call itself fails.
class LinkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "system" section values the link reads.
struct LinkSettings {
    uint32_t write_timeout_ms = 50;    // "usb_wr_timeout"
    uint32_t read_timeout_ms = 50;     // "usb_rd_timeout"
    uint16_t reset_timeout_ms = 50;    // "usb_reset_timeout"
    bool show_exchange_error = false;  // "show_exchange_error"
};

// Text of a bridge status code for the exchange-error message.
std::string exchange_status_text(uint32_t error);
// "Во время обмена произошла ошибка.\rКод ошибки: %8x\rОписание: %s"
std::string exchange_error_message(uint32_t error);

class TransferLink final : public InstrumentLink {
public:
    using ErrorReporter = std::function<void(const std::string& message)>;

    TransferLink(TransferPort& port, LinkSettings settings);

    // Set by device_open on success, cleared by device_close.
    void set_open(bool open) { open_.store(open); }
    bool is_open() const { return open_.load(); }
    // Shows the exchange-error message; called only with "show_exchange_error".
    void set_error_reporter(ErrorReporter reporter) { reporter_ = std::move(reporter); }
    const LinkSettings& settings() const { return settings_; }
    // Start-up applies the "system" section here, before any acquisition
    // thread exists (the threads read the settings without a lock).
    void set_settings(const LinkSettings& settings) { settings_ = settings; }

    int send_command(CommandHeader header, const uint8_t* payload, uint16_t length) override;
    int read_reply(uint8_t* buffer, uint32_t size) override;
    PipeResult pipe_read(uint32_t pipe, bool read, uint32_t timeout_ms, const CommandHeader* setup,
                         uint8_t* buffer, uint32_t size, uint32_t options = 0) override;
    void device_stop() override;
    void pause_ms(uint32_t ms) override;

private:
    TransferOutcome checked(uint32_t pipe, bool read, uint8_t* buffer, uint32_t size,
                            const uint8_t* setup8, uint32_t timeout_ms, uint32_t options);
    void report(uint32_t error);

    TransferPort& port_;
    LinkSettings settings_;
    std::atomic<bool> open_{false};
    ErrorReporter reporter_;
};

}  // namespace bench::instrument
