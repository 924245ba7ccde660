// Bytes given to the fake gits in hex ("61ff62"): a Windows variable is
// UTF-16 and cannot carry bytes that are not text, so the outcome table that
// both platforms share spells its bytes this way on both.
#pragma once

#include <string>
#include <string_view>

inline std::string from_hex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return bytes;
}
