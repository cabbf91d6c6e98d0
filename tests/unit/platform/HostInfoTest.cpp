/*
 * Checks how the platform code turns text from system programs into a MAC address and a kernel
 * release into a short tag. The two parsers are fed tables of sample text. The choice between
 * ifconfig and ip is tested through ScriptedRunner, which starts nothing, returns prepared output
 * and records each run. Whether a program is tried still depends on the machine, so those tests
 * look at the recorded calls and skip when the expected one is absent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/platform/HostInfo.h"

namespace {

// The parser goes by the keyword in front of an address, such as "ether", "HWaddr" or "lladdr",
// and returns the address in upper case. All-zero addresses are passed over, and an empty string
// means that none was left.
TEST(HostInfoTest, ParsesMacAddressFromCommandOutputs) {
    struct Case {
        const char* name;
        const char* output;
        const char* mac;
    };
    // In the long-address case, characters 1 to 9 are "00:11:22:" and 16 to 23 are "55:66:77",
    // which together make an address of the usual six pairs. The "ip link" sample puts the zero
    // address of lo first, so taking the first match would give the wrong result.
    const Case cases[] = {
        {"ifconfig, current Linux",
         "lo: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536\n"
         "        inet 127.0.0.1  netmask 255.0.0.0\n"
         "        loop  txqueuelen 1000  (Local Loopback)\n"
         "eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
         "        inet 10.0.0.5  netmask 255.255.255.0  broadcast 10.0.0.255\n"
         "        ether 02:fc:0a:1b:2c:3d  txqueuelen 1000  (Ethernet)\n",
         "02:FC:0A:1B:2C:3D"},
        // "Ethernet" holds "ether" but is no keyword; the address follows "HWaddr".
        {"ifconfig, old net-tools",
         "eth0      Link encap:Ethernet  HWaddr 00:1a:2b:3c:4d:5e\n"
         "          inet addr:10.0.0.5  Bcast:10.0.0.255  Mask:255.255.255.0\n",
         "00:1A:2B:3C:4D:5E"},
        {"ifconfig, macOS with an all-zero address first",
         "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
         "bridge0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
         "\tether 00:00:00:00:00:00 \n"
         "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
         "\tether 3c:22:fb:12:34:56 \n"
         "\tinet 192.168.1.20 netmask 0xffffff00 broadcast 192.168.1.255\n",
         "3C:22:FB:12:34:56"},
        {"ip link",
         "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN mode DEFAULT\n"
         "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
         "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1400 qdisc pfifo_fast state UP\n"
         "    link/ether 02:fc:00:00:00:01 brd ff:ff:ff:ff:ff:ff\n",
         "02:FC:00:00:00:01"},
        {"OpenBSD lladdr", "em0: flags=8843<UP,BROADCAST,RUNNING>\n\tlladdr 00:1b:21:aa:bb:cc\n",
         "00:1B:21:AA:BB:CC"},
        // A tunnel's 16-byte zero address is shortened, still all zero, and skipped.
        {"zero tunnel address skipped",
         "tun0      Link encap:UNSPEC  HWaddr 00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00\n"
         "eth1      Link encap:Ethernet  HWaddr 08:00:27:aa:bb:cc\n",
         "08:00:27:AA:BB:CC"},
        // Characters 1 to 9 and 16 to 23 of a 20-pair address.
        {"long address shortened",
         "ib0       Link encap:InfiniBand  "
         "HWaddr 00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33\n",
         "00:11:22:55:66:77"},
        {"keyword ending the line", "eth0 ether\n", ""},
        {"only zero addresses", "\tether 00:00:00:00:00:00\n\tlladdr 00.00.00.00.00.00\n", ""},
        {"no output", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::parseMacAddress(c.output), c.mac);
    }
}

// The tag is "M" with the first two numbers of the release, each padded to two digits:
// "6.1.0-18-amd64" gives 06 and 01, so "M0601". Later parts are ignored, and a missing or
// non-numeric part counts as 0.
TEST(HostInfoTest, PlatformTagFromKernelRelease) {
    struct Case {
        const char* release;
        const char* tag;
    };
    const Case cases[] = {
        {"6.1.0-18-amd64", "M0601"},
        {"5.10.0", "M0510"},
        {"6.18.44-fc-v1782", "M0618"},
        {"10.15", "M1015"},
        {"4", "M0400"},
        {"", "M0000"},
        {"x.y", "M0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.release);
        EXPECT_EQ(platform::platformTagFromRelease(c.release), c.tag);
    }
}

// Serves scripted output per program name and records what was run.
class ScriptedRunner : public platform::ProcessRunner {
public:
    std::string ifconfigOutput;
    std::string ipOutput;
    std::vector<std::string> calls;

    platform::ProcessResult run(const std::string& path, const std::string& argsText,
                                const std::string&, bool) override {
        // Only the program name is recorded, so the tests do not depend on the folder it was found
        // in. Without a slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole
        // path. The space is added even when there are no arguments, so such a call to ifconfig is
        // stored as "ifconfig ".
        calls.push_back(path.substr(path.rfind('/') + 1) + " " + argsText);
        platform::ProcessResult result;
        result.exitCode = 0;
        // A path that does not end in "/ifconfig" gets the ip text, so a further program would
        // need a branch of its own.
        result.out = path.ends_with("/ifconfig") ? ifconfigOutput : ipOutput;
        return result;
    }
    std::optional<platform::ProcessMatch> findProcess(const std::string&,
                                                      const std::string&) override {
        return std::nullopt;
    }
    int killProcesses(const std::string&, const std::string&) override { return 0; }
};

TEST(HostInfoTest, MacAddressFallsBackToIpLinkWhenIfconfigGivesNone) {
    ScriptedRunner runner;
    // This output has an interface but no hardware address, so a successful ifconfig run still has
    // to lead to the second program.
    runner.ifconfigOutput = "lo: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536\n";
    runner.ipOutput =
        "2: eth0: <BROADCAST>\n    link/ether 02:fc:00:00:00:07 brd ff:ff:ff:ff:ff:ff\n";

    std::string mac = platform::macAddress(runner);

    // The last call is compared because an ifconfig run may come before it.
    if (runner.calls.empty() || runner.calls.back() != "ip link") {
        GTEST_SKIP() << "no ip program on this machine";
    }
    EXPECT_EQ(mac, "02:FC:00:00:00:07");
}

TEST(HostInfoTest, MacAddressPrefersIfconfig) {
    ScriptedRunner runner;
    // The two outputs hold different valid addresses, ending in 09 and 07, so the result shows
    // which program was believed.
    runner.ifconfigOutput = "        ether 02:fc:00:00:00:09  txqueuelen 1000  (Ethernet)\n";
    runner.ipOutput = "    link/ether 02:fc:00:00:00:07 brd ff:ff:ff:ff:ff:ff\n";

    std::string mac = platform::macAddress(runner);

    if (runner.calls.empty() || runner.calls.front() != "ifconfig ") {
        GTEST_SKIP() << "no ifconfig on this machine";
    }
    EXPECT_EQ(mac, "02:FC:00:00:00:09");
    // A single call proves that ip is not even run once ifconfig has given an address.
    EXPECT_EQ(runner.calls.size(), 1u);
}

}  // namespace
