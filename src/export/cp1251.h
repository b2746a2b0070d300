// Text conversion of the field descriptions, which the simulator stores and
// writes as cp1251 (Windows Cyrillic) bytes, to UTF-8 for NetCDF attributes.
#pragma once

#include <string>

// Bytes below 128 are copied; the one byte cp1251 leaves undefined (0x98)
// becomes U+FFFD.
std::string Cp1251ToUtf8(const std::string& text);
