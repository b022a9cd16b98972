// The unified log's predicate language. Input: NUL-separated fields — the
// format, then its arguments, then "name=value" fields of the record it is
// tested against after a field of its own reading "--". Text it cannot read
// must be one PredicateError.
#include <cstdint>
#include <map>

#include "fuzz/FuzzInput.h"
#include "platform/foundation/Predicate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parts = fuzz::fields(fuzz::text(data, size), '\0');
    const std::string format = parts.front();
    std::vector<std::string> arguments;
    std::map<std::string, std::string, std::less<>> record;
    bool inRecord = false;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (!inRecord && parts[i] == "--") {
            inRecord = true;
        } else if (!inRecord) {
            arguments.push_back(parts[i]);
        } else {
            const auto equals = parts[i].find('=');
            record[parts[i].substr(0, equals)] = equals == std::string::npos ? "" : parts[i].substr(equals + 1);
        }
    }
    try {
        const auto predicate = Predicate::parse(format, arguments);
        predicate.evaluate([&](std::string_view field) {
            const auto it = record.find(field);
            return it == record.end() ? std::string() : it->second;
        });
    } catch (const PredicateError&) {
    }
    return 0;
}
