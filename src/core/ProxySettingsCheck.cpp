/*
 * Checks the proxy address and port as typed and words a refusal for the user; the address is
 * tested first, so two bad fields report only the empty address.
 */
#include "core/ProxySettingsCheck.h"

TProxyCheck CheckProxySettings(const QString& address, const QString& portText, int* port)
{
    if (address.isEmpty())
        return TProxyCheck::EmptyAddress;
    bool ok = false;
    const int value = portText.toInt(&ok, 10);
    // Text such as "80a" clears ok, while "65536" parses and fails the range test.
    if (!ok || value <= 0 || value > 65535)
        return TProxyCheck::BadPort;
    if (port)
        *port = value;
    return TProxyCheck::Ok;
}

QString ProxyCheckMessage(TProxyCheck check)
{
    switch (check) {
    case TProxyCheck::EmptyAddress:
        return QStringLiteral("Адрес прокси-сервера не может быть пустым.");
    case TProxyCheck::BadPort:
        return QStringLiteral("Некорректное значение порта прокси-сервера.");
    case TProxyCheck::Ok:
        break;
    }
    return QString();
}
