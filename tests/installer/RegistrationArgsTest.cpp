/*
 * Checks the command line that hands an application's shortcut and file-association data to
 * IconRegistrar, from both ends. A test writes a small library and a start-up catalogue with one
 * application, "ed", and builds the line from the loaded application. The text is compared
 * directly, and it is also split and parsed by TIconRegistrar, so the builder and the parser are
 * held to the same rules for quoting, order and omitted items.
 */
#include "installer/RegistrationArgs.h"

#include "catalogue/OrviVersionMgr.h"
#include "fixtures/CatalogueText.h"
#include "fixtures/QtPrinting.h"
#include "fixtures/TempTree.h"
#include "iconregistrar/IconRegistrar.h"
#include "platform/CommandLine.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

namespace {

class RegistrationArgs : public ::testing::Test
{
protected:
    // Stays ahead of `data` and `launcher`: their initialisers use it, and members are initialised
    // in the order of declaration.
    TempTree tree;
    TOrviVersionMgr catalogue;
    // Real places with a blank and Cyrillic in them: IconRegistrar checks that they exist.
    const QString data = tree.path("var/orvi data/OrVi") + "/";
    const QString launcher = tree.write("opt/ОрВи/OrviLauncher", "#!");

    // Puts a file into the `data` folder so that the folder exists when IconRegistrar looks for
    // it; `launcher` is written by its own initialiser.
    void SetUp() override { tree.write("var/orvi data/OrVi/global.cfg", ""); }

    // An application with the given attributes and icon files, installed in 1.0.0.0.
    TOrviApp* load(const QString& attrs, const QStringList& icons)
    {
        QString files;
        for (const QString& icon : icons) {
            tree.write("lib/orvi.ed/" + icon, "icon");
            files += FileEntry(icon, "icon");
        }
        tree.write("lib/orvi.ed/1.0.0.0/ed.so", "lib");
        // `attrs` is pasted in as it is, so a caller must pass valid XML attribute text with inner
        // quotes escaped. The whole text is encoded as UTF-8 behind a byte order mark, since names
        // may be Cyrillic.
        tree.write("starter_config.xml",
                   "\xEF\xBB\xBF" + ("<orvi_start_cfg lib_path=\"" + tree.path("lib") +
                                     "\"><app start=\"ed\" " + attrs + "><files>" + files +
                                     "</files><version value=\"1.0.0.0\" start_file=\"ed.so\"><files>" +
                                     FileEntry("ed.so", "lib") + "</files></version></app></orvi_start_cfg>")
                                        .toUtf8());
        // EXPECT rather than ASSERT, which gtest allows only in functions that return void.
        EXPECT_TRUE(catalogue.initConfig(tree.path("starter_config.xml")));
        return catalogue.getApp("ed");
    }

    // What IconRegistrar makes of the line; `error` receives its error line, if any.
    static TIconRegistrar::Values parse(const QString& line, QString* error = nullptr)
    {
        QStringList errors;
        TIconRegistrar registrar(SplitCommandLine(line), [&](const QString& l) { errors << l; });
        const bool ok = registrar.ParseArguments();
        // A caller that passes `error` judges a refusal itself; without it, a refused line fails
        // the test.
        if (error)
            *error = errors.join('\n');
        else
            EXPECT_TRUE(ok) << errors.join('\n').toStdString();
        return registrar.values();
    }
};

TEST_F(RegistrationArgs, FullRegistrationLine)
{
    TOrviApp* app = load("name=\"Редактор\" file_extension=\"orv\" file_description=\"Документ ОрВи\" "
                         "app_icon=\"app.png\" file_icon=\"doc.png\"",
                         {"app.png", "doc.png"});
    ASSERT_NE(app, nullptr);
    const QString ipath = tree.path("lib/orvi.ed/app.png");
    const QString fipath = tree.path("lib/orvi.ed/doc.png");
    const QString line = BuildRegistrationArgs(true, app, true, true, data, launcher);
    // Each item, flags included, brings its own trailing blank, hence the one after crdesktop.
    EXPECT_EQ(line, "task=\"create\" code=\"ed\" fname=\"Редактор\" wdir=\"" + data + "\" path=\"" +
                        launcher + "\" ipath=\"" + ipath + "\" ext=\"orv\" fipath=\"" + fipath +
                        "\" fdescr=\"Документ ОрВи\" crmainmenu crdesktop ");

    // The same line read back: the blank in `data`, its slash right before the closing quote and
    // the Cyrillic names must come through unchanged.
    const TIconRegistrar::Values v = parse(line);
    EXPECT_EQ(v.task, "create");
    EXPECT_EQ(v.code, "ed");
    EXPECT_EQ(v.fname, "Редактор");
    EXPECT_EQ(v.wdir, data);
    EXPECT_EQ(v.path, launcher);
    EXPECT_EQ(v.ipath, ipath);
    EXPECT_EQ(v.ext, "orv");
    EXPECT_EQ(v.fipath, fipath);
    EXPECT_EQ(v.fdescr, "Документ ОрВи");
    EXPECT_TRUE(v.crmainmenu);
    EXPECT_TRUE(v.crdesktop);
}

TEST_F(RegistrationArgs, OptionalItemsAndFlags)
{
    struct Case
    {
        const char* attrs;
        QStringList icons;
        bool create, menu, desktop;
        bool hasIpath, hasAssociation;
        // What follows the closing quote and blank of the last quoted item. It is empty in the
        // removal case although both flags are set there: shortcut flags are written only when
        // creating.
        const char* tail;
        const char* error; // what IconRegistrar answers
    } cases[] = {
        // Creating shortcuts needs the application's icon.
        {"name=\"E\"",
         {},
         true,
         false,
         false,
         false,
         false,
         "",
         "ERROR: parameter \"ipath\" is empty or file doesn't exist"},
        {"name=\"E\" app_icon=\"a.png\"", {"a.png"}, true, true, false, true, false, "crmainmenu ", ""},
        // The association needs both a document icon and a description.
        {"name=\"E\" app_icon=\"a.png\" file_icon=\"d.png\" file_extension=\"x\"",
         {"a.png", "d.png"},
         true,
         false,
         true,
         true,
         false,
         "crdesktop ",
         ""},
        {"name=\"E\" app_icon=\"a.png\" file_description=\"D\" file_extension=\"x\"",
         {"a.png"},
         true,
         false,
         false,
         true,
         false,
         "",
         ""},
        {"name=\"E\" file_icon=\"d.png\" file_description=\"D\"",
         {"d.png"},
         false,
         true,
         true,
         false,
         true,
         "",
         ""},
    };
    for (const Case& c : cases) {
        TOrviApp* app = load(c.attrs, c.icons);
        const QString line = BuildRegistrationArgs(c.create, app, c.menu, c.desktop, data, launcher);
        EXPECT_TRUE(line.startsWith(c.create ? "task=\"create\" " : "task=\"remove\" ")) << c.attrs;
        // The leading blank matters: without it the search would also find the end of fipath.
        EXPECT_EQ(line.contains(" ipath=\""), c.hasIpath) << c.attrs;
        EXPECT_EQ(line.contains(" fipath=\""), c.hasAssociation) << c.attrs;
        // Starting at the last quoted item's closing quote, this also proves that no other flag
        // stands before the expected tail.
        EXPECT_TRUE(line.endsWith(QString("\" ") + c.tail)) << line.toStdString();
        EXPECT_TRUE(line.contains("wdir=\"" + data + "\" "))
            << "the folder ends with a slash before the quote";
        // An accepted line leaves this empty, which matches the "" of the cases without an error.
        QString error;
        parse(line, &error);
        EXPECT_EQ(error, QString::fromUtf8(c.error)) << c.attrs;
    }
}

TEST_F(RegistrationArgs, IconLineHasTheFirstSixItemsOnly)
{
    TOrviApp* app =
        load("name=\"E\" app_icon=\"a.png\" file_icon=\"d.png\" file_description=\"D\"", {"a.png", "d.png"});
    // The application has a document icon and a description, enough for an association in a
    // registration line, yet this line stops after ipath.
    const QString line = BuildIconArgs(false, app, data, launcher);
    EXPECT_EQ(line, "task=\"removeIcon\" code=\"ed\" fname=\"E\" wdir=\"" + data + "\" path=\"" + launcher +
                        "\" ipath=\"" + tree.path("lib/orvi.ed/a.png") + "\" ");
    EXPECT_EQ(parse(BuildIconArgs(true, app, data, launcher)).task, "createIcon");
}

TEST_F(RegistrationArgs, CatalogueTextCannotAddArgumentsOfItsOwn)
{
    TOrviApp* app =
        load("name=\"Evil&quot; task=&quot;remove&quot; crdesktop x=&quot;\" "
             "app_icon=\"d.png\" file_icon=\"d.png\" file_description=\"a\tb\" file_extension=\"e\"",
             {"d.png"});
    // The XML reader turns the escaped quotes of the name into real ones, so the builder receives
    // text that would close fname early and start a second task. The quotes are gone from the
    // parsed name, and so is the tab from the description.
    const QString line = BuildRegistrationArgs(true, app, false, false, data, launcher);
    const QStringList args = SplitCommandLine(line);
    const TIconRegistrar::Values v = parse(line);
    EXPECT_EQ(v.task, "create");
    EXPECT_FALSE(v.crdesktop);
    EXPECT_EQ(v.fname, "Evil task=remove crdesktop x=");
    EXPECT_EQ(v.fdescr, "ab");
    // task, code, fname, wdir, path, ipath, ext, fipath and fdescr, with both flags off. A name
    // that broke out of its quotes would raise the count.
    EXPECT_EQ(args.size(), 9);
}

} // namespace
