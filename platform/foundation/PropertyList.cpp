#include "platform/foundation/PropertyList.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

namespace {

struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, PlistDeleter>;

plist_t toNode(const PropertyList& value) {
    if (const auto* b = value.boolean()) return plist_new_bool(*b ? 1 : 0);
    // libplist stores integers as 64-bit patterns and writes them back
    // unchanged, so a negative number survives the round trip.
    if (const auto* i = value.integer()) return plist_new_uint(static_cast<std::uint64_t>(*i));
    if (const auto* r = value.real()) return plist_new_real(*r);
    if (const auto* s = value.string()) return plist_new_string(s->c_str());
    if (const auto* d = value.data()) {
        return plist_new_data(reinterpret_cast<const char*>(d->data()), d->size());
    }
    if (const auto* date = value.date()) {
        const double whole = std::floor(date->secondsSinceReference);
        return plist_new_date(static_cast<std::int32_t>(whole),
                              static_cast<std::int32_t>(
                                  std::lround((date->secondsSinceReference - whole) * 1e6)));
    }
    if (const auto* a = value.array()) {
        plist_t node = plist_new_array();
        for (const auto& element : *a) plist_array_append_item(node, toNode(element));
        return node;
    }
    plist_t node = plist_new_dict();
    for (const auto& [key, element] : *value.dictionary()) {
        plist_dict_set_item(node, key.c_str(), toNode(element));
    }
    return node;
}

std::optional<PropertyList> fromNode(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t v = 0;
            plist_get_bool_val(node, &v);
            return PropertyList(v != 0);
        }
        case PLIST_UINT: {
            std::uint64_t v = 0;
            plist_get_uint_val(node, &v);
            return PropertyList(static_cast<std::int64_t>(v));
        }
        case PLIST_REAL: {
            double v = 0;
            plist_get_real_val(node, &v);
            return PropertyList(v);
        }
        case PLIST_STRING: {
            std::uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            return PropertyList(std::string(text ? text : "", length));
        }
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(node, &length);
            const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
            return PropertyList(PropertyList::Data(begin, begin + length));
        }
        case PLIST_DATE: {
            std::int32_t sec = 0;
            std::int32_t usec = 0;
            plist_get_date_val(node, &sec, &usec);
            return PropertyList(PropertyList::Date{sec + usec / 1e6});
        }
        case PLIST_ARRAY: {
            PropertyList::Array array;
            const auto count = plist_array_get_size(node);
            for (std::uint32_t i = 0; i < count; ++i) {
                auto element = fromNode(plist_array_get_item(node, i));
                if (!element) return std::nullopt;
                array.push_back(std::move(*element));
            }
            return PropertyList(std::move(array));
        }
        case PLIST_DICT: {
            PropertyList::Dictionary dict;
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, iter, &key, &value);
                if (!value) {
                    std::free(key);
                    break;
                }
                auto element = fromNode(value);
                std::string name(key ? key : "");
                std::free(key);
                if (!element) {
                    std::free(iter);
                    return std::nullopt;
                }
                dict.emplace(std::move(name), std::move(*element));
            }
            std::free(iter);
            return PropertyList(std::move(dict));
        }
        default:
            return std::nullopt;  // keys, UIDs and unknown nodes are not values
    }
}

}  // namespace

std::optional<double> PropertyList::number() const {
    if (const auto* i = integer()) return static_cast<double>(*i);
    if (const auto* r = real()) return *r;
    return std::nullopt;
}

std::optional<std::vector<std::string>> PropertyList::strings() const {
    const auto* list = array();
    if (!list) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(list->size());
    for (const auto& element : *list) {
        const auto* text = element.string();
        if (!text) return std::nullopt;
        texts.push_back(*text);
    }
    return texts;
}

const PropertyList* PropertyList::find(const std::string& key) const {
    const auto* dict = dictionary();
    if (!dict) return nullptr;
    const auto it = dict->find(key);
    return it == dict->end() ? nullptr : &it->second;
}

PropertyList::Data PropertyList::encodeBinary() const {
    Node node(toNode(*this));
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(static_cast<plist_t>(node.get()), &bytes, &length);
    Data out(reinterpret_cast<std::uint8_t*>(bytes), reinterpret_cast<std::uint8_t*>(bytes) + length);
    plist_to_bin_free(bytes);
    return out;
}

std::string PropertyList::encodeXML() const {
    Node node(toNode(*this));
    char* text = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(static_cast<plist_t>(node.get()), &text, &length);
    std::string out(text ? text : "", length);
    plist_to_xml_free(text);
    return out;
}

std::optional<PropertyList> PropertyList::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    plist_t raw = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::uint32_t>(bytes.size()), &raw);
    if (!raw) return std::nullopt;
    Node node(raw);
    return fromNode(raw);
}

std::optional<PropertyList> PropertyList::decode(const std::string& text) {
    return decode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
