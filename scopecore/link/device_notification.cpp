/*
 * Carries hot-plug events for one link name from the bridge library to a driver callback.
 * onHotplug filters the events under the Shared mutex and queues them. deliverLoop, on its own
 * thread, pops them one at a time and calls the callback with that mutex released. The object and
 * that thread each own a share of Shared, so either may outlive the other. controlMutex_ orders
 * create, destroy, enable and disable; where both mutexes are held, controlMutex_ is taken first.
 */
#include "scopecore/link/device_notification.h"

#include <strings.h>

#include <system_error>

#include "scopecore/log/log.h"

namespace scopecore::link {

namespace {

// A device that flaps faster than the driver can follow must not make the
// queue grow without bound. What matters is the latest state, and every
// handler is harmless when the device is already in the state it reports.
constexpr std::size_t kMaxQueuedEvents = 32;

}  // namespace

// Every field is guarded by m. threadId is set by the delivery thread so that IsNotificationThread
// can compare against it.
struct DeviceNotification::Shared {
    std::mutex m;
    std::condition_variable changed;
    std::deque<bool> events;  // true: arrival
    std::string linkName;
    // Cleared by DisableNotification, so events the library still reports are dropped here even if
    // unregistering fails.
    bool enabled = true;
    bool stop = false;
    std::thread::id threadId;
};

DeviceNotification::DeviceNotification(DeviceNotificationCallback* callback)
    : callback_(callback) {}

// Runs on the bridge library's thread, under its dispatch lock: it only
// queues, and never waits for anything but the queue's own short lock.
void DeviceNotification::onHotplug(void* context, int arrived, const char* linkName) {
    auto* shared = static_cast<Shared*>(context);
    if (!shared || !linkName) return;
    std::lock_guard<std::mutex> lock(shared->m);
    if (shared->stop || !shared->enabled) return;
    // Device paths differ in case between the places that report them.
    if (strcasecmp(linkName, shared->linkName.c_str()) != 0) return;
    // Drops the two oldest events to keep the queue at 32 at most: at 32 it falls to 30, and then
    // the push makes 31. The newest event is always queued.
    if (shared->events.size() >= kMaxQueuedEvents) {
        shared->events.pop_front();
        shared->events.pop_front();
    }
    shared->events.push_back(arrived != 0);
    shared->changed.notify_all();
}

void DeviceNotification::deliverLoop(std::shared_ptr<Shared> shared,
                                     DeviceNotificationCallback* callback) {
    std::unique_lock<std::mutex> lock(shared->m);
    shared->threadId = std::this_thread::get_id();
    for (;;) {
        // stop is tested first, so events still pending at destroy are never delivered.
        shared->changed.wait(lock, [&] { return shared->stop || !shared->events.empty(); });
        if (shared->stop) return;
        const bool arrived = shared->events.front();
        shared->events.pop_front();
        const std::string linkName = shared->linkName;
        // The callback runs without m held, so onHotplug keeps queuing and Disable or Destroy can
        // change the state meanwhile. A callback that destroys the watch would otherwise deadlock
        // on m.
        lock.unlock();
        if (arrived) {
            log().Warning("DeviceNotification::OnDeviceChange: The %s device was arrival",
                          linkName.c_str());
            // The callback pointer is the one captured when the thread started.
            if (callback) callback->OnDeviceArrival();
        } else {
            log().Warning("DeviceNotification::OnDeviceChange: The %s device was removed",
                          linkName.c_str());
            if (callback) callback->OnDeviceRemoved();
        }
        lock.lock();
    }
}

bool DeviceNotification::registerLocked() {
    // registration_ changes only on success, so a failure leaves the previous value.
    SI_HOTPLUG registration = nullptr;
    if (SI_RegisterHotplug(&DeviceNotification::onHotplug, shared_.get(), &registration) !=
        SI_SUCCESS) {
        log().Error(
            "DeviceNotification::RegisterNotification: An error in RegisterDeviceNotification()");
        return false;
    }
    registration_ = registration;
    return true;
}

bool DeviceNotification::unregisterLocked() {
    // Cleared before the result is known, so after a failed unregister IsEnabled reports false and
    // Enable registers again.
    const SI_HOTPLUG registration = registration_;
    registration_ = nullptr;
    return SI_UnregisterHotplug(registration) == SI_SUCCESS;
}

bool DeviceNotification::CreateDeviceNotification(const std::string& linkName) {
    // Called before taking controlMutex_, because Destroy takes that mutex itself.
    DestroyDeviceNotification();
    std::lock_guard<std::mutex> control(controlMutex_);
    shared_ = std::make_shared<Shared>();
    shared_->linkName = linkName;
    if (!registerLocked()) {
        log().Error(
            "DeviceNotification::CreateDeviceNotification: An error in RegisterNotification()");
        shared_.reset();
        return false;
    }
    try {
        // The thread receives its own copy of shared_, so it keeps Shared alive after a detach.
        thread_ = std::thread(&DeviceNotification::deliverLoop, shared_, callback_);
    } catch (const std::system_error&) {
        log().Error(
            "DeviceNotification::CreateDeviceNotification: An error in CreateEmptyWindow()");
        // Undoes the registration so the library no longer holds the context that is about to be
        // released.
        unregisterLocked();
        shared_.reset();
        return false;
    }
    return true;
}

void DeviceNotification::DestroyDeviceNotification() {
    std::shared_ptr<Shared> shared;
    std::thread thread;
    {
        std::lock_guard<std::mutex> control(controlMutex_);
        // If nothing was created or it was already destroyed, there is nothing to do, so repeated
        // calls and the destructor are harmless.
        if (!shared_) return;
        // After this no library thread can reach `shared` any more.
        if (registration_ && !unregisterLocked())
            log().Warning(
                "DeviceNotification::DestroyDeviceNotification: An error in "
                "UnregisterDeviceNotification()");
        // Moved out under the control lock; the join below runs after that lock is released, so a
        // callback that calls Enable or IsCreated cannot deadlock against it.
        shared = std::move(shared_);
        thread = std::move(thread_);
    }
    {
        std::lock_guard<std::mutex> lock(shared->m);
        shared->stop = true;
        shared->events.clear();
    }
    shared->changed.notify_all();
    if (!thread.joinable()) return;
    // From inside a callback the thread cannot wait for itself: it ends on
    // its own once that callback returns, touching only `shared`, which it
    // owns a share of.
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

bool DeviceNotification::EnableNotification() {
    std::lock_guard<std::mutex> control(controlMutex_);
    if (!shared_) {
        log().Error("DeviceNotification::EnableNotification: Impossible at an unspecifyed state");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(shared_->m);
        shared_->enabled = true;
    }
    // Already registered: only the enabled flag needed setting.
    if (registration_) return true;
    if (!registerLocked()) {
        log().Error("DeviceNotification::EnableNotification: An error in RegisterNotification()");
        return false;
    }
    return true;
}

bool DeviceNotification::DisableNotification() {
    std::lock_guard<std::mutex> control(controlMutex_);
    if (!shared_) return true;
    {
        std::lock_guard<std::mutex> lock(shared_->m);
        shared_->enabled = false;
        // An event that deliverLoop has already popped is still delivered after this.
        shared_->events.clear();
    }
    if (!registration_) return true;
    if (!unregisterLocked()) {
        log().Warning(
            "DeviceNotification::UnregisterNotification: An error in "
            "UnregisterDeviceNotification()");
        log().Error(
            "DeviceNotification::DisableNotification: An error in UnregisterNotification()");
        return false;
    }
    return true;
}

bool DeviceNotification::IsCreated() const {
    std::lock_guard<std::mutex> control(controlMutex_);
    return shared_ != nullptr;
}

bool DeviceNotification::IsEnabled() const {
    std::lock_guard<std::mutex> control(controlMutex_);
    // Reflects registration only; Shared's enabled flag is not consulted.
    return shared_ != nullptr && registration_ != nullptr;
}

std::string DeviceNotification::linkName() const {
    std::lock_guard<std::mutex> control(controlMutex_);
    return shared_ ? shared_->linkName : std::string();
}

bool DeviceNotification::IsNotificationThread() const {
    // Copies the pointer under controlMutex_ and releases it before taking the Shared mutex, so
    // the two locks are never held together here. After destroy this returns false, even on a
    // detached thread.
    std::shared_ptr<Shared> shared;
    {
        std::lock_guard<std::mutex> control(controlMutex_);
        shared = shared_;
    }
    if (!shared) return false;
    std::lock_guard<std::mutex> lock(shared->m);
    return shared->threadId == std::this_thread::get_id();
}

}  // namespace scopecore::link
