#pragma once

#include <string>

// Conversions between element or attribute text and typed values.
namespace Korvel::Xml {

// An absent text gives 0, 0.0 or false.
int toInt(const char* text);
// Leading decimal digits only, accumulated in 32 bits.
unsigned toUnsigned(const char* text);
double toDouble(const char* text);
// True exactly for "true" in any case.
bool toBool(const char* text);

std::string fromInt(int value);
std::string fromUnsigned(unsigned value);
// Six decimals, whatever the magnitude.
std::string fromDouble(double value);
const char* fromBool(bool value);

} // namespace Korvel::Xml
