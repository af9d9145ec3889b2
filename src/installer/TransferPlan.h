#pragma once

#include "catalogue/DigestCache.h"
#include "catalogue/OrviVersionMgr.h"

#include <QString>

#include <functional>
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
    };
    Source kind = Source::Server;
    QString source;
    // The source as it was verified: a copy is good only while it is unchanged.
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
// that content, else a listed patch against an installed version of the same application is
// fetched when it is smaller than the file; every other file is fetched whole. An installed file
// counts only when it is verified: `remembered` digests stand for a file whose stamp they match,
// any other is read (`beforeRead` runs first: a file may have to be read whole). Nothing is
// fetched or written.
TTransferPlan PlanTransfers(const TOrviInstallPackage& package, bool delta, const TDigestCache& remembered,
                            const std::function<void()>& beforeRead = {});

// The digests the start-up check remembered for the installed files of `catalogue`; empty
// without a data folder or a library folder.
TDigestCache RememberedDigests(const TOrviVersionMgr* catalogue);

// Where the job for `file` writes under `plan`: its patch, or its part.
QString JobTarget(const TStaging& staging, const TOrviFile* file, const TFilePlan& plan);
