// How many files of a package travel at once, decided without a network.
#include "installer/FetchAhead.h"

#include <gtest/gtest.h>

namespace {

using HostProtocols::TProtocol;

// The user's setting bounds the count; without one (0) the protocol the server answered over
// decides: dozens of streams of one HTTP/2 connection, six connections on HTTP/1.1, and no
// more than six before the server has answered. A bound never goes past what the protocol
// takes, so no transfer waits inside the engine for a connection.
TEST(FetchAheadCount, TheSettingBoundsWhatTheServersProtocolTakes)
{
    const struct
    {
        int setting;
        TProtocol protocol;
        int expected;
    } cases[] = {
        {0, TProtocol::Streams, 32},
        {0, TProtocol::OneAtATime, 6},
        {0, TProtocol::Unknown, 6},
        {1, TProtocol::Streams, 1},
        {1, TProtocol::OneAtATime, 1},
        {4, TProtocol::Streams, 4},
        {3, TProtocol::OneAtATime, 3},
        {6, TProtocol::OneAtATime, 6},
        {7, TProtocol::OneAtATime, 6},
        {64, TProtocol::OneAtATime, 6},
        {16, TProtocol::Unknown, 6},
        {40, TProtocol::Streams, 40},
        {64, TProtocol::Streams, 64},
        // Set by hand past the setting's range: kept to it.
        {1000, TProtocol::Streams, 64},
        {-5, TProtocol::Streams, 32},
        {-5, TProtocol::OneAtATime, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "setting " << c.setting << ", protocol " << int(c.protocol));
        EXPECT_EQ(TFetchAhead::AtOnce(c.setting, c.protocol), c.expected);
    }
}

} // namespace
