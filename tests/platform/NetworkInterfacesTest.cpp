/*
 * Checks how addresses are classed and how a list of interfaces decides whether a server can be
 * reached. Most tests pass in hand-made lists, so their results do not depend on the machine's
 * network. The address classes come first, then the rule for a usable network, then the exception
 * for a server on this machine. Only the last test reads the real interfaces.
 */
#include "platform/NetworkInterfaces.h"

#include "fixtures/QtPrinting.h"

#include <gtest/gtest.h>

namespace {

// The loopback flag follows from the name "lo" alone, not from the address. The initialiser relies
// on the order of the structure's fields: name, up, running, loopback, address.
TInterfaceAddress Interface(const QString& name, const QString& address, bool up = true, bool running = true)
{
    return {name, up, running, name == "lo", address};
}

TEST(NetworkInterfacesTest, AddressClasses)
{
    const struct
    {
        QString address;
        bool loopback;
        bool linkLocal;
    } cases[] = {
        {"127.0.0.1", true, false},
        {"127.0.1.1", true, false}, // the host name's address on Debian and Ubuntu
        {"127.255.255.254", true, false},
        {"::1", true, false},
        {"::ffff:127.0.0.1", true, false},
        {"128.0.0.1", false, false},
        {"10.0.2.15", false, false},
        {"169.254.12.1", false, true},
        {"169.255.0.1", false, false},
        {"fe80::1", false, true},
        {"fe80::1%eth0", false, true},
        {"febf::1", false, true},
        {"fec0::1", false, false},
        {"2001:db8::5", false, false},
        {"", false, false},
        {"localhost", false, false}, // a name is no address
        {"127.0.0", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address.toStdString());
        EXPECT_EQ(IsLoopbackAddress(c.address), c.loopback);
        EXPECT_EQ(IsLinkLocalAddress(c.address), c.linkLocal);
    }
}

TEST(NetworkInterfacesTest, OnlyAnInterfaceUpAndRunningWithARoutableAddressIsANetwork)
{
    const TInterfaceAddress lo4 = Interface("lo", "127.0.0.1");
    const TInterfaceAddress lo6 = Interface("lo", "::1");
    const struct
    {
        const char* name;
        std::vector<TInterfaceAddress> interfaces;
        bool network;
    } cases[] = {
        {"nothing listed", {}, false},
        {"loopback only", {lo4, lo6}, false},
        {"wired IPv4", {lo4, Interface("eth0", "192.168.1.20")}, true},
        {"IPv6 only", {lo6, Interface("wlan0", "fe80::2"), Interface("wlan0", "2001:db8::7")}, true},
        {"link-local only (no DHCP answer)",
         {lo4, Interface("eth0", "169.254.3.4"), Interface("eth0", "fe80::1%eth0")},
         false},
        {"cable out: up, not running", {lo4, Interface("eth0", "192.168.1.20", true, false)}, false},
        {"switched off", {lo4, Interface("eth0", "192.168.1.20", false, false)}, false},
        {"interface without an address", {lo4, Interface("eth0", "")}, false},
        {"loopback address on another interface", {Interface("dummy0", "127.0.1.1")}, false},
        {"a non-loopback address on lo", {{"lo", true, true, true, "10.9.9.9"}}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HasNetworkBeyondLoopback(c.interfaces), c.network) << c.name;
}

TEST(NetworkInterfacesTest, ALocalServerNeedsNoNetwork)
{
    const std::vector<TInterfaceAddress> offline{Interface("lo", "127.0.0.1"), Interface("lo", "::1")};
    const std::vector<TInterfaceAddress> online{Interface("lo", "127.0.0.1"), Interface("eth0", "10.0.0.5")};
    // "localhost" is accepted here by name, although IsLoopbackAddress() refuses it. An empty host
    // is not taken for the local machine, so it needs a network like a remote one.
    const struct
    {
        QString serverHost;
        bool offlineResult;
    } cases[] = {
        {"127.0.0.1", true}, {"127.0.1.1", true},    {"::1", true},
        {"localhost", true}, {"203.0.113.7", false}, // a documentation address: elsewhere
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serverHost.toStdString());
        EXPECT_EQ(NetworkAvailable(c.serverHost, offline), c.offlineResult);
        EXPECT_TRUE(NetworkAvailable(c.serverHost, online));
    }
}

TEST(NetworkInterfacesTest, TheMachinesListHasItsLoopback)
{
    const std::vector<TInterfaceAddress> list = LocalInterfaceAddresses();
    bool loopback = false;
    for (const TInterfaceAddress& i : list)
        loopback = loopback || (i.loopback && i.up && i.address == "127.0.0.1");
    EXPECT_TRUE(loopback) << "every Linux machine lists lo with 127.0.0.1";
}

} // namespace
