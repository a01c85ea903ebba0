#include "benchscope/instrument/device_session.h"

#include "benchscope/instrument/device_binding.h"
#include "platform/com/com.h"
#include "scopecore/client/scopecore_client.h"
#include "scopecore/com/scopecore_idl.h"

namespace bench::instrument {

namespace {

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

std::string bstrCall(IDevice* device, HRESULT (STDMETHODCALLTYPE IDevice::*method)(BSTR*)) {
    if (!device) return {};
    com::Bstr text;
    if (FAILED((device->*method)(text.out()))) return {};
    return text.utf8();
}

}  // namespace

DeviceSession::DeviceSession(LinkSettings settings) : link_(*this, settings) {}

DeviceSession::~DeviceSession() {
    if (device_) {
        device_close();
        device_->Release();
    }
}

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
    link_.set_open(false);
    kind_ = {};
    serial_.clear();
    opened_family_.clear();
    ensure_device();

    const auto mode = static_cast<ScopeCoreLib::DeviceUpdateMode>(update_mode_);
    bool opened = false;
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
    if (!keep_closed) link_.set_open(true);
    return true;
}

void DeviceSession::device_close() {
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
    if (setup8) std::copy(setup8, setup8 + 8, setup);
    const HRESULT hr = device_->Transfer(pipe, read ? 1 : 0, options, buffer, size, &transferred,
                                         setup8 ? setup : nullptr, timeout_ms, &error);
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
