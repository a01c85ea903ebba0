#include "scopecore/com/co_device.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/com/bstr.h"
#include "scopecore/firmware/prompts.h"
#include "scopecore/link/si_driver.h"
#include "scopecore/log/log.h"
#include "scopecore/log/log_internal.h"

namespace scopecore {

namespace {

constexpr std::string_view kSource = "CoDevice";
// Longest serial or GUID text handed to the driver.
constexpr size_t kMaxAnsiText = 255;

static_assert(int(ScopeCoreLib::NormalAutoUpdate) == int(link::NormalAutoUpdate) &&
              int(ScopeCoreLib::DisableAutoUpdate) == int(link::DisableAutoUpdate) &&
              int(ScopeCoreLib::MandatoryUpdate) == int(link::MandatoryUpdate));
static_assert(int(ScopeCoreLib::DeviceOpenModeAttachOrOpen) ==
                  int(link::DeviceOpenModeAttachOrOpen) &&
              int(ScopeCoreLib::DeviceOpenModeAttach) == int(link::DeviceOpenModeAttach) &&
              int(ScopeCoreLib::DeviceOpenModeOpen) == int(link::DeviceOpenModeOpen));

template <class Body>
HRESULT guarded(Body&& body) {
    return com::guarded(kSource, IID_IDevice, std::forward<Body>(body));
}

// A null pointer from the client is misuse: a clear text, not a crash.
template <class P>
void require(P* pointer, const char* method, const char* name) {
    if (!pointer)
        throw std::invalid_argument(std::string("CCoDevice::") + method + ": " + name + " is NULL");
}

void putText(BSTR* out, const std::string& text) {
    BSTR s = com::bstrFromUtf8(text);
    if (!s) throw std::bad_alloc();
    *out = s;
}

// The client's text as the driver takes it: at most 255 bytes.
std::string ansiText(BSTR* text) {
    std::string s = com::bstrToUtf8(*text);
    if (s.size() > kMaxAnsiText) s.resize(kMaxAnsiText);
    return s;
}

HRESULT notAvailable(const char* method) {
    return com::setError(kSource, IID_IDevice,
                         std::string("IDevice::") + method +
                             ": the acquisition engine is not available in this version",
                         E_NOTIMPL);
}

}  // namespace

CCoDevice::CCoDevice() = default;
CCoDevice::~CCoDevice() = default;

HRESULT CCoDevice::FinalConstruct() {
    try {
        driver_ = std::make_unique<link::SiDriver>();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void CCoDevice::FinalRelease() {
    // A client that drops the object without Uninit still releases the device.
    if (driver_) driver_->Uninit();
    driver_.reset();
}

STDMETHODIMP CCoDevice::InterfaceSupportsErrorInfo(REFIID iid) {
    return iid == IID_IDevice ? S_OK : S_FALSE;
}

bool CCoDevice::isSupportedSerial(const std::string& serial) const {
    return serial == "oltde" || serial == "orvx2" || serial == "orv25";
}

// --- Device and link ---------------------------------------------------------

STDMETHODIMP CCoDevice::Init(INT initParam, ScopeCoreLib::DeviceUpdateMode updateMode,
                             VARIANT_BOOL* funcResult) {
    return guarded([&] {
        require(funcResult, "Init", "funcResult");
        *funcResult = VARIANT_FALSE;
        if (!driver_->Init(initParam, static_cast<link::DeviceUpdateMode>(updateMode), "*", "*")) {
            log().Error("CCoDevice::Init: An error in Init() with the %i param", initParam);
            return;
        }
        if (!isSupportedSerial(driver_->GetSerial(true))) {
            log().Error("The serial is not supported");
            return;
        }
        *funcResult = VARIANT_TRUE;
    });
}

STDMETHODIMP CCoDevice::Uninit() {
    return guarded([&] { driver_->Uninit(); });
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
    return guarded([&] {
        require(bytesTransferred, "Transfer", "bytesTransferred");
        require(error, "Transfer", "error");
        *error = static_cast<ULONG>(driver_->Transfer(pipeNum, Read, options, buffer, bufferSize,
                                                      bytesTransferred, setupPacket, timeOut));
    });
}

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
    return guarded([&] {
        require(deviceSerial, "InitEx", "deviceSerial");
        require(deviceGUID, "InitEx", "deviceGUID");
        require(funcResult, "InitEx", "funcResult");
        *funcResult = VARIANT_FALSE;
        const std::string serial = ansiText(deviceSerial);
        const std::string guid = ansiText(deviceGUID);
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
    return guarded([&]() -> HRESULT {
        return driver_->Exchange(bRequest, wValue, wIndex, sendData, sendDataLength, receiveData,
                                 receiveDataMaxLength, receivedLength, receiveTimeout);
    });
}

STDMETHODIMP CCoDevice::get_GUID(VARIANT* pVal) {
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
    return guarded([&] {
        require(buffer, "GetDataFlash", "buffer");
        if (!driver_->CopyCalibrations(buffer))
            throw std::runtime_error("CCoDevice::GetDataFlash: No device is open");
    });
}

STDMETHODIMP CCoDevice::ExportLogToFile(BSTR fileName, VARIANT_BOOL* funcResult) {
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

STDMETHODIMP CCoDevice::GetSynchroGUID(BSTR*) {
    return notAvailable("GetSynchroGUID");
}
STDMETHODIMP CCoDevice::SetSynchroGUID(BSTR*, VARIANT_BOOL*) {
    return notAvailable("SetSynchroGUID");
}
STDMETHODIMP CCoDevice::ClearSynchroEvent() {
    return notAvailable("ClearSynchroEvent");
}
STDMETHODIMP CCoDevice::SetStreamingPause() {
    return notAvailable("SetStreamingPause");
}
STDMETHODIMP CCoDevice::ClearStreamingPause() {
    return notAvailable("ClearStreamingPause");
}
STDMETHODIMP CCoDevice::SetStreamDataPartSize(LONG, VARIANT_BOOL*) {
    return notAvailable("SetStreamDataPartSize");
}
STDMETHODIMP CCoDevice::SetStreamingBuffersOptions(LONG, LONG) {
    return notAvailable("SetStreamingBuffersOptions");
}
STDMETHODIMP CCoDevice::SetStreamingDataOptions(VARIANT_BOOL) {
    return notAvailable("SetStreamingDataOptions");
}
STDMETHODIMP CCoDevice::StartStreamingData() {
    return notAvailable("StartStreamingData");
}
STDMETHODIMP CCoDevice::RestartStreaming() {
    return notAvailable("RestartStreaming");
}
STDMETHODIMP CCoDevice::StopStreaming() {
    return notAvailable("StopStreaming");
}
STDMETHODIMP CCoDevice::IsSynchro(VARIANT_BOOL*) {
    return notAvailable("IsSynchro");
}
STDMETHODIMP CCoDevice::IsDataReady(VARIANT_BOOL*) {
    return notAvailable("IsDataReady");
}
STDMETHODIMP CCoDevice::GetSynchroIndexes(LONG*, LONG*, VARIANT_BOOL*) {
    return notAvailable("GetSynchroIndexes");
}
STDMETHODIMP CCoDevice::GetSampleCount(LONG*) {
    return notAvailable("GetSampleCount");
}
STDMETHODIMP CCoDevice::GetChannelData(SAFEARRAY**, INT*, ScopeCoreLib::Channel) {
    return notAvailable("GetChannelData");
}
STDMETHODIMP CCoDevice::GetChannelSample(LONG, ScopeCoreLib::Channel, DOUBLE*) {
    return notAvailable("GetChannelSample");
}
STDMETHODIMP CCoDevice::GetChannelDataArray(ScopeCoreLib::Channel, DOUBLE*, LONG, LONG, LONG*) {
    return notAvailable("GetChannelDataArray");
}
STDMETHODIMP CCoDevice::SetChannelDataArray(ScopeCoreLib::Channel, DOUBLE*, LONG, LONG, LONG*) {
    return notAvailable("SetChannelDataArray");
}
STDMETHODIMP CCoDevice::GetVoltage(ScopeCoreLib::Channel, DOUBLE*) {
    return notAvailable("GetVoltage");
}
STDMETHODIMP CCoDevice::SetImmediateTriggerMode() {
    return notAvailable("SetImmediateTriggerMode");
}
STDMETHODIMP CCoDevice::SetDependedTriggerMode() {
    return notAvailable("SetDependedTriggerMode");
}
STDMETHODIMP CCoDevice::SetTrigger(ScopeCoreLib::Channel, ScopeCoreLib::OscTriggerType, DOUBLE,
                                   VARIANT_BOOL*) {
    return notAvailable("SetTrigger");
}
STDMETHODIMP CCoDevice::SetChannelOnOff(ScopeCoreLib::Channel, ScopeCoreLib::OnOff) {
    return notAvailable("SetChannelOnOff");
}
STDMETHODIMP CCoDevice::SetPipeMode(ScopeCoreLib::PipeMode) {
    return notAvailable("SetPipeMode");
}
STDMETHODIMP CCoDevice::SetPipeBufferSize(LONG) {
    return notAvailable("SetPipeBufferSize");
}
STDMETHODIMP CCoDevice::UseTrigger(VARIANT_BOOL) {
    return notAvailable("UseTrigger");
}
STDMETHODIMP CCoDevice::SetTriggerEdge(ScopeCoreLib::TriggerEdge) {
    return notAvailable("SetTriggerEdge");
}
STDMETHODIMP CCoDevice::SetTriggerSource(ScopeCoreLib::TriggerSource) {
    return notAvailable("SetTriggerSource");
}
STDMETHODIMP CCoDevice::SetTriggerType(ScopeCoreLib::TriggerType) {
    return notAvailable("SetTriggerType");
}
STDMETHODIMP CCoDevice::SetTriggerLevel(ScopeCoreLib::Channel, DOUBLE) {
    return notAvailable("SetTriggerLevel");
}
STDMETHODIMP CCoDevice::SetDiffTriggerLevel(DOUBLE) {
    return notAvailable("SetDiffTriggerLevel");
}
STDMETHODIMP CCoDevice::UseExtrenalClock(VARIANT_BOOL) {
    return notAvailable("UseExtrenalClock");
}
STDMETHODIMP CCoDevice::SetTimerMultiplier(ScopeCoreLib::TimerMultiplier) {
    return notAvailable("SetTimerMultiplier");
}
STDMETHODIMP CCoDevice::SetTimeBase(DOUBLE) {
    return notAvailable("SetTimeBase");
}
STDMETHODIMP CCoDevice::SetSamplingFrequency(DOUBLE) {
    return notAvailable("SetSamplingFrequency");
}
STDMETHODIMP CCoDevice::SetChannelMaxGain(ScopeCoreLib::Channel, DOUBLE) {
    return notAvailable("SetChannelMaxGain");
}
STDMETHODIMP CCoDevice::GetSyncMark(ScopeCoreLib::Channel, LONG, LONG*) {
    return notAvailable("GetSyncMark");
}
STDMETHODIMP CCoDevice::SetSyncMark(ScopeCoreLib::Channel, LONG, LONG) {
    return notAvailable("SetSyncMark");
}
STDMETHODIMP CCoDevice::GetMarkCount(ScopeCoreLib::Channel, LONG*) {
    return notAvailable("GetMarkCount");
}
STDMETHODIMP CCoDevice::GetChannelStatParam(ScopeCoreLib::StatParam, ScopeCoreLib::Channel,
                                            DOUBLE*) {
    return notAvailable("GetChannelStatParam");
}
STDMETHODIMP CCoDevice::SetChannelSyncSkip(ScopeCoreLib::Channel, LONG) {
    return notAvailable("SetChannelSyncSkip");
}
STDMETHODIMP CCoDevice::SetDecimation(ScopeCoreLib::Decimation) {
    return notAvailable("SetDecimation");
}
STDMETHODIMP CCoDevice::ReSync() {
    return notAvailable("ReSync");
}
STDMETHODIMP CCoDevice::ClearData() {
    return notAvailable("ClearData");
}
STDMETHODIMP CCoDevice::SetChannelClosed(ScopeCoreLib::Channel, VARIANT_BOOL) {
    return notAvailable("SetChannelClosed");
}

// --- Late binding ----------------------------------------------------------------

const com::DispatchTable& CCoDevice::dispatchTable() {
    using I = IDevice;
    constexpr DISPID d = ScopeCoreLib::kDispIdFirst;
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
        com::dispMethodRet<&I::GetChannelDataArray>(
            d + 33, "GetChannelDataArray",
            {"Channel", "buffer", "from", "bufferLength", "funcResult"}),
        com::dispMethodRet<&I::SetChannelDataArray>(
            d + 34, "SetChannelDataArray",
            {"Channel", "buffer", "from", "bufferLength", "funcResult"}),
        com::dispMethodRet<&I::GetVoltage>(d + 35, "GetVoltage", {"Channel", "data"}),
        com::dispMethod<&I::GetDataFlash>(d + 36, "GetDataFlash", {"buffer"}),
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
    return com::createInstance<CCoDevice>(outer, iid, out);
}

}  // namespace scopecore
