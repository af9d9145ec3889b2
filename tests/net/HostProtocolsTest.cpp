// What the engine remembers of each server in a run, kept by origin.
#include "net/HostProtocols.h"

#include <gtest/gtest.h>

namespace {

using namespace HostProtocols;

TEST(HostProtocolsOrigin, SchemeHostAndPortInLowerCaseWithTheSchemesPortFilledIn)
{
    const struct
    {
        const char* url;
        const char* origin;
    } cases[] = {
        {"https://Updates.Example/bin/apps/a.dll?bla=1", "https://updates.example:443"},
        {"https://updates.example:8443/bin/", "https://updates.example:8443"},
        {"HTTP://updates.example/", "http://updates.example:80"},
        {"https://127.0.0.1:5001/bin/apps/x", "https://127.0.0.1:5001"},
        {"https://[::1]:5001/bin/", "https://[::1]:5001"},
        {"file:///srv/pub/bin/", ""},
        {"not an address", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(OriginOf(QString::fromLatin1(c.url)), QString::fromLatin1(c.origin));
    }
}

// What one answer taught holds for every address of that server and for no other server; the
// latest answer counts, and an answer without a version of the server's (a proxy's) changes
// nothing.
TEST(HostProtocolsMemory, KeptByOriginUntilTheServerAnswersOtherwise)
{
    ForgetAll();
    const QString a = QStringLiteral("https://a.example:8443/bin/");
    EXPECT_EQ(Of(a), TProtocol::Unknown);
    Learn(QStringLiteral("https://A.example:8443/bin/apps/f.bin?bla=2"), TProtocol::Streams);
    EXPECT_EQ(Of(a), TProtocol::Streams);
    EXPECT_EQ(Of(QStringLiteral("https://a.example:443/bin/")), TProtocol::Unknown);
    EXPECT_EQ(Of(QStringLiteral("https://b.example:8443/bin/")), TProtocol::Unknown);
    Learn(a, TProtocol::Unknown);
    EXPECT_EQ(Of(a), TProtocol::Streams);
    Learn(a, TProtocol::OneAtATime);
    EXPECT_EQ(Of(a), TProtocol::OneAtATime);
    Learn(QStringLiteral("file:///srv/pub/"), TProtocol::Streams);
    EXPECT_EQ(Of(QStringLiteral("file:///srv/pub/")), TProtocol::Unknown);

    EXPECT_EQ(MostInFlight(a), 0);
    for (const int count : {3, 7, 2})
        SawInFlight(a + QStringLiteral("apps/x"), count);
    EXPECT_EQ(MostInFlight(a), 7);
    EXPECT_EQ(MostInFlight(QStringLiteral("https://b.example:8443/")), 0);

    ForgetAll();
    EXPECT_EQ(Of(a), TProtocol::Unknown);
    EXPECT_EQ(MostInFlight(a), 0);
}

} // namespace
