/*
 * Parses, compares and orders dotted version numbers. TryStrToInt is the common base:
 * CompareVersions uses it through ToInt32OrZero, which turns an unreadable part into zero, while
 * TSortKey keeps a success flag per part instead. SplitVersionNumber decides whether a sort name
 * is ordered as a version or as text.
 */
#include "catalogue/Versions.h"

#include <QStringList>

bool TryStrToInt(QStringView text, qint32& value)
{
    if (text.isEmpty())
        return false;
    qsizetype i = 0;
    bool negative = false;
    if (text[0] == u'+' || text[0] == u'-') {
        negative = text[0] == u'-';
        i = 1;
    }
    if (i == text.size())
        return false;
    qint64 v = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return false;
        v = v * 10 + (c - u'0');
        // Stopping here keeps v small enough that the next multiplication cannot overflow 64 bits,
        // however long the text. The bound is one above the largest positive value so that
        // "-2147483648" gets through; "2147483648" is turned down by the range check after the
        // loop.
        if (v > qint64(2147483648LL))
            return false;
    }
    if (negative)
        v = -v;
    if (v > 2147483647LL || v < -2147483648LL)
        return false;
    // Written only on success, so a failed call leaves the caller's variable as it was.
    value = static_cast<qint32>(v);
    return true;
}

namespace {

qint32 ToInt32OrZero(QStringView text)
{
    qint32 v = 0;
    return TryStrToInt(text, v) ? v : 0;
}

} // namespace

std::optional<std::array<QString, 4>> SplitVersionNumber(const QString& version)
{
    const QStringList parts = version.split(u'.');
    if (parts.size() != 4)
        return std::nullopt;
    std::array<QString, 4> result;
    for (int i = 0; i < 4; ++i) {
        const QString& p = parts[i];
        if (p.isEmpty())
            return std::nullopt;
        for (QChar c : p) {
            if (c.unicode() < u'0' || c.unicode() > u'9')
                return std::nullopt;
        }
        result[i] = p;
    }
    return result;
}

int CompareVersions(const QString& a, const QString& b)
{
    QStringView ra(a);
    QStringView rb(b);
    for (int index = 0; index < 4; ++index) {
        QStringView pa = ra;
        QStringView pb = rb;
        if (index < 3) {
            const qsizetype da = ra.indexOf(u'.');
            const qsizetype db = rb.indexOf(u'.');
            if (da < 0 || db < 0)
                return 0;
            pa = ra.left(da);
            pb = rb.left(db);
            ra = ra.mid(da + 1);
            rb = rb.mid(db + 1);
        }
        const qint32 va = ToInt32OrZero(pa);
        const qint32 vb = ToInt32OrZero(pb);
        if (va != vb)
            return va > vb ? 2 : 1;
    }
    return 2;
}

TSortKey::TSortKey(const QString& sortName) : m_upper(sortName.toUpper())
{
    if (const auto parts = SplitVersionNumber(sortName)) {
        m_isVersion = true;
        // Splitting checks digits but not size, so a part such as 99999999999 fails here and is
        // marked unusable.
        for (int i = 0; i < 4; ++i)
            m_partOk[i] = TryStrToInt((*parts)[i], m_parts[i]);
    }
}

// The numeric order applies only when both names are versions; a mixed pair is compared as text.
// Equal keys give true, so this is not the strict less-than that std::sort requires.
bool TSortKey::inOrder(const TSortKey& a, const TSortKey& b)
{
    if (a.m_isVersion && b.m_isVersion) {
        for (int i = 0; i < 4; ++i) {
            // A part that overflows on either side is skipped.
            if (!a.m_partOk[i] || !b.m_partOk[i])
                continue;
            if (a.m_parts[i] > b.m_parts[i])
                return true;
            if (a.m_parts[i] < b.m_parts[i])
                return false;
        }
        return true;
    }
    // Ordinal comparison of UTF-16 code units.
    return QStringView(a.m_upper).compare(QStringView(b.m_upper), Qt::CaseSensitive) <= 0;
}

bool InSortOrder(const QString& a, const QString& b)
{
    return TSortKey::inOrder(TSortKey(a), TSortKey(b));
}
