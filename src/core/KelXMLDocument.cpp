#include "KelXMLParser.h"
#include "core/TextUtils.h"
#include "core/TransCodes.h"
#include "core/XmlByteDecoder.h"
#include "platform/AnsiCodePage.h"
#include "platform/AtomicFile.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QtEndian>

#include <cerrno>
#include <system_error>

// K_XMLParser: the document, loading and saving it, and the tree built from the tokens.

namespace {

const QString kLineEnd = QStringLiteral("\r\n");

[[noreturn]] void ThrowFileError(const QString& fileName, const std::error_code& error)
{
    // The error's own text follows after a colon.
    const QString message = QStringLiteral("Cannot write file \"%1\"").arg(fileName);
    throw std::system_error(error, message.toLocal8Bit().toStdString());
}

class NestingGuard
{
public:
    explicit NestingGuard(int& level) : m_level(level) { ++m_level; }
    ~NestingGuard() { --m_level; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

private:
    int& m_level;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// K_XMLParser: document, saving

K_XMLParser::K_XMLParser() : K_XMLNode(nullptr, QString()) {}

K_XMLParser::~K_XMLParser() = default;

void K_XMLParser::append_declaration(QString& out) const
{
    if (m_header.isEmpty())
        return;
    out.append(u'<');
    out.append(m_header);
    out.append(u'>');
    out.append(kLineEnd);
}

void K_XMLParser::clear_data()
{
    destroy_children();
    m_attr.clear();
    m_name.clear();
    m_tokens.clear();
    m_closing.clear();
    m_buf.clear();
    m_encoding.clear();
    m_header.clear();
}

bool K_XMLParser::save_to_file(const QString& file_name, bool utf8)
{
    const QString text = get_xml_string(utf8);
    QByteArray bytes;
    if (utf8) {
        bytes = QByteArray("\xEF\xBB\xBF") + text.toUtf8();
    } else {
        bytes.resize(text.size() * 2);
        qToLittleEndian<char16_t>(text.utf16(), text.size(), bytes.data());
    }

    const FileWriteResult result = WriteFileAtomically(file_name, bytes);
    if (!result.ok()) {
        // The previous file stays as it was.
        if (!utf8 && result.notCreated) {
            m_last_error = QStringLiteral("Cannot create file");
            return false;
        }
        ThrowFileError(file_name, result.error);
    }
    m_last_error.clear();
    return true;
}

// ---------------------------------------------------------------------------------------------
// K_XMLParser: reading

bool K_XMLParser::load_from_file(const QString& file_name)
{
    return load_from_file(file_name, SystemAnsiCodePage());
}

bool K_XMLParser::load_from_file(const QString& file_name, const QByteArray& ansi_code_page)
{
    clear_data();
    // Only regular files: a FIFO or a device would block or never end.
    QFile file(file_name);
    if (!QFileInfo(file_name).isFile() || !file.open(QIODevice::ReadOnly)) {
        m_last_error = QStringLiteral("Cannot open file");
        return false;
    }
    QString error;
    if (!read_file(file, ansi_code_page, error)) {
        m_buf.clear();
        m_last_error = error;
        return false;
    }
    file.close();
    return parse_buffer();
}

bool K_XMLParser::read_file(QFile& file, const QByteArray& ansi_code_page, QString& error)
{
    // Read and decoded in chunks, so that the file's bytes are never held as a whole next to
    // the decoded text.
    constexpr qsizetype kChunk = 256 * 1024;
    if (file.size() > kMaxFileSize) {
        error = QStringLiteral("File is too large");
        return false;
    }
    TXmlByteDecoder decoder(TXmlByteRules::OwnFiles(ansi_code_page));
    QByteArray pending;
    qsizetype used = 0;
    m_buf.resize(qsizetype(std::max<qint64>(file.size(), 0)) + 4);
    qint64 total = 0;
    for (bool atEnd = false; !atEnd;) {
        const qsizetype kept = pending.size();
        pending.resize(kept + kChunk);
        const qint64 got = file.read(pending.data() + kept, kChunk);
        if (got < 0) {
            // A read error counts as a file that could not be opened for reading.
            error = QStringLiteral("Cannot open file");
            return false;
        }
        total += got;
        if (total > kMaxFileSize) { // it grew while being read
            error = QStringLiteral("File is too large");
            return false;
        }
        pending.resize(kept + qsizetype(got));
        atEnd = got == 0;
        decoder.decode(pending, atEnd, m_buf, used);
    }
    m_buf.truncate(used);
    return true;
}

bool K_XMLParser::parse_string(const QString& xml_string)
{
    m_buf = xml_string;
    return parse_buffer();
}

bool K_XMLParser::parse_buffer()
{
    m_last_error.clear();
    m_tokens.clear();
    m_closing.clear();
    // A generous guess (real files average far more characters per token) saves moving the
    // tokens on every growth step; pages never touched cost nothing.
    m_tokens.reserve(size_t(m_buf.size() / 32));
    qsizetype position = 0;
    QString error;
    for (;;) {
        std::optional<K_XMLToken> token = next_token(position, error);
        if (!error.isEmpty()) {
            m_last_error = error;
            return false;
        }
        if (!token)
            break;
        m_tokens.push_back(std::move(*token));
    }
    if (m_tokens.empty()) {
        m_last_error = QStringLiteral("File is Empty!");
        return false;
    }
    find_closing_tags();
    m_nesting = 0;
    const bool built = build_node(nullptr, 0, qsizetype(m_tokens.size()) - 1, error);
    m_names.fill(QString());
    if (built) {
        m_last_error.clear();
        return true;
    }
    m_last_error = error;
    clear_data();
    return false;
}

const QString& K_XMLParser::shared_name(QStringView name)
{
    // A small direct-mapped cache: a miss just costs the copy it saves on a hit, so no input
    // can make it slow.
    size_t slot = size_t(name.size()) * 131;
    if (!name.isEmpty())
        slot += name.front().unicode() * 31u + name.back().unicode() + name[name.size() / 2].unicode() * 7u;
    QString& cached = m_names[slot % m_names.size()];
    if (QStringView(cached) != name)
        cached = name.toString();
    return cached;
}

void K_XMLParser::find_closing_tags()
{
    m_closing.assign(m_tokens.size(), -1);
    QHash<QString, qsizetype> nearest;
    for (qsizetype j = qsizetype(m_tokens.size()) - 1; j >= 0; --j) {
        const K_XMLToken& token = m_tokens[size_t(j)];
        if (!token.is_node)
            continue;
        const QString& text = token.m_text.m_text;
        if (!text.endsWith(u'/')) {
            QStringView rest(text);
            const QString key = UpperCase(QString(u'/' + split_name(rest).toString()));
            const auto it = nearest.constFind(key);
            if (it != nearest.constEnd())
                m_closing[size_t(j)] = it.value();
        }
        if (text.startsWith(u'/'))
            nearest.insert(UpperCase(text), j);
    }
}

bool K_XMLParser::read_attributes(K_XMLNode* element, QStringView rest, QString& error)
{
    // Few attributes: a linear check as add_attribute does. Many: a set of upper-cased names,
    // so that a tag with a huge number of attributes is not quadratic.
    constexpr qsizetype kLinearLimit = 8;
    QSet<QString> seen;
    QStringView parsedName;
    QString value;
    bool is_cdata = false;
    // One allocation for the usual handful of attributes.
    qsizetype expected = 0;
    for (qsizetype i = 0; i < rest.size() && expected < 16; ++i)
        expected += rest[i] == u'=' ? 1 : 0;
    element->m_attr.reserve(element->m_attr.size() + expected);
    while (parse_attribute(rest, parsedName, value, is_cdata, error)) {
        const QString& name = shared_name(parsedName);
        bool added = false;
        if (element->m_attr.size() < kLinearLimit) {
            added = element->add_attribute(name, value, is_cdata);
        } else {
            if (seen.isEmpty()) {
                for (const K_XMLAttribute& attr : std::as_const(element->m_attr))
                    seen.insert(UpperCase(attr.name));
            }
            const QString key = UpperCase(name);
            if (!seen.contains(key)) {
                seen.insert(key);
                element->m_attr.append(K_XMLAttribute{name, K_XMLText{Trimmed(value), is_cdata}});
                added = true;
            }
        }
        if (!added) {
            error = QStringLiteral("Cannot add attribute: ") + name;
            return false;
        }
    }
    return error.isEmpty();
}

// The recursion is kept to build_node itself with few locals; everything with temporaries lives
// in the helpers below, so that the deepest accepted document needs little stack.
bool K_XMLParser::build_node(K_XMLNode* parent, qsizetype first, qsizetype last, QString& error)
{
    const NestingGuard guard(m_nesting);
    K_XMLNode* element = start_element(parent, first, last, error);
    if (!element)
        return false;
    for (qsizetype i = first + 1; i < last;) {
        if (!m_tokens[size_t(i)].is_node) {
            add_text_child(element, i);
            ++i;
            continue;
        }
        const qsizetype end = child_end(i, last, error);
        if (end < 0 || !build_node(element, i, end, error))
            return false;
        i = end + 1;
    }
    return true;
}

K_XMLNode* K_XMLParser::start_element(K_XMLNode* parent, qsizetype first, qsizetype last, QString& error)
{
    error.clear();
    const qsizetype count = qsizetype(m_tokens.size());
    if (first < 0 || last < 0 || first >= count || last >= count || first > last) {
        error = QStringLiteral("Internal index error");
        return nullptr;
    }
    const K_XMLToken& start = m_tokens[size_t(first)];
    if (!start.is_node) {
        error = QStringLiteral("Unknown text: ") + start.m_text.m_text;
        return nullptr;
    }
    const QString& startText = start.m_text.m_text;

    // A single token is a self-closing tag; a range starts with its start tag and ends with
    // the closing tag.
    QStringView rest(startText);
    if (first == last) {
        if (!startText.endsWith(u'/')) {
            error = QStringLiteral("Unclosed node found:\r") + startText;
            return nullptr;
        }
        rest.chop(1);
    }
    const QStringView tagText = rest;
    const QStringView name = split_name(rest);
    if (name.isEmpty()) {
        error = QStringLiteral("Unknown node name:\r") + tagText.toString();
        return nullptr;
    }
    if (first != last) {
        const K_XMLToken& end = m_tokens[size_t(last)];
        if (!end.is_node || !SameTextIgnoringCase(end.m_text.m_text, QString(u'/' + name.toString()))) {
            error = QStringLiteral("Unclosed node: ") + name.toString();
            return nullptr;
        }
    }
    if (m_nesting > kMaxNesting) {
        error = QStringLiteral("Nesting too deep: ") + name.toString();
        return nullptr;
    }

    K_XMLNode* element = this;
    if (parent) {
        element = parent->add_child_node(shared_name(name));
        if (!element) {
            error = QStringLiteral("Unknown node name:\r") + tagText.toString();
            return nullptr;
        }
    } else {
        m_name = shared_name(name);
    }
    return read_attributes(element, rest, error) ? element : nullptr;
}

qsizetype K_XMLParser::child_end(qsizetype index, qsizetype last, QString& error) const
{
    const QString& text = m_tokens[size_t(index)].m_text.m_text;
    if (text.endsWith(u'/'))
        return index;
    const qsizetype closing = m_closing[size_t(index)];
    if (closing >= 0 && closing < last)
        return closing;
    QStringView rest(text);
    error = QStringLiteral("Unclosed node: ") + split_name(rest).toString();
    return -1;
}

void K_XMLParser::add_text_child(K_XMLNode* element, qsizetype index)
{
    K_XMLText& text = m_tokens[size_t(index)].m_text;
    if (!text.is_cdata)
        text.m_text = DecodeEntities(text.m_text);
    element->add_child_text(text.m_text, text.is_cdata);
}
