#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringView>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The system's own small XML library. A document (K_XMLParser) is its own root element; an
// element (K_XMLNode) has ordered attributes and an ordered mix of element and text children.
// No namespaces, no DTD; comments are dropped on reading; one leading declaration is kept.

// One piece of text, already entity-decoded.
struct K_XMLText
{
    QString m_text;
    bool is_cdata = false;
};

struct K_XMLAttribute
{
    QString name;
    K_XMLText value;
};

class K_XMLNode;
class QFile;

// One entry of an element's child list: a text, or an element that the entry owns.
class K_XMLChild
{
public:
    explicit K_XMLChild(K_XMLNode* parent);
    virtual ~K_XMLChild();
    K_XMLChild(const K_XMLChild&) = delete;
    K_XMLChild& operator=(const K_XMLChild&) = delete;

    QString get_xml_string(bool utf8) const;

    K_XMLText m_text;
    std::unique_ptr<K_XMLNode> m_node;
    bool is_text = true;
    K_XMLNode* m_parent = nullptr; // borrowed: the element whose list holds this entry
};

// An element. Indices are 0-based; a missing name or an index out of range gives the empty
// text, nullptr, false or -1 and never throws. Elements returned by lookups are borrowed and
// stay valid until their entry is removed or the document is destroyed.
class K_XMLNode
{
public:
    // Plays "create": the name is trimmed; the parent link is only a link (the parent's child
    // list is not touched).
    K_XMLNode(K_XMLNode* parent, const QString& name);
    virtual ~K_XMLNode();
    K_XMLNode(const K_XMLNode&) = delete;
    K_XMLNode& operator=(const K_XMLNode&) = delete;

    QString get_name() const { return m_name; }
    bool set_name(const QString& new_name);

    int get_attribute_index(const QString& name) const;
    bool attribute_exists(const QString& name) const;
    int get_attributes_count() const;
    QString get_attribute_value(const QString& name) const;
    QString get_attribute_value(int index) const;
    QString get_attribute_name(int index) const;
    bool add_attribute(const QString& name, const QString& value, bool is_cdata = false);
    bool set_attribute(const QString& name, const QString& value, bool is_cdata = false);
    bool set_attribute_value(const QString& name, const QString& new_value, bool is_cdata = false);
    bool set_attribute_value(int index, const QString& new_value, bool is_cdata = false);
    bool set_attribute_name(const QString& name, const QString& new_name);
    bool set_attribute_name(int index, const QString& new_name);

    int get_child_nodes_count() const;
    int get_child_texts_count() const;
    K_XMLNode* get_child_node(int index) const;
    QString get_child_text(int index) const;
    K_XMLNode* get_first_child_node_by_name(const QString& name) const;
    QString get_full_text() const;
    K_XMLNode* add_child_node(const QString& name);
    // Takes ownership and sets the node's parent link. False for nullptr, and for a node that
    // is this element or one of its ancestors (that would make the tree own itself); such a
    // node is handed back to nobody and left alive rather than destroyed under the caller.
    bool append_child_node(std::unique_ptr<K_XMLNode> node);
    void add_child_text(const QString& contents, bool is_cdata = false);
    K_XMLNode* get_parent() const { return m_parent; }
    int get_depth() const;
    int get_global_index(int index, bool is_text) const;
    bool remove_child(int index);
    bool remove_child_node(const K_XMLNode* node);
    // Removes every child element `drop` chooses in one pass; the number removed.
    int remove_child_nodes(const std::function<bool(const K_XMLNode*)>& drop);

    // The element as text: one TAB per level, CR LF line ends. utf8 true escapes only
    // & " < >; false writes every character that has an entity row as its entity name.
    virtual QString get_xml_string(bool utf8) const;

protected:
    // Lines a document writes before its root element (its declaration); none for an element.
    virtual void append_declaration(QString& out) const;
    // Writes this element and its subtree at `depth`. Iterative: deep trees built in memory
    // cannot exhaust the stack.
    void write_xml(QString& out, bool utf8, int depth) const;
    // Destroys every child entry without recursion.
    void destroy_children();

    K_XMLNode* m_parent = nullptr; // borrowed
    QString m_name;
    QList<K_XMLAttribute> m_attr;
    std::vector<std::unique_ptr<K_XMLChild>> m_chld;

private:
    friend class K_XMLParser;
    friend class K_XMLChild;

    void append_entry(std::unique_ptr<K_XMLChild> entry);
    // Position in m_chld of the index-th child of one kind, or -1.
    qsizetype find_position(qsizetype index, bool is_text) const;
    void forget_positions() const;

    qsizetype m_node_count = 0;
    qsizetype m_text_count = 0;
    // Last answer of find_position per kind, so that walking the children in order is linear.
    mutable qsizetype m_seek_index[2] = {-1, -1};
    mutable qsizetype m_seek_position[2] = {-1, -1};
};

// One token of the reader: a tag (is_node), a text, or a CDATA section (m_text.is_cdata).
struct K_XMLToken
{
    K_XMLText m_text;
    bool is_node = false;
};

// A document: the root element itself plus reading and writing. Every failure leaves a
// message in get_last_error() and returns false; only a failing UTF-8 save throws.
class K_XMLParser : public K_XMLNode
{
public:
    // Documents deeper than this fail to read with "Nesting too deep: <name>": the tree
    // builder recurses once per level.
    static constexpr int kMaxNesting = 1000;
    // Larger files fail to load with "File is too large" instead of exhausting memory: the
    // text, its tokens and the tree take about ten times the file's size.
    static constexpr qint64 kMaxFileSize = 256 * 1024 * 1024;

    K_XMLParser();
    ~K_XMLParser() override;

    // Empties the document, reads and decodes the file, parses it. Files without a byte-order
    // mark are decoded through the system's ANSI code page, or through `ansi_code_page`.
    bool load_from_file(const QString& file_name);
    bool load_from_file(const QString& file_name, const QByteArray& ansi_code_page);
    // Parses into the document without emptying it first.
    bool parse_string(const QString& xml_string);
    // Replaces the file atomically: on any failure the previous file stays intact.
    // utf8 true: byte-order mark + UTF-8; a file that cannot be written throws
    // std::system_error naming the file. utf8 false: UTF-16 LE without byte-order mark; a file
    // that cannot be created gives "Cannot create file" and false, a later write failure throws.
    bool save_to_file(const QString& file_name, bool utf8);
    void clear_data();
    QString get_encoding() const { return m_encoding; }
    QString get_last_error() const { return m_last_error; }

protected:
    void append_declaration(QString& out) const override;

    QString m_last_error;

private:
    bool read_file(QFile& file, const QByteArray& ansi_code_page, QString& error);
    bool parse_buffer();
    std::optional<K_XMLToken> next_token(qsizetype& position, QString& error);
    // Takes the element name off the front of `rest`: everything up to the first space.
    static QStringView split_name(QStringView& rest);
    static bool parse_attribute(QStringView& rest, QStringView& name, QString& value, bool& is_cdata,
                                QString& error);
    bool build_node(K_XMLNode* parent, qsizetype first, qsizetype last, QString& error);

    K_XMLNode* start_element(K_XMLNode* parent, qsizetype first, qsizetype last, QString& error);
    qsizetype child_end(qsizetype index, qsizetype last, QString& error) const;
    void add_text_child(K_XMLNode* element, qsizetype index);
    bool read_attributes(K_XMLNode* element, QStringView rest, QString& error);
    // One shared copy of each element and attribute name during a parse: catalogues repeat a
    // few names many thousand times.
    const QString& shared_name(QStringView name);
    void read_encoding();
    void find_closing_tags();

    QString m_buf;
    std::vector<K_XMLToken> m_tokens;
    QString m_encoding;
    QString m_header;
    // For each tag token, the index of the first later tag "/" + its name (ignoring case), or
    // -1: one backward pass instead of a forward scan per element.
    std::vector<qsizetype> m_closing;
    int m_nesting = 0;
    std::array<QString, 256> m_names;
};

// EncodeBasicEntities of `text` when `utf8`, otherwise EncodeEntities.
QString escape_text(const QString& text, bool utf8);
