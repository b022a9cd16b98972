/*
 * Turns the simulated audio system's state into JSON text and back, and edits its list of
 * aggregates. encode() sends each composition through toJSON(), which tags the values JSON cannot
 * hold. decode() parses with a limit on depth, refuses unknown keys, and rebuilds compositions
 * through fromJSON(), the inverse of toJSON(). The helpers hand down a `where` path, so an
 * AudioSystemStateError names the place that is wrong. decode() fills a local state and returns it
 * only at the end, so a caller gets a whole state or an exception.
 */
#include "platform/sim/AudioSystemState.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/foundation/NestingDepth.h"

namespace sim {

namespace {

using nlohmann::json;

// The JSON library writes a non-finite number as null, which fromJSON() refuses, so these are
// tagged instead. NaN is tested first because NaN > 0 is false and would come out as "-inf".
json realToJSON(double value) {
    if (std::isfinite(value)) return value;
    return json::object({{"$real", std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf"}});
}

// Asks for each type in turn and takes whatever is left as a dictionary, dereferencing it
// unchecked. A type added to PropertyList therefore needs its own branch above that last step.
json toJSON(const PropertyList& value) {
    if (const auto* b = value.boolean()) return *b;
    if (const auto* i = value.integer()) return *i;
    // A real with no fraction keeps its type: 1.0 is written as "1.0", not "1", and so is read
    // back as a real.
    if (const auto* r = value.real()) return realToJSON(*r);
    if (const auto* s = value.string()) return *s;
    if (const auto* d = value.data()) {
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        hex.reserve(d->size() * 2);
        for (const auto byte : *d) {
            // High nibble first and lower case, as the reader expects: the byte 0x3C gives "3c".
            hex += digits[byte >> 4];
            hex += digits[byte & 0xF];
        }
        return json::object({{"$data", hex}});
    }
    if (const auto* date = value.date()) return json::object({{"$date", realToJSON(date->secondsSinceReference)}});
    if (const auto* a = value.array()) {
        json list = json::array();
        for (const auto& element : *a) list.push_back(toJSON(element));
        return list;
    }
    json object = json::object();
    for (const auto& [key, element] : *value.dictionary()) {
        // Doubling the "$" keeps a dictionary's own key apart from the tags: a dictionary with the
        // single key "$data" is written as {"$$data": ...} and not mistaken for bytes.
        object[key.starts_with('$') ? "$" + key : key] = toJSON(element);
    }
    return object;
}

// Being noreturn, it can end a function or a switch branch that would otherwise have to return a
// value.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw AudioSystemStateError(where + ": " + what);
}

// Takes a plain number, whole or not, or the {"$real": ...} form. A tag holding anything but the
// three known texts, even a number, compares unequal to each and ends in the error.
double realFromJSON(const json& value, const std::string& where) {
    if (value.is_number()) return value.get<double>();
    if (value.is_object() && value.size() == 1 && value.contains("$real")) {
        const auto& text = value.at("$real");
        if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
        if (text == "inf") return std::numeric_limits<double>::infinity();
        if (text == "-inf") return -std::numeric_limits<double>::infinity();
    }
    fail(where, "not a number");
}

// Calls itself for each list element and object member, extending `where` as it goes, such as
// "aggregates[0].composition.list[2]". The depth is not checked here: decode() has already refused
// text nested too deeply.
PropertyList fromJSON(const json& value, const std::string& where) {
    switch (value.type()) {
        case json::value_t::boolean:
            return value.get<bool>();
        case json::value_t::number_integer:
            return value.get<std::int64_t>();
        // The parser gives whole numbers without a minus sign this type, so an ordinary 5 arrives
        // here. PropertyList holds signed 64-bit integers: 9223372036854775807 passes, and one
        // more is refused instead of turning negative.
        case json::value_t::number_unsigned:
            if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                fail(where, "a whole number too large");
            }
            return static_cast<std::int64_t>(value.get<std::uint64_t>());
        case json::value_t::number_float:
            return value.get<double>();
        case json::value_t::string:
            return value.get<std::string>();
        case json::value_t::array: {
            PropertyList::Array list;
            for (std::size_t i = 0; i < value.size(); ++i) {
                list.push_back(fromJSON(value[i], where + "[" + std::to_string(i) + "]"));
            }
            return list;
        }
        case json::value_t::object: {
            // Just one key with a single leading "$" marks a tagged value. "$$data" is an escaped
            // key of an ordinary dictionary and falls through to the loop below.
            if (value.size() == 1 && value.begin().key().starts_with('$') && !value.begin().key().starts_with("$$")) {
                const auto& key = value.begin().key();
                const auto& inner = value.begin().value();
                // Passes the whole object, not `inner`, because realFromJSON() looks for the
                // "$real" key itself. "$date" passes `inner`, which may in turn be a number or a
                // "$real" object.
                if (key == "$real") return realFromJSON(value, where);
                if (key == "$date") return PropertyList::Date{realFromJSON(inner, where + ".$date")};
                if (key == "$data" && inner.is_string()) {
                    const auto& hex = inner.get_ref<const std::string&>();
                    // Only lower-case digits are accepted, the form toJSON() writes; "3C" is
                    // refused.
                    const auto nibble = [&](char c) -> std::uint8_t {
                        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
                        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
                        fail(where, "data that is not hexadecimal");
                    };
                    // The loop below takes digits in pairs, so an odd length is refused before it
                    // starts.
                    if (hex.size() % 2 != 0) fail(where, "data that is not hexadecimal");
                    PropertyList::Data data;
                    for (std::size_t i = 0; i < hex.size(); i += 2) {
                        // For "3c" the nibbles are 3 and 12, and 3 << 4 | 12 gives 60, which is
                        // 0x3C.
                        data.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
                    }
                    return data;
                }
                fail(where, "unknown value " + value.dump());
            }
            PropertyList::Dictionary dictionary;
            for (auto it = value.begin(); it != value.end(); ++it) {
                const auto& key = it.key();
                // Among several keys a single "$" is neither a tag nor an escaped key, so it is
                // refused rather than guessed at.
                if (key.starts_with('$') && !key.starts_with("$$")) fail(where, "unknown key " + json(key).dump());
                // Dropping one "$" cannot make two keys equal: "$$a" becomes "$a", and a raw "$a"
                // was refused just above.
                dictionary.emplace(key.starts_with('$') ? key.substr(1) : key,
                                   fromJSON(it.value(), where + "." + key));
            }
            return dictionary;
        }
        default:
            fail(where, "null is no value of a composition");
    }
}

// The key goes through json(key).dump() so that the message shows it quoted and escaped.
std::string text(const json& object, const char* key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end()) fail(where, json(key).dump() + " is missing");
    if (!it->is_string()) fail(where + "." + key, "not a text");
    return it->get<std::string>();
}

// Also makes sure the value is an object, so callers run it before looking up members. An unknown
// key is an error because the state has no place for it, and the next encode() would silently drop
// it.
void onlyKeys(const json& object, std::initializer_list<std::string_view> known, const std::string& where) {
    if (!object.is_object()) fail(where, "not an object");
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (std::find(known.begin(), known.end(), it.key()) == known.end()) {
            fail(where, "unknown key " + json(it.key()).dump());
        }
    }
}

}  // namespace

void AudioSystemState::keep(Aggregate aggregate) {
    // The search is over before `aggregate` is moved from, so the comparison still sees its UID.
    const auto it = std::find_if(aggregates.begin(), aggregates.end(),
                                 [&](const Aggregate& a) { return a.uid == aggregate.uid; });
    if (it == aggregates.end()) {
        aggregates.push_back(std::move(aggregate));
    } else {
        *it = std::move(aggregate);
    }
}

// An unknown UID changes nothing. Only the list is touched: defaults, volumes and mutes that name
// the UID stay.
void AudioSystemState::forget(const std::string& aggregateUID) {
    std::erase_if(aggregates, [&](const Aggregate& a) { return a.uid == aggregateUID; });
}

std::string AudioSystemState::encode() const {
    json root = json::object();
    json list = json::array();
    for (const auto& aggregate : aggregates) {
        // The library turns a braced list of pairs that each begin with a string into an object,
        // so this appends one object with three members.
        list.push_back({{"uid", aggregate.uid},
                        {"name", aggregate.name},
                        {"composition", toJSON(PropertyList(aggregate.composition))}});
    }
    root["aggregates"] = std::move(list);
    // An unset default is left out instead of written as null, since decode() accepts only a
    // non-empty text under these keys.
    if (defaultOutput) root["defaultOutput"] = *defaultOutput;
    if (defaultSystemOutput) root["defaultSystemOutput"] = *defaultSystemOutput;
    json levels = json::object();
    for (const auto& [uid, elements] : volumes) {
        json byElement = json::object();
        // JSON keys are texts, so element 1 becomes "1". The Float32 is widened to a double and
        // written with enough digits to read back as the same value, so an untouched volume
        // compares equal after a round trip.
        for (const auto& [element, value] : elements) byElement[std::to_string(element)] = value;
        levels[uid] = std::move(byElement);
    }
    root["volumes"] = std::move(levels);
    json muted = json::object();
    for (const auto& [uid, value] : mutes) muted[uid] = value;
    root["mutes"] = std::move(muted);
    return root.dump(2) + "\n";
}

AudioSystemState AudioSystemState::decode(std::string_view text) {
    json root;
    try {
        // Deeper than any composition, and too deep to copy safely.
        root = json::parse(text, [](int depth, json::parse_event_t event, json&) {
            // The outermost object has depth 0, so with a limit of 3 the depths 0, 1 and 2 pass
            // and a fourth level throws. This exception is not one of the library's own, so the
            // handler below does not catch it and its message stays as it is.
            if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
                static_cast<std::size_t>(depth) >= kMaxNestingDepth) {
                throw AudioSystemStateError("lists and objects nested deeper than " +
                                            std::to_string(kMaxNestingDepth) + " levels");
            }
            // True keeps the value; false would drop it from the result.
            return true;
        });
    } catch (const json::exception& e) {
        // Without the library's own tag, "[json.exception.parse_error.101] ".
        const std::string message = e.what();
        const auto tag = message.find("] ");
        // Adding 2 skips the "] " itself; a message without a tag is used whole.
        throw AudioSystemStateError("not JSON (" + (tag == std::string::npos ? message : message.substr(tag + 2)) +
                                    ")");
    }
    if (!root.is_object()) throw AudioSystemStateError("not a JSON object");
    onlyKeys(root, {"aggregates", "defaultOutput", "defaultSystemOutput", "volumes", "mutes"}, "the state");

    AudioSystemState state;
    if (const auto it = root.find("aggregates"); it != root.end()) {
        if (!it->is_array()) fail("aggregates", "not a list");
        for (std::size_t i = 0; i < it->size(); ++i) {
            const auto where = "aggregates[" + std::to_string(i) + "]";
            const json& entry = (*it)[i];
            onlyKeys(entry, {"uid", "name", "composition"}, where);
            Aggregate aggregate;
            // Qualified with sim:: because the parameter `text` hides the function of that name.
            aggregate.uid = sim::text(entry, "uid", where);
            aggregate.name = sim::text(entry, "name", where);
            const auto composition = entry.find("composition");
            if (composition == entry.end()) fail(where, "\"composition\" is missing");
            if (!composition->is_object()) fail(where + ".composition", "not an object");
            aggregate.composition = *fromJSON(*composition, where + ".composition").dictionary();
            const auto uid = aggregate.composition.find("uid");
            // The UID stands both in the entry and in its composition, and the two must agree and
            // not be empty. encode() does not check this, so whoever calls keep() must pass a
            // composition whose "uid" is the aggregate's own.
            if (aggregate.uid.empty() || uid == aggregate.composition.end() || !uid->second.string() ||
                *uid->second.string() != aggregate.uid) {
                fail(where, "the composition is not that of " + json(aggregate.uid).dump());
            }
            // keep() replaces only the first aggregate it finds with a UID, so UIDs must be unique
            // in the list.
            for (const auto& kept : state.aggregates) {
                if (kept.uid == aggregate.uid) fail(where, json(aggregate.uid).dump() + " is kept twice");
            }
            state.aggregates.push_back(std::move(aggregate));
        }
    }
    // Both defaults follow the same rules, so each key is paired with the member it fills. A
    // missing key leaves the member unset; an empty text is refused.
    for (const auto& [key, target] : {std::pair{"defaultOutput", &state.defaultOutput},
                                      std::pair{"defaultSystemOutput", &state.defaultSystemOutput}}) {
        if (root.contains(key)) {
            *target = sim::text(root, key, "the state");
            if (target->value().empty()) fail(key, "empty");
        }
    }
    if (const auto it = root.find("volumes"); it != root.end()) {
        if (!it->is_object()) fail("volumes", "not an object");
        for (auto device = it->begin(); device != it->end(); ++device) {
            const auto where = "volumes." + device.key();
            if (!device->is_object()) fail(where, "not an object");
            for (auto element = device->begin(); element != device->end(); ++element) {
                const auto& name = element.key();
                // 4294967295, the largest UInt32, has ten digits, so the length limit keeps
                // std::stoull from overflowing and the comparison below refuses "4294967296".
                // Checking the digits first matters too, as std::stoull throws its own exception
                // for text that is no number.
                const bool digits = !name.empty() && name.size() <= 10 &&
                                    std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
                if (!digits || std::stoull(name) > std::numeric_limits<UInt32>::max()) {
                    fail(where, json(name).dump() + " is no element");
                }
                const auto& level = element.value();
                // Both ends count as valid, and a whole 0 or 1 is accepted as well as 0.0 or 1.0.
                if (!level.is_number() || !(level.get<double>() >= 0 && level.get<double>() <= 1)) {
                    fail(where + "." + name, "not a volume from 0 to 1");
                }
                // The device's entry is created with its first element, so a device written with
                // an empty object leaves no entry.
                state.volumes[device.key()][static_cast<UInt32>(std::stoul(name))] = level.get<Float32>();
            }
        }
    }
    if (const auto it = root.find("mutes"); it != root.end()) {
        if (!it->is_object()) fail("mutes", "not an object");
        for (auto device = it->begin(); device != it->end(); ++device) {
            // Only true and false are taken; 0 and 1 are refused.
            if (!device->is_boolean()) fail("mutes." + device.key(), "not true or false");
            state.mutes[device.key()] = device->get<bool>();
        }
    }
    return state;
}

}  // namespace sim
