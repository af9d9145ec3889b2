#pragma once

// Shared by the benchmarks that talk to the update server: the server as a program of its own
// (so that its memory and time are not ours), and launcher settings that trust it.
#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "platform/DataPath.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QThread>

// Writes `bytes` to `path` (made with its folders, replaced if it exists); a failure ends the
// benchmark.
inline void Write(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(path.section('/', 0, -2));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

#ifdef UPDATE_SERVER_PROGRAM
// Starts orvi-update-server on `root` at a free loopback port with a certificate authority it
// writes to `caFile`; returns its address ("https://127.0.0.1:<port>/bin/"). The server's log
// goes to a file beside `caFile`: a pipe nobody reads while a peer runs would fill and stop the
// server in the middle of the measurement.
inline QString StartBenchServer(QProcess& server, const QString& root, const QString& caFile)
{
    const QString logFile = caFile + QStringLiteral(".server.log");
    QFile::remove(logFile);
    server.setStandardOutputFile(logFile);
    server.setStandardErrorFile(logFile, QIODevice::Append);
    server.start(QStringLiteral(UPDATE_SERVER_PROGRAM),
                 {"--root", root, "--listen", "127.0.0.1:0", "--self-signed", caFile});
    if (!server.waitForStarted())
        qFatal("cannot start %s", UPDATE_SERVER_PROGRAM);
    const QRegularExpression address("at (https://127\\.0\\.0\\.1:\\d+/bin/)");
    QByteArray log;
    for (int waited = 0; waited < 30000 && server.state() == QProcess::Running; waited += 50) {
        QFile file(logFile);
        if (file.open(QIODevice::ReadOnly))
            log = file.readAll();
        const QRegularExpressionMatch m = address.match(QString::fromUtf8(log));
        if (m.hasMatch())
            return m.captured(1);
        QThread::msleep(50);
    }
    qFatal("the server did not start: %s", log.constData());
}
#endif

// A data folder of the benchmark's own below `dataHome` whose settings trust the server (and,
// with `signingKeys`, accept only catalogues those keys signed).
inline void WriteBenchSettings(const QString& dataHome, const QString& caFile, const QString& address,
                               const QString& signingKeys = QString())
{
    qputenv("XDG_DATA_HOME", dataHome.toUtf8());
    QDir().mkpath(dataHome + "/OrVi");
    TKelSettings settings;
    settings.SetFileName(GetDataPath(false) + "global.cfg");
    settings.SetStrParameter(SettingsKeys::UpdatesServerCaFile, caFile);
    settings.SetStrParameter(SettingsKeys::UpdatesServerAddress, address);
    if (!signingKeys.isEmpty())
        settings.SetStrParameter(SettingsKeys::UpdatesSigningKeys, signingKeys);
    settings.WriteParametersList();
}
