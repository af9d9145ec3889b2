/*
 * Pins down how a document type is named, made the default and given an icon. A program code
 * becomes one encoded name, from which the MIME type, icon name, desktop id and package name are
 * built; names of this form then key the line in the defaults text and the picture files in the
 * theme folder. The defaults functions take the file's bytes and return the new bytes, so those
 * tests need no disk. The icon tests work in a temporary theme folder, where installing also
 * clears earlier copies of the same name.
 */
#include "iconregistrar/MimeAssociation.h"

#include "fixtures/QtPrinting.h"
#include "fixtures/TempTree.h"
#include "iconregistrar/ShellFiles.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>

#include <gtest/gtest.h>

namespace {

TEST(FileTypeNames, EncodesTheCodeIntoSafeNames)
{
    // Letters are lower-cased, and a UTF-8 byte that is no letter, digit, dot or hyphen becomes an
    // underscore and two hex digits: in $x;% the dollar sign gives _24, the semicolon _3b and the
    // percent sign _25. The underscore is itself escaped, as _5f, because it introduces the
    // escapes.
    struct Case
    {
        QString code;
        QString encoded;
    } const cases[] = {
        {"abc", "abc"},
        {"ABC", "abc"}, // the class registry ignores case too
        {"a.b-c9", "a.b-c9"},
        {"a_b", "a_5fb"},
        {"a b", "a_20b"},
        {"$x;%", "_24x_3b_25"},
        {QStringLiteral("Я"), "_d1_8f"}, // lower-cased first: я is D1 8F
        {"..", ".."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FileTypeNames(c.code).encodedCode, c.encoded) << c.code.toStdString();

    // The blank is byte 20 and the lower-cased д is D0 B4, hence abc_20_d0_b4 in all four names.
    // The icon name is the MIME type with its slash turned into a hyphen, the form in which Linux
    // desktops look up a type's icon.
    const FileTypeNames names(QStringLiteral("Abc Д"));
    EXPECT_EQ(names.mimeType, "application/x-orvi.abc_20_d0_b4.1");
    EXPECT_EQ(names.iconName, "application-x-orvi.abc_20_d0_b4.1");
    EXPECT_EQ(names.desktopId, "OrVi.abc_20_d0_b4.1.desktop");
    EXPECT_EQ(names.packageName, "OrVi.abc_20_d0_b4.1.xml");
}

TEST(FileTypeNames, DifferentCodesNeverShareANameUnlessOnlyCaseDiffers)
{
    // Each second code is spelled like an escaped form of the first. It stays distinct because its
    // own underscore is escaped again: a b gives a_20b, while the code a_20b gives a_5f20b.
    const std::pair<QString, QString> pairs[] = {
        {"a b", "a_20b"}, {"a_b", "a_5fb"}, {"_", "_5f"}, {"a.1", "a_2e1"}, {QStringLiteral("ё"), "_d1_91"},
    };
    for (const auto& [first, second] : pairs)
        EXPECT_NE(FileTypeNames(first).mimeType, FileTypeNames(second).mimeType) << first.toStdString();
    EXPECT_EQ(FileTypeNames(QStringLiteral("ПрОгА")).mimeType,
              FileTypeNames(QStringLiteral("прога")).mimeType);
}

const QString kType = QStringLiteral("application/x-orvi.abc.1");
const QString kId = QStringLiteral("OrVi.abc.1.desktop");

TEST(SetDefaultApplication, ChangesOnlyOurLine)
{
    // The first line with our key is rewritten where it stands and later repeats are dropped.
    // Without such a line, a new one goes after the group's last entry; without the group, a
    // header is added at the end, set off by a blank line unless the text is empty. Keys are
    // compared whole after trimming, so x-orvi.abc.10 does not match x-orvi.abc.1.
    struct Case
    {
        const char* name;
        QByteArray before;
        QByteArray after;
    } const cases[] = {
        {"no file", "", "[Default Applications]\napplication/x-orvi.abc.1=OrVi.abc.1.desktop;\n"},
        {"group missing", "[Added Associations]\ntext/plain=ed.desktop;\n",
         "[Added Associations]\ntext/plain=ed.desktop;\n\n[Default Applications]\n"
         "application/x-orvi.abc.1=OrVi.abc.1.desktop;\n"},
        {"no final line break", "[Default Applications]\ntext/plain=ed.desktop;",
         "[Default Applications]\ntext/plain=ed.desktop;\napplication/x-orvi.abc.1=OrVi.abc.1.desktop;\n"},
        {"appended to the group, before the blank line and the next group",
         "# mine\n[Default Applications]\ntext/plain=ed.desktop;\n\n[Removed Associations]\nx/y=z.desktop;\n",
         "# mine\n[Default "
         "Applications]\ntext/plain=ed.desktop;\napplication/x-orvi.abc.1=OrVi.abc.1.desktop;\n"
         "\n[Removed Associations]\nx/y=z.desktop;\n"},
        {"other default replaced",
         "[Default Applications]\napplication/x-orvi.abc.1=other.desktop;\ntext/plain=ed.desktop;\n",
         "[Default Applications]\napplication/x-orvi.abc.1=OrVi.abc.1.desktop;\ntext/plain=ed.desktop;\n"},
        {"blanks around the key and repeated lines",
         "[Default Applications]\n application/x-orvi.abc.1 = a.desktop\ntext/plain=ed.desktop;\n"
         "application/x-orvi.abc.1=b.desktop;\n",
         "[Default Applications]\napplication/x-orvi.abc.1=OrVi.abc.1.desktop;\ntext/plain=ed.desktop;\n"},
        {"same key in another group untouched", "[Added Associations]\napplication/x-orvi.abc.1=a.desktop;\n",
         "[Added Associations]\napplication/x-orvi.abc.1=a.desktop;\n\n[Default Applications]\n"
         "application/x-orvi.abc.1=OrVi.abc.1.desktop;\n"},
        {"longer type is another type", "[Default Applications]\napplication/x-orvi.abc.10=a.desktop;\n",
         "[Default "
         "Applications]\napplication/x-orvi.abc.10=a.desktop;\napplication/"
         "x-orvi.abc.1=OrVi.abc.1.desktop;\n"},
        {"carriage returns kept", "[Default Applications]\r\ntext/plain=ed.desktop;\r\n",
         "[Default "
         "Applications]\r\ntext/plain=ed.desktop;\r\napplication/x-orvi.abc.1=OrVi.abc.1.desktop;\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SetDefaultApplication(c.before, kType, kId), c.after) << c.name;
}

TEST(RemoveDefaultApplication, TakesOutOnlyWhatWeSet)
{
    // The value is a list of desktop ids. Only our id is taken out, so
    // OrVi.abc.1.desktop;other.desktop; shrinks to other.desktop;, and the line goes only when no
    // id is left. The group header stays either way.
    struct Case
    {
        const char* name;
        QByteArray before;
        QByteArray after;
    } const cases[] = {
        {"ours alone",
         "[Default Applications]\ntext/plain=ed.desktop;\napplication/x-orvi.abc.1=OrVi.abc.1.desktop;\n",
         "[Default Applications]\ntext/plain=ed.desktop;\n"},
        {"another program took over", "[Default Applications]\napplication/x-orvi.abc.1=other.desktop;\n",
         "[Default Applications]\napplication/x-orvi.abc.1=other.desktop;\n"},
        {"ours among others",
         "[Default Applications]\napplication/x-orvi.abc.1=OrVi.abc.1.desktop;other.desktop;\n",
         "[Default Applications]\napplication/x-orvi.abc.1=other.desktop;\n"},
        {"other group untouched", "[Added Associations]\napplication/x-orvi.abc.1=OrVi.abc.1.desktop;\n",
         "[Added Associations]\napplication/x-orvi.abc.1=OrVi.abc.1.desktop;\n"},
        {"absent, bytes kept even without final line break",
         "# c\n[Default Applications]\ntext/plain=ed.desktop;",
         "# c\n[Default Applications]\ntext/plain=ed.desktop;"},
        {"empty", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RemoveDefaultApplication(c.before, kType, kId), c.after) << c.name;
}

class DocumentIconTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(tree.isValid()); }

    // Saves in the given format, whatever the extension. The check is non-fatal because a function
    // that returns a value cannot use the ASSERT macros.
    QString image(const QString& name, int width, int height, const char* format)
    {
        QImage picture(width, height, QImage::Format_ARGB32);
        picture.fill(Qt::red);
        const QString path = tree.path(name);
        EXPECT_TRUE(picture.save(path, format));
        return path;
    }

    QStringList installed() const
    {
        QStringList files;
        QDirIterator it(theme(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            files.append(QDir(theme()).relativeFilePath(it.next()));
        // Directory iteration has no fixed order; sorting makes the list comparable.
        files.sort();
        return files;
    }

    QString theme() const { return tree.path("icons/hicolor"); }

    // Takes the bytes apart from the source path, so a test can pass contents that were never
    // written to that file.
    bool install(const QString& source, const QByteArray& data)
    {
        return InstallDocumentIcon(files, tree.path(), source, data, theme(), name);
    }
    bool install(const QString& source)
    {
        return install(source, tree.read(QDir(tree.path()).relativeFilePath(source)));
    }

    TempTree tree;
    TShellFiles files;
    const QString name = QStringLiteral("application-x-orvi.abc.1");
};

TEST_F(DocumentIconTest, PicturesLandInTheNearestStandardSize)
{
    // The longer side picks the size: 40x30 goes by 40, which is nearer to 36 than to 48, and
    // 50x20 goes by 50 to 48. Sides beyond either end, 10 and 600, land in 16 and 512. The result
    // is a square PNG whatever the source's shape and format.
    struct Case
    {
        int width;
        int height;
        const char* format;
        QString folder;
    } const cases[] = {
        {32, 32, "PNG", "32x32"}, {48, 48, "ICO", "48x48"}, {40, 30, "PNG", "36x36"},
        {50, 20, "PNG", "48x48"}, {10, 10, "BMP", "16x16"}, {600, 600, "PNG", "512x512"},
    };
    for (const Case& c : cases) {
        const QString source = image(QStringLiteral("doc.") + QString::fromLatin1(c.format).toLower(),
                                     c.width, c.height, c.format);
        ASSERT_TRUE(install(source)) << c.format << c.width;
        const QString expected = c.folder + QStringLiteral("/mimetypes/") + name + QStringLiteral(".png");
        // Earlier copies in other sizes are gone.
        EXPECT_EQ(installed(), QStringList{expected});
        const QImage written(theme() + u'/' + expected);
        EXPECT_EQ(written.width(), c.folder.section(u'x', 0, 0).toInt());
        EXPECT_EQ(written.height(), written.width());
    }
}

TEST_F(DocumentIconTest, LargestPictureOfAnIcoIsTaken)
{
    // Qt writes one picture per .ico; build a two-picture file by hand: 16 and 64 pixels.
    auto entry = [&](int side) {
        QImage picture(side, side, QImage::Format_ARGB32);
        picture.fill(Qt::blue);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
        return png;
    };
    const QByteArray small = entry(16), big = entry(64);
    // The length is given because the text holds zero bytes, at which a plain C string would end.
    QByteArray ico("\0\0\1\0\2\0", 6);
    auto le16 = [](QByteArray& out, int v) { out += char(v & 0xff), out += char((v >> 8) & 0xff); };
    auto le32 = [&](QByteArray& out, int v) { le16(out, v & 0xffff), le16(out, (v >> 16) & 0xffff); };
    // The pictures start after the 6-byte header and two entries of 16 bytes each, at 38; the
    // second starts at 38 plus the size of the first. They must be appended in the order of the
    // entries, or these offsets point at the wrong data.
    int offset = 6 + 2 * 16;
    for (const auto& [side, data] : {std::pair{16, small}, std::pair{64, big}}) {
        ico += char(side), ico += char(side), ico += char(0), ico += char(0);
        le16(ico, 1), le16(ico, 32), le32(ico, data.size()), le32(ico, offset);
        offset += data.size();
    }
    ico += small + big;
    const QString source = tree.write("doc.ico", ico);
    if (QImageReader(source).imageCount() != 2)
        GTEST_SKIP() << "the ico plugin does not read this file as two pictures";
    ASSERT_TRUE(install(source));
    EXPECT_EQ(installed(), QStringList{QStringLiteral("64x64/mimetypes/") + name + QStringLiteral(".png")});
}

TEST_F(DocumentIconTest, SvgIsCopiedAsScalable)
{
    const QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>";
    // A 32x32 PNG goes in first, so that the single file listed afterwards shows that the SVG
    // replaced it. The source's upper-case extension is recognised and comes out as .svg.
    image("old.png", 32, 32, "PNG");
    ASSERT_TRUE(install(tree.path("old.png")));
    ASSERT_TRUE(install(tree.write("doc.SVG", svg)));
    EXPECT_EQ(installed(),
              QStringList{QStringLiteral("scalable/mimetypes/") + name + QStringLiteral(".svg")});
    EXPECT_EQ(tree.read(QStringLiteral("icons/hicolor/scalable/mimetypes/") + name + QStringLiteral(".svg")),
              svg);
}

TEST_F(DocumentIconTest, NoPictureInstallsNothingAndDropsTheOldOne)
{
    image("old.png", 32, 32, "PNG");
    const QByteArray contents[] = {QByteArray(), "not a picture"};
    for (const QByteArray& data : contents) {
        // Put back on each pass, since the refused install of the pass before has emptied the
        // theme.
        ASSERT_TRUE(install(tree.path("old.png")));
        EXPECT_FALSE(install(tree.path("bad.png"), data)) << data.toStdString();
        EXPECT_TRUE(installed().isEmpty()) << data.toStdString();
    }
}

TEST_F(DocumentIconTest, RemoveLeavesOtherIconsAlone)
{
    image("doc.png", 32, 32, "PNG");
    ASSERT_TRUE(install(tree.path("doc.png")));
    // Shares the folder and nearly the whole name: a removal that matched by the prefix
    // application-x-orvi.abc would take this file too.
    const QString other = tree.write("icons/hicolor/32x32/mimetypes/application-x-orvi.abcd.1.png", "x");
    RemoveDocumentIcons(files, tree.path(), theme(), name);
    EXPECT_EQ(installed(), QStringList{"32x32/mimetypes/application-x-orvi.abcd.1.png"});
    EXPECT_TRUE(QFile::exists(other));
}

} // namespace
