/*
 * Turns a TransferPort into the instrument's exchanges: send_command writes a header and payload
 * on the command pipe, read_reply reads from the data pipe, and pipe_read is a raw transfer on any
 * pipe. Every transfer goes through checked, which throws LinkError when the port call itself
 * fails and clamps the byte count to the buffer size. A nonzero device status is not thrown:
 * send_command and read_reply pass it to report, which shows a message only when the setting is on
 * and a reporter is set.
 */
#include "benchscope/instrument/device_link.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace bench::instrument {

void TransferPort::sleep_ms(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string exchange_status_text(uint32_t error) {
    switch (error) {
        case 0x00:
            return "Операция выполнена успешно";
        case 0x01:
            return "Неверный дескриптор устройства";
        case 0x02:
            return "Ошибка чтения";
        case 0x03:
            return "Очередь приёма не готова";
        case 0x04:
            return "Ошибка записи";
        case 0x05:
            return "Ошибка сброса устройства";
        case 0x06:
            return "Неверный параметр";
        case 0x07:
            return "Неверная длина запроса";
        case 0x08:
            return "Сбой ввода-вывода устройства";
        case 0x09:
            return "Неверная скорость обмена";
        case 0x0A:
            return "Функция не поддерживается";
        case 0x0B:
            return "Ошибка глобальных данных";
        case 0x0C:
            return "Системная ошибка";
        case 0x0D:
            return "Истекло время ожидания чтения";
        case 0x0E:
            return "Истекло время ожидания записи";
        case 0x0F:
            return "Операция ввода-вывода не завершена";
        case 0xFF:
            return "Устройство не найдено";
        case 0xFFFFFFFFu:
            return "Устройство не подключено";
        default:
            return "Неизвестная ошибка";
    }
}

std::string exchange_error_message(uint32_t error) {
    char code[16];
    // %8x pads the hex code with spaces to eight characters, so 0x0D prints as seven spaces and
    // "d"; the message parts are separated by carriage returns.
    std::snprintf(code, sizeof code, "%8x", static_cast<unsigned>(error));
    return std::string("Во время обмена произошла ошибка.\rКод ошибки: ") + code +
           "\rОписание: " + exchange_status_text(error);
}

TransferLink::TransferLink(TransferPort& port, LinkSettings settings)
    : port_(port), settings_(settings) {}

TransferOutcome TransferLink::checked(uint32_t pipe, bool read, uint8_t* buffer, uint32_t size,
                                      const uint8_t* setup8, uint32_t timeout_ms,
                                      uint32_t options) {
    TransferOutcome out = port_.transfer(pipe, read, options, buffer, size, setup8, timeout_ms);
    if (!out.call_ok)
        throw LinkError(out.failure.empty() ? std::string("IDevice.Transfer failed") : out.failure);
    // A device that claims more than was asked for must not make callers
    // walk past their buffers.
    if (out.transferred > size) out.transferred = size;
    return out;
}

void TransferLink::report(uint32_t error) {
    if (error != 0 && settings_.show_exchange_error && reporter_)
        reporter_(exchange_error_message(error));
}

int TransferLink::send_command(CommandHeader header, const uint8_t* payload, uint16_t length) {
    // A closed link sends nothing and reports 0 bytes without touching the port.
    if (!is_open()) return 0;
    // A null payload forces length 0, and the header's length is always overwritten here, so the
    // header never announces bytes that are not sent.
    if (payload == nullptr) length = 0;
    header.length = length;
    const auto setup = header.bytes();
    TransferOutcome out =
        checked(kCommandPipe, false, length ? const_cast<uint8_t*>(payload) : nullptr, length,
                setup.data(), settings_.write_timeout_ms, 0);
    report(out.error);
    return static_cast<int>(out.transferred);
}

int TransferLink::read_reply(uint8_t* buffer, uint32_t size) {
    if (!is_open() || buffer == nullptr || size == 0) return 0;
    TransferOutcome out =
        checked(kDataPipe, true, buffer, size, nullptr, settings_.read_timeout_ms, 0);
    report(out.error);
    return static_cast<int>(out.transferred);
}

PipeResult TransferLink::pipe_read(uint32_t pipe, bool read, uint32_t timeout_ms,
                                   const CommandHeader* setup, uint8_t* buffer, uint32_t size,
                                   uint32_t options) {
    std::array<uint8_t, 8> setup8{};
    if (setup != nullptr) setup8 = setup->bytes();
    // A null buffer means a zero-length transfer; unlike send_command and read_reply, this does
    // not check is_open and returns the raw status instead of reporting it.
    if (buffer == nullptr) size = 0;
    TransferOutcome out =
        checked(pipe, read, buffer, size, setup ? setup8.data() : nullptr, timeout_ms, options);
    return PipeResult{out.error, out.transferred};
}

void TransferLink::device_stop() {
    if (!is_open()) return;
    // device_stop returns only after the configured reset pause has passed.
    port_.reset_device();
    port_.sleep_ms(settings_.reset_timeout_ms);
}

void TransferLink::pause_ms(uint32_t ms) {
    port_.sleep_ms(ms);
}

}  // namespace bench::instrument
