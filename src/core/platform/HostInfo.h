// Facts about this machine that the broker is told: host name, MAC address and platform tag.
// Free functions without state; callable from any thread (macAddress as far as the given runner
// allows).
#pragma once

#include <string>

#include "core/platform/Process.h"

namespace platform {

// The system host name; "" when it cannot be read.
std::string computerName();

// "M" + the kernel's major and minor version, two digits each: "6.1.0-18-amd64" gives "M0601".
// Missing or unreadable numbers count as 0.
std::string platformTagFromRelease(const std::string& release);
// platformTagFromRelease of this kernel's release (uname).
std::string platformTag();

// The MAC address in the output of ifconfig or "ip link", upper-cased ("02:FC:00:00:00:01");
// "" when there is none. Lines are read one by one; in a line, the first blank-separated word
// that ends with one of "ether", "hwaddr", "hwadr", "lladdr", "lladr" (compared in lower case)
// is the keyword, so "link/ether" counts and "encap:Ethernet" does not; the next word is the
// address. An address longer than 17 characters keeps its characters 1 to 9 and 16 to 23
// (counting from 1), which turns 20 hexadecimal pairs into the form of a 6-byte address.
// Addresses made only of "0", "-", ":" and "." are skipped.
std::string parseMacAddress(const std::string& commandOutput);

// Runs /sbin/ifconfig (or ifconfig from the search path) and parses its output; when that
// gives no address or is missing, runs "ip link" (/sbin, /usr/sbin, /bin, /usr/bin or the
// search path) the same way. "" when nothing gives an address or the programs cannot be run.
std::string macAddress(ProcessRunner& runner);

}  // namespace platform
