#include "TextUtils.h"

namespace {

bool IsAscii(QStringView text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

inline char16_t AsciiUpper(char16_t c)
{
    return (c >= u'a' && c <= u'z') ? char16_t(c - (u'a' - u'A')) : c;
}

QString AsciiUpperCase(QStringView text)
{
    QString result(text.size(), Qt::Uninitialized);
    QChar* out = result.data();
    for (qsizetype i = 0; i < text.size(); ++i)
        out[i] = QChar(AsciiUpper(text[i].unicode()));
    return result;
}

} // namespace

QStringView TrimmedView(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin].unicode() <= 0x20)
        ++begin;
    while (end > begin && text[end - 1].unicode() <= 0x20)
        --end;
    return text.sliced(begin, end - begin);
}

QString Trimmed(QStringView text)
{
    return TrimmedView(text).toString();
}

QString Trimmed(const QString& text)
{
    const QStringView view = TrimmedView(text);
    return view.size() == text.size() ? text : view.toString();
}

QString UpperCase(QStringView text, const QLocale& locale)
{
    if (IsAscii(text))
        return AsciiUpperCase(text);
    return locale.toUpper(text.toString());
}

QString UpperCase(QStringView text)
{
    if (IsAscii(text))
        return AsciiUpperCase(text);
    return QLocale().toUpper(text.toString());
}

bool SameTextIgnoringCase(QStringView a, QStringView b, const QLocale& locale)
{
    const bool asciiA = IsAscii(a);
    const bool asciiB = IsAscii(b);
    if (asciiA && asciiB) {
        if (a.size() != b.size())
            return false;
        for (qsizetype i = 0; i < a.size(); ++i) {
            if (AsciiUpper(a[i].unicode()) != AsciiUpper(b[i].unicode()))
                return false;
        }
        return true;
    }
    return UpperCase(a, locale) == UpperCase(b, locale);
}

bool SameTextIgnoringCase(QStringView a, QStringView b)
{
    if (IsAscii(a) && IsAscii(b))
        return SameTextIgnoringCase(a, b, QLocale::c());
    return SameTextIgnoringCase(a, b, QLocale());
}
