/*
 * Checks the schema's typed readers, its number ranges and the parsing of the mirror list. The
 * readers take a settings object plus a key name and fall back to the key's default when nothing
 * fitting is stored, so callers never see a bad value. The range tests look at the schema row
 * itself and at the text of a refusal. The mirror test ties ParseMirrors() to Accepts(), which
 * must agree on what a valid list is.
 */
#include "core/SettingsSchema.h"

#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "fixtures/QtPrinting.h"

#include <gtest/gtest.h>

#include <functional>

using namespace SettingsKeys;
using namespace SettingsSchema;

namespace {

// What a typed reader gives for one stored value: the value when the key takes it, else the
// key's default.
TEST(SettingsSchemaReaders, GiveTheStoredValueOnlyWhenTheKeyTakesIt)
{
    // UPDATES_PARALLEL_DOWNLOADS takes 0 to 64 and defaults to 0, so 64 is kept while -1 and 65
    // both read as 0. UPDATES_DELTA defaults to 1: a stored 0 stays 0, which shows that it was
    // read, and a stored 2 falls back to 1. A value of the wrong type is not converted, so the
    // text "8" reads as 0. An unknown name has no row and gives 0.
    const struct
    {
        const char* what;
        std::function<void(TKelSettings&)> store; // null: nothing stored
        std::function<QVariant(const TKelSettings&)> read;
        QVariant expected;
    } cases[] = {
        {"number not set", nullptr, [](auto& s) { return IntValue(s, UpdatesParallelDownloads); }, 0},
        {"number in range", [](auto& s) { s.SetIntParameter(UpdatesParallelDownloads, 64); },
         [](auto& s) { return IntValue(s, UpdatesParallelDownloads); }, 64},
        {"number below range", [](auto& s) { s.SetIntParameter(UpdatesParallelDownloads, -1); },
         [](auto& s) { return IntValue(s, UpdatesParallelDownloads); }, 0},
        {"number above range", [](auto& s) { s.SetIntParameter(UpdatesParallelDownloads, 65); },
         [](auto& s) { return IntValue(s, UpdatesParallelDownloads); }, 0},
        {"number stored as text", [](auto& s) { s.SetStrParameter(UpdatesParallelDownloads, "8"); },
         [](auto& s) { return IntValue(s, UpdatesParallelDownloads); }, 0},
        {"0 of a 0-or-1 key", [](auto& s) { s.SetIntParameter(UpdatesDelta, 0); },
         [](auto& s) { return IntValue(s, UpdatesDelta); }, 0},
        {"2 of a 0-or-1 key", [](auto& s) { s.SetIntParameter(UpdatesDelta, 2); },
         [](auto& s) { return IntValue(s, UpdatesDelta); }, 1},
        // No range: any number the type holds.
        {"number without a range", [](auto& s) { s.SetIntParameter(ProxyServerPort, 70000); },
         [](auto& s) { return IntValue(s, ProxyServerPort); }, 70000},
        {"flag not set", nullptr, [](auto& s) { return FlagValue(s, RemindUpdates); }, true},
        {"flag set", [](auto& s) { s.SetBoolParameter(RemindUpdates, false); },
         [](auto& s) { return FlagValue(s, RemindUpdates); }, false},
        {"flag stored as a number", [](auto& s) { s.SetIntParameter(RemindUpdates, 0); },
         [](auto& s) { return FlagValue(s, RemindUpdates); }, true},
        {"flag without a default", nullptr, [](auto& s) { return FlagValue(s, GlobalDebugSaveApiLog); },
         false},
        {"text not set", nullptr, [](auto& s) { return TextValue(s, UpdatesServerAddress); },
         DefaultUpdatesServerAddress},
        {"text taken", [](auto& s) { s.SetStrParameter(UpdatesServerAddress, "https://other/bin/"); },
         [](auto& s) { return TextValue(s, UpdatesServerAddress); }, QStringLiteral("https://other/bin/")},
        {"text refused", [](auto& s) { s.SetStrParameter(UpdatesServerAddress, "ftp://other/bin/"); },
         [](auto& s) { return TextValue(s, UpdatesServerAddress); }, DefaultUpdatesServerAddress},
        {"unknown name", [](auto& s) { s.SetIntParameter("NOT_A_KEY", 5); },
         [](auto& s) { return IntValue(s, "NOT_A_KEY"); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // New for each row, and FillDefaults() is not called, so a default seen here comes from
        // the reader itself.
        TKelSettings settings;
        if (c.store)
            c.store(settings);
        const QVariant value = c.read(settings);
        EXPECT_EQ(value, c.expected) << value.toString().toStdString();
    }
}

TEST(SettingsSchemaReaders, ALockedPolicyValueIsWhatTheyRead)
{
    TKelSettings settings;
    // The user's own value is stored first and is valid, so reading 2 below shows that the policy
    // replaced a usable 8.
    settings.SetIntParameter(UpdatesParallelDownloads, 8);
    TParamRec policy;
    policy.Name = UpdatesParallelDownloads;
    policy.ParamType = TKelSettings::ptInteger;
    // The number goes into the member that belongs to ptInteger.
    policy.IntCont = 2;
    // The second argument makes the entry a locked one.
    ASSERT_TRUE(settings.AddPolicyParameter(policy, true));
    EXPECT_EQ(IntValue(settings, UpdatesParallelDownloads), 2);
}

// A number key with a range and no text of its own names its range when it refuses.
TEST(SettingsSchemaRanges, RefusalsNameTheRowsRange)
{
    const TKey* parallel = FindKey(UpdatesParallelDownloads);
    // Fatal, because the pointer is dereferenced right below.
    ASSERT_NE(parallel, nullptr);
    EXPECT_EQ(parallel->minimum, 0);
    EXPECT_EQ(parallel->maximum, 64);
    // The value is passed as text. 65 is the first number above the maximum, and the reason quotes
    // both ends of the range.
    EXPECT_EQ(RefusalReason(*parallel, "65"), "ожидается целое число от 0 до 64");
    EXPECT_EQ(RefusalReason(*parallel, "0"), "");
    // A range of just two values is worded as a choice, not as a range.
    EXPECT_EQ(RefusalReason(*FindKey(UpdatesDelta), "2"), "ожидается 0 или 1");
    EXPECT_EQ(IntDefault(UpdatesParallelDownloads), 0);
    // Not zero, so a caller cannot take 0 for granted as the default of a number key.
    EXPECT_EQ(IntDefault(UpdatesDelta), 1);
}

} // namespace

TEST(SettingsSchemaTest, MirrorsAreReadInOrderOnceEachOrNotAtAll)
{
    // In the longest row a tab, two spaces and a newline all act as separators, and the third
    // address repeats the first and is dropped. In the row after it the second address lacks its
    // closing slash, which costs the first one its place too.
    const struct
    {
        QString text;
        QStringList mirrors;
    } cases[] = {
        {"", {}},
        {"  ", {}},
        {"https://a.example/bin/", {"https://a.example/bin/"}},
        {"https://a.example/bin/\tfile:///srv/orvi/bin/  https://a.example/bin/\n",
         {"https://a.example/bin/", "file:///srv/orvi/bin/"}},
        // One refused address refuses the list: a half-read list would hide the mistake.
        {"https://a.example/bin/ https://b.example/bin", {}},
        {"http://a.example/bin/", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(SettingsSchema::ParseMirrors(c.text), c.mirrors);
        // An empty result has two meanings: blank text is accepted and names no mirrors, while
        // other text giving no mirrors was refused. The trimmed text tells the two apart.
        EXPECT_EQ(SettingsSchema::Accepts(SettingsKeys::UpdatesMirrors, c.text),
                  !c.mirrors.isEmpty() || c.text.trimmed().isEmpty());
    }
}
