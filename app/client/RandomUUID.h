#pragma once
// A fresh random (version 4) UUID from secure random bytes, upper-case canonical text.

#include <string>

namespace tarnvik {

std::string randomUUID();

} // namespace tarnvik
