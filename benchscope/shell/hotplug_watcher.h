// Arrival and removal of bridge devices, from the bridge library's hot-plug
// notifications. They come on a library thread; the watcher hands each one
// to the thread the watcher lives on (the GUI thread) as a queued signal.
#pragma once

#include <QObject>
#include <QString>
#include <deque>
#include <mutex>
#include <utility>

struct SI_HotplugRegistration;

namespace bench::shell {

class HotplugWatcher : public QObject {
    Q_OBJECT
public:
    explicit HotplugWatcher(QObject* parent = nullptr);
    // Unregisters first: no notification arrives after this returns.
    ~HotplugWatcher() override;

    // Registers with the bridge library; false (and nothing watched) when it
    // refuses. Calling it again does nothing.
    bool start();
    void stop();
    bool active() const { return registration_ != nullptr; }

signals:
    void deviceArrived(const QString& linkName);
    void deviceRemoved(const QString& linkName);

private:
    static void callback(void* context, int arrived, const char* linkName);
    Q_INVOKABLE void deliver();

    SI_HotplugRegistration* registration_ = nullptr;
    // Events pass from the library's thread to ours through this queue under
    // our own lock, not inside a queued functor: Qt's event queue hands data
    // over inside Qt, where the thread sanitizer cannot see the ordering.
    std::mutex pendingMutex_;
    std::deque<std::pair<bool, QString>> pending_;  // guarded by pendingMutex_
};

}  // namespace bench::shell
