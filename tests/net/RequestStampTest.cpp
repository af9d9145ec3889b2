/*
 * Checks the text RequestStamp makes of a moment: whole days since 30 December 1899 with the time
 * of day as a fraction, written with the decimal mark of a locale. A table pins down moments and
 * locales, and a second test runs the form without arguments against the real clock.
 */
#include "net/RequestStamp.h"

#include "fixtures/QtPrinting.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

TEST(RequestStampTest, DaysSinceTheEpochWithTheTimeAsFractionInTheLocaleFormat)
{
    const QLocale c = QLocale::c();
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    const QDate day(2026, 12, 15); // 46371 days after 30 December 1899
    const struct
    {
        QDateTime when;
        QLocale locale;
        QString stamp;
    } cases[] = {
        {QDateTime(day, QTime(12, 0)), c, "46371.5"},
        {QDateTime(day, QTime(12, 0)), russian, "46371,5"},
        {QDateTime(day, QTime(0, 0)), russian, "46371"},
        {QDateTime(day, QTime(6, 0)), russian, "46371,25"},
        // 15 significant digits, no trailing zeros.
        {QDateTime(day, QTime(8, 0)), c, "46371.3333333333"},
        {QDateTime(day, QTime(0, 0, 1)), c, "46371.0000115741"},
        {QDateTime(QDate(1899, 12, 30), QTime(0, 0)), c, "0"},
        {QDateTime(QDate(1900, 1, 1), QTime(18, 0)), c, "2.75"},
        // Before the epoch the fraction still counts forwards from midnight.
        {QDateTime(QDate(1899, 12, 29), QTime(6, 0)), russian, "-1,25"},
        // Just past the epoch the value is small enough for an exponent.
        {QDateTime(QDate(1899, 12, 30), QTime(0, 0, 0, 1)), c, "1.15740740740741E-8"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.when.toString(Qt::ISODateWithMs).toStdString());
        EXPECT_EQ(RequestStamp(k.when, k.locale), k.stamp);
    }
}

TEST(RequestStampTest, NowIsTodaysDayCountInTheUsersLocale)
{
    // The date is read on both sides of the call because midnight may fall in between; the stamp's
    // day has to match one of the two.
    const QDate before = QDate::currentDate();
    const QString stamp = RequestStamp();
    const QDate after = QDate::currentDate();
    const QString point = QLocale().decimalPoint();
    // Field 0 is the text before the mark. At exact midnight there is no mark, and section then
    // returns the whole stamp.
    QString wholeDays = stamp.section(point, 0, 0);
    const qint64 days = wholeDays.toLongLong();
    const QDate epoch(1899, 12, 30);
    EXPECT_TRUE(days == epoch.daysTo(before) || days == epoch.daysTo(after)) << stamp.toStdString();
    // The mark is escaped since a bare point would match anything; the pattern also rules out a
    // sign, digit grouping and an exponent.
    EXPECT_TRUE(QRegularExpression("^[0-9]+(" + QRegularExpression::escape(point) + "[0-9]+)?$")
                    .match(stamp)
                    .hasMatch())
        << stamp.toStdString();
}
