// The second member of a synchronisation group, in a process of its own,
// on a virtual instrument of its own (each process has its own bench).
//
//   engine_sync_peer <serial> <group>
//
// Prints "joined" once in the group and waits for a line on stdin before it
// streams; then prints "synchro <preBufferStart> <synchro>" once the group's
// synchro is found, and stops when stdin closes. Exits 1 on any failure,
// 2 after 60 s without a synchro.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "scopecore/engine/oscilloscope.h"
#include "scopecore/link/si_driver.h"
#include "simulator/bench.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: engine_sync_peer <serial> <group>\n");
        return 1;
    }
    const std::string serial = argv[1];
    sim::Bench::instance().configure(nlohmann::json{
        {"speed", "max"},
        {"devices",
         {{{"serial", serial},
           {"signals", {{"A", {{"type", "sine"}, {"amplitude", 2.0}, {"frequency", 50}}}}}}}}});
    scopecore::link::SiDriver driver;
    const std::string family = serial.substr(0, serial.find('_'));
    if (!driver.Init(family.c_str(), nullptr, scopecore::link::DeviceOpenModeOpen,
                     scopecore::link::DisableAutoUpdate))
        return 1;
    int status = 0;
    {
        using namespace scopecore::engine;
        Oscilloscope osc({int64_t{8} << 20, 100000});
        osc.SetDriver(&driver);
        osc.SetChannelMaxGain(0, 5.0);
        osc.SetSamplingFrequency(1000);
        osc.SetPipeMode(true);
        osc.SetDependedTriggerMode();
        osc.SetTrigger(0, OscTriggerType::AbsoluteRisingEdge, 0.5);
        if (!osc.SetSynchroGUID(argv[2])) return 1;
        std::cout << "joined" << std::endl;
        std::string line;
        if (!std::getline(std::cin, line)) return 1;
        osc.StartStreamingData();
        SynchroIndexes found;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!(found = osc.GetSynchroIndexes()).ready) {
            if (std::chrono::steady_clock::now() > deadline) {
                status = 2;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::cout << "synchro " << found.preBufferStart << " " << found.synchro << std::endl;
        // Stays in the group until the other side has looked.
        while (std::getline(std::cin, line)) {
        }
        osc.StopStreaming();
    }
    driver.Uninit();
    return status;
}
