#pragma once

#include <QString>

#include <vector>

// One address of one network interface, as the system lists it.
struct TInterfaceAddress
{
    QString name;
    bool up = false;
    bool running = false;
    bool loopback = false;
    // Numeric IPv4 or IPv6 text; empty for an entry without an IP address.
    QString address;
};

// Every interface address of this machine (getifaddrs); empty when the list cannot be read.
std::vector<TInterfaceAddress> LocalInterfaceAddresses();

// 127.0.0.0/8, ::1 and IPv4 mapped into IPv6 from 127.0.0.0/8. False for text that is no address.
bool IsLoopbackAddress(const QString& address);
// 169.254.0.0/16 and fe80::/10. False for text that is no address.
bool IsLinkLocalAddress(const QString& address);

// True when `host` (a name or a numeric address) is this machine's loopback: every address it
// resolves to is a loopback address. False when it does not resolve.
bool IsLoopbackHost(const QString& host);

// Whether anything but the loopback is there to reach: an interface that is up and running,
// not a loopback interface, with an address that is neither loopback nor link-local. A host
// name mapped to 127.0.0.1 or 127.0.1.1 says nothing about that on Linux, so it is not asked.
bool HasNetworkBeyondLoopback(const std::vector<TInterfaceAddress>& interfaces);

// The network check of the download jobs: a network beyond the loopback is up, or the update
// server (`serverHost`, from its address) is on this machine and needs none.
bool NetworkAvailable(const QString& serverHost, const std::vector<TInterfaceAddress>& interfaces);
