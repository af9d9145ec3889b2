#include "net/RequestStamp.h"

#include <cmath>

double RequestStampDays(const QDateTime& localTime)
{
    static const QDate epoch(1899, 12, 30);
    const qint64 days = epoch.daysTo(localTime.date());
    const double fraction = localTime.time().msecsSinceStartOfDay() / 86400000.0;
    return days < 0 ? static_cast<double>(days) - fraction : static_cast<double>(days) + fraction;
}

QString RequestStamp(const QDateTime& localTime, const QLocale& locale)
{
    QString text = QString::number(RequestStampDays(localTime), 'g', 15);
    // 'g' writes the exponent with a sign and at least two digits ("1e+20"); the format we
    // follow writes "1E20". Only values far from any real date get there.
    const qsizetype e = text.indexOf(u'e');
    if (e >= 0) {
        QString exponent = text.mid(e + 1);
        const bool negative = exponent.startsWith(u'-');
        exponent.remove(0, exponent.startsWith(u'+') || negative ? 1 : 0);
        while (exponent.size() > 1 && exponent.startsWith(u'0'))
            exponent.remove(0, 1);
        text = text.left(e) + QStringLiteral("E") + (negative ? QStringLiteral("-") : QString()) + exponent;
    }
    return text.replace(u'.', locale.decimalPoint());
}

QString RequestStamp()
{
    return RequestStamp(QDateTime::currentDateTime(), QLocale());
}
