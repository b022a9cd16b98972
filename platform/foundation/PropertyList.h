#pragma once
// PropertyList: the one value type for property-list data in the program —
// HAL dictionaries and string lists, aggregate device descriptions, user
// defaults and the encoded saved routes. Encoded and decoded in the binary
// and XML forms through libplist.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

class PropertyList {
public:
    using Array = std::vector<PropertyList>;
    using Dictionary = std::map<std::string, PropertyList>;
    using Data = std::vector<std::uint8_t>;
    /// Seconds since 2001-01-01 00:00:00 UTC, the property-list epoch.
    struct Date {
        double secondsSinceReference = 0;
        bool operator==(const Date&) const = default;
    };

    PropertyList() : value_(Dictionary{}) {}
    PropertyList(bool v) : value_(v) {}
    PropertyList(int v) : value_(std::int64_t{v}) {}
    PropertyList(unsigned v) : value_(std::int64_t{v}) {}
    PropertyList(std::int64_t v) : value_(v) {}
    PropertyList(double v) : value_(v) {}
    PropertyList(const char* v) : value_(std::string(v)) {}
    PropertyList(std::string v) : value_(std::move(v)) {}
    PropertyList(Data v) : value_(std::move(v)) {}
    PropertyList(Date v) : value_(v) {}
    PropertyList(Array v) : value_(std::move(v)) {}
    PropertyList(Dictionary v) : value_(std::move(v)) {}

    bool operator==(const PropertyList&) const = default;

    const bool* boolean() const { return std::get_if<bool>(&value_); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value_); }
    const double* real() const { return std::get_if<double>(&value_); }
    const std::string* string() const { return std::get_if<std::string>(&value_); }
    const Data* data() const { return std::get_if<Data>(&value_); }
    const Date* date() const { return std::get_if<Date>(&value_); }
    const Array* array() const { return std::get_if<Array>(&value_); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value_); }

    /// A number of either kind as a double (integers and reals both count).
    std::optional<double> number() const;
    /// A list whose elements are all texts, as texts.
    std::optional<std::vector<std::string>> strings() const;
    /// What kind of value this is, for messages: "a boolean", "a number",
    /// "text", "data", "a date", "a list" or "a dictionary".
    const char* kindDescription() const;
    /// The value under `key` of a dictionary; nothing for other kinds.
    const PropertyList* find(const std::string& key) const;

    /// How much a binary property list grows to when decoded: libplist
    /// builds a separate copy of an object for every reference to it, so a
    /// string or dictionary referred to three times is built three times.
    struct Expansion {
        std::uint64_t objects = 0;
        /// Bytes of strings (keys too) and data, as stored.
        std::uint64_t bytes = 0;
    };
    /// A file of a few hundred bytes whose objects each refer twice to the
    /// next grows into billions of objects; a settings file with a few
    /// hundred rules grows into a few thousand objects and kilobytes of text.
    /// These bounds are far above that, yet a million objects still decode
    /// in about a second and 150 MB.
    static constexpr Expansion kMaxExpansion{1'000'000, 64 * 1024 * 1024};

    Data encodeBinary() const;
    std::string encodeXML() const;
    /// Decodes either form; nothing when the bytes are not a property list,
    /// nest arrays and dictionaries deeper than kMaxNestingDepth (a value
    /// built deeper than that encodes, but does not decode again) or, in the
    /// binary form, expand past kMaxExpansion. (The XML form holds no
    /// references: each value is built from its own text.)
    static std::optional<PropertyList> decode(std::span<const std::uint8_t> bytes);
    static std::optional<PropertyList> decode(const std::string& text);
    /// decode with other bounds on the expansion.
    static std::optional<PropertyList> decodeForTesting(std::span<const std::uint8_t> bytes,
                                                        Expansion limit);

private:
    std::variant<bool, std::int64_t, double, std::string, Data, Date, Array, Dictionary> value_;
};
