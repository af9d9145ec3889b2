#pragma once

#include <QString>

// The connection settings' rule for a proxy: an address, and a port from 1 to 65535.
enum class TProxyCheck
{
    Ok,
    EmptyAddress,
    BadPort,
};

// Checks the proxy fields as typed; `port` gets the port when the check passes.
TProxyCheck CheckProxySettings(const QString& address, const QString& portText, int* port);

// The message the user sees for a failed check (empty for Ok).
QString ProxyCheckMessage(TProxyCheck check);
