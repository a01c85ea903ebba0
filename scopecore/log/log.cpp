// ScopeCore's log client. TraceLog is optional: without it every line still
// goes to stderr when SCOPECORE_DEBUG_LOG=1, and nothing else changes.
//
// TraceLog is looked for as libtracelog.so beside the module that holds this
// code (libscopecore.so), then by plain name through the loader's search path.
// SCOPECORE_TRACELOG overrides both: a path to load instead, or "none".

#include "scopecore/log/log.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "scopecore/log/log_internal.h"
#include "tracelog/tracelog.h"

namespace scopecore {

namespace {

enum class Kind { Error, Warning, Message };

std::atomic<TraceLog*> gBoundObject{nullptr};

constexpr std::string_view prefixFor(Kind kind) {
    switch (kind) {
        case Kind::Error:
            return "Err: ";
        case Kind::Warning:
            return "Wrg: ";
        case Kind::Message:
            return "Msg: ";
    }
    return {};
}

// Only its address matters: dladdr on it names the module we live in.
void moduleAnchor() {}

std::string besideThisModule(const char* fileName) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&moduleAnchor), &info) == 0 || !info.dli_fname) return {};
    const std::string self = info.dli_fname;
    const size_t slash = self.rfind('/');
    if (slash == std::string::npos) return {};
    return self.substr(0, slash + 1) + fileName;
}

template <typename Fn>
Fn lookUp(void* module, const char* name) {
    return reinterpret_cast<Fn>(dlsym(module, name));
}

}  // namespace

struct Log::Impl {
    std::mutex lock;
    void* module = nullptr;
    TraceLogGetInterfaceFn getInterface = nullptr;
    TraceLogFreeInterfaceFn freeInterface = nullptr;
    TraceLog* object = nullptr;
    std::atomic<bool> available{false};
    bool debugOutput = false;
    bool released = false;  // guarded by lock
    // Reused from line to line so that logging rarely allocates.
    std::string line;
    std::u16string wide;

    void debug(std::string_view text) {
        if (!debugOutput) return;
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fputc('\n', stderr);
    }

    void bind() {
        const char* debugEnv = std::getenv("SCOPECORE_DEBUG_LOG");
        debugOutput = debugEnv && std::strcmp(debugEnv, "1") == 0;

        const char* chosen = std::getenv("SCOPECORE_TRACELOG");
        if (chosen && std::strcmp(chosen, "none") == 0) return;
        if (chosen && *chosen) {
            module = dlopen(chosen, RTLD_NOW | RTLD_LOCAL);
        } else {
            const std::string beside = besideThisModule(TRACELOG_LIBRARY_NAME);
            if (!beside.empty()) module = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!module) module = dlopen(TRACELOG_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
        }
        if (!module) {
            debug("Log::Log: Cannot load Library");
            return;
        }
        getInterface = lookUp<TraceLogGetInterfaceFn>(module, TRACELOG_GET_INTERFACE);
        freeInterface = lookUp<TraceLogFreeInterfaceFn>(module, TRACELOG_FREE_INTERFACE);
        if (!getInterface || !freeInterface) {
            debug("Log::Log: Cannot get interface functions");
            unbind();
            return;
        }
        if (getInterface(&object) != TRACELOG_S_OK || !object || !object->table) {
            debug("Log::Log: Cannot get Interface");
            object = nullptr;
            unbind();
            return;
        }
        gBoundObject.store(object);
        available.store(true);
    }

    void unbind() {
        getInterface = nullptr;
        freeInterface = nullptr;
        if (module) dlclose(module);
        module = nullptr;
    }

    // Called once at unload or exit. The client itself stays usable: later
    // lines (from other modules' exit-time code) go to stderr only, and leave
    // nothing on the heap behind them.
    void release() {
        std::lock_guard guard(lock);
        released = true;
        available.store(false);
        gBoundObject.store(nullptr);
        if (object && freeInterface(&object) != TRACELOG_S_OK)
            debug("Log::~Log: An error occurs in pfnFreeInterface()");
        object = nullptr;
        unbind();
        std::string().swap(line);
        std::u16string().swap(wide);
    }

    void write(Kind kind, const char* function, const char* file, int lineNo, bool located,
               const char* format, va_list args) {
        std::lock_guard guard(lock);
        if (released && !debugOutput) return;
        try {
            writeLocked(kind, function, file, lineNo, located, format, args);
        } catch (const std::bad_alloc&) {
            debug("Log::CreateString: Cannot allocate bytes for stringW");
        }
        if (released) std::string().swap(line);
    }

    // The caller holds the lock.
    void writeLocked(Kind kind, const char* function, const char* file, int lineNo, bool located,
                     const char* format, va_list args) {
        line.assign(prefixFor(kind));
        if (format) {
            va_list measure;
            va_copy(measure, args);
            const int n = std::vsnprintf(nullptr, 0, format, measure);
            va_end(measure);
            if (n > 0) {
                const size_t start = line.size();
                line.resize(start + static_cast<size_t>(n) + 1);
                std::vsnprintf(line.data() + start, static_cast<size_t>(n) + 1, format, args);
                line.resize(start + static_cast<size_t>(n));
            }
        }
        if (located && (function || file)) {
            line += "  -  ";
            if (function) line += function;
            if (file) {
                if (function) line += " in ";
                line += file;
                line += ':';
                line += std::to_string(lineNo);
            }
        }
        line += "\r\n";

        if (debugOutput) {
            // stderr is a terminal or a plain text log: no carriage return.
            std::fwrite(line.data(), 1, line.size() - 2, stderr);
            std::fputc('\n', stderr);
        }
        if (!available.load()) return;
        // TraceLog adds its own prefix for the item type.
        wide.clear();
        detail::appendUtf16(wide, std::string_view(line).substr(prefixFor(kind).size()));
        const TraceLogTable* table = object->table;
        switch (kind) {
            case Kind::Error:
                table->Error(object, wide.c_str());
                break;
            case Kind::Warning:
                table->Warning(object, wide.c_str());
                break;
            case Kind::Message:
                table->Message(object, wide.c_str());
                break;
        }
    }
};

// The client and its state live in this library's static storage and are
// never destroyed, so that code running at exit (other modules' static
// destructors included) may still log. Nothing of it is on the heap, so
// nothing is left behind when the library unloads.
Log::Log() {
    alignas(Impl) static unsigned char storage[sizeof(Impl)];
    impl_ = new (storage) Impl;
    impl_->bind();
}

Log::~Log() {
    impl_->release();
    impl_->~Impl();
}

Log& Log::instance() {
    alignas(Log) static unsigned char storage[sizeof(Log)];
    static Log* const log = new (storage) Log;
    // Releases TraceLog at exit, or when this library is unloaded before
    // that. A static object rather than std::atexit: its destructor is tied
    // to this library, while the sanitizers' atexit runs handlers at process
    // exit only, after an unloaded library's code is gone.
    struct Release {
        ~Release() { log->impl_->release(); }
    };
    static Release release;
    return *log;
}

void Log::Error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    impl_->write(Kind::Error, nullptr, nullptr, 0, false, format, args);
    va_end(args);
}

void Log::Warning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    impl_->write(Kind::Warning, nullptr, nullptr, 0, false, format, args);
    va_end(args);
}

void Log::Message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    impl_->write(Kind::Message, nullptr, nullptr, 0, false, format, args);
    va_end(args);
}

void Log::ErrorAt(const char* function, const char* file, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    impl_->write(Kind::Error, function, file, line, true, format, args);
    va_end(args);
}

bool Log::IsAvailable() const {
    return impl_->available.load();
}

bool Log::ExportLog() {
    TraceLog* object = nullptr;
    {
        std::lock_guard guard(impl_->lock);
        if (!impl_->available.load()) return false;
        object = impl_->object;
    }
    // Not under the client's lock: the dialog may stay open for long while
    // other threads keep logging.
    return object->table->ExportWithDialog(object, false);
}

namespace {
// Bind when the library loads, not at the first line: the first line may come
// from a time-critical path.
[[maybe_unused]] const bool kBoundAtLoad = (Log::instance(), true);
}  // namespace

namespace detail {

TraceLog* boundTraceLog() {
    Log::instance();
    return gBoundObject.load();
}

void appendUtf16(std::u16string& out, std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            out += static_cast<char16_t>(b);
            ++i;
            continue;
        }
        size_t len = 0;
        char32_t c = 0;
        char32_t min = 0;
        if ((b & 0xE0) == 0xC0) {
            len = 2, c = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, c = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, c = b & 0x07, min = 0x10000;
        }
        bool valid = len != 0 && i + len <= n;
        for (size_t k = 1; valid && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                valid = false;
            else
                c = (c << 6) | (s[i + k] & 0x3F);
        }
        if (valid && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) valid = false;
        if (!valid) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += len;
    }
}

}  // namespace detail

}  // namespace scopecore
