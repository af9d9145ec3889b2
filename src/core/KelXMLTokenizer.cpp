#include "KelXMLParser.h"
#include "core/TextUtils.h"
#include "core/TransCodes.h"

// The reader's first pass: the decoded text cut into tags, texts and CDATA sections, and the
// pieces of a tag's text (its name, its attributes).

namespace {

// "![CDATA[" (or "<[CDATA[" inside a tag) with the letters in any case, at the front of `s`.
bool StartsWithCdataMarker(QStringView s, char16_t first)
{
    if (s.size() < 8 || s[0] != first || s[1] != u'[' || s[7] != u'[')
        return false;
    static constexpr char16_t kLetters[] = u"cdata";
    for (int i = 0; i < 5; ++i) {
        if ((s[2 + i].unicode() | 0x20) != kLetters[i])
            return false;
    }
    return true;
}

bool IsQuote(QChar c)
{
    return c == u'"' || c == u'\'';
}

qsizetype IndexOfQuote(QStringView s, qsizetype from)
{
    for (qsizetype i = from; i < s.size(); ++i) {
        if (IsQuote(s[i]))
            return i;
    }
    return -1;
}

// `at` is just after a "<": does a comment or a CDATA section start there?
bool IsComment(QStringView buf, qsizetype at)
{
    return buf.size() - at >= 4 && buf[at] == u'!' && buf[at + 1] == u'-' && buf[at + 2] == u'-';
}

bool IsCdata(QStringView buf, qsizetype at)
{
    return buf.size() - at >= 9 && StartsWithCdataMarker(buf.sliced(at), u'!');
}

// Moves `at` past the "-->" of the comment that starts there.
bool SkipComment(QStringView buf, qsizetype& at, QString& error)
{
    const qsizetype end = buf.indexOf(u"-->", at + 3);
    if (end < 0) {
        error = QStringLiteral("Unfinished comment");
        return false;
    }
    at = end + 3;
    return true;
}

// The content of the CDATA section whose "![" starts at `at`; `at` moves past its "]]>".
bool ReadCdata(QStringView buf, qsizetype& at, QStringView& content, QString& error)
{
    const qsizetype begin = at + 8;
    const qsizetype end = buf.indexOf(u"]]>", begin);
    if (end < 0) {
        error = QStringLiteral("Unfinished CDATA");
        return false;
    }
    content = buf.sliced(begin, end - begin);
    at = end + 3;
    return true;
}

// A tag from `position` (just after its "<") up to the next ">", which `position` moves past.
// Comments inside are dropped and CDATA sections kept in the "<[CDATA[...]]>" form that
// parse_attribute reads; only then is the tag copied into `built` and the view points there,
// else it points into `buf`.
bool ReadTag(QStringView buf, qsizetype& position, QString& built, QStringView& raw, QString& error)
{
    const qsizetype size = buf.size();
    const qsizetype tagStart = position;
    bool isBuilt = false;
    while (position < size && buf[position] != u'>') {
        if (buf[position] == u'<') {
            if (!isBuilt) {
                built = buf.sliced(tagStart, position - tagStart).toString();
                isBuilt = true;
            }
            ++position;
            if (IsComment(buf, position)) {
                if (!SkipComment(buf, position, error))
                    return false;
            } else if (IsCdata(buf, position)) {
                QStringView content;
                if (!ReadCdata(buf, position, content, error))
                    return false;
                built.append(QLatin1StringView("<[CDATA["));
                built.append(content);
                built.append(QLatin1StringView("]]>"));
            } else {
                error = QStringLiteral("Unknown symbol: <");
                return false;
            }
            continue;
        }
        const qsizetype from = position;
        while (position < size && buf[position] != u'>' && buf[position] != u'<')
            ++position;
        if (isBuilt)
            built.append(buf.sliced(from, position - from));
    }
    raw = isBuilt ? QStringView(built) : buf.sliced(tagStart, position - tagStart);
    if (position < size)
        ++position; // the ">"
    return true;
}

} // namespace

std::optional<K_XMLToken> K_XMLParser::next_token(qsizetype& position, QString& error)
{
    error.clear();
    const QStringView buf(m_buf);
    const qsizetype size = buf.size();
    if (position < 0 || position >= size)
        return std::nullopt;

    for (;;) {
        // Text up to the next tag.
        qsizetype lt = buf.indexOf(u'<', position);
        if (lt < 0)
            lt = size;
        const QStringView text = TrimmedView(buf.sliced(position, lt - position));
        position = lt;
        if (!text.isEmpty())
            return K_XMLToken{K_XMLText{text.toString(), false}, false};
        position = std::min(position + 1, size);

        if (IsComment(buf, position)) {
            if (!SkipComment(buf, position, error))
                return std::nullopt;
            continue;
        }
        if (IsCdata(buf, position)) {
            QStringView content;
            if (!ReadCdata(buf, position, content, error))
                return std::nullopt;
            return K_XMLToken{K_XMLText{DecodeEntities(content), true}, false};
        }

        QString built;
        QStringView raw;
        if (!ReadTag(buf, position, built, raw, error))
            return std::nullopt;
        const QStringView tag = TrimmedView(raw);
        if (tag.isEmpty())
            return std::nullopt; // "<>" ends the token stream
        if (m_tokens.empty() && tag.size() >= 4 && tag.back() == u'?' &&
            SameTextIgnoringCase(tag.first(4), u"?XML")) {
            m_header = tag.toString();
            read_encoding();
            continue;
        }
        // Tag texts only feed the builder, which copies what it keeps, so unless comments or
        // CDATA sections were rewritten they point into m_buf instead of copying it; m_buf stays
        // unchanged as long as the tokens live (both go in clear_data and parse_buffer).
        // (A non-empty tag that was rewritten lives in `built`.)
        QString tagText = !built.isEmpty() ? tag.toString() : QString::fromRawData(tag.data(), tag.size());
        return K_XMLToken{K_XMLText{std::move(tagText), false}, true};
    }
}

void K_XMLParser::read_encoding()
{
    m_encoding.clear();
    // Upper-cased character by character so that positions match the original header.
    QString upper = m_header;
    for (QChar& c : upper)
        c = c.toUpper();
    const qsizetype word = upper.indexOf(QLatin1StringView("ENCODING"));
    if (word < 0)
        return;
    const qsizetype equals = m_header.indexOf(u'=', word + 8);
    if (equals < 0)
        return;
    const qsizetype open = IndexOfQuote(m_header, equals);
    if (open < 0)
        return;
    const qsizetype close = IndexOfQuote(m_header, open + 1);
    if (close < 0 || close >= m_header.size() - 1)
        return;
    m_encoding = m_header.sliced(open + 1, close - open - 1);
}

QStringView K_XMLParser::split_name(QStringView& rest)
{
    rest = TrimmedView(rest);
    const qsizetype space = rest.indexOf(u' ');
    if (space < 0) {
        const QStringView name = rest;
        rest = QStringView();
        return name;
    }
    const QStringView name = rest.first(space);
    rest = TrimmedView(rest.sliced(space));
    return name;
}

bool K_XMLParser::parse_attribute(QStringView& rest, QStringView& name, QString& value, bool& is_cdata,
                                  QString& error)
{
    error.clear();
    is_cdata = false;
    name = QStringView();
    value.clear();
    rest = TrimmedView(rest);
    if (rest.isEmpty())
        return false;

    const qsizetype equals = rest.indexOf(u'=');
    name = TrimmedView(equals < 0 ? rest : rest.first(equals));
    rest = equals < 0 ? QStringView() : rest.sliced(equals);
    if (name.isEmpty()) {
        error = QStringLiteral("Empty attribute name");
        return false;
    }

    // Whatever stands between "=" and the opening quote is dropped.
    const qsizetype open = IndexOfQuote(rest, 0);
    if (open < 0) {
        rest = QStringView();
        error = QStringLiteral("Unfinished attribute: ") + name.toString();
        return false;
    }
    const QChar quote = rest[open];
    rest = rest.sliced(open + 1);

    qsizetype i = 0;
    while (i < rest.size() && rest[i] != quote) {
        if (rest[i] == u'<' && StartsWithCdataMarker(rest.sliced(i), u'<')) {
            is_cdata = true;
            const qsizetype begin = i + 8;
            const qsizetype end = rest.indexOf(u"]]>", begin);
            if (end < 0) {
                rest = QStringView();
                error = QStringLiteral("Unfinished CDATA inside Attribute");
                return false;
            }
            QString collected = rest.first(i).toString();
            collected.append(rest.sliced(begin, end - begin));
            // Past the "]]>" and the closing quote that follows it.
            rest = rest.sliced(std::min(end + 4, rest.size()));
            value = DecodeEntities(QStringView(collected));
            return true;
        }
        ++i; // a "<" that starts no CDATA section joins the value
    }
    const QStringView collected = TrimmedView(rest.first(i));
    rest = i < rest.size() ? rest.sliced(i + 1) : QStringView();
    rest = TrimmedView(rest);
    value = DecodeEntities(collected);
    return true;
}
