#pragma once

// An install host without a window that keeps what the engine tells it: the log lines, the
// errors and the sources it stopped using. `onWait` runs at every wait turn of the engine.
#include "installer/OrviUpdater.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <QThread>

#include <functional>

class RecordingHost : public TUpdaterHost
{
public:
    QStringList lines;
    QStringList errors;
    QStringList skipped;
    std::function<void()> onWait;

    void LogLine(const QString& line) override { lines << line; }
    void LogAppendOk() override { lines.last() += QStringLiteral(" OK"); }
    void ShowError(const TInstallOutcome& error) override { errors << error.message; }
    void ProgressEvent(TDownloadProgress) override {}
    TUpdaterChoices Choices() const override { return {}; }
    void ProcessEvents() override
    {
        QCoreApplication::processEvents();
        QThread::msleep(2);
        if (onWait)
            onWait();
    }
    void Finished(bool) override {}
    void SourceSkipped(const QString& address, const QString&) override { skipped << address; }
};

inline QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}
