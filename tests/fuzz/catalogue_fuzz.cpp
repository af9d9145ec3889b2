// Feeds arbitrary bytes to the catalogue as the body of "starter_config.xml" (over a library
// folder holding real files) and then as web catalogue text. Canary files around the library
// folder must never change.
#include "catalogue/DigestCache.h"
#include "catalogue/OrviVersionMgr.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

struct Env
{
    QTemporaryDir dir;
    QString root;
    QStringList canaries;

    Env() : root(dir.path())
    {
        for (const char* c : {"canary", "x", "b", "outside/orvi.a/1.0.0.0/s", "outside/s", "lib.txt"})
            canaries << root + "/" + c;
        for (const QString& c : canaries)
            write(c, "canary");
        // A folder where the digest cache would go: no synced write per run (the cache reader
        // has a target of its own).
        QDir().mkpath(root + "/" + DigestCacheFileName);
    }

    static void write(const QString& path, const QByteArray& bytes)
    {
        QDir().mkpath(path.section('/', 0, -2));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
            abort();
    }

    // The library folder the seeds describe: orvi.a with icon and two versions.
    void resetLibrary() const
    {
        QDir(root + "/lib").removeRecursively();
        write(root + "/lib/orvi.a/icon.png", "icon");
        write(root + "/lib/orvi.a/1.0.0.0/s", "one");
        write(root + "/lib/orvi.a/1.0.0.0/sub/help.html", "help");
        write(root + "/lib/orvi.a/2.0.0.0/s", "two");
    }

    void checkCanaries() const
    {
        for (const QString& c : canaries) {
            QFile f(c);
            if (!f.open(QIODevice::ReadOnly) || f.readAll() != "canary")
                abort();
        }
    }
};

Env& env()
{
    static Env e;
    return e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Env& e = env();
    e.resetLibrary();
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    // The root tag is ours, so lib_path always names the temporary library folder.
    const QString config = e.root + "/starter_config.xml";
    Env::write(config, "\xEF\xBB\xBF<orvi_start_cfg lib_path=\"" + QFile::encodeName(e.root) + "/lib\">" +
                           body + "</orvi_start_cfg>");
    TOrviVersionMgr mgr;
    if (!mgr.initConfig(config))
        abort(); // lib_path is always set here
    mgr.initWebConfig(QString::fromUtf8(body));
    mgr.initWebConfig(QString::fromUtf8(body)); // a second merge must be just as safe
    for (int i = 0; i < mgr.getAppsCount(false); ++i) {
        TOrviApp* app = mgr.getApp(i, false);
        if (auto p = app->createInstallPackage())
            (void)p->getTotalFilesSize();
        if (auto p = app->createUninstallPackage())
            (void)p->getTotalFilesSize();
    }
    mgr.saveConfig(e.root + "/saved.xml");
    e.checkCanaries();
    return 0;
}
