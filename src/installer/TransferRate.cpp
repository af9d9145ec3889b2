/*
 * Turns running byte totals into a speed and a remaining time, and formats both as Russian text
 * for display. AddSample feeds a short window of samples; BytesPerSecond takes the slope between
 * its two ends, and the remaining time and the texts are all derived from that figure.
 */
#include "installer/TransferRate.h"

#include "core/TransCodes.h"

#include <algorithm>
#include <cmath>
#include <limits>

void TTransferRate::AddSample(qint64 msecs, qint64 bytes)
{
    if (m_firstMsecs < 0)
        m_firstMsecs = msecs;
    // With a sample each second from 0, the one at 0 goes when 6000 arrives, because 1000 to 6000
    // still spans five seconds.
    m_samples.push_back({msecs, bytes});
    // Keep about five seconds, and at least two samples.
    while (m_samples.size() > 2 && msecs - m_samples[1].msecs >= 5000)
        m_samples.erase(m_samples.begin());
}

double TTransferRate::BytesPerSecond() const
{
    if (m_samples.size() < 2)
        return 0;
    const Sample& first = m_samples.front();
    const Sample& last = m_samples.back();
    // Guards the division and reports a stalled total as no speed.
    if (last.msecs <= first.msecs || last.bytes <= first.bytes)
        return 0;
    return double(last.bytes - first.bytes) * 1000.0 / double(last.msecs - first.msecs);
}

qint64 TTransferRate::SecondsLeft(qint64 remaining) const
{
    const double speed = BytesPerSecond();
    // m_firstMsecs outlives the trimming, so the wait counts from the first sample since a reset.
    if (speed <= 0 || m_samples.empty() || m_samples.back().msecs - m_firstMsecs < 3000)
        return -1;
    return std::llround(double(std::max<qint64>(remaining, 0)) / speed);
}

QString TTransferRate::SpeedText() const
{
    const double speed = BytesPerSecond();
    if (speed <= 0)
        return QString();
    // Capped first, since converting a double beyond qint32's range is undefined.
    return FormatFileSize(qint32(std::min<double>(speed, std::numeric_limits<qint32>::max()))) +
           QStringLiteral("/с");
}

QString TTransferRate::LeftText(qint64 remaining) const
{
    const qint64 left = SecondsLeft(remaining);
    if (left < 0)
        return QString();
    // 3725 seconds give "1:02:" here plus "05"; 42 gives "0:42".
    const QString seconds = QStringLiteral("%1").arg(left % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("осталось ") +
           (left >= 3600
                ? QStringLiteral("%1:%2:").arg(left / 3600).arg((left / 60) % 60, 2, 10, QLatin1Char('0'))
                : QStringLiteral("%1:").arg(left / 60)) +
           seconds;
}

QString TTransferRate::Text(qint64 remaining) const
{
    QString text = SpeedText();
    const QString left = LeftText(remaining);
    if (!text.isEmpty() && !left.isEmpty())
        text += QStringLiteral(" · ") + left;
    return text;
}
