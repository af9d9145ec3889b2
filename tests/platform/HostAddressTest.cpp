/*
 * Checks the machine's own name against Qt's, and the IPv4 lookup against fixed hosts. An IPv6
 * address, an unknown name and an empty host all give an empty string.
 */
#include "platform/HostAddress.h"

#include "fixtures/QtPrinting.h"

#include <QSysInfo>

#include <gtest/gtest.h>

TEST(HostAddressTest, HostNameIsTheMachines)
{
    EXPECT_FALSE(LocalHostName().isEmpty());
    EXPECT_EQ(LocalHostName(), QSysInfo::machineHostName());
}

TEST(HostAddressTest, FirstIPv4AddressInDottedForm)
{
    const struct
    {
        QString host;
        QString address;
    } cases[] = {
        {"localhost", "127.0.0.1"},   {"127.0.0.1", "127.0.0.1"},
        {"10.1.2.3", "10.1.2.3"},     {"::1", ""}, // no IPv4 form
        {"no-such-host.invalid", ""}, {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FirstIPv4Address(c.host), c.address) << c.host.toStdString();
}
