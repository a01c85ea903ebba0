// Reading the digital side's JSON descriptions: every error is a
// std::invalid_argument that says where in the configuration it is.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim::digital {

using nlohmann::json;

// Every reader below reports through this, so a caller catching std::invalid_argument gets the
// location and the problem in one message, such as "digital.loopback: expected ...".
[[noreturn]] inline void fail(const std::string& where, const std::string& what) {
    throw std::invalid_argument(where + ": " + what);
}

// "comment" and "name" are accepted in every object without being listed. A value that is not an
// object fails before any key is looked at.
inline void onlyKeys(const json& object, const std::string& where,
                     std::initializer_list<const char*> keys) {
    if (!object.is_object()) fail(where, "expected a JSON object");
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool known = it.key() == "comment" || it.key() == "name";
        for (const char* k : keys) known = known || it.key() == k;
        if (!known) fail(where, "unknown key \"" + it.key() + "\"");
    }
}

// A finite number from min to max; `fallback` when the key is missing.
inline double number(const json& object, const char* key, const std::string& where, double min,
                     double max, double fallback) {
    // Only a missing key gives the fallback. A key holding null is present, so it reaches the type
    // check and fails.
    if (!object.contains(key)) return fallback;
    const json& v = object[key];
    const std::string w = where + "." + key;
    // This is tested before the range check because a NaN would pass both comparisons there.
    if (!v.is_number() || !std::isfinite(v.get<double>())) fail(w, "expected a number");
    const double d = v.get<double>();
    // Both bounds are inclusive. dump() prints them as JSON numbers in the message.
    if (d < min || d > max) fail(w, "must be from " + json(min).dump() + " to " + json(max).dump());
    return d;
}

// Accepts a JSON integer, a float with no fraction below 1e15 in magnitude (3.0 gives 3), or a
// text. With base 0, "0x2A", "052" and "42" all give 42. The range check applies to every form.
inline long long integer(const json& v, const std::string& where, long long min, long long max) {
    long long n = 0;
    if (v.is_number_integer()) {
        n = v.get<long long>();
    } else if (v.is_number_float() && v.get<double>() == std::floor(v.get<double>()) &&
               std::fabs(v.get<double>()) < 1e15) {
        // The 1e15 bound keeps the whole value exact and inside long long before the cast.
        n = static_cast<long long>(v.get<double>());
    } else if (v.is_string()) {
        const std::string s = v.get<std::string>();
        size_t used = 0;
        try {
            // used counts the characters stoll consumed, so "12abc" stops at 2 and fails below. A
            // throw leaves used at 0.
            n = std::stoll(s, &used, 0);
        } catch (const std::exception&) {
            used = 0;
        }
        // The empty test is needed: for "" stoll throws, used becomes 0, and that equals the size.
        if (s.empty() || used != s.size()) fail(where, "\"" + s + "\" is not a whole number");
    } else {
        fail(where, "expected a whole number");
    }
    if (n < min || n > max)
        fail(where, "must be from " + std::to_string(min) + " to " + std::to_string(max));
    return n;
}

// A missing key returns the fallback without a range check. Otherwise the location gains ".key".
inline long long integer(const json& object, const char* key, const std::string& where,
                         long long min, long long max, long long fallback) {
    if (!object.contains(key)) return fallback;
    return integer(object[key], where + "." + key, min, max);
}

// Only a JSON boolean counts, so 0, 1 and "true" all fail.
inline bool flag(const json& object, const char* key, const std::string& where, bool fallback) {
    if (!object.contains(key)) return fallback;
    if (!object[key].is_boolean()) fail(where + "." + key, "expected true or false");
    return object[key].get<bool>();
}

inline std::string text(const json& object, const char* key, const std::string& where,
                        const std::string& fallback) {
    if (!object.contains(key)) return fallback;
    if (!object[key].is_string()) fail(where + "." + key, "expected a text");
    return object[key].get<std::string>();
}

// A list of bytes ([1, "0x2A", ...]) or a text taken byte by byte (UTF-8 as
// it stands); at most `limit` bytes.
inline std::vector<uint8_t> bytes(const json& v, const std::string& where, size_t limit = 4096) {
    // A text "é" gives its two UTF-8 bytes. In an array, 255, "0xFF" and 255.0 each give the byte
    // 255.
    std::vector<uint8_t> out;
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        out.assign(s.begin(), s.end());
    } else if (v.is_array()) {
        for (size_t i = 0; i < v.size(); ++i)
            out.push_back(
                static_cast<uint8_t>(integer(v[i], where + "[" + std::to_string(i) + "]", 0, 255)));
    } else {
        fail(where, "expected a list of bytes or a text");
    }
    // The limit applies to both forms, counted after conversion.
    if (out.size() > limit) fail(where, "at most " + std::to_string(limit) + " bytes");
    return out;
}

// Each entry's error location names it, as in "where.key[3]". The bounds are 0 to 1 << 20, which
// is 1048576.
inline std::vector<int> indexList(const json& object, const char* key, const std::string& where) {
    std::vector<int> out;
    if (!object.contains(key)) return out;
    const json& v = object[key];
    if (!v.is_array()) fail(where + "." + key, "expected a list of byte indexes");
    for (size_t i = 0; i < v.size(); ++i)
        out.push_back(static_cast<int>(
            integer(v[i], where + "." + key + "[" + std::to_string(i) + "]", 0, 1 << 20)));
    return out;
}

}  // namespace sim::digital
