#include <memory>
#include <string>
#include <vector>

#include "application/InfoPlist.h"
#include "application/Launch.h"
#include "application/ui/Interface.h"
#include "platform/foundation/Bundle.h"

int main(int argc, char** argv) {
    auto info = PropertyList::decode(std::string(kInfoPlist));
    Bundle::setMain(std::make_shared<Bundle>(
        info && info->dictionary() ? *info->dictionary() : PropertyList::Dictionary{},
        Bundle::runningExecutable().value_or(argv[0])));
    return Launch::main(std::vector<std::string>(argv + 1, argv + argc), Interface::run);
}
