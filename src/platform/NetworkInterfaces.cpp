/*
 * Lists the machine's interface addresses and decides from them whether a network is there to use.
 * Addresses travel as numeric text: NumericText makes it from the system's binary form, and Parse
 * reads it back for the range tests. NetworkAvailable joins two answers: an interface with a
 * usable address, or a server name that resolves to loopback alone.
 */
#include "NetworkInterfaces.h"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>

namespace {

// The address as IPv4 (host order) when it is one, directly or mapped into IPv6.
struct TParsed
{
    // Set for mapped IPv6 too, so the range tests look here first and use `v6` only when this is
    // empty.
    std::optional<quint32> v4;
    in6_addr v6{};
    bool valid = false;
};

TParsed Parse(const QString& text)
{
    TParsed p;
    const QByteArray bytes = text.toLatin1();
    in_addr a4{};
    if (::inet_pton(AF_INET, bytes.constData(), &a4) == 1) {
        p.v4 = ntohl(a4.s_addr);
        p.valid = true;
        return p;
    }
    // A zone ("fe80::1%eth0") is not part of the address.
    const QByteArray plain = bytes.left(bytes.indexOf('%') < 0 ? bytes.size() : bytes.indexOf('%'));
    if (::inet_pton(AF_INET6, plain.constData(), &p.v6) == 1) {
        p.valid = true;
        if (IN6_IS_ADDR_V4MAPPED(&p.v6)) {
            quint32 v4 = 0;
            std::memcpy(&v4, p.v6.s6_addr + 12, 4);
            p.v4 = ntohl(v4);
        }
    }
    return p;
}

QString NumericText(const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)))
            return QString::fromLatin1(text);
    } else if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text)))
            return QString::fromLatin1(text);
    }
    return QString();
}

} // namespace

std::vector<TInterfaceAddress> LocalInterfaceAddresses()
{
    std::vector<TInterfaceAddress> list;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0)
        return list;
    // There is one entry per address, so an interface with several addresses appears several times
    // under the same name.
    for (const ifaddrs* i = all; i; i = i->ifa_next) {
        TInterfaceAddress entry;
        entry.name = QString::fromLocal8Bit(i->ifa_name ? i->ifa_name : "");
        entry.up = (i->ifa_flags & IFF_UP) != 0;
        entry.running = (i->ifa_flags & IFF_RUNNING) != 0;
        entry.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        // An entry may have no address at all; it is still listed, with empty text.
        if (i->ifa_addr)
            entry.address = NumericText(i->ifa_addr);
        list.push_back(entry);
    }
    ::freeifaddrs(all);
    return list;
}

bool IsLoopbackAddress(const QString& address)
{
    const TParsed p = Parse(address);
    if (p.v4)
        return (*p.v4 >> 24) == 127;
    return p.valid && IN6_IS_ADDR_LOOPBACK(&p.v6);
}

bool IsLinkLocalAddress(const QString& address)
{
    const TParsed p = Parse(address);
    if (p.v4)
        return (*p.v4 >> 16) == 0xA9FE; // 169.254
    return p.valid && IN6_IS_ADDR_LINKLOCAL(&p.v6);
}

bool IsLoopbackHost(const QString& host)
{
    if (host.isEmpty())
        return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.toLocal8Bit().constData(), nullptr, &hints, &found) != 0 || !found)
        return false;
    bool loopback = true;
    for (const addrinfo* a = found; a && loopback; a = a->ai_next)
        loopback = a->ai_addr && IsLoopbackAddress(NumericText(a->ai_addr));
    ::freeaddrinfo(found);
    return loopback;
}

bool HasNetworkBeyondLoopback(const std::vector<TInterfaceAddress>& interfaces)
{
    for (const TInterfaceAddress& i : interfaces) {
        // Parse is asked too, because the loopback and link-local tests also say false for text
        // that is no address.
        if (i.up && i.running && !i.loopback && !i.address.isEmpty() && !IsLoopbackAddress(i.address) &&
            !IsLinkLocalAddress(i.address) && Parse(i.address).valid)
            return true;
    }
    return false;
}

bool NetworkAvailable(const QString& serverHost, const std::vector<TInterfaceAddress>& interfaces)
{
    // The interfaces first: the server's name is only resolved when they give no answer.
    return HasNetworkBeyondLoopback(interfaces) || IsLoopbackHost(serverHost);
}
