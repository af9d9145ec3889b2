/*
 * Pins down TKelSettings, an ordered list of typed, named parameters that is saved to an XML-like
 * file and can be tied to the check mark of a QAction. The fixture gives a test its own TempTree,
 * and readBody turns a literal into a file and reads it, so decoding is tested without the writer.
 * A file name has to be set before reading or writing. Reading adds to the list already there,
 * which is why round trips read into a second object. A failed read returns false, while a write
 * to an unusable target throws std::system_error.
 */
#include "core/KelSettings.h"

#include "fixtures/SmallTmpfs.h"
#include "fixtures/TempTree.h"

#include <QAction>
#include <QLocale>

#include <gtest/gtest.h>

#include <system_error>

namespace {

const QByteArray Bom("\xEF\xBB\xBF");

// Restores the default locale after a test that changes it.
class LocaleGuard
{
public:
    // The member is initialised before the body runs, so m_saved holds the default that was in
    // force before setDefault replaces it. Guards must end in reverse order of creation, or an
    // older default would be put back too late.
    explicit LocaleGuard(const QLocale& locale) : m_saved(QLocale()) { QLocale::setDefault(locale); }
    ~LocaleGuard() { QLocale::setDefault(m_saved); }

private:
    QLocale m_saved;
};

class KelSettingsTest : public ::testing::Test
{
protected:
    TempTree tree;
    QString file(const char* name = "global.cfg") const { return tree.path(name); }

    // A settings object read from the given file body (UTF-8 with byte-order mark).
    void readBody(TKelSettings& s, const QByteArray& body)
    {
        // The file name stays set on the object, so a later ReadParametersList call in the same
        // test reads this body again.
        s.SetFileName(tree.write("in.cfg", Bom + body));
        // A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_TRUE(s.ReadParametersList());
    }
};

TEST_F(KelSettingsTest, NamesAreUpperCasedWhenAddedAndLookedUp)
{
    TKelSettings s;
    // Setting an absent name adds it, with the type of the setter used.
    EXPECT_TRUE(s.SetBoolParameter("remind_updates", true));
    EXPECT_TRUE(s.GetBoolParameter("Remind_Updates"));
    EXPECT_TRUE(s.ParameterExists("REMIND_UPDATES"));
    // Cyrillic names go through the locale's mapping too.
    EXPECT_TRUE(s.AddStrParameter(QString::fromUtf8("адрес"), "x"));
    EXPECT_EQ(s.GetStrParameter(QString::fromUtf8("АДРЕС")), "x");
    // The name is not trimmed.
    EXPECT_FALSE(s.ParameterExists(" REMIND_UPDATES"));
}

TEST_F(KelSettingsTest, TypeMismatchesFailAndGiveDefaults)
{
    TKelSettings s;
    ASSERT_TRUE(s.AddIntParameter("PORT", 8080));
    EXPECT_FALSE(s.SetStrParameter("PORT", "x"));
    EXPECT_FALSE(s.SetBoolParameter("PORT", true));
    EXPECT_EQ(s.GetIntParameter("PORT"), 8080);
    EXPECT_EQ(s.GetStrParameter("PORT"), QString());
    EXPECT_EQ(s.GetStrParameter("PORT", "dflt"), "dflt");
    EXPECT_EQ(s.GetIntParameter("MISSING", 7), 7);
    // Access by index follows the same type rule as access by name: record 0 is an integer, so the
    // text getter gives its default.
    EXPECT_EQ(s.GetStrParameter(0), QString());
    EXPECT_EQ(s.GetIntParameter(0), 8080);
    EXPECT_FALSE(s.AddIntParameter("port", 1)) << "present ignoring case";
    EXPECT_EQ(s.Count(), 1);
}

TEST_F(KelSettingsTest, IndexOperationsOutsideTheListFail)
{
    TKelSettings s;
    s.AddStrParameter("A", "1");
    s.AddStrParameter("B", "2");
    // With two records the valid indexes are 0 and 1, so 2 is the first one past the end.
    for (int index : {-1, 2, 1000}) {
        EXPECT_FALSE(s.DelParameter(index)) << index;
        EXPECT_FALSE(s.SetStrParameter(index, "x")) << index;
        EXPECT_EQ(s.GetStrParameter(index), QString()) << index;
    }
    EXPECT_EQ(s.Count(), 2);
    EXPECT_TRUE(s.DelParameter(0));
    EXPECT_EQ(s.GetStrParameter(0), "2") << "later records move up";
    EXPECT_TRUE(s.DelParameter("b"));
    EXPECT_FALSE(s.DelParameter("b"));
    EXPECT_EQ(s.Count(), 0);
}

TEST_F(KelSettingsTest, AtMostFiveThousandParametersCanBeAdded)
{
    TKelSettings s;
    // This fills the list exactly, with names P0 to P4999.
    for (int i = 0; i < TKelSettings::MaxParameters; ++i)
        ASSERT_TRUE(s.AddIntParameter(QString("P%1").arg(i), i));
    EXPECT_FALSE(s.AddIntParameter("ONE_MORE", 1));
    EXPECT_FALSE(s.SetIntParameter("ONE_MORE", 1)) << "a set of an absent name adds, and the list is full";
    EXPECT_TRUE(s.SetIntParameter("P4999", -1)) << "present names can still change";
    EXPECT_EQ(s.GetIntParameter("P4999"), -1);
    EXPECT_EQ(s.Count(), TKelSettings::MaxParameters);
}

TEST_F(KelSettingsTest, WritesTheExactFileFormat)
{
    TKelSettings s;
    s.SetFileName(file());
    s.AddStrParameter("UPDATES_SERVER_ADDRESS", "  https://a.example/bin/?a=1&b=\"2\"  ");
    s.AddIntParameter("PROXY_SERVER_PORT", -3128);
    s.AddBoolParameter("REMIND_UPDATES", true);
    s.AddBoolParameter("USE_PROXY_SERVER", false);
    s.AddFloatParameter("RATIO", 0.25);
    ASSERT_TRUE(s.WriteParametersList());
    // Records come out in the order they were added, with CRLF line ends. The type codes are 0 for
    // text, 1 for integer, 2 for real and 3 for boolean. The text loses its outer spaces, and the
    // ampersand and quotes inside it become entities.
    const QByteArray expected = Bom + "<config>\r\n"
                                      "\t<param name=\"UPDATES_SERVER_ADDRESS\" type=\"0\" "
                                      "value=\"https://a.example/bin/?a=1&amp;b=&quot;2&quot;\"/>\r\n"
                                      "\t<param name=\"PROXY_SERVER_PORT\" type=\"1\" value=\"-3128\"/>\r\n"
                                      "\t<param name=\"REMIND_UPDATES\" type=\"3\" value=\"1\"/>\r\n"
                                      "\t<param name=\"USE_PROXY_SERVER\" type=\"3\" value=\"0\"/>\r\n"
                                      "\t<param name=\"RATIO\" type=\"2\" value=\"0.25\"/>\r\n"
                                      "</config>\r\n";
    EXPECT_EQ(tree.read("global.cfg"), expected);
}

TEST_F(KelSettingsTest, RoundTripKeepsValuesButTrimsTexts)
{
    TKelSettings out;
    out.SetFileName(file());
    out.AddStrParameter("TEXT", QString::fromUtf8("  Привет <мир> & 'всем'\t"));
    // The smallest int is written as a subtraction because 2147483648 does not fit an int literal,
    // and the minus sign would be applied only afterwards.
    out.AddIntParameter("INT", -2147483647 - 1);
    // A format with a fixed number of decimals would turn this value into zero.
    out.AddFloatParameter("SMALL", 1e-20);
    out.AddFloatParameter("BIG", -123456789012345.0);
    out.AddBoolParameter("FLAG", true);
    ASSERT_TRUE(out.WriteParametersList());

    TKelSettings in;
    in.SetFileName(file());
    ASSERT_TRUE(in.ReadParametersList());
    EXPECT_EQ(in.GetStrParameter("TEXT"), QString::fromUtf8("Привет <мир> & 'всем'"));
    EXPECT_EQ(in.GetIntParameter("INT"), -2147483647 - 1);
    EXPECT_DOUBLE_EQ(in.GetFloatParameter("SMALL"), 1e-20);
    EXPECT_DOUBLE_EQ(in.GetFloatParameter("BIG"), -123456789012345.0);
    EXPECT_TRUE(in.GetBoolParameter("FLAG"));
}

TEST_F(KelSettingsTest, RealsUseTheLocaleDecimalSeparator)
{
    {
        // The inner block ends this guard before the English one starts, while global.cfg stays on
        // disk with the text 1,5 for the second read.
        LocaleGuard german(QLocale(QLocale::German, QLocale::Germany));
        TKelSettings s;
        s.SetFileName(file());
        s.AddFloatParameter("R", 1.5);
        ASSERT_TRUE(s.WriteParametersList());
        EXPECT_TRUE(tree.read("global.cfg").contains("value=\"1,5\""));
        TKelSettings back;
        back.SetFileName(file());
        ASSERT_TRUE(back.ReadParametersList());
        EXPECT_DOUBLE_EQ(back.GetFloatParameter("R"), 1.5);
    }
    // Under a full stop the comma value cannot be read: that parameter is skipped.
    LocaleGuard english(QLocale(QLocale::English, QLocale::UnitedStates));
    TKelSettings s;
    s.SetFileName(file());
    ASSERT_TRUE(s.ReadParametersList());
    EXPECT_FALSE(s.ParameterExists("R"));
}

TEST_F(KelSettingsTest, ReadingDecodesEachValueByItsOwnType)
{
    TKelSettings s;
    // A type of 259 is 256 + 3, so its low 8 bits give 3, a boolean. The element name plays no
    // part and neither does the order of the attributes, which is why the last entry is read as an
    // integer parameter.
    readBody(s, "<config>"
                "<param name=\"B2\" type=\"3\" value=\"2\"/>"
                "<param name=\"B1\" type=\"3\" value=\"1\"/>"
                "<param name=\"T\" type=\"259\" value=\"1\"/>" // low 8 bits: boolean
                "<param name=\"I\" type=\"1\" value=\"-42\"/>"
                "<param name=\"S\" type=\"0\"/>"
                "<param name=\"X\" type=\"7\" value=\"ignored\"/>"
                "<other type=\"1\" value=\"5\" name=\"ANY_ELEMENT\"/>"
                "</config>");
    // A boolean is true for 1 and false for the number 2, but the record is kept in both cases.
    EXPECT_FALSE(s.GetBoolParameter("B2"));
    EXPECT_TRUE(s.ParameterExists("B2"));
    EXPECT_TRUE(s.GetBoolParameter("B1"));
    EXPECT_TRUE(s.GetBoolParameter("T"));
    EXPECT_EQ(s.GetIntParameter("I"), -42);
    EXPECT_TRUE(s.ParameterExists("S"));
    // A missing value attribute gives an existing, empty text, so the caller's default is not
    // used.
    EXPECT_EQ(s.GetStrParameter("S", "d"), QString());
    EXPECT_TRUE(s.ParameterExists("X"));
    EXPECT_EQ(s.GetIntParameter("ANY_ELEMENT"), 5);
    EXPECT_EQ(s.Count(), 7);
}

TEST_F(KelSettingsTest, UnreadableParametersAreSkippedAndReadingGoesOn)
{
    TKelSettings s;
    // A type that is not a number drops the parameter, unlike an unknown type number, which keeps
    // it. The integer 99999999999 is well formed but beyond the range of int, and it is dropped as
    // well.
    readBody(s, "<config>"
                "<param name=\"BAD_TYPE\" type=\"abc\" value=\"1\"/>"
                "<param name=\"NO_TYPE\" value=\"1\"/>"
                "<param name=\"BAD_INT\" type=\"1\" value=\"12x\"/>"
                "<param name=\"HUGE_INT\" type=\"1\" value=\"99999999999\"/>"
                "<param name=\"BAD_BOOL\" type=\"3\" value=\"yes\"/>"
                "<param name=\"BAD_REAL\" type=\"2\" value=\"1..2\"/>"
                "<param name=\"GOOD\" type=\"1\" value=\"3\"/>"
                "</config>");
    EXPECT_EQ(s.Count(), 1);
    EXPECT_EQ(s.GetIntParameter("GOOD"), 3);
}

TEST_F(KelSettingsTest, ReadingAppendsAndKeepsNamesAsWritten)
{
    TKelSettings s;
    s.AddIntParameter("X", 1);
    readBody(s, "<config><param name=\"x\" type=\"1\" value=\"2\"/>"
                "<param name=\"X\" type=\"0\" value=\"text\"/></config>");
    // The second read appends the same two records again: index 0 is the added X, 1 and 2 come
    // from the first read, 3 and 4 from this one, which makes 5. Looking up x searches for X and
    // so stops at index 0.
    ASSERT_TRUE(s.ReadParametersList());
    EXPECT_EQ(s.Count(), 5);
    EXPECT_EQ(s.GetIntParameter("x"), 1) << "the first copy wins";
    EXPECT_EQ(s.GetIntParameter(1), 2) << "a lower-case name is read, but only reachable by index";
    EXPECT_EQ(s.GetStrParameter(2), "text");
    EXPECT_EQ(s.GetStrParameter(4), "text");
}

TEST_F(KelSettingsTest, UnreadableFilesLeaveTheListUnchanged)
{
    TKelSettings s;
    s.AddStrParameter("KEEP", "me");
    s.SetFileName(tree.path("missing.cfg"));
    EXPECT_FALSE(s.ReadParametersList());
    // Parameter A is complete here and only the closing root tag is missing. That it does not
    // reach the list shows that nothing is added until the whole file has been accepted.
    s.SetFileName(tree.write("broken.cfg", Bom + "<config><param name=\"A\" type=\"0\" value=\"1\"/>"));
    EXPECT_FALSE(s.ReadParametersList());
    s.SetFileName(tree.path());
    EXPECT_FALSE(s.ReadParametersList()) << "a folder is not a settings file";
    EXPECT_EQ(s.Count(), 1);
    EXPECT_EQ(s.GetStrParameter("KEEP"), "me");
}

TEST_F(KelSettingsTest, WriteFailures)
{
    TKelSettings s;
    s.AddStrParameter("A", "1");
    EXPECT_FALSE(s.WriteParametersList()) << "no file name";
    s.SetFileName(tree.path("no/such/folder/global.cfg"));
    // A missing folder is reported by exception, whereas an unset file name just gives false.
    EXPECT_THROW(s.WriteParametersList(), std::system_error);
    EXPECT_FALSE(tree.exists("no/such/folder/global.cfg"));
}

TEST(KelSettingsFullDisk, WriteKeepsThePreviousFile)
{
    SmallTmpfs disk;
    ORVI_SKIP_UNLESS_MOUNTED(disk);
    TKelSettings s;
    s.SetFileName(disk.path("global.cfg"));
    s.AddStrParameter("UPDATES_SERVER_ADDRESS", "https://old.example/bin/");
    ASSERT_TRUE(s.WriteParametersList());
    // The bytes are taken before the disk is filled, as the reference for what must survive the
    // failed write.
    const QByteArray previous = disk.read("global.cfg");
    ASSERT_TRUE(disk.fill());

    s.SetStrParameter("UPDATES_SERVER_ADDRESS", "https://new.example/bin/");
    try {
        s.WriteParametersList();
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_space_on_device) << e.what();
    }
    EXPECT_EQ(disk.read("global.cfg"), previous);
    // Besides the filler there may be no other file, so a temporary file left by the failed write
    // would show here. The extra parentheses keep the macro from splitting the list at its comma.
    EXPECT_EQ(disk.files(), (QStringList{".filler", "global.cfg"}));
}

TEST_F(KelSettingsTest, BoundActionMirrorsABooleanParameter)
{
    TKelSettings s;
    s.SetFileName(file());
    QAction action;
    action.setCheckable(true);
    EXPECT_FALSE(s.AssignActionCheck("REMIND_UPDATES", &action)) << "absent without a default";
    EXPECT_FALSE(s.AssignActionCheck("REMIND_UPDATES", nullptr, true));
    // With a default, the absent parameter is created from it and the action takes over the value
    // at once.
    EXPECT_TRUE(s.AssignActionCheck("REMIND_UPDATES", &action, true));
    EXPECT_TRUE(s.GetBoolParameter("REMIND_UPDATES"));
    EXPECT_TRUE(action.isChecked());

    s.SetBoolParameter("REMIND_UPDATES", false);
    EXPECT_FALSE(action.isChecked()) << "setting the value moves the check mark";

    // This direction is not immediate by contract: the test looks at the parameter after
    // WriteParametersList, which collects the check mark first.
    action.setChecked(true); // the user ticks the menu item
    ASSERT_TRUE(s.WriteParametersList());
    EXPECT_TRUE(s.GetBoolParameter("REMIND_UPDATES")) << "the check mark is taken before writing";
    EXPECT_TRUE(tree.read("global.cfg").contains("name=\"REMIND_UPDATES\" type=\"3\" value=\"1\""));

    s.AddIntParameter("PORT", 1);
    EXPECT_FALSE(s.AssignActionCheck("PORT", &action, true)) << "not a boolean";
    // Index 1 is PORT, since REMIND_UPDATES was added first, so this fails because of the type and
    // not the index.
    EXPECT_FALSE(s.AssignActionCheck(1, &action));
}

TEST_F(KelSettingsTest, ActionDestroyedBeforeTheSettingsIsForgotten)
{
    TKelSettings s;
    s.SetFileName(file());
    {
        QAction action;
        action.setCheckable(true);
        ASSERT_TRUE(s.AssignActionCheck("FLAG", &action, true));
    }
    // The action is gone by now, so neither this call nor the write may touch it.
    EXPECT_TRUE(s.SetBoolParameter("FLAG", false));
    EXPECT_TRUE(s.WriteParametersList());
    // The action was checked when it was destroyed. A value of true here would mean that the write
    // had still taken over its state.
    EXPECT_FALSE(s.GetBoolParameter("FLAG"));
}

} // namespace
