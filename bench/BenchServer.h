#pragma once

// Shared by the benchmarks that talk to the update server: the server as a program of its own
// (so that its memory and time are not ours), and launcher settings that trust it.
#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "platform/DataPath.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QString>

// Starts orvi-update-server on `root` at a free loopback port with a certificate authority it
// writes to `caFile`; returns its address ("https://127.0.0.1:<port>/bin/").
inline QString StartBenchServer(QProcess& server, const QString& root, const QString& caFile)
{
    server.start(QStringLiteral(UPDATE_SERVER_PROGRAM),
                 {"--root", root, "--listen", "127.0.0.1:0", "--self-signed", caFile});
    if (!server.waitForStarted())
        qFatal("cannot start %s", UPDATE_SERVER_PROGRAM);
    QByteArray banner;
    while (!banner.contains('\n') && server.waitForReadyRead(30000))
        banner += server.readAllStandardOutput();
    const QRegularExpressionMatch m =
        QRegularExpression("at (https://127\\.0\\.0\\.1:\\d+/bin/)").match(QString::fromUtf8(banner));
    if (!m.hasMatch())
        qFatal("the server did not start: %s", server.readAllStandardError().constData());
    return m.captured(1);
}

// A data folder of the benchmark's own below `dataHome` whose settings trust the server.
inline void WriteBenchSettings(const QString& dataHome, const QString& caFile, const QString& address)
{
    qputenv("XDG_DATA_HOME", dataHome.toUtf8());
    QDir().mkpath(dataHome + "/OrVi");
    TKelSettings settings;
    settings.SetFileName(GetDataPath(false) + "global.cfg");
    settings.SetStrParameter(SettingsKeys::UpdatesServerCaFile, caFile);
    settings.SetStrParameter(SettingsKeys::UpdatesServerAddress, address);
    settings.WriteParametersList();
}
