#include "KelXMLParser.h"

#include "core/TextUtils.h"
#include "core/TransCodes.h"
#include "platform/AnsiCodePage.h"
#include "platform/AtomicFile.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStringDecoder>
#include <QtEndian>

#include <cerrno>
#include <system_error>

namespace {

const QString kLineEnd = QStringLiteral("\r\n");

void AppendTabs(QString& out, int count)
{
    if (count > 0)
        out.resize(out.size() + count, u'\t');
}

void AppendEscaped(QString& out, QStringView text, bool utf8, bool is_cdata)
{
    if (is_cdata)
        out.append(QLatin1StringView("<![CDATA["));
    if (utf8)
        AppendBasicEntities(out, text);
    else
        AppendEntities(out, text);
    if (is_cdata)
        out.append(QLatin1StringView("]]>"));
}

void AppendTextLine(QString& out, const K_XMLText& text, bool utf8, int depth)
{
    AppendTabs(out, depth);
    AppendEscaped(out, text.m_text, utf8, text.is_cdata);
    out.append(kLineEnd);
}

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

QString escape_text(const QString& text, bool utf8)
{
    return utf8 ? EncodeBasicEntities(text) : EncodeEntities(text);
}

// ---------------------------------------------------------------------------------------------
// K_XMLChild

K_XMLChild::K_XMLChild(K_XMLNode* parent) : m_parent(parent) {}

K_XMLChild::~K_XMLChild() = default;

QString K_XMLChild::get_xml_string(bool utf8) const
{
    if (!is_text)
        return m_node ? m_node->get_xml_string(utf8) : QString();
    QString out;
    AppendTextLine(out, m_text, utf8, (m_parent ? m_parent->get_depth() : 0) + 1);
    return out;
}

// ---------------------------------------------------------------------------------------------
// K_XMLNode

K_XMLNode::K_XMLNode(K_XMLNode* parent, const QString& name) : m_parent(parent), m_name(Trimmed(name)) {}

K_XMLNode::~K_XMLNode()
{
    destroy_children();
}

void K_XMLNode::destroy_children()
{
    std::vector<std::unique_ptr<K_XMLChild>> pending = std::move(m_chld);
    m_chld.clear();
    m_node_count = 0;
    m_text_count = 0;
    forget_positions();
    while (!pending.empty()) {
        std::unique_ptr<K_XMLChild> entry = std::move(pending.back());
        pending.pop_back();
        if (entry->m_node) {
            // Take the grandchildren over before the element dies, so its destructor has
            // nothing left to recurse into.
            K_XMLNode& element = *entry->m_node;
            for (auto& grandchild : element.m_chld)
                pending.push_back(std::move(grandchild));
            element.m_chld.clear();
            element.m_node_count = 0;
            element.m_text_count = 0;
        }
    }
}

void K_XMLNode::forget_positions() const
{
    m_seek_index[0] = m_seek_index[1] = -1;
    m_seek_position[0] = m_seek_position[1] = -1;
}

bool K_XMLNode::set_name(const QString& new_name)
{
    if (new_name.isEmpty())
        return false;
    m_name = new_name;
    return true;
}

int K_XMLNode::get_attribute_index(const QString& name) const
{
    const QStringView wanted = TrimmedView(name);
    for (qsizetype i = 0; i < m_attr.size(); ++i) {
        if (SameTextIgnoringCase(m_attr[i].name, wanted))
            return int(i);
    }
    return -1;
}

bool K_XMLNode::attribute_exists(const QString& name) const
{
    return get_attribute_index(name) >= 0;
}

int K_XMLNode::get_attributes_count() const
{
    return int(m_attr.size());
}

QString K_XMLNode::get_attribute_value(const QString& name) const
{
    return get_attribute_value(get_attribute_index(name));
}

QString K_XMLNode::get_attribute_value(int index) const
{
    if (index < 0 || index >= m_attr.size())
        return QString();
    return m_attr[index].value.m_text;
}

QString K_XMLNode::get_attribute_name(int index) const
{
    if (index < 0 || index >= m_attr.size())
        return QString();
    return m_attr[index].name;
}

bool K_XMLNode::add_attribute(const QString& name, const QString& value, bool is_cdata)
{
    const QString trimmedName = Trimmed(name);
    if (trimmedName.isEmpty() || get_attribute_index(trimmedName) >= 0)
        return false;
    m_attr.append(K_XMLAttribute{trimmedName, K_XMLText{Trimmed(value), is_cdata}});
    return true;
}

bool K_XMLNode::set_attribute(const QString& name, const QString& value, bool is_cdata)
{
    const QString trimmedName = Trimmed(name);
    if (trimmedName.isEmpty())
        return false;
    const int index = get_attribute_index(trimmedName);
    if (index < 0)
        return add_attribute(trimmedName, value, is_cdata);
    m_attr[index].value = K_XMLText{Trimmed(value), is_cdata};
    return true;
}

bool K_XMLNode::set_attribute_value(const QString& name, const QString& new_value, bool is_cdata)
{
    return set_attribute_value(get_attribute_index(name), new_value, is_cdata);
}

bool K_XMLNode::set_attribute_value(int index, const QString& new_value, bool is_cdata)
{
    if (index < 0 || index >= m_attr.size())
        return false;
    m_attr[index].value = K_XMLText{Trimmed(new_value), is_cdata};
    return true;
}

bool K_XMLNode::set_attribute_name(const QString& name, const QString& new_name)
{
    return set_attribute_name(get_attribute_index(name), new_name);
}

bool K_XMLNode::set_attribute_name(int index, const QString& new_name)
{
    const QString trimmedName = Trimmed(new_name);
    if (trimmedName.isEmpty() || index < 0 || index >= m_attr.size())
        return false;
    m_attr[index].name = trimmedName;
    return true;
}

int K_XMLNode::get_child_nodes_count() const
{
    return int(m_node_count);
}

int K_XMLNode::get_child_texts_count() const
{
    return int(m_text_count);
}

qsizetype K_XMLNode::find_position(qsizetype index, bool is_text) const
{
    if (index < 0 || index >= (is_text ? m_text_count : m_node_count))
        return -1;
    const int kind = is_text ? 1 : 0;
    qsizetype seen = -1;
    qsizetype position = 0;
    if (m_seek_index[kind] >= 0 && m_seek_index[kind] <= index) {
        seen = m_seek_index[kind];
        position = m_seek_position[kind];
        if (seen == index)
            return position;
        ++position;
    }
    for (; position < qsizetype(m_chld.size()); ++position) {
        if (m_chld[size_t(position)]->is_text == is_text && ++seen == index) {
            m_seek_index[kind] = index;
            m_seek_position[kind] = position;
            return position;
        }
    }
    return -1;
}

K_XMLNode* K_XMLNode::get_child_node(int index) const
{
    const qsizetype position = find_position(index, false);
    return position < 0 ? nullptr : m_chld[size_t(position)]->m_node.get();
}

QString K_XMLNode::get_child_text(int index) const
{
    const qsizetype position = find_position(index, true);
    return position < 0 ? QString() : m_chld[size_t(position)]->m_text.m_text;
}

K_XMLNode* K_XMLNode::get_first_child_node_by_name(const QString& name) const
{
    for (const auto& entry : m_chld) {
        if (!entry->is_text && entry->m_node && entry->m_node->m_name == name)
            return entry->m_node.get();
    }
    return nullptr;
}

QString K_XMLNode::get_full_text() const
{
    QString text;
    for (const auto& entry : m_chld) {
        if (entry->is_text)
            text.append(entry->m_text.m_text);
    }
    return text;
}

void K_XMLNode::append_entry(std::unique_ptr<K_XMLChild> entry)
{
    if (entry->is_text)
        ++m_text_count;
    else
        ++m_node_count;
    m_chld.push_back(std::move(entry));
}

K_XMLNode* K_XMLNode::add_child_node(const QString& name)
{
    auto node = std::make_unique<K_XMLNode>(this, name);
    if (node->m_name.isEmpty())
        return nullptr;
    K_XMLNode* result = node.get();
    auto entry = std::make_unique<K_XMLChild>(this);
    entry->is_text = false;
    entry->m_node = std::move(node);
    append_entry(std::move(entry));
    return result;
}

bool K_XMLNode::append_child_node(std::unique_ptr<K_XMLNode> node)
{
    if (!node)
        return false;
    for (const K_XMLNode* p = this; p; p = p->m_parent) {
        if (p == node.get()) {
            // The caller's tree would own itself. Destroying `node` here would destroy this
            // element under the caller's feet, so it is deliberately left alive.
            (void)node.release();
            return false;
        }
    }
    node->m_parent = this;
    auto entry = std::make_unique<K_XMLChild>(this);
    entry->is_text = false;
    entry->m_node = std::move(node);
    append_entry(std::move(entry));
    return true;
}

void K_XMLNode::add_child_text(const QString& contents, bool is_cdata)
{
    auto entry = std::make_unique<K_XMLChild>(this);
    entry->m_text = K_XMLText{contents, is_cdata};
    append_entry(std::move(entry));
}

int K_XMLNode::get_depth() const
{
    int depth = 0;
    for (const K_XMLNode* p = m_parent; p; p = p->m_parent)
        ++depth;
    return depth;
}

int K_XMLNode::get_global_index(int index, bool is_text) const
{
    return int(find_position(index, is_text));
}

bool K_XMLNode::remove_child(int index)
{
    if (index < 0 || index >= qsizetype(m_chld.size()))
        return false;
    std::unique_ptr<K_XMLChild> entry = std::move(m_chld[size_t(index)]);
    m_chld.erase(m_chld.begin() + index);
    if (entry->is_text)
        --m_text_count;
    else
        --m_node_count;
    forget_positions();
    if (entry->m_node)
        entry->m_node->destroy_children();
    return true;
}

bool K_XMLNode::remove_child_node(const K_XMLNode* node)
{
    if (!node)
        return false;
    for (size_t i = 0; i < m_chld.size(); ++i) {
        if (!m_chld[i]->is_text && m_chld[i]->m_node.get() == node)
            return remove_child(int(i));
    }
    return false;
}

int K_XMLNode::remove_child_nodes(const std::function<bool(const K_XMLNode*)>& drop)
{
    std::vector<std::unique_ptr<K_XMLChild>> dropped;
    auto kept = m_chld.begin();
    for (auto& entry : m_chld) {
        if (!entry->is_text && entry->m_node && drop(entry->m_node.get()))
            dropped.push_back(std::move(entry));
        else
            *kept++ = std::move(entry);
    }
    if (dropped.empty())
        return 0;
    m_chld.erase(kept, m_chld.end());
    m_node_count -= dropped.size();
    forget_positions();
    for (const auto& entry : dropped)
        entry->m_node->destroy_children();
    return int(dropped.size());
}

QString K_XMLNode::get_xml_string(bool utf8) const
{
    QString out;
    write_xml(out, utf8, get_depth());
    return out;
}

void K_XMLNode::append_declaration(QString&) const {}

void K_XMLNode::write_xml(QString& out, bool utf8, int depth) const
{
    // Writes the declaration and the start tag; true when the element has children to follow.
    auto open = [&out, utf8](const K_XMLNode& node, int level) {
        node.append_declaration(out);
        AppendTabs(out, level);
        out.append(u'<');
        out.append(node.m_name);
        for (const K_XMLAttribute& attr : node.m_attr) {
            out.append(u' ');
            out.append(attr.name);
            out.append(QLatin1StringView("=\""));
            AppendEscaped(out, attr.value.m_text, utf8, attr.value.is_cdata);
            out.append(u'"');
        }
        const bool hasChildren = !node.m_chld.empty();
        out.append(hasChildren ? QLatin1StringView(">") : QLatin1StringView("/>"));
        out.append(kLineEnd);
        return hasChildren;
    };
    auto close = [&out](const K_XMLNode& node, int level) {
        AppendTabs(out, level);
        out.append(QLatin1StringView("</"));
        out.append(node.m_name);
        out.append(u'>');
        out.append(kLineEnd);
    };

    struct Frame
    {
        const K_XMLNode* node;
        size_t next;
        int depth;
    };
    if (!open(*this, depth))
        return;
    std::vector<Frame> stack{{this, 0, depth}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.node->m_chld.size()) {
            close(*top.node, top.depth);
            stack.pop_back();
            continue;
        }
        const K_XMLChild& entry = *top.node->m_chld[top.next++];
        const int childDepth = top.depth + 1;
        if (entry.is_text) {
            AppendTextLine(out, entry.m_text, utf8, childDepth);
        } else if (entry.m_node && open(*entry.m_node, childDepth)) {
            stack.push_back({entry.m_node.get(), 0, childDepth}); // `top` is invalid from here
        }
    }
}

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
    // The file is read and decoded in chunks, so that its bytes are never held as a whole
    // next to the decoded text. Decoding per chunk gives exactly what decoding the whole
    // file at once gives:
    // - at least 2 bytes and the second is 0: UTF-16 LE without byte-order mark, the low byte of
    //   each unit kept (an odd last byte is dropped);
    // - at least 4 bytes beginning EF BB BF: UTF-8 after the mark. Chunks are cut after their
    //   last ASCII byte: the decoder is in its initial state there, whatever came before;
    // - otherwise each byte through the ANSI code page on its own.
    enum class Mode
    {
        Unknown,
        Utf16Low,
        Utf8,
        Ansi
    };
    constexpr qsizetype kChunk = 256 * 1024;
    if (file.size() > kMaxFileSize) {
        error = QStringLiteral("File is too large");
        return false;
    }
    Mode mode = Mode::Unknown;
    QStringDecoder utf8(QStringConverter::Utf8,
                        QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QByteArray pending;
    qsizetype used = 0;
    m_buf.resize(qsizetype(std::max<qint64>(file.size(), 0)) + 4);
    auto room = [this, &used](qsizetype more) -> QChar* {
        if (m_buf.size() < used + more)
            m_buf.resize(std::max(used + more, m_buf.size() * 2));
        return m_buf.data() + used;
    };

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

        if (mode == Mode::Unknown) {
            if (pending.size() < 4 && !atEnd)
                continue;
            if (pending.size() >= 2 && pending[1] == '\0') {
                mode = Mode::Utf16Low;
            } else if (pending.size() >= 4 && pending.startsWith("\xEF\xBB\xBF")) {
                mode = Mode::Utf8;
                pending.remove(0, 3);
            } else {
                mode = Mode::Ansi;
            }
        }

        qsizetype consumed = 0;
        switch (mode) {
        case Mode::Utf16Low: {
            const qsizetype units = pending.size() / 2;
            QChar* out = room(units);
            for (qsizetype i = 0; i < units; ++i)
                out[i] = QChar(char16_t(static_cast<unsigned char>(pending[2 * i])));
            used += units;
            consumed = atEnd ? pending.size() : units * 2;
            break;
        }
        case Mode::Utf8: {
            consumed = pending.size();
            if (!atEnd) {
                // After the last ASCII byte; only the new bytes need looking at.
                consumed = 0;
                for (qsizetype i = pending.size(); i > kept; --i) {
                    if (static_cast<unsigned char>(pending[i - 1]) < 0x80) {
                        consumed = i;
                        break;
                    }
                }
            }
            if (consumed > 0) {
                const QByteArrayView piece(pending.constData(), consumed);
                QChar* out = room(utf8.requiredSpace(consumed));
                used = utf8.appendToBuffer(out, piece) - m_buf.constData();
            }
            break;
        }
        case Mode::Ansi: {
            const QString text = DecodeAnsiBytes(pending, ansi_code_page);
            std::copy(text.cbegin(), text.cend(), room(text.size()));
            used += text.size();
            consumed = pending.size();
            break;
        }
        case Mode::Unknown:
            consumed = pending.size(); // an empty file
            break;
        }
        pending.remove(0, consumed);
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
std::optional<K_XMLToken> K_XMLParser::next_token(qsizetype& position, QString& error)
{
    error.clear();
    const QStringView buf(m_buf);
    const qsizetype size = buf.size();
    if (position < 0 || position >= size)
        return std::nullopt;

    // `at` is just after a "<": does a comment or a CDATA section start there?
    auto isComment = [&](qsizetype at) {
        return size - at >= 4 && buf[at] == u'!' && buf[at + 1] == u'-' && buf[at + 2] == u'-';
    };
    auto isCdata = [&](qsizetype at) {
        return size - at >= 9 && StartsWithCdataMarker(buf.sliced(at), u'!');
    };
    // Moves `at` past the "-->" of the comment that starts there.
    auto skipComment = [&](qsizetype& at) {
        const qsizetype end = buf.indexOf(u"-->", at + 3);
        if (end < 0) {
            error = QStringLiteral("Unfinished comment");
            return false;
        }
        at = end + 3;
        return true;
    };
    // The content of the CDATA section whose "![" starts at `at`; `at` moves past its "]]>".
    auto readCdata = [&](qsizetype& at, QStringView& content) {
        const qsizetype begin = at + 8;
        const qsizetype end = buf.indexOf(u"]]>", begin);
        if (end < 0) {
            error = QStringLiteral("Unfinished CDATA");
            return false;
        }
        content = buf.sliced(begin, end - begin);
        at = end + 3;
        return true;
    };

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

        if (isComment(position)) {
            if (!skipComment(position))
                return std::nullopt;
            continue;
        }
        if (isCdata(position)) {
            QStringView content;
            if (!readCdata(position, content))
                return std::nullopt;
            return K_XMLToken{K_XMLText{DecodeEntities(content), true}, false};
        }

        // A tag: up to the next ">"; comments inside are dropped, CDATA sections kept in the
        // "<[CDATA[...]]>" form that parse_attribute reads.
        const qsizetype tagStart = position;
        QString built;
        bool isBuilt = false;
        while (position < size && buf[position] != u'>') {
            if (buf[position] == u'<') {
                if (!isBuilt) {
                    built = buf.sliced(tagStart, position - tagStart).toString();
                    isBuilt = true;
                }
                ++position;
                if (isComment(position)) {
                    if (!skipComment(position))
                        return std::nullopt;
                } else if (isCdata(position)) {
                    QStringView content;
                    if (!readCdata(position, content))
                        return std::nullopt;
                    built.append(QLatin1StringView("<[CDATA["));
                    built.append(content);
                    built.append(QLatin1StringView("]]>"));
                } else {
                    error = QStringLiteral("Unknown symbol: <");
                    return std::nullopt;
                }
                continue;
            }
            const qsizetype from = position;
            while (position < size && buf[position] != u'>' && buf[position] != u'<')
                ++position;
            if (isBuilt)
                built.append(buf.sliced(from, position - from));
        }
        const QStringView raw = isBuilt ? QStringView(built) : buf.sliced(tagStart, position - tagStart);
        if (position < size)
            ++position; // the ">"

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
        QString tagText = isBuilt ? tag.toString() : QString::fromRawData(tag.data(), tag.size());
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
