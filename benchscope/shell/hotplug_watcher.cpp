#include "benchscope/shell/hotplug_watcher.h"

#include <QMetaObject>

#include "platform/usbxpress/SiUSBXp.h"

namespace bench::shell {

HotplugWatcher::HotplugWatcher(QObject* parent) : QObject(parent) {}

HotplugWatcher::~HotplugWatcher() {
    stop();
}

bool HotplugWatcher::start() {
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
    const QString name = QString::fromUtf8(linkName ? linkName : "");
    // Queued to the watcher's thread; dropped if the watcher is gone by then.
    QMetaObject::invokeMethod(
        self,
        [self, arrived, name] {
            if (arrived)
                emit self->deviceArrived(name);
            else
                emit self->deviceRemoved(name);
        },
        Qt::QueuedConnection);
}

}  // namespace bench::shell
