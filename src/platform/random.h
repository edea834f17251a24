// Bytes from the operating system's cryptographic random source.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace ostrel::platform {

// Fills out with random bytes; false when the source fails (the caller decides what follows).
bool fill_random(std::span<std::uint8_t> out);

}  // namespace ostrel::platform
