// Reading signal descriptions: the error text names where in the
// description the fault is, and unknown keys are refused so that a typo
// never falls back silently to a default.
#pragma once

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim::detail {

[[noreturn]] inline void fail(const std::string& where, const std::string& what) {
    throw std::invalid_argument("signal source" + (where.empty() ? std::string() : " " + where) +
                                ": " + what);
}

class Reader {
public:
    Reader(const nlohmann::json& object, std::string where)
        : object_(object), where_(std::move(where)) {}

    double number(const char* key, double fallback, bool required = false) {
        used_.push_back(key);
        const auto it = object_.find(key);
        if (it == object_.end()) {
            if (required) fail(where_, std::string("\"") + key + "\" is missing");
            return fallback;
        }
        if (!it->is_number())
            fail(where_, std::string("\"") + key + "\" must be a number, got " + it->dump());
        const double v = it->get<double>();
        if (!std::isfinite(v)) fail(where_, std::string("\"") + key + "\" must be finite");
        return v;
    }

    const nlohmann::json* raw(const char* key) {
        used_.push_back(key);
        const auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }

    bool has(const char* key) const { return object_.contains(key); }

    // Typos such as "amplitud" would otherwise silently fall back to a
    // default and produce a signal nobody asked for.
    void rejectUnknown() const {
        for (const auto& [key, value] : object_.items()) {
            if (key == "type" || key == "comment" || key == "name") continue;
            if (std::find(used_.begin(), used_.end(), key) == used_.end())
                fail(where_, "unknown key \"" + key + "\"");
        }
    }

private:
    const nlohmann::json& object_;
    std::string where_;
    std::vector<std::string> used_;
};

}  // namespace sim::detail
