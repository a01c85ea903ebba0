/*
 * Simulates a bench of virtual USB instruments behind the usbx::Backend interface. Bench owns an
 * Impl that holds, under one mutex, the device list, a virtual clock and a timed task queue
 * drained by a lazily started event thread, which delivers hot-plug notifications and performs
 * delayed re-attaches. SimBackend counts and opens the devices that are present, and each open
 * yields a SimLink whose reads and writes reach the Device under that same mutex, with cv waking
 * any blocked reader. Each link remembers the device session it opened; detaching bumps the
 * session, so older links fail from then on. Bench's public methods configure the bench, inject
 * faults and inspect devices by id.
 */
#include "simulator/bench.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "platform/instrument/keys.h"
#include "simulator/clock.h"
#include "simulator/config.h"
#include "simulator/device.h"

namespace sim {

using Steady = std::chrono::steady_clock;

namespace {

class SimBackend;

}  // namespace

// Shared state of the bench. The device list, clock, tasks and flags are touched only under m; the
// listener has its own mutex so that delivery can run while m is released.
struct Bench::Impl {
    mutable std::mutex m;
    std::condition_variable cv;  // queue contents, writes, plugging
    VirtualClock clock;
    std::vector<std::shared_ptr<Device>> devices;
    // Delay in virtual milliseconds before a restarted device returns; restartDelay divides it by
    // the clock speed.
    uint32_t reenumerationMs = 300;
    Steady::duration commandTimeout = std::chrono::seconds(1);

    // Hot-plug notifications and delayed restarts, run by the event thread.
    struct Task {
        enum Kind { Notify, Attach } kind = Notify;
        bool arrived = false;
        std::string linkName;
        std::weak_ptr<Device> device;
        // An Attach task runs only if the device's generation still equals this value, so any
        // detach, attach or install in between cancels it.
        uint64_t generation = 0;
        bool forceBootloader = false;
    };
    // Ordered by due time, with the sequence number as a tie-break, so tasks due at the same
    // instant run in the order they were scheduled, and begin() is always the next task due.
    std::multimap<std::pair<Steady::time_point, uint64_t>, Task> tasks;
    uint64_t taskSeq = 0;
    std::condition_variable taskCv;
    std::condition_variable idleCv;
    // True while a task is being handled, including while m is released for a delivery, so
    // waitForEvents does not report idle mid-task.
    bool eventBusy = false;
    std::thread eventThread;
    // Atomic because setHotplugListener reads it without holding m.
    std::atomic<std::thread::id> eventThreadId{};

    std::mutex listenerMutex;  // guards `listener`
    std::mutex deliveryMutex;  // held while a notification is delivered
    usbx::HotplugListener listener;

    std::unique_ptr<usbx::Backend> backend;

    // --- under m ---
    std::shared_ptr<Device> find(const std::string& id) const {
        // Callers hold m. An unknown id throws invalid_argument, which the public Bench methods
        // pass on to their callers.
        for (const auto& d : devices)
            if (d->id() == id) return d;
        throw std::invalid_argument("no virtual device \"" + id + "\"");
    }
    // Counts only present devices, in list order. With A present, B absent and C present, number 1
    // yields C; a number past the end yields nullptr.
    std::shared_ptr<Device> present(uint32_t number) const {
        for (const auto& d : devices) {
            if (!d->present) continue;
            if (number == 0) return d;
            --number;
        }
        return nullptr;
    }

    void schedule(Steady::time_point due, Task task) {
        tasks.emplace(std::make_pair(due, ++taskSeq), std::move(task));
        // The event thread starts with the first task and is never joined; it lives as long as the
        // process.
        if (!eventThread.joinable()) {
            eventThread = std::thread([this] { runEvents(); });
            eventThreadId = eventThread.get_id();
        }
        taskCv.notify_all();
    }

    void notify(bool arrived, const std::string& linkName) {
        Task t;
        t.kind = Task::Notify;
        t.arrived = arrived;
        t.linkName = linkName;
        schedule(Steady::now(), std::move(t));
    }

    // 300 ms at speed 2 gives 150 ms of real time; while the clock is jumping a restart is due at
    // once.
    Steady::duration restartDelay() const {
        if (clock.jumping()) return Steady::duration::zero();
        return std::chrono::duration_cast<Steady::duration>(
            std::chrono::duration<double, std::milli>(reenumerationMs / clock.speed()));
    }

    // Off the bus: links die, the removal is announced.
    void detach(Device& d) {
        // Bumped even when the device is already absent, so unplugging during a restart's delay
        // cancels the pending re-attach.
        ++d.generation;
        if (!d.present) return;
        const std::string link = d.linkName();
        d.powerOff();
        d.present = false;
        d.open = false;
        // A new session makes every link opened earlier report SI_DEVICE_IO_FAILED.
        ++d.session;
        notify(false, link);
        cv.notify_all();
    }

    // Does nothing when the device is already present, and then the generation is left alone.
    // install passes announce false, so the initial devices raise no arrival notifications.
    void attach(Device& d, bool forceBootloader, bool announce) {
        if (d.present) return;
        ++d.generation;
        d.powerOn(forceBootloader);
        d.present = true;
        if (announce) notify(true, d.linkName());
        cv.notify_all();
    }

    // Leaves the bus now and comes back after the re-enumeration delay.
    void restart(const std::shared_ptr<Device>& d, bool forceBootloader) {
        // detach bumps the generation first, and the task records the new value, so only this
        // restart's attach is honoured.
        detach(*d);
        Task t;
        t.kind = Task::Attach;
        t.device = d;
        t.generation = d->generation;
        t.forceBootloader = forceBootloader;
        schedule(Steady::now() + restartDelay(), std::move(t));
    }

    // Turns the outcome of a host write into bus activity; restarts leave the bus now and return
    // after restartDelay.
    void apply(const std::shared_ptr<Device>& d, Device::Effect effect) {
        switch (effect) {
            case Device::Effect::None:
                break;
            case Device::Effect::SwitchToBootloader:
                restart(d, true);
                break;
            case Device::Effect::Reset:
                restart(d, false);
                break;
            case Device::Effect::Interrupted:
                // The device either comes back by itself or stays off the bus until replug is
                // called.
                if (d->interruptReplug())
                    restart(d, false);
                else
                    detach(*d);
                break;
        }
    }

    // Runs forever holding m except while waiting or delivering. Each wait loops back to recheck,
    // because a task due earlier may have been scheduled in the meantime.
    void runEvents() {
        std::unique_lock lock(m);
        for (;;) {
            if (tasks.empty()) {
                taskCv.wait(lock);
                continue;
            }
            auto it = tasks.begin();
            if (it->first.first > Steady::now()) {
                taskCv.wait_until(lock, it->first.first);
                continue;
            }
            Task task = std::move(it->second);
            tasks.erase(it);
            eventBusy = true;
            if (task.kind == Task::Attach) {
                auto d = task.device.lock();
                // Devices removed from the bench, or already destroyed, are skipped even when
                // their generation still matches.
                const bool known =
                    d && std::find(devices.begin(), devices.end(), d) != devices.end();
                if (known && d->generation == task.generation)
                    attach(*d, task.forceBootloader, true);
            } else {
                // The listener runs without m, so it may call back into the backend, which locks
                // m, without deadlocking.
                lock.unlock();
                deliver(task.arrived, task.linkName);
                lock.lock();
            }
            eventBusy = false;
            idleCv.notify_all();
        }
    }

    // Copies the listener under listenerMutex and calls the copy with only deliveryMutex held, so
    // a listener can replace itself from inside the call.
    void deliver(bool arrived, const std::string& linkName) {
        std::lock_guard delivery(deliveryMutex);
        usbx::HotplugListener l;
        {
            std::lock_guard g(listenerMutex);
            l = listener;
        }
        if (!l) return;
        try {
            l(arrived, linkName);
        } catch (...) {
            // A listener's failure is its own; the bench keeps running.
        }
    }

    // If building a Device throws, the old devices are untouched. Old devices are retired
    // silently: their generation and session move on, which cancels pending attaches and kills
    // their links, but no removal notification is sent.
    void install(BenchSetup setup) {
        // Devices are built first so that a bad signal leaves the bench as it was.
        const instrument::Keys keys = instrument::keys();
        std::vector<std::shared_ptr<Device>> built;
        for (auto& s : setup.devices) built.push_back(std::make_shared<Device>(std::move(s), keys));
        for (auto& d : devices) {
            ++d->generation;
            ++d->session;
            d->present = false;
            d->open = false;
            d->powerOff();
        }
        devices = std::move(built);
        // A configuration describes the whole bench: what it leaves out
        // takes the default, not what an earlier one said.
        clock.setSpeed(setup.speed.value_or(1.0));
        reenumerationMs = setup.reenumerationMs.value_or(300);
        // Unlike setCommandTimeout, a configured value of 0 is not raised to 1 ms.
        commandTimeout = std::chrono::milliseconds(setup.commandTimeoutMs.value_or(1000));
        for (auto& d : devices) {
            d->setCommandTimeout(commandTimeout);
            if (!d->startsUnplugged()) attach(*d, false, false);
        }
        cv.notify_all();
    }
};

namespace {

// One open handle to a device. It keeps the device alive through a shared_ptr and works only while
// the device is present and in the session captured at open.
class SimLink final : public usbx::Link {
public:
    SimLink(Bench::Impl* impl, std::shared_ptr<Device> device)
        : impl_(impl), device_(std::move(device)), session_(device_->session) {}

    ~SimLink() override {
        std::lock_guard lock(impl_->m);
        // A handle from an earlier session leaves alone the open flag that a newer handle may own.
        if (alive()) device_->open = false;
    }

    SI_STATUS write(const uint8_t* data, uint32_t count, uint32_t* written, uint32_t) override {
        // Zeroed first so the caller sees 0 written on every failure path.
        if (written) *written = 0;
        if (!written || (!data && count > 0)) return SI_INVALID_PARAMETER;
        if (count > SI_MAX_WRITE_SIZE) return SI_INVALID_REQUEST_LENGTH;
        std::lock_guard lock(impl_->m);
        if (!alive()) return SI_DEVICE_IO_FAILED;
        uint32_t n = count;
        // A WriteError fault drops the whole write; any other fault truncates it, so 64 bytes with
        // an amount of 10 delivers 10 and reports 10 written.
        if (auto fault = device_->takeLinkFault(false)) {
            if (fault->kind == LinkFaultKind::WriteError) return SI_WRITE_ERROR;
            n = std::min(count, fault->amount);
        }
        const auto effect = device_->hostWrite(data, n, impl_->clock.now(), Steady::now());
        *written = n;
        // The effect may take the device off the bus, which makes this link dead for its next
        // call.
        impl_->apply(device_, effect);
        impl_->cv.notify_all();
        return SI_SUCCESS;
    }

    SI_STATUS read(uint8_t* data, uint32_t count, uint32_t* got, uint32_t timeoutMs) override {
        if (got) *got = 0;
        if (!got || (!data && count > 0)) return SI_INVALID_PARAMETER;
        if (count > SI_MAX_READ_SIZE) return SI_INVALID_REQUEST_LENGTH;
        std::unique_lock lock(impl_->m);
        if (!alive()) return SI_DEVICE_IO_FAILED;
        VirtualClock& clock = impl_->clock;
        Device& dev = *device_;

        const auto fault = dev.takeLinkFault(true);
        const bool timeoutFault = fault && fault->kind == LinkFaultKind::ReadTimeout;
        const bool shortRead = fault && fault->kind == LinkFaultKind::ShortRead;
        // Clamps the short-read size to between 1 and count: with count 64, an amount of 0 gives 1
        // and an amount of 100 gives 64.
        const uint32_t want =
            shortRead ? std::clamp<uint32_t>(fault->amount, 1, std::max(count, 1u)) : count;

        // Two deadlines: the real one bounds waiting while the clock runs, and the virtual one
        // bounds jumps while it is jumping.
        const auto realDeadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
        const double virtualDeadline = clock.now() + timeoutMs / 1000.0;
        double prevTime = -1;
        size_t prevHave = 0;
        double creep = 1e-7;

        for (;;) {
            if (!alive()) return SI_DEVICE_IO_FAILED;
            const double now = clock.now();
            dev.catchUp(now);
            const size_t have = dev.rx.size();
            // A zero-length read returns success at once, after the device has caught up.
            if (count == 0) return SI_SUCCESS;
            if (!timeoutFault && (have >= want || (shortRead && have > 0))) {
                *got = static_cast<uint32_t>(dev.rx.pop(data, std::min<size_t>(have, want)));
                return SI_SUCCESS;
            }
            // In jumping mode the reader advances the virtual clock itself instead of waiting. If
            // no output is due before the virtual deadline, it jumps straight to the deadline and
            // times out.
            if (clock.jumping()) {
                const double next = timeoutFault ? -1 : dev.nextOutputTime();
                if (next < 0 || next > virtualDeadline) {
                    clock.advanceTo(virtualDeadline);
                    dev.catchUp(clock.now());
                    break;
                }
                double target = std::max(next, now);
                // A stream: jump close to where enough bytes will be there
                // instead of one sample group at a time.
                if (prevTime >= 0 && now > prevTime && have > prevHave) {
                    // For example, 100 bytes at t=0.010 and 300 at t=0.011 give 200000 B/s. With
                    // want 1000, the remaining 700 bytes put the target at now+0.00315; the factor
                    // of 0.9 lands just short of the point where the bytes are complete.
                    const double rate = static_cast<double>(have - prevHave) / (now - prevTime);
                    target = std::max(target, now + 0.9 * static_cast<double>(want - have) / rate);
                }
                if (target <= now) {
                    // The step doubles, 1e-7, 2e-7, 4e-7 and so on, for as long as the device
                    // reports output already due, and resets once a real target lies ahead.
                    target = now + creep;  // make progress even if the front end lags
                    creep *= 2;
                } else {
                    creep = 1e-7;
                }
                prevTime = now;
                prevHave = have;
                clock.advanceTo(std::min(target, virtualDeadline));
                continue;
            }
            const auto realNow = Steady::now();
            if (realNow >= realDeadline) break;
            auto wake = realDeadline;
            if (!timeoutFault) {
                const double next = dev.nextOutputTime();
                // Waking at least 1 ms from now keeps a due or late output time from turning the
                // wait into a spin. Writes, plugging changes and speed changes also notify cv.
                if (next >= 0)
                    wake = std::min(wake, std::max(clock.realTimeOf(next),
                                                   realNow + std::chrono::milliseconds(1)));
            }
            impl_->cv.wait_until(lock, wake);
        }
        // On a timeout the bytes already queued, up to count rather than want, are returned along
        // with SI_READ_TIMED_OUT; a timeout fault returns none.
        if (!alive()) return SI_DEVICE_IO_FAILED;
        if (!timeoutFault)
            *got = static_cast<uint32_t>(dev.rx.pop(data, std::min<size_t>(dev.rx.size(), count)));
        return SI_READ_TIMED_OUT;
    }

    SI_STATUS checkRxQueue(uint32_t* queued, uint32_t* status) override {
        if (queued) *queued = 0;
        if (status) *status = SI_RX_NO_OVERRUN;
        if (!queued || !status) return SI_INVALID_PARAMETER;
        std::lock_guard lock(impl_->m);
        if (!alive()) return SI_DEVICE_IO_FAILED;
        device_->catchUp(impl_->clock.now());
        *queued = static_cast<uint32_t>(device_->rx.size());
        *status =
            device_->rx.overrun() ? SI_RX_OVERRUN : (*queued > 0 ? SI_RX_READY : SI_RX_NO_OVERRUN);
        return SI_SUCCESS;
    }

    // The first argument is not used; only the receive side has anything to clear.
    SI_STATUS flush(bool, bool receive) override {
        std::lock_guard lock(impl_->m);
        if (!alive()) return SI_DEVICE_IO_FAILED;
        // Host-to-device bytes are handed to the device at once, so there is
        // never anything to drop on the transmit side.
        if (receive) {
            device_->catchUp(impl_->clock.now());
            device_->flushReceive();
        }
        return SI_SUCCESS;
    }

private:
    bool alive() const { return device_->present && device_->session == session_; }

    Bench::Impl* impl_;
    std::shared_ptr<Device> device_;
    uint64_t session_;
};

class SimBackend final : public usbx::Backend {
public:
    explicit SimBackend(Bench::Impl* impl) : impl_(impl) {}

    // Counts only present devices, which are the same ones present() numbers.
    SI_STATUS deviceCount(uint32_t* count) override {
        if (!count) return SI_INVALID_PARAMETER;
        std::lock_guard lock(impl_->m);
        *count = static_cast<uint32_t>(std::count_if(impl_->devices.begin(), impl_->devices.end(),
                                                     [](const auto& d) { return d->present; }));
        return SI_SUCCESS;
    }

    // Device numbers are positions among the present devices, so the same number can name a
    // different device after any plug change.
    SI_STATUS productString(uint32_t number, uint32_t option, std::string* out) override {
        if (!out) return SI_INVALID_PARAMETER;
        std::lock_guard lock(impl_->m);
        auto d = impl_->present(number);
        if (!d) return SI_DEVICE_NOT_FOUND;
        switch (option) {
            case SI_RETURN_SERIAL_NUMBER:
                *out = d->serial();
                break;
            case SI_RETURN_DESCRIPTION:
                *out = "USB Oscilloscope (virtual)";
                break;
            case SI_RETURN_LINK_NAME:
                *out = d->linkName();
                break;
            case SI_RETURN_VID:
                *out = "10C4";
                break;
            case SI_RETURN_PID:
                *out = "EA61";
                break;
            default:
                return SI_INVALID_PARAMETER;
        }
        return SI_SUCCESS;
    }

    SI_STATUS open(uint32_t number, std::unique_ptr<usbx::Link>* link) override {
        if (!link) return SI_INVALID_PARAMETER;
        std::lock_guard lock(impl_->m);
        auto d = impl_->present(number);
        if (!d) return SI_DEVICE_NOT_FOUND;
        // The bridge driver lets one handle own a device at a time.
        if (d->open) return SI_DEVICE_IO_FAILED;
        d->open = true;
        *link = std::make_unique<SimLink>(impl_, d);
        return SI_SUCCESS;
    }

    void setHotplugListener(usbx::HotplugListener listener) override {
        // After this returns no notification reaches the old listener, unless
        // it is called from inside that listener.
        std::unique_lock<std::mutex> delivery(impl_->deliveryMutex, std::defer_lock);
        // On the event thread, inside the listener, deliver already holds deliveryMutex, and
        // locking it again would deadlock.
        if (std::this_thread::get_id() != impl_->eventThreadId) delivery.lock();
        std::lock_guard g(impl_->listenerMutex);
        impl_->listener = std::move(listener);
    }

private:
    Bench::Impl* impl_;
};

}  // namespace

// ---------------------------------------------------------------------------

Bench::Bench() : impl_(new Impl) {
    // The backend exists before configuration, so a failed configuration still leaves a usable
    // backend with no devices.
    impl_->backend = std::make_unique<SimBackend>(impl_);
    const char* env = std::getenv("SCOPE_SIM");
    try {
        if (env && *env)
            configure(std::string_view(env));
        else
            configureDefault();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "scopesim: %s; no virtual instrument is attached\n", e.what());
    }
}

// The bench lives for the whole process (bridge handles may outlive any
// static destructor order), so this never runs.
Bench::~Bench() = default;

Bench& Bench::instance() {
    // Deliberately leaked; the function-local static is initialised once, even when several
    // threads call it first.
    static Bench* bench = new Bench();
    return *bench;
}

usbx::Backend& Bench::backend() {
    return *impl_->backend;
}

void Bench::configure(const nlohmann::json& config) {
    // Parsing happens outside the lock; only the install step holds m.
    BenchSetup setup = parseBenchSetup(config);
    std::lock_guard lock(impl_->m);
    impl_->install(std::move(setup));
}

void Bench::configure(std::string_view text) {
    configure(readConfigText(text));
}

void Bench::configureDefault() {
    configure(defaultConfig());
}

std::string Bench::addDevice(const nlohmann::json& device) {
    std::lock_guard lock(impl_->m);
    // The number passed is the next position in the list, for example 3 when two devices exist.
    // Duplicate ids are rejected before any device is built.
    DeviceSetup setup = parseDeviceSetup(device, static_cast<int>(impl_->devices.size()) + 1);
    const std::string id = setup.family + "_" + setup.rest;
    for (const auto& d : impl_->devices)
        if (d->id() == id)
            throw std::invalid_argument("device " + id + ": the serial is used twice");
    auto d = std::make_shared<Device>(std::move(setup), instrument::keys());
    d->setCommandTimeout(impl_->commandTimeout);
    impl_->devices.push_back(d);
    // Unlike install, adding a device announces its arrival.
    if (!d->startsUnplugged()) impl_->attach(*d, false, true);
    return id;
}

void Bench::removeDevice(const std::string& id) {
    std::lock_guard lock(impl_->m);
    auto d = impl_->find(id);
    // Detaching first announces the removal and cancels pending re-attaches; existing links stay
    // dead because the device is no longer present.
    impl_->detach(*d);
    impl_->devices.erase(std::find(impl_->devices.begin(), impl_->devices.end(), d));
}

std::vector<std::string> Bench::devices() const {
    std::lock_guard lock(impl_->m);
    std::vector<std::string> ids;
    for (const auto& d : impl_->devices) ids.push_back(d->id());
    return ids;
}

void Bench::setSpeed(double factor) {
    // The negated comparison also rejects NaN.
    if (!(factor >= 0) || factor > 1e6)
        throw std::invalid_argument("speed factor must be from 0 to 1e6");
    std::lock_guard lock(impl_->m);
    impl_->clock.setSpeed(factor);
    // Wakes real-time readers so they recompute their wake time at the new speed.
    impl_->cv.notify_all();
}

double Bench::speed() const {
    std::lock_guard lock(impl_->m);
    return impl_->clock.speed();
}

double Bench::now() const {
    std::lock_guard lock(impl_->m);
    return impl_->clock.now();
}

void Bench::setReenumerationDelay(uint32_t ms) {
    std::lock_guard lock(impl_->m);
    impl_->reenumerationMs = ms;
}

void Bench::setCommandTimeout(uint32_t ms) {
    std::lock_guard lock(impl_->m);
    // Raised to at least 1 ms, and pushed to every existing device.
    impl_->commandTimeout = std::chrono::milliseconds(std::max<uint32_t>(ms, 1));
    for (auto& d : impl_->devices) d->setCommandTimeout(impl_->commandTimeout);
}

void Bench::setSignal(const std::string& id, int channel, const nlohmann::json& description) {
    std::lock_guard lock(impl_->m);
    auto d = impl_->find(id);
    // Catching up first means samples up to the current virtual time are produced under the old
    // description.
    d->catchUp(impl_->clock.now());
    d->setSignal(channel, description);
}

void Bench::setExternalTrigger(const std::string& id, const nlohmann::json& description,
                               double threshold) {
    std::lock_guard lock(impl_->m);
    auto d = impl_->find(id);
    d->catchUp(impl_->clock.now());
    d->setExternalTrigger(description, threshold);
}

void Bench::setOldBoard(const std::string& id, bool old) {
    std::lock_guard lock(impl_->m);
    impl_->find(id)->setOldBoard(old);
}

void Bench::setDigital(const std::string& id, const nlohmann::json& description) {
    std::lock_guard lock(impl_->m);
    auto d = impl_->find(id);
    d->catchUp(impl_->clock.now());
    d->setDigital(description);
}

uint16_t Bench::digitalInputs(const std::string& id, double t) const {
    std::lock_guard lock(impl_->m);
    return impl_->find(id)->digitalInputs(t);
}

void Bench::unplug(const std::string& id) {
    std::lock_guard lock(impl_->m);
    impl_->detach(*impl_->find(id));
}

void Bench::replug(const std::string& id) {
    std::lock_guard lock(impl_->m);
    // No-op when the device is present; it always comes back in its normal mode and announces the
    // arrival.
    impl_->attach(*impl_->find(id), false, true);
}

void Bench::addReplyFault(const std::string& id, const ReplyFault& fault) {
    std::lock_guard lock(impl_->m);
    impl_->find(id)->addReplyFault(fault);
}

void Bench::addLinkFault(const std::string& id, const LinkFault& fault) {
    std::lock_guard lock(impl_->m);
    impl_->find(id)->addLinkFault(fault);
}

void Bench::setGuidMismatch(const std::string& id, bool mismatch) {
    std::lock_guard lock(impl_->m);
    impl_->find(id)->setGuidMismatch(mismatch);
}

void Bench::setFlashProtectionStatus(const std::string& id, std::optional<uint8_t> status) {
    std::lock_guard lock(impl_->m);
    impl_->find(id)->setFlashProtectionStatus(status);
}

void Bench::floodRxQueue(const std::string& id, uint32_t count) {
    std::lock_guard lock(impl_->m);
    auto d = impl_->find(id);
    d->catchUp(impl_->clock.now());
    d->flood(count);
    // Wakes blocked readers so they see the flooded bytes.
    impl_->cv.notify_all();
}

void Bench::setBootloaderCrcErrors(const std::string& id, int pages) {
    std::lock_guard lock(impl_->m);
    // Negative page counts become 0.
    impl_->find(id)->setCrcErrors(std::max(pages, 0));
}

void Bench::interruptFlashAfter(const std::string& id, int halfPages, bool replug) {
    std::lock_guard lock(impl_->m);
    impl_->find(id)->setInterruptFlash(halfPages, replug);
}

void Bench::clearFaults(const std::string& id) {
    std::lock_guard lock(impl_->m);
    impl_->find(id)->clearFaults();
}

DeviceStatus Bench::status(const std::string& id) const {
    std::lock_guard lock(impl_->m);
    auto d = impl_->find(id);
    // Absent devices are reported as they are, without catching up.
    if (d->present) d->catchUp(impl_->clock.now());
    return d->status();
}

std::vector<uint8_t> Bench::flash(const std::string& id) const {
    std::lock_guard lock(impl_->m);
    return impl_->find(id)->flash();
}

std::vector<uint8_t> Bench::calibration(const std::string& id) const {
    std::lock_guard lock(impl_->m);
    return impl_->find(id)->calibration();
}

std::vector<uint8_t> Bench::memory(const std::string& id, int bank) const {
    // Checked before locking, so a bad bank throws without touching the bench.
    if (bank < 0 || bank > 1) throw std::invalid_argument("memory bank must be 0 or 1");
    std::lock_guard lock(impl_->m);
    return impl_->find(id)->bank(bank);
}

void Bench::setReadableMemory(const std::string& id, const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(impl_->m);
    impl_->find(id)->setReadableMemory(bytes);
}

std::vector<RequestRecord> Bench::requests(const std::string& id) const {
    std::lock_guard lock(impl_->m);
    const auto& r = impl_->find(id)->requests();
    // Copies the records so the caller holds no reference into the device once the lock is
    // released.
    return {r.begin(), r.end()};
}

void Bench::clearRequests(const std::string& id) {
    std::lock_guard lock(impl_->m);
    impl_->find(id)->clearRequests();
}

bool Bench::waitForEvents(uint32_t timeoutMs) {
    std::unique_lock lock(impl_->m);
    // The event thread would be waiting for itself, so the call fails at once.
    if (std::this_thread::get_id() == impl_->eventThreadId) return false;
    // Pending Attach tasks count as work, so this also waits out a restart's delay; it returns
    // false if the timeout passes first.
    return impl_->idleCv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return impl_->tasks.empty() && !impl_->eventBusy; });
}

}  // namespace sim

// C entry point; the first call constructs the bench and reads SCOPE_SIM.
extern "C" __attribute__((visibility("default"))) usbx::Backend* scope_sim_backend() {
    return &sim::Bench::instance().backend();
}
