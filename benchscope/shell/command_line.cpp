/*
 * Parses BenchScope's arguments into a CommandLine in one pass. Each argument is tried first as
 * "--demo", then as "--demo-screenshot" and "--demo-seconds" (which may consume the next
 * argument), and only then against the switch rules. So option values never reach the rules.
 * Problems are collected in errors and parsing goes on. Arguments matching nothing are ignored.
 */
#include "benchscope/shell/command_line.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace bench::shell {

namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char keeps bytes above 127, such as UTF-8 letters, out of the range
    // where std::toupper is undefined.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

struct Rule {
    const char* text;
    Switch what;
};
// The order decides: match_switch returns the first rule whose text occurs anywhere in the
// argument. Because matching is by substring, "-mute" also counts as "-MU".
constexpr Rule kRules[] = {
    {"-MU", Switch::MandatoryUpdate}, {"-DU", Switch::DisableUpdate}, {"-DEBUG", Switch::Debug},
    {"-SETUP", Switch::Setup},        {"-MOTOR", Switch::Motor},      {"-ALL", Switch::All},
    {"-CLBR", Switch::Calibration},
};

constexpr std::string_view kDemo = "--demo";
constexpr std::string_view kScreenshot = "--demo-screenshot";
constexpr std::string_view kSeconds = "--demo-seconds";

enum class Option { NotThis, Value, Missing };

// "--name" alone (value in the next argument) or "--name=value".
Option option_with_value(const std::vector<std::string>& args, std::size_t& i,
                         std::string_view name, std::string& value,
                         std::vector<std::string>& errors) {
    const std::string& a = args[i];
    // The bare form consumes the next argument by advancing i, so the caller's loop skips it. As
    // the last argument it records an error and leaves i unchanged.
    if (a == name) {
        if (i + 1 >= args.size()) {
            errors.push_back(std::string(name) + ": a value is missing");
            return Option::Missing;
        }
        value = args[++i];
        return Option::Value;
    }
    // The '=' test keeps a longer name sharing the prefix from matching. "--demo-seconds=" gives
    // an empty value, which the caller then rejects.
    if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
        value = a.substr(name.size() + 1);
        return Option::Value;
    }
    return Option::NotThis;
}

}  // namespace

std::optional<Switch> match_switch(const std::string& arg) {
    const std::string u = upper(arg);
    for (const Rule& r : kRules)
        if (u.find(r.text) != std::string::npos) return r.what;
    return std::nullopt;
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine cl;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string value;
        if (args[i] == kDemo) {
            cl.demo = true;
            continue;
        }
        Option o = option_with_value(args, i, kScreenshot, value, cl.errors);
        if (o != Option::NotThis) {
            // A missing value, or "--demo-screenshot=", leaves demo_screenshot empty, which means
            // no screenshot run.
            if (o == Option::Value) cl.demo_screenshot = value;
            continue;
        }
        o = option_with_value(args, i, kSeconds, value, cl.errors);
        if (o != Option::NotThis) {
            if (o == Option::Missing) continue;
            char* end = nullptr;
            // An empty value becomes NaN and is rejected. The end check rejects trailing text, so
            // "5s" fails while "2.5" sets 2.5. "inf", "-1" and "4000" fail the range test and keep
            // the default 3.0.
            const double s = value.empty() ? NAN : std::strtod(value.c_str(), &end);
            if (!std::isfinite(s) || s < 0 || s > 3600 || (end && *end))
                cl.errors.push_back(std::string(kSeconds) +
                                    ": not a number of seconds (0..3600): " + value);
            else
                cl.demo_seconds = s;
            continue;
        }
        const auto sw = match_switch(args[i]);
        if (!sw) continue;
        switch (*sw) {
            case Switch::MandatoryUpdate:
                // "-MU" and "-DU" write the same field, so whichever comes last on the command
                // line wins.
                cl.update_mode = 2;
                break;
            case Switch::DisableUpdate:
                cl.update_mode = 1;
                break;
            case Switch::Debug:
                cl.debug = true;
                break;
            case Switch::Setup:
                cl.setup = true;
                break;
            case Switch::Motor:
                cl.motor = true;
                break;
            case Switch::All:
                cl.all = true;
                break;
            case Switch::Calibration:
                cl.clbr = true;
                break;
        }
    }
    return cl;
}

}  // namespace bench::shell
