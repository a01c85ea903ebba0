// The published interface of ScopeCore's device component, for clients
// (BenchScope, scopecli, tests) and for the component itself.
//
// IDevice is a dual interface: its vtable follows IDispatch with the methods
// below in this order, and late-bound callers reach the same methods through
// the DISPIDs kDispIdFirst + (slot - 1).
#pragma once

#include "platform/com/dispatch.h"
#include "platform/com/guid.h"
#include "platform/com/types.h"
#include "platform/com/variant.h"

// Type library ScopeCoreLib, version 2.0, locale 0x409.
inline constexpr GUID LIBID_ScopeCoreLib = com::makeGuid("{52A64352-73F2-4D04-9A7D-65F35669F827}");
inline constexpr CLSID CLSID_CoDevice = com::makeGuid("{79723F3E-9ECE-4ECE-A185-2BFD9880BAD2}");
inline constexpr CLSID CLSID_CoOsc = com::makeGuid("{5F72CCDD-DF8A-494C-BBF9-710FDFE068A4}");
inline constexpr CLSID CLSID_CoOscChannel = com::makeGuid("{E4021ED0-0E40-4F50-8AD7-4465AAF6D4B0}");
inline constexpr CLSID CLSID_CoOscEvent = com::makeGuid("{976707AE-B683-4888-8C6C-4BAFF3E11FB8}");
inline constexpr GUID APPID_ScopeCore = com::makeGuid("{CC690E54-85F2-42A9-AB3C-99DA7E94CDBB}");

// The type library's enumerations. They live in the library's namespace
// because several of their names (A, B, On, Off, ...) are too short for the
// global one; all are 32-bit like the type library's.
namespace ScopeCoreLib {

enum DeviceUpdateMode : int32_t {
    NormalAutoUpdate = 0,
    DisableAutoUpdate = 1,
    MandatoryUpdate = 2,
};

enum DeviceOpenMode : int32_t {
    DeviceOpenModeAttachOrOpen = 0,
    DeviceOpenModeAttach = 1,
    DeviceOpenModeOpen = 2,
};

enum Channel : int32_t { A = 0, B = 1, Sync = 2 };

enum OscTriggerType : int32_t {
    Never = 0,
    Immediate,
    AbsoluteRisingEdge,
    AbsoluteFallingEdge,
    DifferentialRisingEdge,
    DifferentialFallingEdge,
    AbsoluteRisingSigma,
    AbsoluteFallingSigma,
    AbsoluteBothSigma,
    BusARisingEdge,
    BusAFallingEdge,
};

enum OnOff : int32_t { Off = 0, On = 1 };
enum PipeMode : int32_t { Buff = 0, Pipe = 1 };
enum TriggerEdge : int32_t { Falling = 0, Rising = 1 };
enum TriggerSource : int32_t { ChannelA = 0, ChannelB = 1, External = 2 };
enum TriggerType : int32_t { Absolute = 0, Differential = 1 };
enum TimerMultiplier : int32_t { HzX10 = 0, HzX1 = 1 };

enum StatParam : int32_t {
    StatAvg = 0,
    StatSigma,
    StatMin,
    StatMax,
    StatNoiseAvg,
    StatNoiseSigma,
    StatNoiseMin,
    StatNoiseMax,
};

enum Decimation : int32_t {
    Dec1to8 = 0,
    Dec1to4,
    Dec1to2,
    Dec1to1,
    Dec2to1,
    Dec4to1,
    Dec8to1,
};

// DISPID of the first IDevice method; the others follow by one.
inline constexpr DISPID kDispIdFirst = 0x60020000;

}  // namespace ScopeCoreLib

struct IDevice : public IDispatch {
    SCOPE_COM_INTERFACE_ID(IDevice, "{6DC90AC7-AEBF-4130-B6F9-E445D0EA98A5}");

    // Device and link. Booleans answer -1 for true from Init and InitEx and
    // 1 from every other method; false is 0.
    STDMETHOD(Init)
    (INT initParam, ScopeCoreLib::DeviceUpdateMode updateMode,
     VARIANT_BOOL* funcResult) = 0;                              // 1
    STDMETHOD(Uninit)() = 0;                                     // 2
    STDMETHOD(IsDeviceConnected)(VARIANT_BOOL* funcResult) = 0;  // 3
    STDMETHOD(GetFirmwareVersion)(BSTR* ver) = 0;                // 4
    // Call it from the destructor of the hosting control: it stops the
    // instrument as an unplugging would.
    STDMETHOD(ResetDevice)() = 0;  // 5
    STDMETHOD(Transfer)
    (ULONG pipeNum, ULONG Read, ULONG options, BYTE* buffer, ULONG bufferSize,
     ULONG* bytesTransferred, BYTE* setupPacket, ULONG timeOut, ULONG* error) = 0;  // 6
    STDMETHOD(Status)(LONG param, LONG* ret) = 0;                                   // 7
    STDMETHOD(GetLinkName)(BSTR* linkName) = 0;                                     // 8
    STDMETHOD(Serial)(BSTR* Serial) = 0;                                            // 9
    STDMETHOD(GetDeviceGUID)(BSTR* guidStr) = 0;                                    // 10
    STDMETHOD(EnableLog)(VARIANT_BOOL enable, VARIANT_BOOL* funcResult) = 0;        // 11
    STDMETHOD(ExportLog)(VARIANT_BOOL* funcResult) = 0;                             // 12
    STDMETHOD(InitEx)
    (BSTR* deviceSerial, BSTR* deviceGUID, ScopeCoreLib::DeviceOpenMode openMode,
     ScopeCoreLib::DeviceUpdateMode updateMode,
     VARIANT_BOOL* funcResult) = 0;                                               // 13
    STDMETHOD(UploadFirmware)(BSTR* firmwarePath, VARIANT_BOOL* funcResult) = 0;  // 14
    // Answers E_FAIL for a device error (the only method that does).
    STDMETHOD(Exchange)
    (BYTE bRequest, USHORT wValue, USHORT wIndex, BYTE* sendData, USHORT sendDataLength,
     BYTE* receiveData, USHORT receiveDataMaxLength, ULONG receiveTimeout,
     USHORT* receivedLength) = 0;  // 15
    // Property GUID: the 16 GUID bytes as a VT_ARRAY | VT_UI1 variant.
    STDMETHOD(get_GUID)(VARIANT* pVal) = 0;  // 16

    // Acquisition engine.
    STDMETHOD(GetSynchroGUID)(BSTR* synchroGUID) = 0;                                       // 17
    STDMETHOD(SetSynchroGUID)(BSTR* synchroGUID, VARIANT_BOOL* funcResult) = 0;             // 18
    STDMETHOD(ClearSynchroEvent)() = 0;                                                     // 19
    STDMETHOD(SetStreamingPause)() = 0;                                                     // 20
    STDMETHOD(ClearStreamingPause)() = 0;                                                   // 21
    STDMETHOD(SetStreamDataPartSize)(LONG dataPartSize, VARIANT_BOOL* funcResult) = 0;      // 22
    STDMETHOD(SetStreamingBuffersOptions)(LONG preBufferSize, LONG synchroBufferSize) = 0;  // 23
    STDMETHOD(SetStreamingDataOptions)(VARIANT_BOOL waitForFullPreBuffer) = 0;              // 24
    STDMETHOD(StartStreamingData)() = 0;                                                    // 25
    STDMETHOD(RestartStreaming)() = 0;                                                      // 26
    STDMETHOD(StopStreaming)() = 0;                                                         // 27
    STDMETHOD(IsSynchro)(VARIANT_BOOL* funcResult) = 0;                                     // 28
    STDMETHOD(IsDataReady)(VARIANT_BOOL* ready) = 0;                                        // 29
    STDMETHOD(GetSynchroIndexes)
    (LONG* preBufferStartIndex, LONG* synchroIndex,
     VARIANT_BOOL* funcResult) = 0;              // 30
    STDMETHOD(GetSampleCount)(LONG* count) = 0;  // 31
    STDMETHOD(GetChannelData)
    (SAFEARRAY** buffer, INT* bufferSize,
     ScopeCoreLib::Channel Channel) = 0;                                                       // 32
    STDMETHOD(GetChannelSample)(LONG index, ScopeCoreLib::Channel Channel, DOUBLE* data) = 0;  // 33
    STDMETHOD(GetChannelDataArray)
    (ScopeCoreLib::Channel Channel, DOUBLE* buffer, LONG from, LONG bufferLength,
     LONG* funcResult) = 0;  // 34
    STDMETHOD(SetChannelDataArray)
    (ScopeCoreLib::Channel Channel, DOUBLE* buffer, LONG from, LONG bufferLength,
     LONG* funcResult) = 0;                                                  // 35
    STDMETHOD(GetVoltage)(ScopeCoreLib::Channel Channel, DOUBLE* data) = 0;  // 36
    // Copies the 512-byte calibration block into buffer.
    STDMETHOD(GetDataFlash)(BYTE* buffer) = 0;  // 37
    STDMETHOD(SetImmediateTriggerMode)() = 0;   // 38
    STDMETHOD(SetDependedTriggerMode)() = 0;    // 39
    STDMETHOD(SetTrigger)
    (ScopeCoreLib::Channel Channel, ScopeCoreLib::OscTriggerType trigger, DOUBLE triggerValue,
     VARIANT_BOOL* funcResult) = 0;                                                            // 40
    STDMETHOD(SetChannelOnOff)(ScopeCoreLib::Channel Channel, ScopeCoreLib::OnOff OnOff) = 0;  // 41
    STDMETHOD(SetPipeMode)(ScopeCoreLib::PipeMode mode) = 0;                                   // 42
    STDMETHOD(SetPipeBufferSize)(LONG size) = 0;                                               // 43
    STDMETHOD(UseTrigger)(VARIANT_BOOL UseTrigger) = 0;                                        // 44
    STDMETHOD(SetTriggerEdge)(ScopeCoreLib::TriggerEdge edge) = 0;                             // 45
    STDMETHOD(SetTriggerSource)(ScopeCoreLib::TriggerSource src) = 0;                          // 46
    STDMETHOD(SetTriggerType)(ScopeCoreLib::TriggerType type) = 0;                             // 47
    STDMETHOD(SetTriggerLevel)(ScopeCoreLib::Channel Channel, DOUBLE level) = 0;               // 48
    STDMETHOD(SetDiffTriggerLevel)(DOUBLE level) = 0;                                          // 49
    STDMETHOD(UseExtrenalClock)(VARIANT_BOOL extClock) = 0;                                    // 50
    STDMETHOD(SetTimerMultiplier)(ScopeCoreLib::TimerMultiplier multiplier) = 0;               // 51
    STDMETHOD(SetTimeBase)(DOUBLE timeBase) = 0;                                               // 52
    STDMETHOD(SetSamplingFrequency)(DOUBLE samplingFrequency) = 0;                             // 53
    STDMETHOD(SetChannelMaxGain)(ScopeCoreLib::Channel Channel, DOUBLE voltage) = 0;           // 54
    STDMETHOD(GetSyncMark)(ScopeCoreLib::Channel Channel, LONG MarkIndex, LONG* mark) = 0;     // 55
    STDMETHOD(SetSyncMark)(ScopeCoreLib::Channel Channel, LONG MarkIndex, LONG mark) = 0;      // 56
    STDMETHOD(GetMarkCount)(ScopeCoreLib::Channel Channel, LONG* markCount) = 0;               // 57
    STDMETHOD(GetChannelStatParam)
    (ScopeCoreLib::StatParam StatParam, ScopeCoreLib::Channel Channel, DOUBLE* value) = 0;  // 58
    STDMETHOD(SetChannelSyncSkip)(ScopeCoreLib::Channel Channel, LONG syncSkip) = 0;        // 59
    STDMETHOD(SetDecimation)(ScopeCoreLib::Decimation Decimation) = 0;                      // 60
    STDMETHOD(ReSync)() = 0;                                                                // 61
    STDMETHOD(ClearData)() = 0;                                                             // 62
    STDMETHOD(SetChannelClosed)(ScopeCoreLib::Channel Channel, VARIANT_BOOL closed) = 0;    // 63
};

inline constexpr IID IID_IDevice = IDevice::kIid;

// ScopeCore's own extension of CoDevice for programs without a desktop (the
// trace log's export otherwise asks for the file name in a dialog): writes
// the log as the dialog's export would, to the given file.
struct IDeviceLogExport : public IUnknown {
    SCOPE_COM_INTERFACE_ID(IDeviceLogExport, "{0E04E7AD-6D00-43F3-BFC2-BAE60307FA1D}");
    STDMETHOD(ExportLogToFile)(BSTR fileName, VARIANT_BOOL* funcResult) = 0;
};

inline constexpr IID IID_IDeviceLogExport = IDeviceLogExport::kIid;

// ScopeCore's own extension of CoDevice for firmware updates.
// UploadFirmwareWithProgress is IDevice.UploadFirmware, calling `progress` on
// the caller's thread after every flash page (pages done, pages in all).
// SetUpdatePrompt routes the questions and notices of an update (at open or
// from a file) to the client's message box, which answers VARIANT_TRUE for
// "Yes"/"OK"; it holds for the whole process until replaced, and a null
// `prompt` restores the default (no desktop: SCOPE_FIRMWARE_ANSWER decides).
typedef void(STDMETHODCALLTYPE* FirmwareProgressCallback)(void* context, LONG done, LONG total);
typedef VARIANT_BOOL(STDMETHODCALLTYPE* FirmwarePromptCallback)(void* context, BSTR text,
                                                                BSTR caption, VARIANT_BOOL yesNo);
struct IDeviceFirmwareUpload : public IUnknown {
    SCOPE_COM_INTERFACE_ID(IDeviceFirmwareUpload, "{6B1F0C52-3A87-4E0D-9C2B-5F7D1E4A8C31}");
    STDMETHOD(UploadFirmwareWithProgress)
    (BSTR firmwarePath, FirmwareProgressCallback progress, void* context,
     VARIANT_BOOL* funcResult) = 0;
    STDMETHOD(SetUpdatePrompt)(FirmwarePromptCallback prompt, void* context) = 0;
};

inline constexpr IID IID_IDeviceFirmwareUpload = IDeviceFirmwareUpload::kIid;
