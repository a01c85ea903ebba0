/*
 * Turns the SiUSBXp library's hot-plug callbacks into Qt signals. start registers the static
 * callback with this watcher as its context. On the library's thread, callback appends an
 * (arrived, name) pair to pending_ under the mutex and posts a queued deliver. On the watcher's
 * thread, deliver empties the queue and emits one signal per event. stop and the destructor
 * unregister.
 */
#include "benchscope/shell/hotplug_watcher.h"

#include <QMetaObject>

#include "platform/usbxpress/SiUSBXp.h"

namespace bench::shell {

HotplugWatcher::HotplugWatcher(QObject* parent) : QObject(parent) {}

HotplugWatcher::~HotplugWatcher() {
    stop();
}

bool HotplugWatcher::start() {
    // A second start keeps the existing registration and reports success.
    if (registration_) return true;
    SI_HOTPLUG reg = nullptr;
    if (SI_RegisterHotplug(&HotplugWatcher::callback, this, &reg) != SI_SUCCESS) return false;
    registration_ = reg;
    return true;
}

void HotplugWatcher::stop() {
    if (!registration_) return;
    SI_UnregisterHotplug(registration_);
    registration_ = nullptr;
}

void HotplugWatcher::callback(void* context, int arrived, const char* linkName) {
    auto* self = static_cast<HotplugWatcher*>(context);
    {
        std::lock_guard lock(self->pendingMutex_);
        // A null link name is stored as an empty string.
        self->pending_.emplace_back(arrived != 0, QString::fromUtf8(linkName ? linkName : ""));
    }
    // Delivered on the watcher's thread; dropped if the watcher is gone by then.
    QMetaObject::invokeMethod(self, "deliver", Qt::QueuedConnection);
}

void HotplugWatcher::deliver() {
    // One deliver may drain several events. Later queued calls find the queue empty and return, so
    // each event is emitted once.
    for (;;) {
        std::pair<bool, QString> event;
        {
            std::lock_guard lock(pendingMutex_);
            if (pending_.empty()) return;
            event = std::move(pending_.front());
            pending_.pop_front();
        }
        // The lock was released before emitting, so slots can run while callbacks keep queueing
        // without blocking on the mutex.
        if (event.first)
            emit deviceArrived(event.second);
        else
            emit deviceRemoved(event.second);
    }
}

}  // namespace bench::shell
