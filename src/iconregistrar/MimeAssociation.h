#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The document-type association of one application on freedesktop systems: a MIME type
// with its shared-mime-info package, a document icon in the hicolor theme, a hidden desktop
// entry that opens the documents and the default in mimeapps.list.

// The names derived from the programmatic identifier "OrVi." + code + ".1". The code is
// taken case-insensitively, as the class registry does, and every character a MIME type or
// a desktop file name cannot hold is written as "_" and two hexadecimal digits per UTF-8
// byte ("_" itself included), so different codes never share a name.
struct FileTypeNames
{
    explicit FileTypeNames(const QString& code);

    QString encodedCode; // "abc" for code "ABC"
    QString mimeType;    // "application/x-orvi.abc.1"
    QString iconName;    // "application-x-orvi.abc.1"
    QString desktopId;   // "OrVi.abc.1.desktop"
    QString packageName; // "OrVi.abc.1.xml"
};

// The longest MIME subtype a type name may have.
constexpr qsizetype kMaxMimeSubtypeLength = 127;

// The shared-mime-info package for one type: comment, optional icon name, glob "*.<ext>".
QByteArray MimePackage(const QString& mimeType, const QString& comment, const QString& iconName,
                       const QString& extension);

// mimeapps.list edits: only the line of `mimeType` in [Default Applications] changes; every
// other line stays as it was.
// Makes `desktopId` the default application of `mimeType`.
QByteArray SetDefaultApplication(const QByteArray& list, const QString& mimeType, const QString& desktopId);
// Takes `desktopId` out of the defaults of `mimeType`; a default that another program set
// is left alone, and the line goes when nothing remains in it.
QByteArray RemoveDefaultApplication(const QByteArray& list, const QString& mimeType,
                                    const QString& desktopId);

// Icon files are small; anything bigger than this is not one.
constexpr qint64 kMaxIconFileSize = 16 * 1024 * 1024;

class TShellFiles;

// Puts the document icon `data` (read from a file named `sourceName`) into the hicolor theme
// under `themeFolder` as `iconName`: an SVG file as a scalable icon, any other picture Qt can
// read as a PNG of the nearest standard size. Copies of other sizes under that name go once it
// is written, and also when there is no picture. False when there was nothing to install or
// it could not be written. `base` as for TShellFiles.
bool InstallDocumentIcon(TShellFiles& files, const QString& base, const QString& sourceName,
                         const QByteArray& data, const QString& themeFolder, const QString& iconName);
// Deletes every copy of `iconName` under the theme's mimetypes folders but `keep` (a path
// relative to the theme).
void RemoveDocumentIcons(const TShellFiles& files, const QString& base, const QString& themeFolder,
                         const QString& iconName, const QString& keep = QString());

// What the association says about the documents and the program that opens them.
struct FileTypeInfo
{
    QString extension;       // without the dot
    QString description;     // the type's comment
    QString iconFile;        // document icon's file name; empty for none
    QByteArray iconData;     // its content
    QString applicationName; // shown as the opening program's name
    QString program;         // absolute path of the program
    QStringList arguments;   // its arguments before open=<document>
};

// Writes the package, the document icon, the hidden desktop entry and the default under
// `dataFolder`. A failed write is told through `files`; whatever succeeded stays.
void RegisterFileType(TShellFiles& files, const QString& dataFolder, const FileTypeNames& names,
                      const FileTypeInfo& type);

// Deletes only what RegisterFileType wrote for these names. Globs of other packages, and a
// default that another program has set since, stay as they are.
void UnregisterFileType(TShellFiles& files, const QString& dataFolder, const FileTypeNames& names);

// Rebuilds the MIME and desktop caches under `dataFolder` with the freedesktop tools.
void NotifyAssociationsChanged(const TShellFiles& files, const QString& dataFolder);
