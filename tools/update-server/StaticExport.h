#pragma once

#include "PublishFolder.h"
#include "net/CatalogueSignature.h"

#include <QString>
#include <QStringList>

#include <optional>

// "export": the publish folder as plain files that any static web server, object store or CDN
// serves at the address the update server would use, or that the launcher reads as a folder:
//
//   <out>/apps.php        the catalogue, byte for byte what the server answers
//   <out>/apps.php.sig    with a signing key: the signature lines the server sends as headers
//   <out>/apps/<path>     every published file at the path it is requested by
//   <out>/patches/<path>  every patch the catalogue lists, at the path it is requested by
//   <out>/.orvi-export    marks the folder as an export, so that a re-export may delete in it
struct TExportOptions
{
    QString root;
    QString out;
    QString signKeyFile;
    int signDays = 7;
    QString patchCache;
};

// Parses the arguments after "export"; empty with `error` set when they make no sense.
std::optional<TExportOptions> ParseExportArguments(const QStringList& args, QString& error);

struct TExportResult
{
    // Empty on success; otherwise why nothing (or, for a failure after the catalogue was
    // replaced, only the cleanup) was done.
    QString error;
    // The publish folder's problems, when they refused the export.
    QStringList problems;
    int written = 0;
    int unchanged = 0;
    int removed = 0;
    // What making the patches did (made before anything is written).
    TPatchReport patches;

    bool ok() const { return error.isEmpty(); }
};

// Writes or updates the tree in `out`. Patches the cache lacks are made first (a patch that
// cannot be made is left out of the catalogue, with its reason in `patches`). Files whose
// content is already there are left as they are; new and changed files are written first,
// then the signature file and the catalogue, each replaced in one step, and only then what the
// catalogue no longer names is deleted: a client never gets a catalogue that names files not
// there yet. A publish folder with any problem writes nothing. With a key, the catalogue is
// signed with the serial `now` (never below the serial of the signature file already there)
// and expires `validSeconds` later.
TExportResult ExportStaticTree(TPublishFolder& folder, const QString& out,
                               const CatalogueSignature::TKeyPair* key = nullptr, qint64 validSeconds = 0,
                               qint64 now = 0);
