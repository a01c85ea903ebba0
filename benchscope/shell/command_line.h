// BenchScope's command line. Every argument is upper-cased and tested by
// substring against the rules below, in order; the first rule that matches
// decides what the argument does, so "-MU-DEBUG" is only "-MU".
//
//   -MU     mandatory firmware update at open (update mode 2)
//   -DU     automatic firmware update disabled (update mode 1)
//   -DEBUG  service buttons
//   -SETUP  installer dialog, then exit
//   -MOTOR  motor-tester layout ("USB Tarnhold")
//   -ALL    pressure-sensor tool button
//   -CLBR   calibration menu item and the calibration window's extra buttons
//
// The options of this port are taken out before the rules see the rest:
// "--demo" (the virtual instrument) and the demo-screenshot pair
// "--demo-screenshot FILE" / "--demo-seconds N" (also with "=value"). Their
// values are never matched, so a screenshot path holding "-debug" switches
// nothing on.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bench::shell {

struct CommandLine {
    int update_mode = 0;  // 0 normal, 1 "-DU", 2 "-MU"
    bool debug = false;
    bool setup = false;
    bool motor = false;
    bool all = false;
    bool clbr = false;

    bool demo = false;
    std::string demo_screenshot;  // empty: no screenshot run
    double demo_seconds = 3.0;
    // Problems with the port's own options (a missing or bad value).
    std::vector<std::string> errors;

    friend bool operator==(const CommandLine&, const CommandLine&) = default;
};

// The rule one switch argument matches, or empty. `arg` as given.
enum class Switch { MandatoryUpdate, DisableUpdate, Debug, Setup, Motor, All, Calibration };
std::optional<Switch> match_switch(const std::string& arg);

// `args` without the program name.
CommandLine parse_command_line(const std::vector<std::string>& args);

}  // namespace bench::shell
