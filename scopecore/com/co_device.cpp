/*
 * Implements the IDevice component. It owns a link::SiDriver, made in FinalConstruct, and an
 * engine::Oscilloscope, made by Init or InitEx. Most methods run their body through guarded, which
 * hands it with this source and IID_IDevice to com::guarded, so argument checks and engine errors
 * are raised as exceptions. Device and link methods call the driver directly. Acquisition methods
 * reach the engine through osc, which throws until an Init or InitEx has made one, and every
 * re-initialisation destroys the old engine before the driver reopens. The dispatch table exposes
 * the same methods to late-bound callers under consecutive DISPIDs, with custom invokers where a
 * raw buffer must be checked against a safe array.
 */
#include "scopecore/com/co_device.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/com/bstr.h"
#include "scopecore/engine/oscilloscope.h"
#include "scopecore/firmware/prompts.h"
#include "scopecore/link/si_driver.h"
#include "scopecore/log/log.h"
#include "scopecore/log/log_internal.h"

namespace scopecore {

namespace {

// Names this object in what com::guarded reports for a failed call.
constexpr std::string_view kSource = "CoDevice";
// Longest serial or GUID text handed to the driver.
constexpr size_t kMaxAnsiText = 255;

// Init and InitEx cast the type library's enumerations straight to the driver's. These checks make
// any difference in numbering a build error instead of a wrong mode at run time.
static_assert(int(ScopeCoreLib::NormalAutoUpdate) == int(link::NormalAutoUpdate) &&
              int(ScopeCoreLib::DisableAutoUpdate) == int(link::DisableAutoUpdate) &&
              int(ScopeCoreLib::MandatoryUpdate) == int(link::MandatoryUpdate));
static_assert(int(ScopeCoreLib::DeviceOpenModeAttachOrOpen) ==
                  int(link::DeviceOpenModeAttachOrOpen) &&
              int(ScopeCoreLib::DeviceOpenModeAttach) == int(link::DeviceOpenModeAttach) &&
              int(ScopeCoreLib::DeviceOpenModeOpen) == int(link::DeviceOpenModeOpen));

// The body may return nothing or an HRESULT, as Exchange's does. Either way it goes unchanged to
// com::guarded.
template <class Body>
HRESULT guarded(Body&& body) {
    return com::guarded(kSource, IID_IDevice, std::forward<Body>(body));
}

// A null pointer from the client is misuse: a clear text, not a crash.
template <class P>
void require(P* pointer, const char* method, const char* name) {
    // Produces texts such as "CCoDevice::Init: funcResult is NULL".
    if (!pointer)
        throw std::invalid_argument(std::string("CCoDevice::") + method + ": " + name + " is NULL");
}

// A null result from the conversion throws bad_alloc, and *out is written only on success.
void putText(BSTR* out, const std::string& text) {
    BSTR s = com::bstrFromUtf8(text);
    if (!s) throw std::bad_alloc();
    *out = s;
}

// The client's text as the driver takes it: at most 255 bytes.
std::string ansiText(BSTR* text) {
    // A 300-byte serial reaches the driver as its first 255 bytes.
    std::string s = com::bstrToUtf8(*text);
    if (s.size() > kMaxAnsiText) s.resize(kMaxAnsiText);
    return s;
}

// A channel number of the type library's Channel that names a channel
// (A or B); anything else throws the engine's text for it.
int channelOf(ScopeCoreLib::Channel channel) {
    // ChannelToIndex is called only for what it throws. The return line is reached with A or B,
    // whose numbers pass through unchanged.
    if (channel != ScopeCoreLib::A && channel != ScopeCoreLib::B)
        engine::ChannelToIndex(engine::DeviceFamily{}, channel, 0.0);
    return static_cast<int>(channel);
}

// The mark file of a channel: A, B, or Sync for the combined marks.
int markFileOf(ScopeCoreLib::Channel channel) {
    switch (channel) {
        case ScopeCoreLib::A:
            return engine::kMarkFileA;
        case ScopeCoreLib::B:
            return engine::kMarkFileB;
        case ScopeCoreLib::Sync:
            return engine::kMarkFileSync;
    }
    // Values other than A, B and Sync go to the same engine check as in channelOf.
    engine::ChannelToIndex(engine::DeviceFamily{}, channel, 0.0);
    return -1;
}

// A value of one of the type library's enumerations, which run from 0 to
// `last`; a value outside it is misuse.
template <class To, class From>
To checkedEnum(From value, int32_t last, const char* method, const char* name) {
    // The enumerations are assumed to run without gaps from 0 to last. For StatParam, -1 gives
    // "CCoDevice::GetChannelStatParam: Unknown StatParam -1".
    const auto n = static_cast<int32_t>(value);
    if (n < 0 || n > last)
        throw std::invalid_argument(std::string("CCoDevice::") + method + ": Unknown " + name +
                                    " " + std::to_string(n));
    return static_cast<To>(n);
}

void requireNotNegative(LONG value, const char* method, const char* name) {
    if (value < 0)
        throw std::invalid_argument(std::string("CCoDevice::") + method + ": " + name +
                                    " should not be negative");
}

void requirePositive(double value, const char* method, const char* name) {
    // The negated comparison also rejects NaN, which compares false with everything. isfinite
    // rejects +infinity.
    if (!(value > 0.0) || !std::isfinite(value))
        throw std::invalid_argument(std::string("CCoDevice::") + method + ": " + name +
                                    " should be more than 0");
}

// Counts and indexes beyond the type library's 32 bits read as its largest.
LONG toLong(int64_t n) {
    // Only the top is clamped: 3,000,000,000 reads as 2147483647, and values in range pass
    // unchanged.
    return n > INT32_MAX ? INT32_MAX : static_cast<LONG>(n);
}

}  // namespace

CCoDevice::CCoDevice() = default;
CCoDevice::~CCoDevice() = default;

// The driver exists from construction on, so methods dereference driver_ without a null check.
// Only an allocation failure is turned into an error here.
HRESULT CCoDevice::FinalConstruct() {
    try {
        driver_ = std::make_unique<link::SiDriver>();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// The engine goes first, because its threads read from the device, and only then is the driver
// closed.
void CCoDevice::FinalRelease() {
    // A client that drops the object without Uninit still releases the device.
    engine_.reset();
    if (driver_) driver_->Uninit();
    driver_.reset();
}

STDMETHODIMP CCoDevice::InterfaceSupportsErrorInfo(REFIID iid) {
    // Error info is claimed for IDevice alone, and S_FALSE is returned for any other interface.
    return iid == IID_IDevice ? S_OK : S_FALSE;
}

// Exactly these three serials are accepted, compared byte for byte and case-sensitively.
bool CCoDevice::isSupportedSerial(const std::string& serial) const {
    return serial == "oltde" || serial == "orvx2" || serial == "orv25";
}

// --- Device and link ---------------------------------------------------------

STDMETHODIMP CCoDevice::Init(INT initParam, ScopeCoreLib::DeviceUpdateMode updateMode,
                             VARIANT_BOOL* funcResult) {
    // funcResult is set false first, so every early return reports failure. When the driver fails
    // to open, an engine without a driver is still made, so acquisition calls work but stream
    // nothing. When the serial is unsupported, no engine is made, so later acquisition calls throw
    // "Call Init or InitEx first" while the driver stays open.
    return guarded([&] {
        require(funcResult, "Init", "funcResult");
        *funcResult = VARIANT_FALSE;
        // The old engine's threads read from the device being replaced.
        engine_.reset();
        if (!driver_->Init(initParam, static_cast<link::DeviceUpdateMode>(updateMode), "*", "*")) {
            log().Error("CCoDevice::Init: An error in Init() with the %i param", initParam);
            // Configured and read like any other, it streams nothing.
            createEngine(false);
            return;
        }
        if (!isSupportedSerial(driver_->GetSerial(true))) {
            log().Error("The serial is not supported");
            return;
        }
        createEngine(true);
        *funcResult = VARIANT_TRUE;
    });
}

STDMETHODIMP CCoDevice::Uninit() {
    return guarded([&] {
        engine_.reset();
        driver_->Uninit();
    });
}

STDMETHODIMP CCoDevice::IsDeviceConnected(VARIANT_BOOL* funcResult) {
    return guarded([&] {
        require(funcResult, "IsDeviceConnected", "funcResult");
        *funcResult = driver_->IsDeviceConnected() ? 1 : 0;
    });
}

STDMETHODIMP CCoDevice::GetFirmwareVersion(BSTR* ver) {
    return guarded([&] {
        require(ver, "GetFirmwareVersion", "ver");
        putText(ver, driver_->GetVersion());
    });
}

STDMETHODIMP CCoDevice::ResetDevice() {
    return guarded([&] { driver_->ResetDevice(); });
}

STDMETHODIMP CCoDevice::Transfer(ULONG pipeNum, ULONG Read, ULONG options, BYTE* buffer,
                                 ULONG bufferSize, ULONG* bytesTransferred, BYTE* setupPacket,
                                 ULONG timeOut, ULONG* error) {
    // Only the two outputs are checked here. The driver's status is stored in *error, and the call
    // itself fails only if something throws.
    return guarded([&] {
        require(bytesTransferred, "Transfer", "bytesTransferred");
        require(error, "Transfer", "error");
        *error = static_cast<ULONG>(driver_->Transfer(pipeNum, Read, options, buffer, bufferSize,
                                                      bytesTransferred, setupPacket, timeOut));
    });
}

// The parameter is ignored, and the result is always 0.
STDMETHODIMP CCoDevice::Status(LONG, LONG* ret) {
    return guarded([&] {
        require(ret, "Status", "ret");
        *ret = 0;
    });
}

STDMETHODIMP CCoDevice::GetLinkName(BSTR* linkName) {
    return guarded([&] {
        require(linkName, "GetLinkName", "linkName");
        putText(linkName, driver_->GetLinkName());
    });
}

STDMETHODIMP CCoDevice::Serial(BSTR* serial) {
    return guarded([&] {
        require(serial, "Serial", "Serial");
        putText(serial, driver_->GetSerial(true));
    });
}

STDMETHODIMP CCoDevice::GetDeviceGUID(BSTR* guidStr) {
    return guarded([&] {
        require(guidStr, "GetDeviceGUID", "guidStr");
        putText(guidStr, driver_->GetGuidText());
    });
}

STDMETHODIMP CCoDevice::EnableLog(VARIANT_BOOL, VARIANT_BOOL*) {
    return S_OK;
}

STDMETHODIMP CCoDevice::ExportLog(VARIANT_BOOL* funcResult) {
    return guarded([&] {
        require(funcResult, "ExportLog", "funcResult");
        *funcResult = log().ExportLog() ? 1 : 0;
    });
}

STDMETHODIMP CCoDevice::InitEx(BSTR* deviceSerial, BSTR* deviceGUID,
                               ScopeCoreLib::DeviceOpenMode openMode,
                               ScopeCoreLib::DeviceUpdateMode updateMode,
                               VARIANT_BOOL* funcResult) {
    // Unlike Init, a failed open leaves no engine at all, so acquisition calls throw until a later
    // Init succeeds. Serial and GUID texts are cut to 255 bytes before the driver sees them.
    return guarded([&] {
        require(deviceSerial, "InitEx", "deviceSerial");
        require(deviceGUID, "InitEx", "deviceGUID");
        require(funcResult, "InitEx", "funcResult");
        *funcResult = VARIANT_FALSE;
        const std::string serial = ansiText(deviceSerial);
        const std::string guid = ansiText(deviceGUID);
        engine_.reset();
        if (!driver_->Init(serial.c_str(), guid.c_str(),
                           static_cast<link::DeviceOpenMode>(openMode),
                           static_cast<link::DeviceUpdateMode>(updateMode))) {
            log().Error(
                "CCoDevice::Init: An error in Init() for the %s %s device with the %i open mode "
                "and the %i update mode",
                serial.c_str(), guid.c_str(), static_cast<int>(openMode),
                static_cast<int>(updateMode));
            return;
        }
        const std::string opened = driver_->GetSerial(true);
        if (!isSupportedSerial(opened)) {
            log().Error("The %s serial is not supported", opened.c_str());
            return;
        }
        createEngine(true);
        *funcResult = VARIANT_TRUE;
    });
}

STDMETHODIMP CCoDevice::UploadFirmware(BSTR* firmwarePath, VARIANT_BOOL* funcResult) {
    return guarded([&] {
        require(firmwarePath, "UploadFirmware", "firmwarePath");
        require(funcResult, "UploadFirmware", "funcResult");
        *funcResult = driver_->UploadFirmware(com::bstrToUtf8(*firmwarePath).c_str()) ? 1 : 0;
    });
}

STDMETHODIMP CCoDevice::UploadFirmwareWithProgress(BSTR firmwarePath,
                                                   FirmwareProgressCallback progress, void* context,
                                                   VARIANT_BOOL* funcResult) {
    // Forget clears the driver's callback when the body ends, whether UploadFirmware returns or
    // throws. This way the driver never calls the client's function with a context that outlives
    // the call. Without a progress function, the driver simply holds no callback during the
    // upload.
    return guarded([&] {
        require(funcResult, "UploadFirmwareWithProgress", "funcResult");
        const std::string path = com::bstrToUtf8(firmwarePath);
        if (progress)
            driver_->setUploadProgress([progress, context](int done, int total) {
                progress(context, static_cast<LONG>(done), static_cast<LONG>(total));
            });
        struct Forget {
            link::SiDriver& driver;
            ~Forget() { driver.setUploadProgress({}); }
        } forget{*driver_};
        *funcResult = driver_->UploadFirmware(path.c_str()) ? 1 : 0;
    });
}

STDMETHODIMP CCoDevice::SetUpdatePrompt(FirmwarePromptCallback prompt, void* context) {
    // The hook is set through a free function in firmware, so it is not tied to this object. A
    // null prompt removes it. The Bstr copies live only for the one call, and any answer other
    // than VARIANT_FALSE counts as yes.
    return guarded([&] {
        if (!prompt) {
            firmware::setMessageBoxHook({});
            return;
        }
        firmware::setMessageBoxHook([prompt, context](const firmware::MessageBox& box) {
            com::Bstr text(box.text), caption(box.caption);
            return prompt(context, text.get(), caption.get(),
                          box.yesNo ? VARIANT_TRUE : VARIANT_FALSE) != VARIANT_FALSE;
        });
    });
}

STDMETHODIMP CCoDevice::Exchange(BYTE bRequest, USHORT wValue, USHORT wIndex, BYTE* sendData,
                                 USHORT sendDataLength, BYTE* receiveData,
                                 USHORT receiveDataMaxLength, ULONG receiveTimeout,
                                 USHORT* receivedLength) {
    // The driver's result is returned as the HRESULT itself. The pointers go to the driver without
    // being checked here.
    return guarded([&]() -> HRESULT {
        return driver_->Exchange(bRequest, wValue, wIndex, sendData, sendDataLength, receiveData,
                                 receiveDataMaxLength, receivedLength, receiveTimeout);
    });
}

STDMETHODIMP CCoDevice::get_GUID(VARIANT* pVal) {
    // The 16 GUID bytes are copied into a zero-based byte safe array, which the variant then
    // holds. The call throws when the driver has no GUID to give.
    return guarded([&] {
        require(pVal, "GUID", "pVal");
        uint8_t guid[16];
        if (!driver_->GetGuidBytes(guid))
            throw std::runtime_error("CCoDevice::GUID: No device is open");
        SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, 16);
        if (!array) throw std::bad_alloc();
        void* data = nullptr;
        SafeArrayAccessData(array, &data);
        std::memcpy(data, guid, 16);
        SafeArrayUnaccessData(array);
        VariantInit(pVal);
        pVal->vt = VT_ARRAY | VT_UI1;
        pVal->parray = array;
    });
}

STDMETHODIMP CCoDevice::GetDataFlash(BYTE* buffer) {
    // The buffer must hold the whole calibration block. The late-bound path checks that size in
    // invokeDataFlash, while direct callers get no check.
    return guarded([&] {
        require(buffer, "GetDataFlash", "buffer");
        if (!driver_->CopyCalibrations(buffer))
            throw std::runtime_error("CCoDevice::GetDataFlash: No device is open");
    });
}

STDMETHODIMP CCoDevice::ExportLogToFile(BSTR fileName, VARIANT_BOOL* funcResult) {
    // The name is copied so that it is terminated for ExportToFile. With no bound trace log, the
    // result stays false and the call still succeeds. The export goes through the log's own
    // function table, with the log as its first argument.
    return guarded([&] {
        require(funcResult, "ExportLogToFile", "funcResult");
        *funcResult = 0;
        const std::u16string name(com::bstrView(fileName));
        if (name.empty()) throw std::invalid_argument("CCoDevice::ExportLogToFile: No file name");
        TraceLog* traceLog = detail::boundTraceLog();
        if (!traceLog) return;
        *funcResult = traceLog->table->ExportToFile(traceLog, name.c_str(), false) ? 1 : 0;
    });
}

// --- Acquisition engine --------------------------------------------------------

void CCoDevice::createEngine(bool bound) {
    // An unbound engine can be configured and read but has no driver to stream from.
    engine_ = std::make_unique<engine::Oscilloscope>();
    if (bound) engine_->SetDriver(driver_.get());
}

engine::Oscilloscope& CCoDevice::osc(const char* method) const {
    // Produces texts such as "CCoDevice::SetTrigger: Call Init or InitEx first".
    if (!engine_)
        throw std::logic_error(std::string("CCoDevice::") + method + ": Call Init or InitEx first");
    return *engine_;
}

STDMETHODIMP CCoDevice::GetSynchroGUID(BSTR* synchroGUID) {
    return guarded([&] {
        require(synchroGUID, "GetSynchroGUID", "synchroGUID");
        putText(synchroGUID, osc("GetSynchroGUID").GetSynchroGUID());
    });
}

// The text is cut to 255 bytes before the engine sees it. funcResult is cleared only after osc
// succeeds.
STDMETHODIMP CCoDevice::SetSynchroGUID(BSTR* synchroGUID, VARIANT_BOOL* funcResult) {
    return guarded([&] {
        require(synchroGUID, "SetSynchroGUID", "synchroGUID");
        require(funcResult, "SetSynchroGUID", "funcResult");
        engine::Oscilloscope& e = osc("SetSynchroGUID");
        *funcResult = 0;
        const std::string name = ansiText(synchroGUID);
        // No group has an empty name: the engine stays in the one it is in.
        if (name.empty()) {
            log().Error("CCoDevice::SetSynchroGUID: An empty synchronization GUID");
            return;
        }
        *funcResult = e.SetSynchroGUID(name) ? 1 : 0;
    });
}

STDMETHODIMP CCoDevice::ClearSynchroEvent() {
    return guarded([&] { osc("ClearSynchroEvent").ClearSynchroEvent(); });
}

STDMETHODIMP CCoDevice::SetStreamingPause() {
    return guarded([&] { osc("SetStreamingPause").SetStreamingPause(); });
}

STDMETHODIMP CCoDevice::ClearStreamingPause() {
    return guarded([&] { osc("ClearStreamingPause").ClearStreamingPause(); });
}

STDMETHODIMP CCoDevice::SetStreamDataPartSize(LONG dataPartSize, VARIANT_BOOL* funcResult) {
    return guarded([&] {
        require(funcResult, "SetStreamDataPartSize", "funcResult");
        engine::Oscilloscope& e = osc("SetStreamDataPartSize");
        *funcResult = 0;
        *funcResult = e.SetStreamDataPartSize(static_cast<int>(dataPartSize)) ? 1 : 0;
    });
}

STDMETHODIMP CCoDevice::SetStreamingBuffersOptions(LONG preBufferSize, LONG synchroBufferSize) {
    return guarded([&] {
        // osc comes before the argument checks, so an object without an engine reports the Init
        // error even for negative sizes.
        engine::Oscilloscope& e = osc("SetStreamingBuffersOptions");
        requireNotNegative(preBufferSize, "SetStreamingBuffersOptions", "preBufferSize");
        requireNotNegative(synchroBufferSize, "SetStreamingBuffersOptions", "synchroBufferSize");
        e.SetStreamingBuffersOptions(preBufferSize, synchroBufferSize);
    });
}

STDMETHODIMP CCoDevice::SetStreamingDataOptions(VARIANT_BOOL waitForFullPreBuffer) {
    return guarded([&] {
        // Only VARIANT_TRUE (-1) turns this on. Any other value, 1 included, turns it off.
        osc("SetStreamingDataOptions").SetStreamingDataOptions(waitForFullPreBuffer == -1);
    });
}

STDMETHODIMP CCoDevice::StartStreamingData() {
    return guarded([&] { osc("StartStreamingData").StartStreamingData(); });
}

STDMETHODIMP CCoDevice::RestartStreaming() {
    return guarded([&] { osc("RestartStreaming").RestartStreaming(); });
}

STDMETHODIMP CCoDevice::StopStreaming() {
    return guarded([&] { osc("StopStreaming").StopStreaming(); });
}

STDMETHODIMP CCoDevice::IsSynchro(VARIANT_BOOL* funcResult) {
    return guarded([&] {
        require(funcResult, "IsSynchro", "funcResult");
        *funcResult = osc("IsSynchro").IsSynchro() ? 1 : 0;
    });
}

STDMETHODIMP CCoDevice::IsDataReady(VARIANT_BOOL* ready) {
    return guarded([&] {
        require(ready, "IsDataReady", "ready");
        *ready = osc("IsDataReady").IsDataReady() ? 1 : 0;
    });
}

STDMETHODIMP CCoDevice::GetSynchroIndexes(LONG* preBufferStartIndex, LONG* synchroIndex,
                                          VARIANT_BOOL* funcResult) {
    return guarded([&] {
        require(preBufferStartIndex, "GetSynchroIndexes", "preBufferStartIndex");
        require(synchroIndex, "GetSynchroIndexes", "synchroIndex");
        require(funcResult, "GetSynchroIndexes", "funcResult");
        // Both indexes are written even when the engine is not ready, and funcResult says whether
        // they hold.
        const engine::SynchroIndexes indexes = osc("GetSynchroIndexes").GetSynchroIndexes();
        *preBufferStartIndex = indexes.preBufferStart;
        *synchroIndex = indexes.synchro;
        *funcResult = indexes.ready ? 1 : 0;
    });
}

STDMETHODIMP CCoDevice::GetSampleCount(LONG* count) {
    return guarded([&] {
        require(count, "GetSampleCount", "count");
        *count = toLong(osc("GetSampleCount").GetSampleCount());
    });
}

STDMETHODIMP CCoDevice::GetChannelData(SAFEARRAY**, INT*, ScopeCoreLib::Channel Channel) {
    return guarded([&] { osc("GetChannelData").GetChannelData(static_cast<int>(Channel)); });
}

STDMETHODIMP CCoDevice::GetChannelSample(LONG index, ScopeCoreLib::Channel Channel, DOUBLE* data) {
    return guarded([&] {
        require(data, "GetChannelSample", "data");
        osc("GetChannelSample").GetChannelSample(channelOf(Channel), index, data);
    });
}

STDMETHODIMP CCoDevice::GetChannelDataArray(ScopeCoreLib::Channel Channel, DOUBLE* buffer,
                                            LONG from, LONG bufferLength, LONG* funcResult) {
    return guarded([&] {
        require(funcResult, "GetChannelDataArray", "funcResult");
        // A null buffer is allowed when bufferLength is 0 or negative.
        if (bufferLength > 0) require(buffer, "GetChannelDataArray", "buffer");
        *funcResult =
            toLong(osc("GetChannelDataArray")
                       .GetChannelDataArray(channelOf(Channel), buffer, from, bufferLength));
    });
}

STDMETHODIMP CCoDevice::SetChannelDataArray(ScopeCoreLib::Channel Channel, DOUBLE* buffer,
                                            LONG from, LONG bufferLength, LONG* funcResult) {
    return guarded([&] {
        require(funcResult, "SetChannelDataArray", "funcResult");
        if (bufferLength > 0) require(buffer, "SetChannelDataArray", "buffer");
        *funcResult =
            toLong(osc("SetChannelDataArray")
                       .SetChannelDataArray(channelOf(Channel), buffer, from, bufferLength));
    });
}

STDMETHODIMP CCoDevice::GetVoltage(ScopeCoreLib::Channel Channel, DOUBLE* data) {
    return guarded([&] {
        require(data, "GetVoltage", "data");
        *data = osc("GetVoltage").GetVoltage(channelOf(Channel));
    });
}

STDMETHODIMP CCoDevice::SetImmediateTriggerMode() {
    return guarded([&] { osc("SetImmediateTriggerMode").SetImmediateTriggerMode(); });
}

STDMETHODIMP CCoDevice::SetDependedTriggerMode() {
    return guarded([&] { osc("SetDependedTriggerMode").SetDependedTriggerMode(); });
}

STDMETHODIMP CCoDevice::SetTrigger(ScopeCoreLib::Channel Channel,
                                   ScopeCoreLib::OscTriggerType trigger, DOUBLE triggerValue,
                                   VARIANT_BOOL* funcResult) {
    return guarded([&] {
        require(funcResult, "SetTrigger", "funcResult");
        engine::Oscilloscope& e = osc("SetTrigger");
        // Trigger types from 0 up to BusAFallingEdge are accepted. funcResult is set to 1 only
        // after the engine has taken the trigger without throwing.
        const auto mode = checkedEnum<engine::OscTriggerType>(
            trigger, ScopeCoreLib::BusAFallingEdge, "SetTrigger", "trigger");
        e.SetTrigger(channelOf(Channel), mode, triggerValue);
        *funcResult = 1;
    });
}

STDMETHODIMP CCoDevice::SetChannelOnOff(ScopeCoreLib::Channel Channel, ScopeCoreLib::OnOff OnOff) {
    return guarded([&] {
        engine::Oscilloscope& e = osc("SetChannelOnOff");
        // The result is discarded: the check only rejects out-of-range values, and the engine gets
        // OnOff == On.
        checkedEnum<ScopeCoreLib::OnOff>(OnOff, ScopeCoreLib::On, "SetChannelOnOff", "OnOff");
        e.SetChannelOnOff(channelOf(Channel), OnOff == ScopeCoreLib::On);
    });
}

STDMETHODIMP CCoDevice::SetPipeMode(ScopeCoreLib::PipeMode mode) {
    return guarded([&] {
        engine::Oscilloscope& e = osc("SetPipeMode");
        checkedEnum<ScopeCoreLib::PipeMode>(mode, ScopeCoreLib::Pipe, "SetPipeMode", "mode");
        e.SetPipeMode(mode == ScopeCoreLib::Pipe);
    });
}

STDMETHODIMP CCoDevice::SetPipeBufferSize(LONG size) {
    return guarded([&] {
        engine::Oscilloscope& e = osc("SetPipeBufferSize");
        requireNotNegative(size, "SetPipeBufferSize", "size");
        e.SetPipeBufferSize(size);
    });
}

// The trigger runs in software on every stored sample; there is nothing to
// switch on.
STDMETHODIMP CCoDevice::UseTrigger(VARIANT_BOOL) {
    return S_OK;
}

STDMETHODIMP CCoDevice::SetTriggerEdge(ScopeCoreLib::TriggerEdge edge) {
    return guarded([&] {
        engine::Oscilloscope& e = osc("SetTriggerEdge");
        checkedEnum<ScopeCoreLib::TriggerEdge>(edge, ScopeCoreLib::Rising, "SetTriggerEdge",
                                               "edge");
        // The engine gets true for Falling and false for Rising.
        e.SetTriggerEdge(edge == ScopeCoreLib::Falling);
    });
}

STDMETHODIMP CCoDevice::SetTriggerSource(ScopeCoreLib::TriggerSource src) {
    return guarded([&] {
        engine::Oscilloscope& e = osc("SetTriggerSource");
        e.SetTriggerSource(checkedEnum<engine::TriggerSource>(src, ScopeCoreLib::External,
                                                              "SetTriggerSource", "src"));
    });
}

STDMETHODIMP CCoDevice::SetTriggerType(ScopeCoreLib::TriggerType type) {
    return guarded([&] {
        engine::Oscilloscope& e = osc("SetTriggerType");
        e.SetTriggerType(checkedEnum<engine::TriggerType>(type, ScopeCoreLib::Differential,
                                                          "SetTriggerType", "type"));
    });
}

STDMETHODIMP CCoDevice::SetTriggerLevel(ScopeCoreLib::Channel Channel, DOUBLE level) {
    return guarded([&] { osc("SetTriggerLevel").SetTriggerLevel(channelOf(Channel), level); });
}

STDMETHODIMP CCoDevice::SetDiffTriggerLevel(DOUBLE level) {
    return guarded([&] { osc("SetDiffTriggerLevel").SetDiffTriggerLevel(level); });
}

STDMETHODIMP CCoDevice::UseExtrenalClock(VARIANT_BOOL extClock) {
    // As with SetStreamingDataOptions, only VARIANT_TRUE (-1) selects the external clock.
    return guarded([&] { osc("UseExtrenalClock").UseExternalClock(extClock == -1); });
}

STDMETHODIMP CCoDevice::SetTimerMultiplier(ScopeCoreLib::TimerMultiplier multiplier) {
    return guarded([&] {
        engine::Oscilloscope& e = osc("SetTimerMultiplier");
        checkedEnum<ScopeCoreLib::TimerMultiplier>(multiplier, ScopeCoreLib::HzX1,
                                                   "SetTimerMultiplier", "multiplier");
        // The engine gets true for HzX1 and false for every other accepted multiplier.
        e.SetTimerMultiplier(multiplier == ScopeCoreLib::HzX1);
    });
}

STDMETHODIMP CCoDevice::SetTimeBase(DOUBLE timeBase) {
    return guarded([&] {
        engine::Oscilloscope& e = osc("SetTimeBase");
        // The frequency is taken before the check. 0.001 gives 1000 Hz, and 1e-320 is positive but
        // gives infinity, so both tests are needed. NaN fails the first test.
        const double frequency = 1.0 / timeBase;
        if (!(timeBase > 0.0) || !std::isfinite(frequency))
            throw std::invalid_argument("CCoDevice::SetTimeBase: timeBase should be more than 0");
        e.SetSamplingFrequency(frequency);
    });
}

STDMETHODIMP CCoDevice::SetSamplingFrequency(DOUBLE samplingFrequency) {
    return guarded([&] {
        engine::Oscilloscope& e = osc("SetSamplingFrequency");
        requirePositive(samplingFrequency, "SetSamplingFrequency", "samplingFrequency");
        e.SetSamplingFrequency(samplingFrequency);
    });
}

STDMETHODIMP CCoDevice::SetChannelMaxGain(ScopeCoreLib::Channel Channel, DOUBLE voltage) {
    return guarded([&] {
        engine::Oscilloscope& e = osc("SetChannelMaxGain");
        // The channel is checked before the voltage, so a bad channel is reported first.
        const int channel = channelOf(Channel);
        requirePositive(voltage, "SetChannelMaxGain", "voltage");
        e.SetChannelMaxGain(channel, voltage);
    });
}

// markFileOf accepts Sync here, which channelOf would reject.
STDMETHODIMP CCoDevice::GetSyncMark(ScopeCoreLib::Channel Channel, LONG MarkIndex, LONG* mark) {
    return guarded([&] {
        require(mark, "GetSyncMark", "mark");
        int32_t value = 0;
        // A mark the file does not hold reads as 0.
        if (!osc("GetSyncMark").GetSyncMark(markFileOf(Channel), MarkIndex, &value)) value = 0;
        *mark = value;
    });
}

STDMETHODIMP CCoDevice::SetSyncMark(ScopeCoreLib::Channel Channel, LONG MarkIndex, LONG mark) {
    return guarded([&] { osc("SetSyncMark").SetSyncMark(markFileOf(Channel), MarkIndex, mark); });
}

STDMETHODIMP CCoDevice::GetMarkCount(ScopeCoreLib::Channel Channel, LONG* markCount) {
    return guarded([&] {
        require(markCount, "GetMarkCount", "markCount");
        *markCount = toLong(osc("GetMarkCount").GetMarkCount(markFileOf(Channel)));
    });
}

STDMETHODIMP CCoDevice::GetChannelStatParam(ScopeCoreLib::StatParam StatParam,
                                            ScopeCoreLib::Channel Channel, DOUBLE* value) {
    return guarded([&] {
        require(value, "GetChannelStatParam", "value");
        engine::Oscilloscope& e = osc("GetChannelStatParam");
        const auto param = checkedEnum<engine::StatParam>(StatParam, ScopeCoreLib::StatNoiseMax,
                                                          "GetChannelStatParam", "StatParam");
        *value = e.GetChannelStatParam(param, channelOf(Channel));
    });
}

STDMETHODIMP CCoDevice::SetChannelSyncSkip(ScopeCoreLib::Channel Channel, LONG syncSkip) {
    return guarded(
        [&] { osc("SetChannelSyncSkip").SetChannelSyncSkip(channelOf(Channel), syncSkip); });
}

STDMETHODIMP CCoDevice::SetDecimation(ScopeCoreLib::Decimation Decimation) {
    return guarded([&] {
        engine::Oscilloscope& e = osc("SetDecimation");
        e.SetDecimation(checkedEnum<engine::Decimation>(Decimation, ScopeCoreLib::Dec8to1,
                                                        "SetDecimation", "Decimation"));
    });
}

STDMETHODIMP CCoDevice::ReSync() {
    return guarded([&] { osc("ReSync").ReSync(); });
}

STDMETHODIMP CCoDevice::ClearData() {
    return guarded([&] { osc("ClearData").ClearData(); });
}

STDMETHODIMP CCoDevice::SetChannelClosed(ScopeCoreLib::Channel Channel, VARIANT_BOOL closed) {
    // Any non-zero value counts as closed, unlike the -1 test in UseExtrenalClock.
    return guarded(
        [&] { osc("SetChannelClosed").SetChannelClosed(channelOf(Channel), closed != 0); });
}

// --- Late binding ----------------------------------------------------------------

namespace {

// The sample buffer of GetChannelDataArray and SetChannelDataArray as a late
// bound caller gives it: a safe array of doubles (as it is, by reference, or
// in a variant by reference) or one double by reference. The count the method
// sees is held to what the buffer holds, so that no caller can make it run
// past the end.
class DispSampleBuffer {
public:
    // An array is unlocked only if load locked one. The single-double case leaves array_ null.
    ~DispSampleBuffer() {
        if (array_) SafeArrayUnaccessData(array_);
    }
    HRESULT load(VARIANT* arg) {
        const VARIANT* v = com::detail::argDeref(arg);
        // A lone double by reference holds one sample, or none when its pointer is null.
        if (v->vt == (VT_BYREF | VT_R8)) {
            data_ = v->pdblVal;
            capacity_ = data_ ? 1 : 0;
            return S_OK;
        }
        SAFEARRAY* array = nullptr;
        if (v->vt == (VT_ARRAY | VT_R8))
            array = v->parray;
        else if (v->vt == (VT_BYREF | VT_ARRAY | VT_R8) && v->pparray)
            array = *v->pparray;
        else
            return DISP_E_TYPEMISMATCH;
        VARTYPE vt = VT_EMPTY;
        // The element type and element size must both be double, or the buffer is rejected as a
        // type mismatch.
        if (!array || FAILED(SafeArrayGetVartype(array, &vt)) || vt != VT_R8 ||
            SafeArrayGetElemsize(array) != sizeof(double))
            return DISP_E_TYPEMISMATCH;
        void* data = nullptr;
        // The array stays locked from here until the destructor runs, which covers the whole
        // method call.
        if (FAILED(SafeArrayAccessData(array, &data))) return DISP_E_TYPEMISMATCH;
        array_ = array;
        data_ = static_cast<double*>(data);
        const ULONG n = array->rgsabound[0].cElements;
        // The count of the first dimension is clamped to 32 bits: 3,000,000,000 elements give a
        // capacity of INT32_MAX.
        capacity_ = n > static_cast<ULONG>(INT32_MAX) ? INT32_MAX : static_cast<LONG>(n);
        return S_OK;
    }
    double* data() const { return data_; }
    // With a capacity of 100, a length of 250 becomes 100. Lengths at or below the capacity,
    // negatives included, pass unchanged.
    LONG fit(LONG length) const { return length > capacity_ ? capacity_ : length; }

private:
    SAFEARRAY* array_ = nullptr;
    double* data_ = nullptr;
    LONG capacity_ = 0;
};

template <auto Method>
HRESULT invokeSampleArray(IDispatch* self, VARIANT** args, VARIANT* result, UINT* failedArg) {
    com::Variant channel, from, length;
    DispSampleBuffer buffer;
    // All four arguments are converted in order before any result is checked. The first failure is
    // reported with its position k in args.
    const HRESULT loads[] = {com::detail::argToType(args[0], VT_I4, &channel), buffer.load(args[1]),
                             com::detail::argToType(args[2], VT_I4, &from),
                             com::detail::argToType(args[3], VT_I4, &length)};
    for (UINT k = 0; k < 4; ++k)
        if (FAILED(loads[k])) {
            *failedArg = k;
            return loads[k];
        }
    LONG funcResult = 0;
    // The buffer is still locked during this call. The length is the smaller of the caller's
    // length and what the buffer holds.
    const HRESULT hr = (static_cast<IDevice*>(self)->*Method)(
        static_cast<ScopeCoreLib::Channel>(channel.lVal), buffer.data(), from.lVal,
        buffer.fit(length.lVal), &funcResult);
    // The count goes back as a 32-bit integer only on success and only when the caller asked for a
    // result.
    if (SUCCEEDED(hr) && result) {
        result->vt = VT_I4;
        result->lVal = funcResult;
    }
    return hr;
}

template <auto Method>
com::DispEntry dispSampleArray(DISPID id, const char* name) {
    com::DispEntry e;
    e.id = id;
    e.name = name;
    e.kind = com::DispKind::Method;
    e.retval = true;
    e.argCount = 4;
    // Five names for four arguments: the last one names the return value, which retval marks.
    e.paramNames = {"Channel", "buffer", "from", "bufferLength", "funcResult"};
    e.invoke = &invokeSampleArray<Method>;
    return e;
}

// GetDataFlash copies the whole calibration block. Through IDispatch the
// buffer is whatever the script passes, so it has to be a safe array of bytes
// that holds the block: a lone byte by reference would be overrun.
HRESULT invokeDataFlash(IDispatch* self, VARIANT** args, VARIANT*, UINT* failedArg) {
    const VARIANT* v = com::detail::argDeref(args[0]);
    SAFEARRAY* array = nullptr;
    if (v->vt == (VT_ARRAY | VT_UI1))
        array = v->parray;
    else if (v->vt == (VT_BYREF | VT_ARRAY | VT_UI1) && v->pparray)
        array = *v->pparray;
    VARTYPE vt = VT_EMPTY;
    void* data = nullptr;
    // A one-dimensional byte array with at least kCalibrationSize elements is required. Every
    // failure, including a failed lock, is reported as a type mismatch on argument 0.
    if (!array || array->cDims != 1 || FAILED(SafeArrayGetVartype(array, &vt)) || vt != VT_UI1 ||
        SafeArrayGetElemsize(array) != 1 ||
        array->rgsabound[0].cElements < link::kCalibrationSize ||
        FAILED(SafeArrayAccessData(array, &data))) {
        *failedArg = 0;
        return DISP_E_TYPEMISMATCH;
    }
    const HRESULT hr = static_cast<IDevice*>(self)->GetDataFlash(static_cast<BYTE*>(data));
    // The array is unlocked whatever GetDataFlash returned, and its HRESULT is passed on.
    SafeArrayUnaccessData(array);
    return hr;
}

com::DispEntry dispDataFlash(DISPID id) {
    com::DispEntry e;
    e.id = id;
    e.name = "GetDataFlash";
    e.kind = com::DispKind::Method;
    e.retval = false;
    e.argCount = 1;
    e.paramNames = {"buffer"};
    e.invoke = &invokeDataFlash;
    return e;
}

}  // namespace

const com::DispatchTable& CCoDevice::dispatchTable() {
    using I = IDevice;
    // The DISPIDs run consecutively from kDispIdFirst, so inserting an entry in the middle
    // renumbers every later one.
    constexpr DISPID d = ScopeCoreLib::kDispIdFirst;
    // Built once, on the first call, as a function-local static. Later calls return the same
    // table.
    static const com::DispatchTable table{
        com::dispMethodRet<&I::Init>(d + 0, "Init", {"initParam", "updateMode", "funcResult"}),
        com::dispMethod<&I::Uninit>(d + 1, "Uninit"),
        com::dispMethodRet<&I::IsDeviceConnected>(d + 2, "IsDeviceConnected", {"funcResult"}),
        com::dispMethodRet<&I::GetFirmwareVersion>(d + 3, "GetFirmwareVersion", {"ver"}),
        com::dispMethod<&I::ResetDevice>(d + 4, "ResetDevice"),
        com::dispMethod<&I::Transfer>(d + 5, "Transfer",
                                      {"pipeNum", "Read", "options", "buffer", "bufferSize",
                                       "bytesTransferred", "setupPacket", "timeOut", "error"}),
        com::dispMethodRet<&I::Status>(d + 6, "Status", {"param", "ret"}),
        com::dispMethodRet<&I::GetLinkName>(d + 7, "GetLinkName", {"linkName"}),
        com::dispMethodRet<&I::Serial>(d + 8, "Serial", {"Serial"}),
        com::dispMethodRet<&I::GetDeviceGUID>(d + 9, "GetDeviceGUID", {"guidStr"}),
        com::dispMethodRet<&I::EnableLog>(d + 10, "EnableLog", {"enable", "funcResult"}),
        com::dispMethodRet<&I::ExportLog>(d + 11, "ExportLog", {"funcResult"}),
        com::dispMethodRet<&I::InitEx>(
            d + 12, "InitEx",
            {"deviceSerial", "deviceGUID", "openMode", "updateMode", "funcResult"}),
        com::dispMethodRet<&I::UploadFirmware>(d + 13, "UploadFirmware",
                                               {"firmwarePath", "funcResult"}),
        com::dispMethod<&I::Exchange>(
            d + 14, "Exchange",
            {"bRequest", "wValue", "wIndex", "sendData", "sendDataLength", "receiveData",
             "receiveDataMaxLength", "receiveTimeout", "receivedLength"}),
        com::dispPropGet<&I::get_GUID>(d + 15, "GUID"),
        com::dispMethodRet<&I::GetSynchroGUID>(d + 16, "GetSynchroGUID", {"synchroGUID"}),
        com::dispMethodRet<&I::SetSynchroGUID>(d + 17, "SetSynchroGUID",
                                               {"synchroGUID", "funcResult"}),
        com::dispMethod<&I::ClearSynchroEvent>(d + 18, "ClearSynchroEvent"),
        com::dispMethod<&I::SetStreamingPause>(d + 19, "SetStreamingPause"),
        com::dispMethod<&I::ClearStreamingPause>(d + 20, "ClearStreamingPause"),
        com::dispMethodRet<&I::SetStreamDataPartSize>(d + 21, "SetStreamDataPartSize",
                                                      {"dataPartSize", "funcResult"}),
        com::dispMethod<&I::SetStreamingBuffersOptions>(d + 22, "SetStreamingBuffersOptions",
                                                        {"preBufferSize", "synchroBufferSize"}),
        com::dispMethod<&I::SetStreamingDataOptions>(d + 23, "SetStreamingDataOptions",
                                                     {"waitForFullPreBuffer"}),
        com::dispMethod<&I::StartStreamingData>(d + 24, "StartStreamingData"),
        com::dispMethod<&I::RestartStreaming>(d + 25, "RestartStreaming"),
        com::dispMethod<&I::StopStreaming>(d + 26, "StopStreaming"),
        com::dispMethodRet<&I::IsSynchro>(d + 27, "IsSynchro", {"funcResult"}),
        com::dispMethodRet<&I::IsDataReady>(d + 28, "IsDataReady", {"ready"}),
        com::dispMethodRet<&I::GetSynchroIndexes>(
            d + 29, "GetSynchroIndexes", {"preBufferStartIndex", "synchroIndex", "funcResult"}),
        com::dispMethodRet<&I::GetSampleCount>(d + 30, "GetSampleCount", {"count"}),
        com::dispMethod<&I::GetChannelData>(d + 31, "GetChannelData",
                                            {"buffer", "bufferSize", "Channel"}),
        com::dispMethodRet<&I::GetChannelSample>(d + 32, "GetChannelSample",
                                                 {"index", "Channel", "data"}),
        dispSampleArray<&I::GetChannelDataArray>(d + 33, "GetChannelDataArray"),
        dispSampleArray<&I::SetChannelDataArray>(d + 34, "SetChannelDataArray"),
        com::dispMethodRet<&I::GetVoltage>(d + 35, "GetVoltage", {"Channel", "data"}),
        dispDataFlash(d + 36),
        com::dispMethod<&I::SetImmediateTriggerMode>(d + 37, "SetImmediateTriggerMode"),
        com::dispMethod<&I::SetDependedTriggerMode>(d + 38, "SetDependedTriggerMode"),
        com::dispMethodRet<&I::SetTrigger>(d + 39, "SetTrigger",
                                           {"Channel", "trigger", "triggerValue", "funcResult"}),
        com::dispMethod<&I::SetChannelOnOff>(d + 40, "SetChannelOnOff", {"Channel", "OnOff"}),
        com::dispMethod<&I::SetPipeMode>(d + 41, "SetPipeMode", {"mode"}),
        com::dispMethod<&I::SetPipeBufferSize>(d + 42, "SetPipeBufferSize", {"size"}),
        com::dispMethod<&I::UseTrigger>(d + 43, "UseTrigger", {"UseTrigger"}),
        com::dispMethod<&I::SetTriggerEdge>(d + 44, "SetTriggerEdge", {"edge"}),
        com::dispMethod<&I::SetTriggerSource>(d + 45, "SetTriggerSource", {"src"}),
        com::dispMethod<&I::SetTriggerType>(d + 46, "SetTriggerType", {"type"}),
        com::dispMethod<&I::SetTriggerLevel>(d + 47, "SetTriggerLevel", {"Channel", "level"}),
        com::dispMethod<&I::SetDiffTriggerLevel>(d + 48, "SetDiffTriggerLevel", {"level"}),
        com::dispMethod<&I::UseExtrenalClock>(d + 49, "UseExtrenalClock", {"extClock"}),
        com::dispMethod<&I::SetTimerMultiplier>(d + 50, "SetTimerMultiplier", {"multiplier"}),
        com::dispMethod<&I::SetTimeBase>(d + 51, "SetTimeBase", {"timeBase"}),
        com::dispMethod<&I::SetSamplingFrequency>(d + 52, "SetSamplingFrequency",
                                                  {"samplingFrequency"}),
        com::dispMethod<&I::SetChannelMaxGain>(d + 53, "SetChannelMaxGain", {"Channel", "voltage"}),
        com::dispMethodRet<&I::GetSyncMark>(d + 54, "GetSyncMark",
                                            {"Channel", "MarkIndex", "mark"}),
        com::dispMethod<&I::SetSyncMark>(d + 55, "SetSyncMark", {"Channel", "MarkIndex", "mark"}),
        com::dispMethodRet<&I::GetMarkCount>(d + 56, "GetMarkCount", {"Channel", "markCount"}),
        com::dispMethodRet<&I::GetChannelStatParam>(d + 57, "GetChannelStatParam",
                                                    {"StatParam", "Channel", "value"}),
        com::dispMethod<&I::SetChannelSyncSkip>(d + 58, "SetChannelSyncSkip",
                                                {"Channel", "syncSkip"}),
        com::dispMethod<&I::SetDecimation>(d + 59, "SetDecimation", {"Decimation"}),
        com::dispMethod<&I::ReSync>(d + 60, "ReSync"),
        com::dispMethod<&I::ClearData>(d + 61, "ClearData"),
        com::dispMethod<&I::SetChannelClosed>(d + 62, "SetChannelClosed", {"Channel", "closed"}),
    };
    return table;
}

HRESULT createCoDevice(IUnknown* outer, REFIID iid, void** out) {
    // outer is the controlling object when the instance is aggregated, or null otherwise.
    return com::createInstance<CCoDevice>(outer, iid, out);
}

}  // namespace scopecore
