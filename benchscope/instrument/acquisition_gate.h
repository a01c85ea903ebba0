// One acquisition worker on the instrument at a time, whichever page runs it.
// A page whose stopped worker has not ended yet still holds the gate; a start
// on another page meanwhile waits and goes ahead when the gate opens, so two
// workers never read the data pipe together. GUI thread only: no locks.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <utility>

namespace bench::instrument {

class AcquisitionGate {
public:
    bool busy() const { return holder_ != nullptr; }
    bool heldBy(const void* owner) const { return owner != nullptr && holder_ == owner; }

    // Takes the gate for `owner` and answers true, or, while another owner
    // holds it, queues `when_open` (one per owner) and answers false.
    bool enter(const void* owner, std::function<void()> when_open) {
        if (!busy() || heldBy(owner)) {
            holder_ = owner;
            return true;
        }
        forget(owner);
        waiters_.emplace_back(owner, std::move(when_open));
        return false;
    }

    // Opens the gate `owner` holds and calls the waiters in turn until one
    // of them takes it.
    void leave(const void* owner) {
        if (!heldBy(owner)) return;
        holder_ = nullptr;
        while (!busy() && !waiters_.empty()) {
            auto waiter = std::move(waiters_.front());
            waiters_.pop_front();
            if (waiter.second) waiter.second();
        }
    }

    // Drops the waiting start of `owner` (its run ended, or it goes away).
    void forget(const void* owner) {
        waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(),
                                      [owner](const auto& w) { return w.first == owner; }),
                       waiters_.end());
    }

private:
    const void* holder_ = nullptr;
    std::deque<std::pair<const void*, std::function<void()>>> waiters_;
};

}  // namespace bench::instrument
