// Stand-in for the analog front end while simulator/analog/ has no build of
// its own: every source reads 0 V and no acquisition ever starts.
#include <nlohmann/json.hpp>

#include "simulator/analog/analog.h"

namespace sim {
namespace {

class Silent final : public SignalSource {
public:
    double volts(double) const override { return 0.0; }
};

}  // namespace

std::shared_ptr<SignalSource> makeSignalSource(const nlohmann::json&) {
    return std::make_shared<Silent>();
}

struct AnalogFrontEnd::Impl {};

AnalogFrontEnd::AnalogFrontEnd() : impl_(std::make_unique<Impl>()) {}
AnalogFrontEnd::~AnalogFrontEnd() = default;
void AnalogFrontEnd::setSource(int, std::shared_ptr<SignalSource>) {}
void AnalogFrontEnd::setDevice(const std::string&, std::span<const uint8_t>) {}
bool AnalogFrontEnd::start(const AcquisitionRequest&, double) {
    return false;
}
void AnalogFrontEnd::produce(double, std::vector<uint8_t>&) {}
double AnalogFrontEnd::nextOutputTime() const {
    return -1.0;
}
void AnalogFrontEnd::stop() {}
bool AnalogFrontEnd::running() const {
    return false;
}

}  // namespace sim
