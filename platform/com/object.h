// Framework for implementing component classes.
//
//   class CFoo : public com::ObjectRoot, public IFoo, public ISupportErrorInfo {
//   public:
//       using Interfaces = com::InterfaceList<IFoo, com::Via<IDispatch, IFoo>, ISupportErrorInfo>;
//       HRESULT FinalConstruct();   // optional, runs after construction
//       void FinalRelease();        // optional, runs before destruction
//       ...IFoo methods...
//   };
//   com::createInstance<CFoo>(outer, iid, &p);   // what a class factory does
//
// The class lists the interfaces QueryInterface answers; IUnknown is always
// answered (through the first entry). com::ComObject<CFoo> supplies the
// thread-safe reference count for a stand-alone object; when the object is
// created aggregated, com::AggregatedObject<CFoo> is the non-delegating inner
// IUnknown and the object's own IUnknown methods delegate to the outer one.
// Every live object and class-factory lock keeps its module loaded
// (com::moduleLockCount, read by DllCanUnloadNow).
#pragma once

#include <atomic>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/com/unknown.h"

namespace com {

namespace detail {
// One per shared library (and one for the program): the explicit hidden
// visibility keeps each module's count its own even if the preset changes.
struct ModuleState {
    std::atomic<long> objects{0};
    std::atomic<long> locks{0};
};
inline ModuleState g_module __attribute__((visibility("hidden")));
}  // namespace detail

// Objects and server locks alive in the calling module.
inline long moduleLockCount() {
    return detail::g_module.objects.load() + detail::g_module.locks.load();
}
// IClassFactory::LockServer of the calling module; an unlock without lock is ignored.
inline void moduleLockServer(bool lock) {
    auto& locks = detail::g_module.locks;
    if (lock) {
        ++locks;
        return;
    }
    long n = locks.load();
    while (n > 0 && !locks.compare_exchange_weak(n, n - 1)) {
    }
}

// Interface table entry answering I's IID with the I sub-object reached through
// Path (for a base interface implemented along several paths, e.g. IDispatch).
template <class I, class Path>
struct Via {};

template <class... Entries>
struct InterfaceList {};

// Base of every implementation class.
class ObjectRoot {
public:
    // Runs right after construction with the object already counted; a failure
    // destroys the object and is answered by the creation.
    HRESULT FinalConstruct() { return S_OK; }
    // Runs when the object is destroyed, also after a failed FinalConstruct.
    void FinalRelease() {}
    // False in a class that refuses to be aggregated (CLASS_E_NOAGGREGATION).
    static constexpr bool kAggregatable = true;

    // The outer object's IUnknown when aggregated, else this object's own.
    IUnknown* controllingUnknown() const { return controlling_; }
    bool isAggregated() const { return aggregated_; }

    // Set by the framework.
    IUnknown* controlling_ = nullptr;
    bool aggregated_ = false;
};

namespace detail {

template <class E>
struct EntryOf {
    using Iface = E;
    using Path = E;
};
template <class I, class P>
struct EntryOf<Via<I, P>> {
    using Iface = I;
    using Path = P;
};

template <class T, class First, class... Rest>
IUnknown* identityOf(T* obj, InterfaceList<First, Rest...>*) {
    return static_cast<IUnknown*>(static_cast<typename EntryOf<First>::Path*>(obj));
}

template <class T, class... Es>
void* findIn(T* obj, REFIID iid, InterfaceList<Es...>*) {
    void* found = nullptr;
    (void)((iid == uuidof<typename EntryOf<Es>::Iface>()
                ? (found = static_cast<typename EntryOf<Es>::Iface*>(
                       static_cast<typename EntryOf<Es>::Path*>(obj)),
                   true)
                : false) ||
           ...);
    return found;
}

}  // namespace detail

// The object's identity: its IUnknown through the first table entry.
template <class T>
IUnknown* identityOf(T* obj) {
    return detail::identityOf(obj, static_cast<typename T::Interfaces*>(nullptr));
}

// The interface pointer for iid without AddRef, or null. A class may add a
// `HRESULT queryInterfaceFallback(REFIID, void**)` (answering an AddRef'ed
// pointer) for interfaces it does not list, e.g. those of an aggregated inner object.
template <class T>
void* findInterface(T* obj, REFIID iid) {
    if (iid == IID_IUnknown) return identityOf(obj);
    return detail::findIn(obj, iid, static_cast<typename T::Interfaces*>(nullptr));
}

namespace detail {
template <class T>
HRESULT queryTable(T* obj, IUnknown* counter, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (void* p = findInterface(obj, iid)) {
        counter->AddRef();
        *out = p;
        return S_OK;
    }
    if constexpr (requires { obj->queryInterfaceFallback(iid, out); }) {
        HRESULT hr = obj->queryInterfaceFallback(iid, out);
        if (FAILED(hr)) *out = nullptr;
        return hr;
    }
    return E_NOINTERFACE;
}
}  // namespace detail

// A stand-alone object of class T.
template <class T>
class ComObject final : public T {
public:
    template <class... Args>
    explicit ComObject(Args&&... args) : T(std::forward<Args>(args)...) {
        this->controlling_ = identityOf(static_cast<T*>(this));
        ++detail::g_module.objects;
    }
    ~ComObject() {
        this->FinalRelease();
        --detail::g_module.objects;
    }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        return detail::queryTable(static_cast<T*>(this), identityOf(static_cast<T*>(this)), iid,
                                  out);
    }
    STDMETHODIMP_(ULONG) AddRef() override {
        return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0) delete this;
        return n;
    }

    // A new object with one reference in *out, FinalConstruct done.
    template <class... Args>
    static HRESULT create(ComObject** out, Args&&... args) {
        if (!out) return E_POINTER;
        *out = nullptr;
        ComObject* p = nullptr;
        try {
            p = new ComObject(std::forward<Args>(args)...);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_FAIL;
        }
        p->AddRef();
        HRESULT hr = p->FinalConstruct();
        if (FAILED(hr)) {
            p->Release();
            return hr;
        }
        *out = p;
        return S_OK;
    }

private:
    std::atomic<ULONG> refs_{0};
};

// T living inside an aggregating outer object: its IUnknown methods delegate.
template <class T>
class ContainedObject final : public T {
public:
    template <class... Args>
    explicit ContainedObject(IUnknown* outer, Args&&... args) : T(std::forward<Args>(args)...) {
        this->controlling_ = outer;
        this->aggregated_ = true;
    }
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        return this->controlling_->QueryInterface(iid, out);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return this->controlling_->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return this->controlling_->Release(); }
};

// The non-delegating IUnknown of an aggregated T; the outer object holds it.
template <class T>
class AggregatedObject final : public IUnknown {
public:
    template <class... Args>
    explicit AggregatedObject(IUnknown* outer, Args&&... args)
        : inner_(outer, std::forward<Args>(args)...) {
        ++detail::g_module.objects;
    }
    ~AggregatedObject() {
        inner_.FinalRelease();
        --detail::g_module.objects;
    }
    AggregatedObject(const AggregatedObject&) = delete;
    AggregatedObject& operator=(const AggregatedObject&) = delete;

    // IUnknown answers this inner unknown; other interfaces come from T's table
    // and count on the outer object.
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown) {
            AddRef();
            *out = static_cast<IUnknown*>(this);
            return S_OK;
        }
        return detail::queryTable(static_cast<T*>(&inner_), inner_.controllingUnknown(), iid, out);
    }
    STDMETHODIMP_(ULONG) AddRef() override {
        return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0) delete this;
        return n;
    }
    T& object() { return inner_; }

private:
    std::atomic<ULONG> refs_{0};
    ContainedObject<T> inner_;
};

// What IClassFactory::CreateInstance does for class T: a stand-alone object
// queried for iid, or, with an outer unknown, an aggregated one answered as its
// inner IUnknown (CLASS_E_NOAGGREGATION for any other iid or a class that refuses).
template <class T>
HRESULT createInstance(IUnknown* outer, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) {
        if (iid != IID_IUnknown || !T::kAggregatable) return CLASS_E_NOAGGREGATION;
        AggregatedObject<T>* p = nullptr;
        try {
            p = new AggregatedObject<T>(outer);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_FAIL;
        }
        p->AddRef();
        HRESULT hr = p->object().FinalConstruct();
        if (FAILED(hr)) {
            p->Release();
            return hr;
        }
        *out = static_cast<IUnknown*>(p);
        return S_OK;
    }
    ComObject<T>* p = nullptr;
    HRESULT hr = ComObject<T>::create(&p);
    if (FAILED(hr)) return hr;
    hr = p->QueryInterface(iid, out);
    p->Release();
    return hr;
}

}  // namespace com
