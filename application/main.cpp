#include <memory>
#include <string>
#include <vector>

#include "application/InfoPlist.h"
#include "application/launch/Launch.h"
#include "application/ui/Interface.h"
#include "platform/sim/ui/SimulatorWindow.h"
#include "platform/foundation/Bundle.h"

int main(int argc, char** argv) {
    auto info = PropertyList::decode(std::string(kInfoPlist));
    Bundle::setMain(std::make_shared<Bundle>(
        info && info->dictionary() ? *info->dictionary() : PropertyList::Dictionary{},
        Bundle::runningExecutable().value_or(argv[0])));
    // On the simulated Mac, its own window opens beside the interface.
    const auto interface = [](const std::vector<std::string>& arguments) {
        return Interface::run(arguments, []() -> std::unique_ptr<QWidget> {
            return sim::ui::SimulatorWindow::forInstalledHardware();
        });
    };
    return Launch::main(std::vector<std::string>(argv + 1, argv + argc), interface);
}
