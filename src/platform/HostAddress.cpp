/*
 * Asks the system for the host name and resolves a name to IPv4 text, with an empty string
 * standing for any failure.
 */
#include "HostAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

QString LocalHostName()
{
    char name[256] = {};
    // The last byte is held back and stays zero, so the text ends even if the name was cut.
    if (::gethostname(name, sizeof(name) - 1) != 0)
        return QString();
    return QString::fromLocal8Bit(name);
}

QString FirstIPv4Address(const QString& hostName)
{
    if (hostName.isEmpty())
        return QString();
    addrinfo hints{};
    // Restricts the lookup to IPv4, so a name with only IPv6 addresses gives an empty result.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(hostName.toLocal8Bit().constData(), nullptr, &hints, &found) != 0 || !found)
        return QString();
    QString address;
    if (found->ai_family == AF_INET && found->ai_addr) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)))
            address = QString::fromLatin1(text);
    }
    ::freeaddrinfo(found);
    return address;
}
