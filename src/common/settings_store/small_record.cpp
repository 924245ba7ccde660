#include "settings_store/store_internal.hpp"

#include <nlohmann/json.hpp>

namespace kiv {
namespace {

// nlohmann::json keeps an object's members in a std::map: they come out
// sorted by name, as every record written so far has them.
using json = nlohmann::json;

}  // namespace

std::string small_record_text(const SmallRecord& record) {
    json j = json::object();
    for (const auto& [name, value] : record)
        j[name] = std::visit([](const auto& v) { return json(v); }, value);
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<SmallRecord> parse_small_record(std::string_view text) {
    const json j = json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    SmallRecord record;
    for (const auto& [name, value] : j.items()) {
        if (value.is_string()) {
            record.emplace(name, value.get<std::string>());
        } else if (value.is_null()) {
            record.emplace(name, nullptr);
        } else if (value.is_array()) {
            std::vector<std::string> texts;
            for (const auto& item : value)
                if (item.is_string()) texts.push_back(item.get<std::string>());
            record.emplace(name, std::move(texts));
        }
    }
    return record;
}

}  // namespace kiv
