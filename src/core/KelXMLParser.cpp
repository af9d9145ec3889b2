/*
 * Holds an XML element tree in memory, lets callers query and edit it, and turns it back into
 * indented text. An element owns one ordered list in which text pieces and child elements are
 * mixed; callers count within one kind, and find_position turns such a number into a place in the
 * list. The two kind counters and the remembered seek positions must stay in step with that list,
 * so additions go through append_entry and removals adjust both. Names and values are kept as
 * plain text and values are escaped only on writing. Freeing and writing the tree use explicit
 * stacks instead of recursion, so deep nesting does not use up the call stack.
 */
#include "KelXMLParser.h"

#include "core/TextUtils.h"
#include "core/TransCodes.h"

namespace {

const QString kLineEnd = QStringLiteral("\r\n");

void AppendTabs(QString& out, int count)
{
    // The guard matters: a negative count would make resize cut characters off the end of the text
    // already written.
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
    // A text line sits one level below its parent, as in write_xml: text directly under the root
    // (depth 0) gets one tab.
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

// Frees the whole subtree with a work list. Plain member destruction would nest one destructor
// call per level, so a chain of many thousand elements could overflow the stack. The counters and
// seek positions are reset first, so the element is a valid empty one that can be filled again.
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

// Must run whenever entries are removed, because the entries behind them move down. Slot 0 of both
// arrays belongs to child elements, slot 1 to texts; -1 means nothing is remembered.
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

// Compares without regard to case or to blanks around the wanted name, and returns -1 when nothing
// matches. The overloads that take a name pass this -1 straight to their index versions, whose
// range check turns it into an empty string or false.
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

// A missing attribute and one with an empty value both give an empty string; attribute_exists
// tells them apart.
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

// Keeps attribute names unique regardless of case: once "Id" is present, adding "ID" returns false
// and leaves the old value. A name of blanks only is refused as well.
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
    // Only the value is replaced, so the name keeps its first spelling: setting "ID" on an
    // existing "Id" still writes "Id".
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

// Finds the list position of the index-th entry of one kind, or -1 when out of range. The last hit
// per kind is remembered, so a loop over rising indexes walks the list once instead of restarting
// each time. With text, node, text, node and node 0 remembered at position 1, a search for node 1
// resumes at position 2 and returns 3. A smaller index than the remembered one starts again from
// the front.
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
        // The remembered entry is already counted in seen, so the scan has to start behind it.
        ++position;
    }
    for (; position < qsizetype(m_chld.size()); ++position) {
        // The order of the tests matters: seen may grow only for entries of the wanted kind.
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

// Unlike the attribute lookup, this comparison is case-sensitive and does not trim the wanted
// name.
K_XMLNode* K_XMLNode::get_first_child_node_by_name(const QString& name) const
{
    for (const auto& entry : m_chld) {
        if (!entry->is_text && entry->m_node && entry->m_node->m_name == name)
            return entry->m_node.get();
    }
    return nullptr;
}

// Joins the element's own texts in order with nothing between them; text inside child elements is
// not included.
QString K_XMLNode::get_full_text() const
{
    QString text;
    for (const auto& entry : m_chld) {
        if (entry->is_text)
            text.append(entry->m_text.m_text);
    }
    return text;
}

// Adding at the end leaves earlier positions unchanged, so the remembered seek positions stay
// valid here. An insertion elsewhere would have to call forget_positions.
void K_XMLNode::append_entry(std::unique_ptr<K_XMLChild> entry)
{
    if (entry->is_text)
        ++m_text_count;
    else
        ++m_node_count;
    m_chld.push_back(std::move(entry));
}

// The returned pointer is borrowed; the element stays owned by the list. It remains valid while
// the list grows, since only the owning pointers move, and ends when the child is removed.
K_XMLNode* K_XMLNode::add_child_node(const QString& name)
{
    auto node = std::make_unique<K_XMLNode>(this, name);
    // Tested after construction because the constructor trims: a name of blanks only becomes empty
    // here.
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
    // Walks from this element up to the root, so passing the element itself or one of its
    // ancestors is caught.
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

// The text is stored untrimmed, unlike attribute values, and an empty text still becomes an entry
// that counts.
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

// Converts an index within one kind into the position among all entries that remove_child expects.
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

// Asks drop once for each child element, in order, and returns how many were removed; texts stay.
// Kept entries slide forward in the same pass: with A, text, B and A dropped, text goes to 0, B to
// 1, and the tail from 2 is erased. The list is half moved while drop runs, so drop must not
// change this element's children.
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
    // With nothing dropped, each entry was moved onto itself, which leaves a unique_ptr unchanged,
    // so list, counters and remembered positions still hold.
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
    // Starting at the element's real depth gives a subtree the same indentation it has within the
    // whole document.
    write_xml(out, utf8, get_depth());
    return out;
}

// An ordinary element has nothing to put before its start tag; K_XMLParser has its own version
// that writes the header line.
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

    // One element whose start tag is written but whose end tag is not; next is the child to write
    // when the loop returns to it.
    struct Frame
    {
        const K_XMLNode* node;
        size_t next;
        int depth;
    };
    // An element without children is already complete as a self-closing tag and needs no end tag.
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
        // next is advanced before a child is pushed, so the parent continues with the following
        // sibling once that child is closed.
        const K_XMLChild& entry = *top.node->m_chld[top.next++];
        const int childDepth = top.depth + 1;
        if (entry.is_text) {
            AppendTextLine(out, entry.m_text, utf8, childDepth);
        } else if (entry.m_node && open(*entry.m_node, childDepth)) {
            stack.push_back({entry.m_node.get(), 0, childDepth}); // `top` is invalid from here
        }
    }
}
