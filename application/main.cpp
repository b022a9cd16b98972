#include <memory>
#include <string>
#include <vector>

#include "application/InfoPlist.h"
#include "application/control/ControlClient.h"
#include "application/control/HeadlessControl.h"
#include "application/launch/Launch.h"
#include "application/ui/Interface.h"
#include "platform/sim/ui/SimulatorWindow.h"
#include "platform/foundation/Bundle.h"
#include "platform/pipewire/StreamGuardian.h"

int main(int argc, char** argv) {
    auto info = PropertyList::decode(std::string(kInfoPlist));
    Bundle::setMain(std::make_shared<Bundle>(
        info && info->dictionary() ? *info->dictionary() : PropertyList::Dictionary{},
        Bundle::runningExecutable().value_or(argv[0])));
    // Started by the program itself, to put its routed apps back on
    // PipeWire should it be killed; it needs nothing of the program's.
    if (argc > 1 && std::string(argv[1]) == pipewire::StreamGuardian::kArgument) {
        return pipewire::StreamGuardian::main(std::vector<std::string>(argv + 2, argv + argc));
    }
    if (const auto executable = Bundle::runningExecutable()) pipewire::StreamGuardian::setExecutable(*executable);
    // `vantrel ctl` only talks to the running program: nothing of its own starts.
    if (argc > 1 && std::string(argv[1]) == ControlClient::kCommand) {
        return ControlClient::main(std::vector<std::string>(argv + 2, argv + argc));
    }
    // On the simulated Mac, its own window opens beside the interface.
    const auto interface = [](const std::vector<std::string>& arguments) {
        return Interface::run(arguments, []() -> std::unique_ptr<QWidget> {
            return sim::ui::SimulatorWindow::forInstalledHardware();
        });
    };
    return Launch::main(std::vector<std::string>(argv + 1, argv + argc), interface, HeadlessControl::run);
}
