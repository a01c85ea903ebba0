/*
 * Backs the bridge API with libusb. UsbBackend enumerates devices whose vendor and product ids
 * match a configured list, orders them by bus and port path, and opens one by finding a bulk
 * IN/OUT pair on its first interface. Each open device becomes a UsbLink whose reader thread keeps
 * polling the IN endpoint into a bounded queue; read() drains that queue under a condition
 * variable, while write() is a plain synchronous bulk transfer. Hot-plug events are queued by the
 * libusb callback and handed to the listener from a separate event thread. A shared Context delays
 * libusb_exit until the backend and every link have released it.
 */
#include "platform/usbxpress/usb_backend.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/usbxpress/usb_util.h"

namespace usbx {
namespace {

// The bridge chip's driver keeps this much unread data; past it bytes are
// lost and the queue reports an overrun.
constexpr size_t kRxQueueLimit = 65536;
// One bulk IN request: a multiple of every bulk packet size, so the device
// can never overflow it.
constexpr int kReadChunk = 16384;
// Each reader transfer gives up after this long so the loop can recheck stop_; the destructor's
// join therefore waits at most about one poll, or one 20 ms pause.
constexpr unsigned kReaderPollMs = 100;

// ctx stays null when libusb_init failed; enumerate and setHotplugListener check for that before
// calling into libusb.
struct Context {
    libusb_context* ctx = nullptr;
    ~Context() {
        if (ctx) libusb_exit(ctx);
    }
};

// Each Found takes its own reference in enumerate, so the device outlives libusb_free_device_list
// dropping the list's references.
struct DeviceUnref {
    void operator()(libusb_device* d) const { libusb_unref_device(d); }
};
using DeviceRef = std::unique_ptr<libusb_device, DeviceUnref>;

// One matching device. Bus and port path give both its link name and its place in the enumeration
// order.
struct Found {
    DeviceRef device;
    uint8_t bus = 0;
    std::vector<uint8_t> ports;
    uint16_t vendor = 0;
    uint16_t product = 0;
    std::string linkName() const { return usbLinkName(bus, ports.data(), int(ports.size())); }
};

// Room for 8 port numbers; if libusb reports an error the path is left empty rather than failing
// the device.
std::vector<uint8_t> portsOf(libusb_device* dev) {
    uint8_t ports[8];
    int n = libusb_get_port_numbers(dev, ports, sizeof ports);
    if (n < 0) n = 0;
    return std::vector<uint8_t>(ports, ports + n);
}

class UsbLink final : public Link {
public:
    UsbLink(std::shared_ptr<Context> ctx, libusb_device_handle* handle, int iface, BulkPair eps)
        : ctx_(std::move(ctx)), handle_(handle), iface_(iface), eps_(eps) {
        // The thread starts in the body, after every member is constructed, so readLoop never sees
        // an uninitialised queue or flag.
        reader_ = std::thread([this] { readLoop(); });
    }

    // The reader must be stopped and joined before the interface is released and the handle
    // closed, because it keeps transferring on handle_.
    ~UsbLink() override {
        stop_ = true;
        reader_.join();
        libusb_release_interface(handle_, iface_);
        libusb_close(handle_);
    }

    SI_STATUS write(const uint8_t* data, uint32_t count, uint32_t* written,
                    uint32_t timeoutMs) override {
        // Serialising writes keeps one caller's bytes from being interleaved with another's on the
        // OUT endpoint.
        std::lock_guard<std::mutex> serial(writeMutex_);
        *written = 0;
        // After the device has gone, writes fail at once instead of waiting out their time-out.
        if (gone_) return SI_DEVICE_IO_FAILED;
        int done = 0;
        // libusb reads 0 as "wait for ever"; the shortest real wait stands in.
        int rc = libusb_bulk_transfer(handle_, eps_.out, const_cast<uint8_t*>(data), int(count),
                                      &done, std::max<uint32_t>(timeoutMs, 1));
        *written = uint32_t(std::max(done, 0));
        // markGone also wakes any reader blocked in read().
        if (rc == LIBUSB_ERROR_NO_DEVICE) markGone();
        if (rc != LIBUSB_SUCCESS) return statusFromLibusb(rc, UsbOp::Write);
        // A transfer that libusb reports as successful but short is still reported as a write
        // error.
        return *written == count ? SI_SUCCESS : SI_WRITE_ERROR;
    }

    SI_STATUS read(uint8_t* data, uint32_t count, uint32_t* got, uint32_t timeoutMs) override {
        // Readers queue up so that each gets a contiguous run of bytes.
        std::lock_guard<std::mutex> serial(readMutex_);
        // readMutex_ is held for the whole wait, but wait_until releases queueMutex_ so the reader
        // thread can keep appending meanwhile.
        std::unique_lock<std::mutex> lock(queueMutex_);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // With count 10 and 4 bytes queued at the deadline, n is 4, *got is 4 and the answer is
        // SI_READ_TIMED_OUT. A zero time-out checks the predicate once and returns.
        arrived_.wait_until(lock, deadline, [&] { return queue_.size() >= count || gone_; });
        size_t n = std::min<size_t>(count, queue_.size());
        std::copy_n(queue_.begin(), n, data);
        queue_.erase(queue_.begin(), queue_.begin() + std::ptrdiff_t(n));
        *got = uint32_t(n);
        if (n == count) return SI_SUCCESS;
        // Bytes queued before the device went are still handed out; only the shortfall turns into
        // the failure.
        return gone_ ? SI_DEVICE_IO_FAILED : SI_READ_TIMED_OUT;
    }

    SI_STATUS checkRxQueue(uint32_t* queued, uint32_t* status) override {
        std::lock_guard<std::mutex> lock(queueMutex_);
        *queued = uint32_t(queue_.size());
        // One value rather than a bit set: callers compare against overrun.
        *status = overrun_ ? SI_RX_OVERRUN : queue_.empty() ? SI_RX_NO_OVERRUN : SI_RX_READY;
        // Failure is reported only once the device is gone and the queue is drained, so data that
        // arrived before an unplug can still be counted and read.
        return gone_ && queue_.empty() ? SI_DEVICE_IO_FAILED : SI_SUCCESS;
    }

    SI_STATUS flush(bool /*transmit: writes are synchronous, nothing waits*/,
                    bool receive) override {
        if (receive) {
            std::lock_guard<std::mutex> lock(queueMutex_);
            queue_.clear();
            // The overrun flag is cleared together with the queue, so a flush resets the status to
            // no overrun.
            overrun_ = false;
        }
        return gone_ ? SI_DEVICE_IO_FAILED : SI_SUCCESS;
    }

private:
    void markGone() {
        std::lock_guard<std::mutex> lock(queueMutex_);
        gone_ = true;
        arrived_.notify_all();
    }

    void append(const uint8_t* data, size_t n) {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // With 65000 bytes queued and 1000 arriving, room is 536, so 536 are kept, 464 are dropped
        // and overrun_ is set.
        size_t room = kRxQueueLimit - std::min(kRxQueueLimit, queue_.size());
        size_t take = std::min(room, n);
        queue_.insert(queue_.end(), data, data + take);
        if (take < n) overrun_ = true;
        arrived_.notify_all();
    }

    void readLoop() {
        std::vector<uint8_t> buf(kReadChunk);
        int failures = 0;
        while (!stop_) {
            int got = 0;
            int rc =
                libusb_bulk_transfer(handle_, eps_.in, buf.data(), kReadChunk, &got, kReaderPollMs);
            // Bytes that came in before a time-out or error are kept, not discarded.
            if (got > 0) append(buf.data(), size_t(got));
            if (rc == LIBUSB_SUCCESS || rc == LIBUSB_ERROR_TIMEOUT) {
                failures = 0;
                continue;
            }
            // An unplugged device ends the loop at once; markGone below then fails pending and
            // later calls.
            if (rc == LIBUSB_ERROR_NO_DEVICE) break;
            // A stalled endpoint is cleared so that the next poll can succeed.
            if (rc == LIBUSB_ERROR_PIPE) libusb_clear_halt(handle_, eps_.in);
            // A pipe that keeps failing is as good as unplugged; pausing
            // keeps a broken device from spinning this thread.
            if (++failures > 50) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // When the destructor stopped the loop, the link is not marked gone; only a device failure
        // does that.
        if (!stop_) markGone();
    }

    std::shared_ptr<Context> ctx_;  // libusb_exit must wait for the last link
    libusb_device_handle* handle_;
    int iface_;
    BulkPair eps_;

    std::mutex readMutex_, writeMutex_;
    std::mutex queueMutex_;
    std::condition_variable arrived_;
    std::deque<uint8_t> queue_;
    bool overrun_ = false;
    // Set under queueMutex_ so the wait predicate sees it, but read without the lock in write and
    // flush.
    std::atomic<bool> gone_{false};

    std::atomic<bool> stop_{false};
    std::thread reader_;
};

class UsbBackend final : public Backend {
public:
    UsbBackend(std::shared_ptr<Context> ctx, std::vector<UsbId> ids)
        : ctx_(std::move(ctx)), ids_(std::move(ids)) {}

    // The callback is deregistered before the event thread stops, so no new events are queued
    // while it winds down.
    ~UsbBackend() override {
        if (hotplugRegistered_) libusb_hotplug_deregister_callback(ctx_->ctx, hotplugHandle_);
        stopEvents_ = true;
        if (events_.joinable()) events_.join();
    }

    // Every call enumerates afresh, so the count reflects the bus at this moment.
    SI_STATUS deviceCount(uint32_t* count) override {
        *count = uint32_t(enumerate().size());
        return SI_SUCCESS;
    }

    SI_STATUS productString(uint32_t deviceNum, uint32_t option, std::string* out) override {
        out->clear();
        auto devices = enumerate();
        // deviceNum indexes the sorted enumeration taken now; the same number can name another
        // device after a plug or unplug.
        if (deviceNum >= devices.size()) return SI_DEVICE_NOT_FOUND;
        const Found& f = devices[deviceNum];
        switch (option) {
            case SI_RETURN_LINK_NAME:
                *out = f.linkName();
                return SI_SUCCESS;
            case SI_RETURN_VID:
                *out = hex4(f.vendor);
                return SI_SUCCESS;
            case SI_RETURN_PID:
                *out = hex4(f.product);
                return SI_SUCCESS;
            case SI_RETURN_SERIAL_NUMBER:
            case SI_RETURN_DESCRIPTION:
                return readStringDescriptor(f, option == SI_RETURN_SERIAL_NUMBER, out);
            default:
                return SI_INVALID_PARAMETER;
        }
    }

    SI_STATUS open(uint32_t deviceNum, std::unique_ptr<Link>* link) override {
        auto devices = enumerate();
        if (deviceNum >= devices.size()) return SI_DEVICE_NOT_FOUND;
        const Found& f = devices[deviceNum];
        libusb_device_handle* h = nullptr;
        int rc = libusb_open(f.device.get(), &h);
        if (rc != LIBUSB_SUCCESS) {
            noteOpenFailure(f, rc);
            return statusFromLibusb(rc, UsbOp::Open);
        }
        libusb_config_descriptor* cfg = nullptr;
        rc = libusb_get_active_config_descriptor(f.device.get(), &cfg);
        if (rc != LIBUSB_SUCCESS) {
            libusb_close(h);
            return statusFromLibusb(rc, UsbOp::Open);
        }
        std::optional<BulkPair> eps;
        int iface = 0;
        // Only the first interface and its first alternate setting are searched for endpoints.
        if (cfg->bNumInterfaces > 0 && cfg->interface[0].num_altsetting > 0) {
            const libusb_interface_descriptor& alt = cfg->interface[0].altsetting[0];
            iface = alt.bInterfaceNumber;
            std::vector<EndpointInfo> endpoints;
            for (int i = 0; i < alt.bNumEndpoints; ++i) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[i];
                endpoints.push_back({ep.bEndpointAddress, ep.bmAttributes, ep.wMaxPacketSize});
            }
            eps = findBulkPair(endpoints);
        }
        libusb_free_config_descriptor(cfg);
        if (!eps) {
            std::fprintf(stderr,
                         "siusbxp: %s has no bulk IN/OUT endpoint pair on its first interface\n",
                         f.linkName().c_str());
            libusb_close(h);
            return SI_DEVICE_IO_FAILED;
        }
        // Not supported off Linux; claiming then fails with BUSY if a
        // kernel driver really holds the interface.
        libusb_set_auto_detach_kernel_driver(h, 1);
        // A failed claim closes the handle again, so no half-opened device is left behind.
        rc = libusb_claim_interface(h, iface);
        if (rc != LIBUSB_SUCCESS) {
            std::fprintf(stderr, "siusbxp: cannot claim %s: %s\n", f.linkName().c_str(),
                         libusb_error_name(rc));
            libusb_close(h);
            return statusFromLibusb(rc, UsbOp::Open);
        }
        *link = std::make_unique<UsbLink>(ctx_, h, iface, *eps);
        return SI_SUCCESS;
    }

    // hotplugMutex_ serialises registration changes; listenerMutex_ is separate so eventLoop can
    // copy the listener without waiting on a registration in progress.
    void setHotplugListener(HotplugListener listener) override {
        std::lock_guard<std::mutex> lock(hotplugMutex_);
        bool wanted = bool(listener);
        {
            std::lock_guard<std::mutex> l(listenerMutex_);
            listener_ = std::move(listener);
        }
        // The listener is still stored without hot-plug support or a context, but no events will
        // ever reach it.
        if (!ctx_->ctx || !libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) return;
        if (wanted && !hotplugRegistered_) {
            int rc = libusb_hotplug_register_callback(
                ctx_->ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                LIBUSB_HOTPLUG_MATCH_ANY, &UsbBackend::onHotplug, this, &hotplugHandle_);
            if (rc != LIBUSB_SUCCESS) {
                std::fprintf(stderr, "siusbxp: no USB hot-plug notifications: %s\n",
                             libusb_error_name(rc));
                return;
            }
            hotplugRegistered_ = true;
            // The event thread starts with the first registration and is kept even after
            // deregistration; only the destructor stops it.
            if (!events_.joinable()) events_ = std::thread([this] { eventLoop(); });
        } else if (!wanted && hotplugRegistered_) {
            libusb_hotplug_deregister_callback(ctx_->ctx, hotplugHandle_);
            hotplugRegistered_ = false;
        }
    }

private:
    std::vector<Found> enumerate() {
        std::vector<Found> found;
        if (!ctx_->ctx) return found;
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(ctx_->ctx, &list);
        if (n < 0) return found;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d;
            if (libusb_get_device_descriptor(list[i], &d) != LIBUSB_SUCCESS) continue;
            if (!matchesUsbIds(ids_, d.idVendor, d.idProduct)) continue;
            found.push_back({DeviceRef(libusb_ref_device(list[i])), libusb_get_bus_number(list[i]),
                             portsOf(list[i]), d.idVendor, d.idProduct});
        }
        libusb_free_device_list(list, 1);
        // The kernel's list order is not stable; place on the bus is.
        std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
            // Bus first, then the port path compared element by element: bus 1 ports {2} sorts
            // before bus 1 ports {2,1}, which sorts before bus 2 ports {1}.
            return std::tie(a.bus, a.ports) < std::tie(b.bus, b.ports);
        });
        return found;
    }

    SI_STATUS readStringDescriptor(const Found& f, bool serial, std::string* out) {
        libusb_device_descriptor d;
        int rc = libusb_get_device_descriptor(f.device.get(), &d);
        if (rc != LIBUSB_SUCCESS) return statusFromLibusb(rc, UsbOp::Control);
        uint8_t index = serial ? d.iSerialNumber : d.iProduct;
        // A missing descriptor yields an empty string with success, not an error.
        if (index == 0) return SI_SUCCESS;  // the device has no such string
        libusb_device_handle* h = nullptr;
        rc = libusb_open(f.device.get(), &h);
        if (rc != LIBUSB_SUCCESS) {
            noteOpenFailure(f, rc);
            return statusFromLibusb(rc, UsbOp::Open);
        }
        // The text is capped at SI_MAX_DEVICE_STRLEN bytes, the same size as the caller's buffer.
        unsigned char text[SI_MAX_DEVICE_STRLEN];
        int n = libusb_get_string_descriptor_ascii(h, index, text, sizeof text);
        libusb_close(h);
        if (n < 0) return statusFromLibusb(n, UsbOp::Control);
        out->assign(reinterpret_cast<const char*>(text), size_t(n));
        return SI_SUCCESS;
    }

    void noteOpenFailure(const Found& f, int rc) {
        // exchange lets only the first permission failure for this backend print the hint.
        if (rc == LIBUSB_ERROR_ACCESS && !accessHintGiven_.exchange(true)) {
            std::fprintf(stderr,
                         "siusbxp: no permission to open %s; install the udev rule "
                         "70-scopesuite.rules (see platform/usbxpress/README.md)\n",
                         f.linkName().c_str());
        }
    }

    // Always returns 0, which tells libusb to keep this callback registered.
    static int LIBUSB_CALL onHotplug(libusb_context*, libusb_device* dev,
                                     libusb_hotplug_event event, void* self) {
        auto* backend = static_cast<UsbBackend*>(self);
        libusb_device_descriptor d;
        if (libusb_get_device_descriptor(dev, &d) != LIBUSB_SUCCESS) return 0;
        // Devices outside the id list are filtered here, so the listener hears only about
        // instruments this backend would enumerate.
        if (!matchesUsbIds(backend->ids_, d.idVendor, d.idProduct)) return 0;
        auto ports = portsOf(dev);
        // Delivered later from eventLoop, outside libusb's event handling, so
        // that a listener may open devices and transfer. Any thread that
        // handles libusb events (a link's reader too) may get here.
        std::lock_guard<std::mutex> l(backend->pendingMutex_);
        backend->pending_.emplace_back(
            event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED,
            usbLinkName(libusb_get_bus_number(dev), ports.data(), int(ports.size())));
        return 0;
    }

    // The 200 ms event time-out bounds how long the destructor waits for stopEvents_ to be
    // noticed.
    void eventLoop() {
        while (!stopEvents_) {
            timeval tv{0, 200000};
            libusb_handle_events_timeout_completed(ctx_->ctx, &tv, nullptr);
            std::vector<std::pair<bool, std::string>> events;
            {
                std::lock_guard<std::mutex> l(pendingMutex_);
                // Swapping takes the whole batch at once while holding the lock only briefly, so
                // onHotplug is never blocked for long.
                events.swap(pending_);
            }
            HotplugListener listener;
            {
                std::lock_guard<std::mutex> l(listenerMutex_);
                // The copy lets the listener run without holding listenerMutex_, so
                // setHotplugListener is not blocked while callbacks run.
                listener = listener_;
            }
            // Events drained while no listener is set are dropped, not kept for a later listener.
            if (!listener) continue;
            for (auto& [arrived, name] : events) listener(arrived, name);
        }
    }

    std::shared_ptr<Context> ctx_;
    const std::vector<UsbId> ids_;
    std::atomic<bool> accessHintGiven_{false};

    std::mutex hotplugMutex_;
    std::mutex listenerMutex_;
    HotplugListener listener_;
    bool hotplugRegistered_ = false;
    libusb_hotplug_callback_handle hotplugHandle_{};
    std::mutex pendingMutex_;
    std::vector<std::pair<bool, std::string>> pending_;
    std::atomic<bool> stopEvents_{false};
    std::thread events_;
};

}  // namespace

std::shared_ptr<Backend> makeUsbBackend(const char* idsSetting) {
    auto ctx = std::make_shared<Context>();
    std::string error;
    // An unset or empty setting falls back to kDefaultUsbIds.
    auto ids = parseUsbIds(idsSetting && *idsSetting ? idsSetting : kDefaultUsbIds, &error);
    if (!ids) {
        std::fprintf(stderr, "siusbxp: SCOPE_USB_IDS: %s; no USB devices will be used\n",
                     error.c_str());
        // libusb is never initialised on this path, so the backend's context stays null and it
        // reports no devices.
        return std::make_shared<UsbBackend>(ctx, std::vector<UsbId>{});
    }
    int rc = libusb_init(&ctx->ctx);
    if (rc != LIBUSB_SUCCESS) {
        // Clearing ctx makes the backend report zero devices instead of calling into a failed
        // context.
        ctx->ctx = nullptr;
        std::fprintf(stderr, "siusbxp: USB is not available here (%s); no USB devices\n",
                     libusb_error_name(rc));
    }
    return std::make_shared<UsbBackend>(ctx, std::move(*ids));
}

}  // namespace usbx
