/*
 * Trims, upper-cases, compares and cleans text. Upper-casing and comparing try plain ASCII first,
 * which needs no locale, and turn to QLocale only when a character from U+0080 up is present.
 */
#include "TextUtils.h"

#include <algorithm>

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
    // The buffer starts with undefined content, so the loop has to write every position.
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
    // Testing against `begin` stops the scan on all-blank text, which then gives an empty view.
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
    // Trimming can only shorten, so equal sizes mean nothing was cut.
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
        // Different lengths settle it for ASCII only; elsewhere upper-casing can change the
        // length, as "ß" becoming "SS".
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
    // One pass over equal-length text decides both "ASCII only" and the answer; attribute
    // lookups call this for every attribute of every element.
    if (a.size() == b.size()) {
        bool equal = true;
        qsizetype i = 0;
        for (; i < a.size(); ++i) {
            const char16_t ca = a[i].unicode();
            const char16_t cb = b[i].unicode();
            if ((ca | cb) >= 0x80)
                break;
            // A mismatch does not end the loop, since a later non-ASCII character would still hand
            // the decision to the locale.
            equal = equal && AsciiUpper(ca) == AsciiUpper(cb);
        }
        // Reaching the end proves both texts ASCII, so `equal` is final. After an early break it
        // is dropped and the whole comparison is redone below.
        if (i == a.size())
            return equal;
    } else if (IsAscii(a) && IsAscii(b)) {
        return false;
    }
    return SameTextIgnoringCase(a, b, QLocale());
}

QString WithoutControls(const QString& text)
{
    const auto unsafe = [](char16_t c) {
        return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
               (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    };
    // Looking first lets text with nothing to replace be returned without a deep copy.
    if (std::none_of(text.begin(), text.end(), [&](QChar c) { return unsafe(c.unicode()); }))
        return text;
    QString result = text;
    for (QChar& c : result) {
        // One character replaces one, so the length stays: ESC followed by "[31m" becomes "?[31m".
        if (unsafe(c.unicode()))
            c = u'?';
    }
    return result;
}
