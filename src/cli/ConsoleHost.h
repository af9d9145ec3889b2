#pragma once

#include "installer/OrviUpdater.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QTextStream>

#include <functional>

// The installer engine's host on a console: the log to standard output, errors with their
// details to standard error, and on a terminal a progress line redrawn in place.
class TConsoleHost : public TUpdaterHost
{
public:
    TConsoleHost(QTextStream& out, QTextStream& err, bool terminal, TUpdaterChoices choices);

    void setEngine(TOrviUpdater* engine) { m_engine = engine; }
    // Runs on every wait turn of the engine.
    std::function<void()> onWait;
    // The messages of the errors reported so far.
    const QStringList& errors() const { return m_errors; }

    void LogLine(const QString& line) override;
    void LogAppendOk() override;
    void ShowError(const TInstallOutcome& error) override;
    void ProgressEvent(TDownloadProgress event) override;
    TUpdaterChoices Choices() const override { return m_choices; }
    void ProcessEvents() override;
    void Finished(bool) override { FlushPending(); }

private:
    // The last log line waits for a possible " OK" before it is written.
    void FlushPending();
    void ClearProgressLine();
    void DrawProgress();

    QTextStream& m_out;
    QTextStream& m_err;
    bool m_terminal;
    TUpdaterChoices m_choices;
    TOrviUpdater* m_engine = nullptr;
    QString m_pending;
    bool m_hasPending = false;
    bool m_progressShown = false;
    bool m_timerActive = false;
    QElapsedTimer m_clock;
    qint64 m_lastDraw = -1;
    TTransferRate m_rate;
    // Bytes arrived in this run so far, never less than shown before.
    qint64 m_arrived = 0;
    QStringList m_errors;
};
