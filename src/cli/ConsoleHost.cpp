#include "cli/ConsoleHost.h"

#include "core/TextUtils.h"
#include "core/TransCodes.h"
#include "net/JobWait.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>

TConsoleHost::TConsoleHost(QTextStream& out, QTextStream& err, bool terminal, TUpdaterChoices choices)
    : m_out(out), m_err(err), m_terminal(terminal), m_choices(choices)
{
    m_clock.start();
}

void TConsoleHost::LogLine(const QString& line)
{
    FlushPending();
    m_pending = line;
    m_hasPending = true;
}

void TConsoleHost::LogAppendOk()
{
    m_pending += QStringLiteral(" OK");
}

void TConsoleHost::FlushPending()
{
    if (!m_hasPending)
        return;
    ClearProgressLine();
    m_out << m_pending << '\n';
    m_out.flush();
    m_hasPending = false;
}

void TConsoleHost::ShowError(const TInstallOutcome& error)
{
    const QString& message = error.message;
    const QString& details = error.details;
    FlushPending();
    m_errors << message;
    // Names in the message and details come from the catalogue: no escape reaches the terminal.
    m_err << QStringLiteral("orvi: ") << WithoutControls(message) << '\n';
    for (const QString& line : details.split(u'\n', Qt::SkipEmptyParts))
        m_err << QStringLiteral("  ") << WithoutControls(line) << '\n';
    m_err.flush();
}

void TConsoleHost::ProgressEvent(TDownloadProgress event)
{
    switch (event) {
    case TDownloadProgress::FileBegins:
    case TDownloadProgress::FileEnds:
        // The progress line is redrawn while a file downloads, like the dialog's 100 ms refresh.
        m_timerActive = event == TDownloadProgress::FileBegins;
        if (m_timerActive)
            m_rate.Reset();
        else
            ClearProgressLine();
        break;
    case TDownloadProgress::Changed:
        DrawProgress();
        break;
    case TDownloadProgress::FilesBegin:
    case TDownloadProgress::FilesEnd:
        break; // no size labels on a console
    }
}

void TConsoleHost::ProcessEvents()
{
    QCoreApplication::processEvents();
    SleepUntilAJobEnds(5);
    if (onWait)
        onWait();
    // The dialog's 100 ms refresh.
    if (m_timerActive && m_clock.elapsed() - m_lastDraw >= 100)
        DrawProgress();
}

void TConsoleHost::ClearProgressLine()
{
    if (!m_progressShown)
        return;
    m_err << QStringLiteral("\r\x1b[K");
    m_err.flush();
    m_progressShown = false;
}

void TConsoleHost::DrawProgress()
{
    // A pipe or a file gets the log lines only: no control characters.
    if (!m_terminal || !m_engine || !m_timerActive)
        return;
    const TOrviUpdater::Progress p = m_engine->progress();
    m_lastDraw = m_clock.elapsed();
    const qint64 done = p.totalDone + p.received;
    // The speed is of everything arriving, the files fetched ahead of the current one included.
    m_arrived = std::max(m_arrived, done + p.receivedAhead);
    m_rate.AddSample(m_lastDraw, m_arrived);
    const auto percent = [](qint64 part, qint64 whole) {
        return whole > 0 ? int(std::clamp<qint64>(part * 100 / whole, 0, 100)) : 0;
    };
    constexpr int Width = 20;
    const int filePercent = percent(p.received, p.currentSize);
    const QString bar =
        QString(filePercent * Width / 100, u'#') + QString(Width - filePercent * Width / 100, u'.');
    const auto size = [](qint64 bytes) {
        return FormatFileSize(qint32(std::min<qint64>(bytes, 0x7fffffff)));
    };
    QString line = (m_hasPending ? m_pending + u' ' : QString()) + u'[' + bar +
                   QStringLiteral("] %1% ").arg(filePercent) + size(p.received) + u'/' + size(p.currentSize) +
                   QStringLiteral(" · всего %1%").arg(percent(done, p.totalSize));
    const QString rate = m_rate.Text(p.totalSize - m_arrived);
    if (!rate.isEmpty())
        line += QStringLiteral(" · ") + rate;
    m_err << QStringLiteral("\r\x1b[K") << line;
    m_err.flush();
    m_progressShown = true;
}
