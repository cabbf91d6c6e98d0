// Strict readers for the servers' command-line and configuration values.
#pragma once

#include <string>

namespace servers {

// A whole decimal number within [low, high]; throws util::Error naming what.
int parseNumber(const std::string& what, const std::string& text, long low, long high);
// A number above 0, at most high (fractions allowed); throws util::Error naming what.
double parsePositive(const std::string& what, const std::string& text, double high);
// "sqlite", "sqlite in memory" or "postgresql", for the log (a connection text may hold a password).
std::string databaseKind(const std::string& spec);

}  // namespace servers
