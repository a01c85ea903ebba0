/*
 * Keeps the ScopeCore device object behind the instrument and serves as the TransferPort of its
 * own TransferLink, so every command the link sends ends up in transfer() and then
 * IDevice.Transfer. The object is created lazily by ensure_device, which device_open,
 * set_update_prompt and upload_firmware each call first, so any of them may be the one that
 * creates it. device_open clears the identity fields and the link's open flag before it tries, and
 * sets the flag only after a successful open. The destructor unhooks an installed update prompt
 * before releasing the object, because ScopeCore holds the address of update_prompt_.
 */
#include "benchscope/instrument/device_session.h"

#include "benchscope/instrument/device_binding.h"
#include "platform/com/com.h"
#include "scopecore/client/scopecore_client.h"
#include "scopecore/com/scopecore_idl.h"

namespace bench::instrument {

namespace {

// Message for a failed COM call: the call name, the HRESULT text, then the description of the
// thread's error object when one is set and non-empty; GetErrorInfo hands over a reference,
// released here.
std::string failureText(const char* call, HRESULT hr) {
    std::string text = std::string(call) + " failed (" + scopecore::client::hresultText(hr) + ")";
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) == S_OK && info) {
        com::Bstr description;
        if (SUCCEEDED(info->GetDescription(description.out())) && !description.utf8().empty())
            text += ": " + description.utf8();
        info->Release();
    }
    return text;
}

// Calls one of IDevice's string getters through a member pointer; a missing device object and a
// failing call both give an empty string, the same as an empty answer.
std::string bstrCall(IDevice* device, HRESULT (STDMETHODCALLTYPE IDevice::*method)(BSTR*)) {
    if (!device) return {};
    com::Bstr text;
    if (FAILED((device->*method)(text.out()))) return {};
    return text.utf8();
}

}  // namespace

// link_ takes this session as its TransferPort, so every link transfer and reset comes back to
// transfer() and reset_device() below.
DeviceSession::DeviceSession(LinkSettings settings) : link_(*this, settings) {}

DeviceSession::~DeviceSession() {
    if (device_) {
        // The prompt is removed from ScopeCore first, since its callback context is
        // update_prompt_, which is destroyed with this session.
        if (prompt_installed_) {
            IDeviceFirmwareUpload* firmware = nullptr;
            if (SUCCEEDED(device_->QueryInterface(IID_IDeviceFirmwareUpload,
                                                  reinterpret_cast<void**>(&firmware))) &&
                firmware) {
                firmware->SetUpdatePrompt(nullptr, nullptr);
                firmware->Release();
            }
        }
        // Uninit happens only if the link is still marked open; the session's reference is
        // released either way.
        device_close();
        device_->Release();
    }
}

// Creates the object once and returns at once afterwards. Both a ClientError from createObject and
// a failed or null result become LinkError, so callers handle a single exception type.
void DeviceSession::ensure_device() {
    if (device_) return;
    void* out = nullptr;
    HRESULT hr;
    try {
        hr =
            scopecore::client::createObject(CLSID_CoDevice, IID_IDevice, &out, &registration_note_);
    } catch (const scopecore::client::ClientError& e) {
        throw LinkError(e.what());
    }
    if (FAILED(hr) || !out) throw LinkError(failureText("CoCreateInstance(CoDevice)", hr));
    device_ = static_cast<IDevice*>(out);
}

bool DeviceSession::device_open(bool keep_closed) {
    // Cleared first so that commands stay disabled during the attempt and afterwards if it fails
    // or throws.
    link_.set_open(false);
    kind_ = {};
    serial_.clear();
    opened_family_.clear();
    ensure_device();

    const auto mode = static_cast<ScopeCoreLib::DeviceUpdateMode>(update_mode_);
    bool opened = false;
    // Each family code is passed as the serial with "*" as the guid; the first one InitEx accepts
    // wins and is recorded. A failing HRESULT ends the whole open with LinkError instead of trying
    // the next family.
    for (std::string_view family : kOpenFamilies) {
        com::Bstr serial{std::string(family)};
        com::Bstr guid{std::string("*")};
        BSTR s = serial.get(), g = guid.get();
        VARIANT_BOOL ok = VARIANT_FALSE;
        const HRESULT hr =
            device_->InitEx(&s, &g, ScopeCoreLib::DeviceOpenModeAttachOrOpen, mode, &ok);
        if (FAILED(hr)) throw LinkError(failureText("IDevice.InitEx", hr));
        if (ok != VARIANT_FALSE) {
            opened = true;
            opened_family_ = std::string(family);
            break;
        }
    }
    // Fallback when no family matched; opened_family_ stays empty in that case, which device_kind
    // then receives.
    if (!opened) {
        VARIANT_BOOL ok = VARIANT_FALSE;
        const HRESULT hr = device_->Init(-1, mode, &ok);
        if (FAILED(hr)) throw LinkError(failureText("IDevice.Init", hr));
        opened = ok != VARIANT_FALSE;
    }
    if (!opened) {
        // ScopeCore may hold a device it found but does not support (its
        // Init answers false for such a serial): let it go.
        device_->Uninit();
        return false;
    }
    serial_ = bstrCall(device_, &IDevice::Serial);
    kind_ = device_kind(opened_family_, serial_);
    // With keep_closed ScopeCore has the instrument open, but the link stays closed, so
    // send_command and read_reply return 0.
    if (!keep_closed) link_.set_open(true);
    return true;
}

void DeviceSession::device_close() {
    // Returns when the link is not open, so repeated calls reach Uninit at most once.
    if (!link_.is_open()) return;
    link_.set_open(false);
    if (device_) device_->Uninit();
}

std::string DeviceSession::link_name() const {
    return bstrCall(device_, &IDevice::GetLinkName);
}

std::string DeviceSession::firmware_version() const {
    return bstrCall(device_, &IDevice::GetFirmwareVersion);
}

std::optional<CalibrationBlock> DeviceSession::calibration_flash() const {
    if (!device_) return std::nullopt;
    CalibrationBlock block{};
    if (FAILED(device_->GetDataFlash(block.data()))) return std::nullopt;
    return block;
}

namespace {

// Releases the firmware interface on every way out of the scope, including a thrown LinkError.
struct FirmwareExtension {
    IDeviceFirmwareUpload* p = nullptr;
    ~FirmwareExtension() {
        if (p) p->Release();
    }
};

// C callback handed to ScopeCore: the context is the session's stored UpdatePrompt, the strings
// are converted to UTF-8 and the bool answer is mapped back to VARIANT_BOOL.
VARIANT_BOOL STDMETHODCALLTYPE ask_update_prompt(void* context, BSTR text, BSTR caption,
                                                 VARIANT_BOOL yes_no) {
    const auto* prompt = static_cast<const DeviceSession::UpdatePrompt*>(context);
    try {
        return (*prompt)(com::bstrToUtf8(text), com::bstrToUtf8(caption), yes_no != VARIANT_FALSE)
                   ? VARIANT_TRUE
                   : VARIANT_FALSE;
    } catch (...) {
        // Nobody could answer: an update is not started unasked.
        return VARIANT_FALSE;
    }
}

void STDMETHODCALLTYPE report_upload_progress(void* context, LONG done, LONG total) {
    const auto* progress = static_cast<const std::function<void(int, int)>*>(context);
    try {
        (*progress)(static_cast<int>(done), static_cast<int>(total));
    } catch (...) {
        // A progress display that fails must not cut a flash write short.
    }
}

}  // namespace

bool DeviceSession::set_update_prompt(UpdatePrompt prompt) {
    ensure_device();
    FirmwareExtension firmware;
    if (FAILED(device_->QueryInterface(IID_IDeviceFirmwareUpload,
                                       reinterpret_cast<void**>(&firmware.p))) ||
        !firmware.p)
        return false;
    // Stored before SetUpdatePrompt so that ScopeCore receives the address of the member, which
    // outlives this call; an empty prompt uninstalls the callback instead.
    update_prompt_ = std::move(prompt);
    const HRESULT hr = update_prompt_
                           ? firmware.p->SetUpdatePrompt(ask_update_prompt, &update_prompt_)
                           : firmware.p->SetUpdatePrompt(nullptr, nullptr);
    if (FAILED(hr)) throw LinkError(failureText("IDeviceFirmwareUpload.SetUpdatePrompt", hr));
    // Tells the destructor whether there is a callback to remove.
    prompt_installed_ = static_cast<bool>(update_prompt_);
    return true;
}

bool DeviceSession::upload_firmware(const std::string& file,
                                    const std::function<void(int, int)>& progress) {
    ensure_device();
    FirmwareExtension firmware;
    if (FAILED(device_->QueryInterface(IID_IDeviceFirmwareUpload,
                                       reinterpret_cast<void**>(&firmware.p))) ||
        !firmware.p)
        throw LinkError("this ScopeCore cannot write firmware");
    com::Bstr path{file};
    VARIANT_BOOL written = VARIANT_FALSE;
    // The progress callback is passed only when `progress` is non-empty; its context is the
    // caller's function, so it is used only for the length of this call.
    const HRESULT hr = firmware.p->UploadFirmwareWithProgress(
        path.get(), progress ? report_upload_progress : nullptr,
        const_cast<std::function<void(int, int)>*>(&progress), &written);
    if (FAILED(hr))
        throw LinkError(failureText("IDeviceFirmwareUpload.UploadFirmwareWithProgress", hr));
    // ScopeCore opens the instrument again after a write, as it is (no
    // automatic update over the image just written); a file it refused
    // leaves it running as it was. One that did not come back, or was left
    // in its bootloader by a failed write, is closed.
    VARIANT_BOOL connected = VARIANT_FALSE;
    // When the query fails or reports no connection, the open flag is forced on so device_close
    // goes through to Uninit.
    if (FAILED(device_->IsDeviceConnected(&connected)) || connected == VARIANT_FALSE) {
        link_.set_open(true);  // so that the device object lets it go
        device_close();
    }
    // The result reports only whether the image was written, not whether the instrument came back.
    return written != VARIANT_FALSE;
}

TransferOutcome DeviceSession::transfer(uint32_t pipe, bool read, uint32_t options, uint8_t* buffer,
                                        uint32_t size, const uint8_t* setup8, uint32_t timeout_ms) {
    TransferOutcome out;
    if (!device_) {
        out.call_ok = false;
        out.failure = "no device object";
        return out;
    }
    ULONG transferred = 0, error = 0;
    uint8_t setup[8];
    // The header is copied into a local 8-byte buffer and that copy is what Transfer receives.
    if (setup8) std::copy(setup8, setup8 + 8, setup);
    const HRESULT hr = device_->Transfer(pipe, read ? 1 : 0, options, buffer, size, &transferred,
                                         setup8 ? setup : nullptr, timeout_ms, &error);
    // A failing call is recorded, but error and transferred are still filled from whatever
    // Transfer left in them (0 if untouched).
    if (FAILED(hr)) {
        out.call_ok = false;
        out.failure = failureText("IDevice.Transfer", hr);
    }
    out.error = error;
    out.transferred = transferred;
    return out;
}

void DeviceSession::reset_device() {
    if (device_) device_->ResetDevice();
}

}  // namespace bench::instrument
