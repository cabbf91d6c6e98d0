/*
 * Turns text settings into checked numbers, throwing util::Error when a value is malformed or out
 * of range, and reduces a database spec to a short kind that leaves out the connection details.
 */
#include "ConfigValues.h"

#include <cstdlib>

#include "core/util/Errors.h"

namespace servers {

int parseNumber(const std::string& what, const std::string& text, long low, long high) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so "12x" leaves end on 'x' and is
    // refused.
    if (text.empty() || *end != '\0' || value < low || value > high)
        throw util::Error(what + " needs a number between " + std::to_string(low) + " and " +
                          std::to_string(high));
    return static_cast<int>(value);
}

double parsePositive(const std::string& what, const std::string& text, double high) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // Written as !(value > 0) because strtod also reads "nan", which fails every comparison and
    // would slip past value <= 0.
    if (text.empty() || *end != '\0' || !(value > 0) || value > high)
        throw util::Error(what + " needs a number above 0, at most " +
                          std::to_string(static_cast<long>(high)));
    return value;
}

std::string databaseKind(const std::string& spec) {
    if (spec.starts_with("postgres")) return "postgresql";
    return spec == ":memory:" || spec == "sqlite::memory:" ? "sqlite in memory" : "sqlite";
}

}  // namespace servers
