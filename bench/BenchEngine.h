#pragma once

// Shared by the benchmarks that install through the engine and time peer programs: the content
// they publish, one install as the launcher runs it (no window), and a peer program run to its
// end. Needs orvi_cli.
#include "catalogue/OrviVersionMgr.h"
#include "cli/ConsoleHost.h"
#include "core/KelSettings.h"
#include "core/SettingsSchema.h"
#include "installer/OrviUpdater.h"
#include "platform/DataPath.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QString>
#include <QTextStream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

inline QByteArray RandomBytes(qint64 size, QRandomGenerator& rng)
{
    QByteArray bytes(size, Qt::Uninitialized);
    rng.fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    return bytes;
}

// `edits` places of `length` bytes each overwritten.
inline QByteArray Edited(QByteArray bytes, int edits, int length, QRandomGenerator& rng)
{
    for (int i = 0; i < edits; ++i) {
        const qsizetype at = rng.bounded(bytes.size() - length);
        for (int k = 0; k < length; ++k)
            bytes[at + k] = char(rng.bounded(256));
    }
    return bytes;
}

// Runs a program to its end with its standard output discarded (its errors stay visible); its
// time in seconds. A failure ends the benchmark: a peer that did not do its work has no time.
inline double Spawn(const std::vector<QByteArray>& args)
{
    std::vector<char*> argv;
    for (const QByteArray& a : args)
        argv.push_back(const_cast<char*>(a.constData()));
    argv.push_back(nullptr);
    QElapsedTimer timer;
    timer.start();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
        qFatal("cannot start %s", argv[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        qFatal("%s failed", argv[0]);
    return double(timer.nsecsElapsed()) / 1e9;
}

struct TBenchInstall
{
    double seconds = 0;
    qint64 fetched = 0;
    qint64 whole = 0;
};

// One install of `version` of `app` as the launcher runs it: the configuration file `config`
// and the web catalogue read afresh, the engine with the settings of the data folder (and
// `parallel` files at once when it is above 0), its output kept out of the measurement. The
// configuration is saved afterwards, so that the next install sees this one. Anything but
// `expectedFiles` files installed ends the benchmark.
inline TBenchInstall InstallThroughEngine(const QString& config, const QString& catalogueText,
                                          const QString& app, const QString& version,
                                          const QString& serverAddress, int expectedFiles, int parallel = 0)
{
    TOrviVersionMgr catalogue;
    if (!catalogue.initConfig(config) || !catalogue.initWebConfig(catalogueText))
        qFatal("cannot read the catalogue");
    const TOrviApp* found = catalogue.getApp(app);
    TOrviAppVersion* wanted = found ? found->getVersion(version, false) : nullptr;
    if (!wanted)
        qFatal("the catalogue has no version %s of %s", qPrintable(version), qPrintable(app));
    auto package = wanted->createInstallPackage();
    QString logText;
    QTextStream log(&logText);
    TConsoleHost host(log, log, false, TUpdaterChoices());
    TKelSettings settings;
    SettingsSchema::OpenGlobalSettings(settings, GetDataPath(false));
    TUpdaterEnvironment env = TUpdaterEnvironment::ForThisRun(settings);
    env.serverAddress = serverAddress;
    if (parallel > 0)
        env.parallelDownloads = parallel;
    TOrviUpdater engine(host, env);
    engine.setInstallPackage(true, package.get());
    host.setEngine(&engine);
    QElapsedTimer timer;
    timer.start();
    engine.RunInstall();
    const TBenchInstall outcome{double(timer.nsecsElapsed()) / 1e9, engine.transferred().fetched,
                                engine.transferred().whole};
    if (!host.errors().isEmpty() || engine.m_filesSuccess != expectedFiles)
        qFatal("the install of %s failed: %s", qPrintable(version), qPrintable(host.errors().join('\n')));
    if (!catalogue.saveConfig(config))
        qFatal("cannot save the catalogue");
    return outcome;
}
