// The USB bridge library API that ScopeCore talks to the instrument through.
// C linkage so that any client (and the loader) can bind it by name.
#pragma once

#include <stdint.h>

#if defined(__GNUC__)
#define SI_API extern "C" __attribute__((visibility("default")))
#else
#define SI_API extern "C"
#endif

typedef int32_t SI_STATUS;
typedef void* SI_HANDLE;

// Status codes. 0, 7 and 13 are what ScopeCore branches on; the rest give a
// caller a clearer log line.
enum : SI_STATUS {
    SI_SUCCESS = 0x00,
    SI_INVALID_HANDLE = 0x01,
    SI_READ_ERROR = 0x02,
    SI_RX_QUEUE_NOT_READY = 0x03,
    SI_WRITE_ERROR = 0x04,
    SI_RESET_ERROR = 0x05,
    SI_INVALID_PARAMETER = 0x06,
    SI_INVALID_REQUEST_LENGTH = 0x07,
    SI_DEVICE_IO_FAILED = 0x08,
    SI_FUNCTION_NOT_SUPPORTED = 0x0A,
    SI_SYSTEM_ERROR_CODE = 0x0C,
    SI_READ_TIMED_OUT = 0x0D,
    SI_WRITE_TIMED_OUT = 0x0E,
    SI_DEVICE_NOT_FOUND = 0xFF,
};

// SI_GetProductString options.
enum : uint32_t {
    SI_RETURN_SERIAL_NUMBER = 0x00,
    SI_RETURN_DESCRIPTION = 0x01,
    SI_RETURN_LINK_NAME = 0x02,
    SI_RETURN_VID = 0x03,
    SI_RETURN_PID = 0x04,
};

// SI_CheckRXQueue queue status bits.
enum : uint32_t {
    SI_RX_NO_OVERRUN = 0x00,
    SI_RX_OVERRUN = 0x01,
    SI_RX_READY = 0x02,
};

// Limits of one call.
enum : uint32_t {
    SI_MAX_DEVICE_STRLEN = 256,
    SI_MAX_READ_SIZE = 65536,   // a larger SI_Read count is refused with status 7
    SI_MAX_WRITE_SIZE = 65536,  // likewise for SI_Write
};

SI_API SI_STATUS SI_GetNumDevices(uint32_t* numDevices);
// option 0: serial-number string; 2: link name (device path, <= 260 bytes).
// `buffer` must hold SI_MAX_DEVICE_STRLEN bytes; the result is NUL-terminated.
SI_API SI_STATUS SI_GetProductString(uint32_t deviceNum, void* buffer, uint32_t option);
SI_API SI_STATUS SI_Open(uint32_t deviceNum, SI_HANDLE* handle);
SI_API SI_STATUS SI_Close(SI_HANDLE handle);
SI_API SI_STATUS SI_FlushBuffers(SI_HANDLE handle, uint8_t flushTransmit, uint8_t flushReceive);
// Process-wide: every later read and write uses these until they are set again.
SI_API SI_STATUS SI_SetTimeouts(uint32_t readTimeoutMs, uint32_t writeTimeoutMs);
SI_API SI_STATUS SI_GetTimeouts(uint32_t* readTimeoutMs, uint32_t* writeTimeoutMs);
SI_API SI_STATUS SI_Write(SI_HANDLE handle, const void* buffer, uint32_t count, uint32_t* written);
// Waits up to the read time-out for `count` bytes; on time-out answers
// SI_READ_TIMED_OUT with whatever arrived in *read.
SI_API SI_STATUS SI_Read(SI_HANDLE handle, void* buffer, uint32_t count, uint32_t* read);
SI_API SI_STATUS SI_CheckRXQueue(SI_HANDLE handle, uint32_t* bytesInQueue, uint32_t* queueStatus);

// Hot-plug notifications (our extension of the bridge API). The callback runs
// on a library thread; `arrived` is 1 for arrival, 0 for removal.
typedef void (*SI_HotplugCallback)(void* context, int arrived, const char* linkName);
typedef struct SI_HotplugRegistration* SI_HOTPLUG;
SI_API SI_STATUS SI_RegisterHotplug(SI_HotplugCallback callback, void* context, SI_HOTPLUG* out);
SI_API SI_STATUS SI_UnregisterHotplug(SI_HOTPLUG registration);
