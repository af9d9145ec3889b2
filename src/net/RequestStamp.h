#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

// The "bla=" value of requests to the update server: a local date and time as days since
// 30 December 1899 with the time of day as the fraction, in general number format with up to
// 15 significant digits and the locale's decimal separator. Servers and proxies see a new URL
// each time, so nothing on the way answers from a cache.
QString RequestStamp(const QDateTime& localTime, const QLocale& locale);
// The same for now, in the user's locale.
QString RequestStamp();

// The day count alone. Before the epoch the whole days count backwards while the fraction
// still counts forwards from midnight (29 Dec 1899 06:00 is -1.25), as that format has it.
double RequestStampDays(const QDateTime& localTime);
