// CoDevice: the component through which a client opens the instrument and
// talks to it, and runs the acquisition engine on it. A thin layer over
// SiDriver and Oscilloscope; the engine exists from Init/InitEx to Uninit.
#pragma once

#include <memory>

#include "platform/com/dispatch_impl.h"
#include "platform/com/errorinfo.h"
#include "platform/com/object.h"
#include "scopecore/com/scopecore_idl.h"

namespace scopecore::link {
// Forward declarations are enough here because the class holds SiDriver and Oscilloscope only
// through std::unique_ptr members.
class SiDriver;
}
namespace scopecore::engine {
class Oscilloscope;
}

namespace scopecore {

// Implements IDevice as a dual interface through DispatchImpl, plus three more interfaces, on one
// object. Interfaces has five entries. IDispatch is one of them and is reached through IDevice,
// whose vtable begins with IDispatch's.
class CCoDevice : public com::ObjectRoot,
                  public com::DispatchImpl<CCoDevice, IDevice>,
                  public ISupportErrorInfo,
                  public IDeviceLogExport,
                  public IDeviceFirmwareUpload {
public:
    using Interfaces = com::InterfaceList<IDevice, com::Via<IDispatch, IDevice>, ISupportErrorInfo,
                                          IDeviceLogExport, IDeviceFirmwareUpload>;
    // This is the static table behind DispatchImpl's late-bound calls. IDevice's DISPIDs are
    // kDispIdFirst + (slot - 1), so Init (slot 1) is 0x60020000 and SetChannelClosed (slot 63) is
    // 0x6002003E.
    static const com::DispatchTable& dispatchTable();

    CCoDevice();
    // Declared here and defined out of line because driver_ and engine_ point to types that are
    // only forward-declared in this header. std::unique_ptr needs the complete type wherever it
    // deletes one.
    ~CCoDevice();
    HRESULT FinalConstruct();
    void FinalRelease();

    // ISupportErrorInfo
    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID iid) override;

    // IDeviceLogExport
    STDMETHODIMP ExportLogToFile(BSTR fileName, VARIANT_BOOL* funcResult) override;

    // IDeviceFirmwareUpload
    STDMETHODIMP UploadFirmwareWithProgress(BSTR firmwarePath, FirmwareProgressCallback progress,
                                            void* context, VARIANT_BOOL* funcResult) override;
    // The prompt and its context apply to the whole process, not to this object alone, so a call
    // here changes the prompts that every other CCoDevice's updates show.
    STDMETHODIMP SetUpdatePrompt(FirmwarePromptCallback prompt, void* context) override;

    // IDevice
    STDMETHODIMP Init(INT initParam, ScopeCoreLib::DeviceUpdateMode updateMode,
                      VARIANT_BOOL* funcResult) override;
    // After this call, engine methods have no engine, and osc() reports them as called before Init
    // until Init or InitEx runs again.
    STDMETHODIMP Uninit() override;
    // Answers 1, not VARIANT_TRUE (-1), when connected, so a client comparing funcResult with
    // VARIANT_TRUE reads a connected device as disconnected; test for nonzero instead.
    STDMETHODIMP IsDeviceConnected(VARIANT_BOOL* funcResult) override;
    STDMETHODIMP GetFirmwareVersion(BSTR* ver) override;
    STDMETHODIMP ResetDevice() override;
    STDMETHODIMP Transfer(ULONG pipeNum, ULONG Read, ULONG options, BYTE* buffer, ULONG bufferSize,
                          ULONG* bytesTransferred, BYTE* setupPacket, ULONG timeOut,
                          ULONG* error) override;
    STDMETHODIMP Status(LONG param, LONG* ret) override;
    STDMETHODIMP GetLinkName(BSTR* linkName) override;
    STDMETHODIMP Serial(BSTR* Serial) override;
    STDMETHODIMP GetDeviceGUID(BSTR* guidStr) override;
    STDMETHODIMP EnableLog(VARIANT_BOOL enable, VARIANT_BOOL* funcResult) override;
    // This export asks for the file name in a dialog; ExportLogToFile writes the same log to a
    // given name.
    STDMETHODIMP ExportLog(VARIANT_BOOL* funcResult) override;
    // Shares isSupportedSerial with Init, and like Init it answers -1 for true, unlike the 1 that
    // every other boolean method of IDevice answers.
    STDMETHODIMP InitEx(BSTR* deviceSerial, BSTR* deviceGUID, ScopeCoreLib::DeviceOpenMode openMode,
                        ScopeCoreLib::DeviceUpdateMode updateMode,
                        VARIANT_BOOL* funcResult) override;
    // Performs the same upload as UploadFirmwareWithProgress, without the per-page progress
    // callback; its questions go through whatever prompt SetUpdatePrompt last installed.
    STDMETHODIMP UploadFirmware(BSTR* firmwarePath, VARIANT_BOOL* funcResult) override;
    // The one IDevice method that reports a device failure as E_FAIL, so callers must check this
    // HRESULT rather than only receivedLength.
    STDMETHODIMP Exchange(BYTE bRequest, USHORT wValue, USHORT wIndex, BYTE* sendData,
                          USHORT sendDataLength, BYTE* receiveData, USHORT receiveDataMaxLength,
                          ULONG receiveTimeout, USHORT* receivedLength) override;
    // Returns the 16 GUID bytes as a VT_ARRAY | VT_UI1 variant, a byte array rather than the BSTR
    // that GetDeviceGUID fills.
    STDMETHODIMP get_GUID(VARIANT* pVal) override;

    // The acquisition-engine methods start here at slot 17. They need the engine that Init or
    // InitEx creates, and osc() gives either that engine or the misuse text for the calling
    // method.
    STDMETHODIMP GetSynchroGUID(BSTR* synchroGUID) override;
    STDMETHODIMP SetSynchroGUID(BSTR* synchroGUID, VARIANT_BOOL* funcResult) override;
    STDMETHODIMP ClearSynchroEvent() override;
    STDMETHODIMP SetStreamingPause() override;
    STDMETHODIMP ClearStreamingPause() override;
    STDMETHODIMP SetStreamDataPartSize(LONG dataPartSize, VARIANT_BOOL* funcResult) override;
    STDMETHODIMP SetStreamingBuffersOptions(LONG preBufferSize, LONG synchroBufferSize) override;
    STDMETHODIMP SetStreamingDataOptions(VARIANT_BOOL waitForFullPreBuffer) override;
    STDMETHODIMP StartStreamingData() override;
    STDMETHODIMP RestartStreaming() override;
    STDMETHODIMP StopStreaming() override;
    STDMETHODIMP IsSynchro(VARIANT_BOOL* funcResult) override;
    // Like IsSynchro, it answers 1 for true, not -1.
    STDMETHODIMP IsDataReady(VARIANT_BOOL* ready) override;
    STDMETHODIMP GetSynchroIndexes(LONG* preBufferStartIndex, LONG* synchroIndex,
                                   VARIANT_BOOL* funcResult) override;
    STDMETHODIMP GetSampleCount(LONG* count) override;
    STDMETHODIMP GetChannelData(SAFEARRAY** buffer, INT* bufferSize,
                                ScopeCoreLib::Channel Channel) override;
    STDMETHODIMP GetChannelSample(LONG index, ScopeCoreLib::Channel Channel, DOUBLE* data) override;
    STDMETHODIMP GetChannelDataArray(ScopeCoreLib::Channel Channel, DOUBLE* buffer, LONG from,
                                     LONG bufferLength, LONG* funcResult) override;
    STDMETHODIMP SetChannelDataArray(ScopeCoreLib::Channel Channel, DOUBLE* buffer, LONG from,
                                     LONG bufferLength, LONG* funcResult) override;
    STDMETHODIMP GetVoltage(ScopeCoreLib::Channel Channel, DOUBLE* data) override;
    // buffer must hold at least 512 bytes, since the whole calibration block is copied with no
    // length argument to bound it.
    STDMETHODIMP GetDataFlash(BYTE* buffer) override;
    STDMETHODIMP SetImmediateTriggerMode() override;
    STDMETHODIMP SetDependedTriggerMode() override;
    STDMETHODIMP SetTrigger(ScopeCoreLib::Channel Channel, ScopeCoreLib::OscTriggerType trigger,
                            DOUBLE triggerValue, VARIANT_BOOL* funcResult) override;
    STDMETHODIMP SetChannelOnOff(ScopeCoreLib::Channel Channel, ScopeCoreLib::OnOff OnOff) override;
    STDMETHODIMP SetPipeMode(ScopeCoreLib::PipeMode mode) override;
    STDMETHODIMP SetPipeBufferSize(LONG size) override;
    STDMETHODIMP UseTrigger(VARIANT_BOOL UseTrigger) override;
    STDMETHODIMP SetTriggerEdge(ScopeCoreLib::TriggerEdge edge) override;
    STDMETHODIMP SetTriggerSource(ScopeCoreLib::TriggerSource src) override;
    STDMETHODIMP SetTriggerType(ScopeCoreLib::TriggerType type) override;
    STDMETHODIMP SetTriggerLevel(ScopeCoreLib::Channel Channel, DOUBLE level) override;
    STDMETHODIMP SetDiffTriggerLevel(DOUBLE level) override;
    STDMETHODIMP UseExtrenalClock(VARIANT_BOOL extClock) override;
    STDMETHODIMP SetTimerMultiplier(ScopeCoreLib::TimerMultiplier multiplier) override;
    STDMETHODIMP SetTimeBase(DOUBLE timeBase) override;
    STDMETHODIMP SetSamplingFrequency(DOUBLE samplingFrequency) override;
    STDMETHODIMP SetChannelMaxGain(ScopeCoreLib::Channel Channel, DOUBLE voltage) override;
    STDMETHODIMP GetSyncMark(ScopeCoreLib::Channel Channel, LONG MarkIndex, LONG* mark) override;
    STDMETHODIMP SetSyncMark(ScopeCoreLib::Channel Channel, LONG MarkIndex, LONG mark) override;
    STDMETHODIMP GetMarkCount(ScopeCoreLib::Channel Channel, LONG* markCount) override;
    STDMETHODIMP GetChannelStatParam(ScopeCoreLib::StatParam StatParam,
                                     ScopeCoreLib::Channel Channel, DOUBLE* value) override;
    STDMETHODIMP SetChannelSyncSkip(ScopeCoreLib::Channel Channel, LONG syncSkip) override;
    STDMETHODIMP SetDecimation(ScopeCoreLib::Decimation Decimation) override;
    STDMETHODIMP ReSync() override;
    STDMETHODIMP ClearData() override;
    // Slot 63 is the last in IDevice's vtable, so any method added to the interface must come
    // after it to keep the slots and DISPIDs of the existing methods unchanged.
    STDMETHODIMP SetChannelClosed(ScopeCoreLib::Channel Channel, VARIANT_BOOL closed) override;

private:
    // The serial check shared by Init and InitEx.
    bool isSupportedSerial(const std::string& serial) const;
    // A new engine, on the driver when `bound`.
    void createEngine(bool bound);
    // The engine, or the misuse text for a method called before Init.
    engine::Oscilloscope& osc(const char* method) const;

    // Owns the link driver. createEngine builds the engine on this driver only when bound is true,
    // so the engine does not always read from driver_.
    std::unique_ptr<link::SiDriver> driver_;
    // Declared after the driver: its threads read from the driver, so it
    // goes first.
    std::unique_ptr<engine::Oscilloscope> engine_;
};

// What the module's class factory creates.
HRESULT createCoDevice(IUnknown* outer, REFIID iid, void** out);

}  // namespace scopecore
