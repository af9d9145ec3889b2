/*
 * Gives a test its own temporary tree, with content under lib/ and the catalogue at
 * data/starter_config.xml. file() writes a file and returns the element for it; a test joins such
 * elements into a body and passes it to writeConfig() before a manager loads configPath().
 */
#pragma once

#include "catalogue/OrviVersionMgr.h"
#include "fixtures/CatalogueText.h"
#include "fixtures/TempTree.h"

#include <QCryptographicHash>
#include <QFile>
#include <QString>

// Lays out a library folder with real files and writes catalogue text that describes them.
class CatalogueFixture
{
public:
    TempTree tree;

    QString libPath() const { return tree.path("lib"); }
    QString configPath() const { return tree.path("data/starter_config.xml"); }

    static QString md5(const QByteArray& bytes) { return Md5Hex(bytes); }

    // Writes lib/<relative> and returns its "file" element.
    QString file(const QString& relative, const QString& name, const QByteArray& content) const
    {
        tree.write("lib/" + relative + "/" + name, content);
        return fileEntry(name, content);
    }

    // Writes nothing, so a test can describe a file that is absent or differs on disk.
    static QString fileEntry(const QString& name, const QByteArray& content)
    {
        return FileEntry(name, content);
    }

    void writeConfig(const QString& body) const
    {
        tree.write("data/starter_config.xml", "\xEF\xBB\xBF<orvi_start_cfg lib_path=\"" + libPath().toUtf8() +
                                                  "\">" + body.toUtf8() + "</orvi_start_cfg>");
    }

    bool libExists(const QString& relative) const { return tree.exists("lib/" + relative); }
};
