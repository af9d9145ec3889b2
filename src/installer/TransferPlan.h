#pragma once

#include "catalogue/DigestCache.h"
#include "catalogue/OrviVersionMgr.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <utility>
#include <vector>

class TStaging;

// Where the bytes of one file of a package come from.
struct TFilePlan
{
    enum class Source
    {
        Server,    // fetched whole
        Installed, // copied from `source`, an installed file with the same content
        Patch,     // `patch` fetched and applied against `source`, the installed base
        Link,      // a second name of `source`, an installed file with the same content
    };
    Source kind = Source::Server;
    QString source;
    // The source as it was verified (a patch's base: as it was found): a copy, a link or a patch
    // is good only while it is unchanged.
    TFileStamp stamp;
    TOrviPatch patch;
    // Bytes that travel for it, as the total counts them.
    qint64 travel = 0;
};

// What travels for a package: one entry for each of its files, in its order, and their sum.
struct TTransferPlan
{
    std::vector<TFilePlan> files;
    qint64 travel = 0;
};

// Decides for each file of `package` where its bytes come from. With `delta`, a file the
// catalogue pins down with both digests is copied from an installed file of any application with
// that content (with `share`, linked to it instead), else a listed patch against an installed
// version of the same application is fetched when it is smaller than the file; every other file
// is fetched whole. An installed file to copy or link counts only when it is verified:
// `remembered` digests stand for a file whose stamp they match, any other is read (`beforeRead`
// runs first: a file may have to be read whole). A patch's base is not read: the patched result
// is checked instead. Nothing is fetched or written.
TTransferPlan PlanTransfers(const TOrviInstallPackage& package, bool delta, bool share,
                            const TDigestCache& remembered, const std::function<void()>& beforeRead = {});

// The digests the start-up check remembered for the installed files of `catalogue`; empty
// without a data folder or a library folder.
TDigestCache RememberedDigests(const TOrviVersionMgr* catalogue);

// An installed file that an install gave more names: its stamp as it was verified before the
// first of them, its digest, and every name it is known by.
struct TLinkedFile
{
    TFileStamp verified;
    QString digest;
    QStringList names;
};

// Records the new stamp of every name of `linked` in the remembered digests of `catalogue`, so
// that the next start does not read them for the change time the links gave them. Returns the
// names recorded.
int RecordLinkedNames(const TOrviVersionMgr* catalogue, const std::vector<TLinkedFile>& linked);

// The stamps of files that are about to lose a name while another stays: what the removal
// records for the names that stay.
std::vector<std::pair<QString, TFileStamp>> StampsOfSharedFiles(const QStringList& paths);
// Records the new stamp of the names that stay of each file in `removed` (the stamps taken
// before the removal), so that the next start does not read them for the change time the
// removal gave them. Returns the names recorded.
int RecordRemainingNames(const TOrviVersionMgr* catalogue,
                         const std::vector<std::pair<QString, TFileStamp>>& removed);

// Where the job for `file` writes under `plan`: its patch, or its part; empty for a link, which
// no job fetches.
QString JobTarget(const TStaging& staging, const TOrviFile* file, const TFilePlan& plan);
