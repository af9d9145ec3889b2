/*
 * Pins down the element tree, the writer, the reader and the file handling of K_XMLParser, which
 * is itself the root element of its document. Text passes first through a tokenizer, whose failure
 * leaves the tree alone, and then through a builder, whose failure empties it; get_last_error
 * tells what went wrong. Loading a file empties the document and decodes the bytes before parsing.
 * Saving must leave the old file whole when it fails. The expected texts include many quirks, so a
 * change to one of them changes which files are accepted or what they mean.
 */
#include "core/KelXMLParser.h"

#include "fixtures/FileSizeLimit.h"
#include "fixtures/SmallTmpfs.h"
#include "fixtures/TempTree.h"
#include "fixtures/Utf16.h"
#include "platform/AnsiCodePage.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

const QByteArray kBom("\xEF\xBB\xBF");

// The source literals are UTF-8, so text with Cyrillic letters goes through here to become proper
// QString characters.
QString U(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// ---------------------------------------------------------------------------------------------
// Elements in memory

TEST(XmlNode, CreateTrimsTheNameAndOnlyLinksTheParent)
{
    K_XMLParser doc;
    // The parent pointer gives the element its depth of 1, but the parent does not list it as a
    // child. Ownership stays with this local variable.
    K_XMLNode node(&doc, " \t item\r\n");
    EXPECT_EQ(node.get_name(), "item");
    EXPECT_EQ(node.get_parent(), &doc);
    EXPECT_EQ(node.get_depth(), 1);
    EXPECT_EQ(doc.get_child_nodes_count(), 0);
}

TEST(XmlNode, SetName)
{
    K_XMLNode node(nullptr, "a");
    EXPECT_FALSE(node.set_name(""));
    EXPECT_EQ(node.get_name(), "a");
    // Unlike the constructor and add_child_node, set_name keeps outer spaces, and it refuses an
    // empty name.
    EXPECT_TRUE(node.set_name("  b "));
    EXPECT_EQ(node.get_name(), "  b "); // stored without trimming
}

TEST(XmlNode, AttributeLookupIgnoresCaseAndTrimsTheName)
{
    K_XMLNode node(nullptr, "n");
    // Both the name and the value are trimmed when stored, and names are trimmed again when they
    // are looked up.
    ASSERT_TRUE(node.add_attribute(" name ", "  value\t"));
    ASSERT_TRUE(node.add_attribute(U("Файл"), "f"));
    struct Case
    {
        QString name;
        int index;
        QString value;
    };
    const Case cases[] = {
        {"name", 0, "value"}, {"NAME", 0, "value"}, {" nAmE\t", 0, "value"},
        {U("ФАЙЛ"), 1, "f"},  {U("файл"), 1, "f"},  {"nam", -1, ""},
        {"", -1, ""},         {"value", -1, ""},
    };
    // The three lookups must agree: a missing name gives index -1, false and an empty value. The
    // last row makes sure that a value is not mistaken for a name.
    for (const Case& c : cases) {
        EXPECT_EQ(node.get_attribute_index(c.name), c.index) << c.name.toStdString();
        EXPECT_EQ(node.attribute_exists(c.name), c.index >= 0) << c.name.toStdString();
        EXPECT_EQ(node.get_attribute_value(c.name), c.value) << c.name.toStdString();
    }
    EXPECT_EQ(node.get_attributes_count(), 2);
    EXPECT_EQ(node.get_attribute_name(0), "name");
    EXPECT_EQ(node.get_attribute_value(1), "f");
    for (const int outside : {-1, 2, 100}) {
        EXPECT_EQ(node.get_attribute_name(outside), "");
        EXPECT_EQ(node.get_attribute_value(outside), "");
        EXPECT_FALSE(node.set_attribute_value(outside, "x"));
        EXPECT_FALSE(node.set_attribute_name(outside, "x"));
    }
}

TEST(XmlNode, AttributeChanges)
{
    K_XMLNode node(nullptr, "n");
    ASSERT_TRUE(node.add_attribute("name", "one"));

    EXPECT_FALSE(node.add_attribute("NAME", "two")) << "present in another case";
    EXPECT_FALSE(node.add_attribute("  ", "x"));
    EXPECT_FALSE(node.set_attribute("", "x"));
    EXPECT_EQ(node.get_attribute_value("name"), "one");
    EXPECT_EQ(node.get_attributes_count(), 1);

    // The last argument marks the value as CDATA. That does not show in the value itself but only
    // in the written text.
    EXPECT_TRUE(node.set_attribute("NAME", " two ", true));
    EXPECT_EQ(node.get_attribute_name(0), "name"); // keeps its letter case
    EXPECT_EQ(node.get_attribute_value(0), "two");
    EXPECT_EQ(node.get_xml_string(true), "<n name=\"<![CDATA[two]]>\"/>\r\n");

    // Trimming removes control characters as well as white space. The x after \x01 is not a
    // hexadecimal digit, so it ends the escape and is the one character that stays.
    EXPECT_TRUE(node.set_attribute(" other ", "\x01x\x1f"));
    EXPECT_EQ(node.get_attribute_name(1), "other");
    EXPECT_EQ(node.get_attribute_value(1), "x");

    EXPECT_TRUE(node.set_attribute_value("OTHER", "  y  "));
    EXPECT_EQ(node.get_attribute_value("other"), "y");
    EXPECT_FALSE(node.set_attribute_value("missing", "z"));
    // Passing false takes the CDATA mark off again, as the plain quotes in the next output show.
    EXPECT_TRUE(node.set_attribute_value(0, " three ", false));
    EXPECT_EQ(node.get_xml_string(true), "<n name=\"three\" other=\"y\"/>\r\n");

    EXPECT_FALSE(node.set_attribute_name("name", " "));
    EXPECT_FALSE(node.set_attribute_name("missing", "x"));
    EXPECT_TRUE(node.set_attribute_name("name", " renamed "));
    EXPECT_TRUE(node.set_attribute_name(1, "Renamed")); // no clash test
    EXPECT_EQ(node.get_xml_string(true), "<n renamed=\"three\" Renamed=\"y\"/>\r\n");
}

TEST(XmlNode, ChildrenOfBothKinds)
{
    K_XMLNode root(nullptr, "root");
    root.add_child_text("  keep spaces  ");
    K_XMLNode* a = root.add_child_node(" a ");
    root.add_child_text("cdata", true);
    K_XMLNode* b = root.add_child_node("b");
    K_XMLNode* b2 = root.add_child_node("B");
    ASSERT_TRUE(a && b && b2);
    // Names that differ only in case are separate children, while a name that is blank after
    // trimming creates nothing.
    EXPECT_EQ(root.add_child_node(" \t "), nullptr);

    EXPECT_EQ(a->get_name(), "a");
    EXPECT_EQ(a->get_parent(), &root);
    EXPECT_EQ(a->get_depth(), 1);
    EXPECT_EQ(root.get_child_nodes_count(), 3);
    EXPECT_EQ(root.get_child_texts_count(), 2);
    EXPECT_EQ(root.get_child_node(0), a);
    EXPECT_EQ(root.get_child_node(2), b2);
    EXPECT_EQ(root.get_child_node(5), nullptr);
    EXPECT_EQ(root.get_child_node(-1), nullptr);
    EXPECT_EQ(root.get_child_text(0), "  keep spaces  ");
    EXPECT_EQ(root.get_child_text(1), "cdata");
    EXPECT_EQ(root.get_child_text(2), "");
    // The texts are joined in order without a separator, CDATA or not, and the elements between
    // them are passed over.
    EXPECT_EQ(root.get_full_text(), "  keep spaces  cdata");
    EXPECT_EQ(root.get_first_child_node_by_name("b"), b);
    EXPECT_EQ(root.get_first_child_node_by_name("B"), b2);
    // Child lookup is stricter than attribute lookup: it respects letter case and does not trim.
    EXPECT_EQ(root.get_first_child_node_by_name(" a"), nullptr);

    struct Case
    {
        int index;
        bool is_text;
        int global;
    };
    // Texts and elements share one list, here text, a, text, b, B. A global index is the place in
    // that list, so element 1 is b at place 3 and text 1 is at place 2. An index that is out of
    // range for its kind gives -1.
    const Case cases[] = {{0, true, 0},  {1, true, 2},  {2, true, -1},  {0, false, 1},
                          {1, false, 3}, {2, false, 4}, {3, false, -1}, {-1, false, -1}};
    for (const Case& c : cases)
        EXPECT_EQ(root.get_global_index(c.index, c.is_text), c.global) << c.index << " " << c.is_text;
}

TEST(XmlNode, LookupsFollowRemovalsAndAdditions)
{
    K_XMLNode root(nullptr, "root");
    // This builds the list a, A, b, B, c, C, d, D, with elements and texts in turn.
    for (const char* name : {"a", "b", "c", "d"}) {
        root.add_child_node(name);
        root.add_child_text(QString::fromLatin1(name).toUpper());
    }
    // Walk forwards, then change the list in the middle and walk again.
    for (int i = 0; i < 4; ++i)
        ASSERT_NE(root.get_child_node(i), nullptr);
    EXPECT_EQ(root.get_child_text(3), "D");
    // Element 1 sits at global place 2, and remove_child takes that global place. The list becomes
    // a, A, B, c, C, d, D, so element 1 must now be c. A position remembered from the earlier walk
    // would be out of date.
    ASSERT_TRUE(root.remove_child(root.get_global_index(1, false)));
    EXPECT_EQ(root.get_child_node(1)->get_name(), "c");
    EXPECT_EQ(root.get_child_node(2)->get_name(), "d");
    EXPECT_EQ(root.get_child_node(3), nullptr);
    EXPECT_EQ(root.get_child_text(1), "B");
    ASSERT_TRUE(root.remove_child(0)); // node a
    EXPECT_EQ(root.get_child_text(0), "A");
    EXPECT_EQ(root.get_child_node(0)->get_name(), "c");
    root.add_child_node("e");
    EXPECT_EQ(root.get_child_node(2)->get_name(), "e");
    EXPECT_EQ(root.get_child_nodes_count(), 3);
    EXPECT_EQ(root.get_child_texts_count(), 4);
    // Seven entries are left: three elements and four texts. Place 7 is therefore the first one
    // past the end.
    EXPECT_FALSE(root.remove_child(7));
    EXPECT_FALSE(root.remove_child(-1));
}

// An element that reports its own destruction.
class ProbeNode : public K_XMLNode
{
public:
    // The counter is not owned, so it has to outlive the element.
    ProbeNode(const QString& name, int* destroyed) : K_XMLNode(nullptr, name), m_destroyed(destroyed) {}
    // The count also relies on a virtual base destructor, because the tree holds these objects as
    // K_XMLNode.
    ~ProbeNode() override { ++*m_destroyed; }

private:
    int* m_destroyed;
};

TEST(XmlNode, RemovingAChildDestroysItsSubtree)
{
    // Declared before root, so that it is still there when root is destroyed at the end of the
    // test.
    int destroyed = 0;
    K_XMLNode root(nullptr, "root");
    auto outer = std::make_unique<ProbeNode>("outer", &destroyed);
    ASSERT_TRUE(outer->append_child_node(std::make_unique<ProbeNode>("inner", &destroyed)));
    // The address is kept because the unique_ptr is empty once it has been moved into the tree.
    const K_XMLNode* outerPtr = outer.get();
    ASSERT_TRUE(root.append_child_node(std::move(outer)));
    root.add_child_node("stays");

    EXPECT_FALSE(root.remove_child_node(nullptr));
    // It has the same name as a real child, which shows that children are matched by address and
    // not by name.
    K_XMLNode stranger(nullptr, "outer");
    EXPECT_FALSE(root.remove_child_node(&stranger));
    EXPECT_EQ(destroyed, 0);

    EXPECT_TRUE(root.remove_child_node(outerPtr));
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(root.get_child_nodes_count(), 1);
    EXPECT_EQ(root.get_child_node(0)->get_name(), "stays");
    EXPECT_FALSE(root.remove_child_node(outerPtr));
}

TEST(XmlNode, AppendedElementTakesItsNewDepth)
{
    K_XMLNode root(nullptr, "root");
    K_XMLNode* level1 = root.add_child_node("level1");
    // This subtree is built with no parent, so its root starts at depth 0 and its leaf at depth 1.
    // After the append they must count as 2 and 3, which the tabs in the output confirm.
    auto moved = std::make_unique<K_XMLNode>(nullptr, "moved");
    moved->add_attribute("k", "v");
    moved->add_child_node("leaf");
    moved->add_child_text("t");
    EXPECT_FALSE(level1->append_child_node(nullptr));
    ASSERT_TRUE(level1->append_child_node(std::move(moved)));
    K_XMLNode* appended = level1->get_child_node(0);
    EXPECT_EQ(appended->get_parent(), level1);
    EXPECT_EQ(appended->get_depth(), 2);
    EXPECT_EQ(root.get_xml_string(true), "<root>\r\n"
                                         "\t<level1>\r\n"
                                         "\t\t<moved k=\"v\">\r\n"
                                         "\t\t\t<leaf/>\r\n"
                                         "\t\t\tt\r\n"
                                         "\t\t</moved>\r\n"
                                         "\t</level1>\r\n"
                                         "</root>\r\n");
    // An element below the root writes itself at its own depth.
    EXPECT_EQ(appended->get_child_node(0)->get_xml_string(true), "\t\t\t<leaf/>\r\n");
}

TEST(XmlNode, AppendingAnAncestorIsRefused)
{
    auto root = std::make_unique<K_XMLParser>();
    root->set_name("root");
    K_XMLNode* child = root->add_child_node("child");
    // Needed before the move: the unique_ptr gives up the root even when the append is refused.
    K_XMLParser* rootPtr = root.get();
    // Accepting this would close the tree into a ring in which the root is owned by its own child.
    // Destroying the refused root would be just as bad, since it owns the child whose method is
    // running.
    EXPECT_FALSE(child->append_child_node(std::move(root)));
    // The tree is untouched and still usable; the refused root was left alive, so own it again.
    std::unique_ptr<K_XMLParser> owner(rootPtr);
    EXPECT_EQ(child->get_child_nodes_count(), 0);
    EXPECT_EQ(owner->get_xml_string(true), "<root>\r\n\t<child/>\r\n</root>\r\n");
}

// Runs `work` on a thread with a small stack: recursion over a deep tree would overflow it.
template <typename Work> void OnStack(int kb, Work work)
{
    std::unique_ptr<QThread> thread(QThread::create(work));
    // The stack size must be set before start, because it has no effect on a thread that is
    // already running.
    thread->setStackSize(uint(kb) * 1024);
    thread->start();
    ASSERT_TRUE(thread->wait());
}
template <typename Work> void OnSmallStack(Work work)
{
    OnStack(512, work);
}

std::unique_ptr<K_XMLParser> Chain(int depth)
{
    // The chain is built with a loop, and its elements are named n0 to n(depth - 1). The root
    // counts as the first of them.
    auto doc = std::make_unique<K_XMLParser>();
    doc->set_name("n0");
    K_XMLNode* node = doc.get();
    for (int i = 1; i < depth; ++i)
        node = node->add_child_node(QStringLiteral("n%1").arg(i));
    return doc;
}

TEST(XmlNode, DeepTreesBuiltInMemoryAreWrittenAndDestroyedWithoutRecursion)
{
    // An element at depth d is indented by d tabs on both of its lines, so 5000 levels need 4999 *
    // 4999, or about 25 million tabs. At the 100000 levels used below it would be about ten
    // thousand million.
    constexpr int kWritten = 5000; // the output grows with the square of the depth
    QString xml;
    bool destroyed = false;
    OnSmallStack([&] {
        auto doc = Chain(kWritten);
        xml = doc->get_xml_string(true);
        // The assignment destroys the first chain, and reset then destroys the much deeper one,
        // both on the small stack. The flag after them is reached only if that worked.
        doc = Chain(100000);
        doc.reset();
        destroyed = true;
    });
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(xml.startsWith("<n0>\r\n\t<n1>\r\n"));
    // The innermost element is n4999 at depth 4999. It has no children, so it is written on one
    // line.
    EXPECT_TRUE(
        xml.contains("\r\n" + QString(kWritten - 1, u'\t') + QStringLiteral("<n%1/>\r\n").arg(kWritten - 1)));
    EXPECT_TRUE(xml.endsWith("\t</n1>\r\n</n0>\r\n"));
}

// ---------------------------------------------------------------------------------------------
// Writer

std::unique_ptr<K_XMLParser> SampleDocument()
{
    auto doc = std::make_unique<K_XMLParser>();
    doc->set_name("orvi_start_cfg");
    doc->add_attribute("lib_path", "/opt/orvi apps/");
    K_XMLNode* app = doc->add_child_node("app");
    app->add_attribute("start", "demo");
    // The value holds the characters that matter to the writer. The four that become entities are
    // the two angle brackets, the quote and the ampersand; the apostrophe stays as it is.
    app->add_attribute("name", U("Демо <\"&'>"));
    K_XMLNode* version = app->add_child_node("version");
    version->add_attribute("value", "1.0.0.1");
    version->add_child_node("files")->add_child_node("file")->add_attribute("hash", "abc", true);
    version->add_child_node("whatsnew")->add_child_text(U("Новое: a<b & c"), true);
    version->add_child_text("plain & simple");
    return doc;
}

TEST(XmlWriter, Utf8Form)
{
    // Entities are written inside CDATA as well, which goes with a reader that decodes them there.
    // The CDATA wrapper may also stand inside an attribute value, unlike in standard XML.
    EXPECT_EQ(SampleDocument()->get_xml_string(true),
              U("<orvi_start_cfg lib_path=\"/opt/orvi apps/\">\r\n"
                "\t<app start=\"demo\" name=\"Демо &lt;&quot;&amp;'&gt;\">\r\n"
                "\t\t<version value=\"1.0.0.1\">\r\n"
                "\t\t\t<files>\r\n"
                "\t\t\t\t<file hash=\"<![CDATA[abc]]>\"/>\r\n"
                "\t\t\t</files>\r\n"
                "\t\t\t<whatsnew>\r\n"
                "\t\t\t\t<![CDATA[Новое: a&lt;b &amp; c]]>\r\n"
                "\t\t\t</whatsnew>\r\n"
                "\t\t\tplain &amp; simple\r\n"
                "\t\t</version>\r\n"
                "\t</app>\r\n"
                "</orvi_start_cfg>\r\n"));
}

TEST(XmlWriter, EntityFormWritesEveryCharacterThatHasARow)
{
    K_XMLNode node(nullptr, U("узел"));
    // Я is 0xDF in windows-1251, and Latin-1 calls that value szlig, so the Cyrillic letter is
    // written as &szlig;. In the same way и is 0xE8 and becomes &egrave;. A real ß has no row and
    // passes through unchanged, and an ordinary space becomes &nbsp;.
    node.add_attribute("a", U("Я и ß"));
    node.add_child_text(U("€ Ё"), true);
    // Names are written as they are; values and texts through the entity table.
    EXPECT_EQ(node.get_xml_string(false), U("<узел a=\"&szlig;&nbsp;&egrave;&nbsp;ß\">\r\n"
                                            "\t<![CDATA[&euro;&nbsp;&uml;]]>\r\n"
                                            "</узел>\r\n"));
    // The flag chooses between two forms: false puts Ж and the space through the table, true keeps
    // both. The quote is an entity in either form.
    EXPECT_EQ(escape_text(U("a \"Ж\""), false), "a&nbsp;&quot;&AElig;&quot;");
    EXPECT_EQ(escape_text(U("a \"Ж\""), true), U("a &quot;Ж&quot;"));
}

TEST(XmlWriter, DeclarationLinesOfDocuments)
{
    K_XMLParser read;
    ASSERT_TRUE(read.parse_string("<?xml version=\"1.0\"?><inner x=\"1\"/>"));
    EXPECT_EQ(read.get_xml_string(true), "<?xml version=\"1.0\"?>\r\n<inner x=\"1\"/>\r\n");

    // A document appended as a child brings its declaration line along, unindented.
    auto child = std::make_unique<K_XMLParser>();
    // The child keeps the whole declaration as part of its own output, so the line appears in the
    // middle of the outer document.
    ASSERT_TRUE(child->parse_string("<?xml version=\"1.0\"?><inner/>"));
    K_XMLParser outer;
    outer.set_name("outer");
    ASSERT_TRUE(outer.append_child_node(std::move(child)));
    EXPECT_EQ(outer.get_xml_string(true), "<outer>\r\n<?xml version=\"1.0\"?>\r\n\t<inner/>\r\n</outer>\r\n");

    // The entry gets the inner element as its parent. That one is at depth 1, so the text is
    // written at depth 2, with two tabs.
    K_XMLChild textEntry(outer.get_child_node(0));
    // Filling m_text is what makes the entry write itself as text; the false means that it is not
    // CDATA.
    textEntry.m_text = K_XMLText{"a<b", false};
    EXPECT_EQ(textEntry.get_xml_string(true), "\t\ta&lt;b\r\n");
}

// ---------------------------------------------------------------------------------------------
// Reader: one table for the accepted language and its quirks

struct ParseCase
{
    // This becomes part of the test name, so it must be unique in the table and use only letters,
    // digits and underscores.
    const char* label;
    QString input;
    QString error;   // empty: the parse succeeds
    QString written; // get_xml_string(true) after success
};

// GoogleTest would otherwise print the raw bytes of the struct. The label is enough to find the
// row.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.label;
}

class XmlParseTable : public ::testing::TestWithParam<ParseCase>
{};

TEST_P(XmlParseTable, ParseString)
{
    const ParseCase& c = GetParam();
    K_XMLParser doc;
    const bool ok = doc.parse_string(c.input);
    EXPECT_EQ(doc.get_last_error(), c.error);
    EXPECT_EQ(ok, c.error.isEmpty());
    if (ok) {
        EXPECT_EQ(doc.get_xml_string(true), c.written);
    } else if (!c.written.isEmpty()) {
        // Guards the table itself: a row that expects an error but also lists output contradicts
        // itself, and the output would go unchecked.
        ADD_FAILURE() << "case lists output for a failure";
    }
}

// A tag ends at the first closing bracket, even inside quotes. An attribute takes the next quoted
// string, so in the unquoted_value row b skips x and c and becomes 2. Below the root an element
// ends at the first closing tag of its name: in same_name_below_root that tag goes to the outer a
// and leaves the inner one open. The root is closed by the last tag instead, so it may contain its
// own name. Texts are trimmed before entities are decoded, which is how an &nbsp; at the end
// survives.
const ParseCase kParseCases[] = {
    {"self_closing", "<a/>", "", "<a/>\r\n"},
    {"attributes_both_quotes", "<a  b = \"1\"  c='2' />", "", "<a b=\"1\" c=\"2\"/>\r\n"},
    {"quotes_inside_other_quotes", "<a b='say \"hi\"' c=\"it's\"/>", "",
     "<a b=\"say &quot;hi&quot;\" c=\"it's\"/>\r\n"},
    {"whitespace_between_elements_is_no_text", "<a>\r\n\t<b/>  \n <c/>\r\n</a>", "",
     "<a>\r\n\t<b/>\r\n\t<c/>\r\n</a>\r\n"},
    {"text_is_trimmed", "<a> x </a>", "", "<a>\r\n\tx\r\n</a>\r\n"},
    {"comment_splits_text", "<a>x<!-- c -->y</a>", "", "<a>\r\n\tx\r\n\ty\r\n</a>\r\n"},
    {"comment_inside_start_tag", "<a <!-- c=\"0\" --> b=\"1\"/>", "", "<a b=\"1\"/>\r\n"},
    {"lower_case_cdata_decoded_not_trimmed", "<a><![cdata[ &amp; ]]></a>", "",
     "<a>\r\n\t<![CDATA[ &amp; ]]>\r\n</a>\r\n"},
    {"cdata_keeps_markup", "<a><![CDATA[<b>x</b>]x]]></a>", "",
     "<a>\r\n\t<![CDATA[&lt;b&gt;x&lt;/b&gt;]x]]>\r\n</a>\r\n"},
    {"empty_cdata", "<a><![CDATA[]]></a>", "", "<a>\r\n\t<![CDATA[]]>\r\n</a>\r\n"},
    {"entities_in_texts_and_values", "<a b=\"&lt;&Agrave;&#192;\">&amp;&quot; &nbsp;</a>", "",
     U("<a b=\"&lt;АÀ\">\r\n\t&amp;&quot;  \r\n</a>\r\n")}, // decoded after trimming
    {"cdata_attribute", "<a b=\"<![CDATA[ x&amp;y ]]>\"/>", "", "<a b=\"<![CDATA[x&amp;y]]>\"/>\r\n"},
    {"cdata_attribute_after_text", "<a b=\"x<![CDATA[y]]>\" c=\"2\"/>", "",
     "<a b=\"<![CDATA[xy]]>\" c=\"2\"/>\r\n"},
    {"unquoted_value_is_skipped", "<a b=x c=\"2\"/>", "", "<a b=\"2\"/>\r\n"},
    {"attribute_name_with_space", "<a b c=\"1\"/>", "", "<a b c=\"1\"/>\r\n"},
    {"unterminated_value_runs_to_the_end", "<a b=\"1/>", "", "<a b=\"1\"/>\r\n"},
    {"tab_joins_name_and_attribute", "<a\tb=\"1\"/>", "", "<a\tb=\"1\"/>\r\n"},
    {"closing_tag_ignores_case", "<Root><Item></ITEM></rOOT>", "", "<Root>\r\n\t<Item/>\r\n</Root>\r\n"},
    {"closing_tag_ignores_case_cyrillic", U("<r><Файл></фАЙЛ></r>"), "", U("<r>\r\n\t<Файл/>\r\n</r>\r\n")},
    {"root_containing_its_own_name", "<a><a></a></a>", "", "<a>\r\n\t<a/>\r\n</a>\r\n"},
    {"same_name_below_root", "<r><a><a></a></a></r>", "Unclosed node: a", ""},
    {"closing_tag_beyond_parent", "<r><a><b></a></b></r>", "Unclosed node: b", ""},
    {"closing_tag_with_more_text", "<r><a></a x></r>", "Unclosed node: a", ""},
    {"stray_closing_tag", "<r></x></r>", "Unclosed node: /x", ""},
    {"missing_root_closing_tag", "<a><b/>", "Unclosed node: a", ""},
    {"text_after_root", "<a></a>tail", "Unclosed node: a", ""},
    {"gt_inside_value_ends_tag", "<a b=\"x>y\"/>", "Unclosed node: a", ""},
    {"empty_tag_ends_the_stream", "<a/><>anything <b", "", "<a/>\r\n"},
    {"empty_tag_before_root_closes", "<a><b/><></a>", "Unclosed node: a", ""},
    {"tag_without_gt_runs_to_end", "<a></a", "", "<a/>\r\n"},
    {"ends_after_comment", "<a>x</a><!-- c -->", "", "<a>\r\n\tx\r\n</a>\r\n"},
    {"ends_after_cdata", "<a><![CDATA[x]]>", "Unclosed node: a", ""},
    {"unfinished_comment", "<a><!-- x", "Unfinished comment", ""},
    {"unfinished_comment_in_tag", "<a <!-- x", "Unfinished comment", ""},
    {"unfinished_cdata", "<a><![CDATA[x]]", "Unfinished CDATA", ""},
    {"unfinished_cdata_in_tag", "<a b=\"<![CDATA[x\"/>", "Unfinished CDATA", ""},
    {"unknown_symbol", "<a <b/>", "Unknown symbol: <", ""},
    {"empty_input", "", "File is Empty!", ""},
    {"only_whitespace", " \r\n\t ", "File is Empty!", ""},
    {"only_comment", "<!-- nothing -->", "File is Empty!", ""},
    {"text_before_root", "hello<a/>", "Unknown text: hello", ""},
    {"only_text", "hello", "Unknown text: hello", ""},
    {"cdata_before_root", "<![CDATA[ x ]]><a/>", "Unknown text:  x ", ""},
    {"single_open_tag", "<a x=\"1\">", "Unclosed node found:\ra x=\"1\"", ""},
    {"slash_only", "</>", "Unknown node name:\r", ""},
    {"slash_only_with_spaces", "<  / >", "Unknown node name:\r", ""},
    {"empty_attribute_name", "<a =\"1\"/>", "Empty attribute name", ""},
    {"attribute_without_value", "<a b/>", "Unfinished attribute: b", ""},
    {"attribute_unquoted_only", "<a b=1/>", "Unfinished attribute: b", ""},
    {"duplicate_attribute", "<a b=\"1\" B=\"2\"/>", "Cannot add attribute: B", ""},
    {"duplicate_attribute_among_many",
     "<a a0=\"\" a1=\"\" a2=\"\" a3=\"\" a4=\"\" a5=\"\" a6=\"\" a7=\"\" a8=\"\" a9=\"\" A3=\"x\"/>",
     "Cannot add attribute: A3", ""},
    {"many_distinct_attributes",
     "<a a0=\"0\" a1=\"\" a2=\"\" a3=\"\" a4=\"\" a5=\"\" a6=\"\" a7=\"\" a8=\"\" a9=\"9\"/>", "",
     "<a a0=\"0\" a1=\"\" a2=\"\" a3=\"\" a4=\"\" a5=\"\" a6=\"\" a7=\"\" a8=\"\" a9=\"9\"/>\r\n"},
    {"declaration_is_kept", "<?xml version=\"1.0\"?>\r\n<a/>", "", "<?xml version=\"1.0\"?>\r\n<a/>\r\n"},
    {"declaration_after_comment", "<!-- c --><?XML v='1'?><a/>", "", "<?XML v='1'?>\r\n<a/>\r\n"},
    {"later_declaration_wins", "<?xml a?><?xml b?><a/>", "", "<?xml b?>\r\n<a/>\r\n"},
    {"declaration_after_first_element", "<a><?xml version=\"1.0\"?></a>", "Unclosed node: ?xml", ""},
    {"declaration_only", "<?xml version=\"1.0\"?>", "File is Empty!", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, XmlParseTable, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.label; });

TEST(XmlReader, EncodingFromTheDeclaration)
{
    struct Case
    {
        QString input;
        QString encoding;
    };
    // The word encoding and the declaration are found in any letter case, and spaces around the
    // equals sign do no harm. The closing quote need not be of the same kind as the opening one.
    // Without a complete value the encoding is empty, but the parse still succeeds.
    const Case cases[] = {
        {"<?xml version=\"1.0\" encoding=\"windows-1251\"?><a/>", "windows-1251"},
        {"<?XML ENCODING = 'koi8-r' ?><a/>", "koi8-r"},
        {"<?xml Encoding=\"utf-8'?><a/>", "utf-8"},
        {"<?xml version=\"1.0\"?><a/>", ""},
        {"<?xml encoding=\"utf-8?><a/>", ""}, // the closing quote must come before the last "?"
        {"<?xml encoding?><a/>", ""},
        {"<a/>", ""},
    };
    for (const Case& c : cases) {
        K_XMLParser doc;
        ASSERT_TRUE(doc.parse_string(c.input)) << c.input.toStdString();
        EXPECT_EQ(doc.get_encoding(), c.encoding) << c.input.toStdString();
    }
}

TEST(XmlReader, DeclarationStaysAfterATokenizerFailure)
{
    // The declaration is taken in while the text is split into tokens. The missing root is noticed
    // after that, so the call fails with the declaration already stored.
    K_XMLParser doc;
    EXPECT_FALSE(doc.parse_string("<?xml version=\"1.0\" encoding=\"cp1251\"?>"));
    EXPECT_EQ(doc.get_last_error(), "File is Empty!");
    EXPECT_EQ(doc.get_encoding(), "cp1251");
    // Only the start is compared, because the document has no name yet and the rest of the output
    // is not the point here.
    EXPECT_TRUE(doc.get_xml_string(true).startsWith("<?xml version=\"1.0\" encoding=\"cp1251\"?>\r\n"));
}

TEST(XmlReader, ParsedTreeIsReachableThroughTheElementOperations)
{
    K_XMLParser doc;
    ASSERT_TRUE(doc.parse_string(U("<cfg lib_path=\" /x \"><app start=\"s\" NAME='Имя'>"
                                   "<version value=\"1.0.0.1\"><whatsnew><![CDATA[ Новое ]]></whatsnew>"
                                   "</version><version value=\"1.0.0.0\"/></app></cfg>")));
    EXPECT_EQ(doc.get_name(), "cfg");
    EXPECT_EQ(doc.get_parent(), nullptr);
    // The value was trimmed on reading, while the CDATA text further down keeps its outer spaces.
    EXPECT_EQ(doc.get_attribute_value("LIB_PATH"), "/x");
    K_XMLNode* app = doc.get_first_child_node_by_name("app");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->get_attribute_value("name"), U("Имя"));
    EXPECT_EQ(app->get_child_nodes_count(), 2);
    EXPECT_EQ(app->get_child_node(1)->get_attribute_value("value"), "1.0.0.0");
    K_XMLNode* whatsnew = app->get_child_node(0)->get_first_child_node_by_name("whatsnew");
    ASSERT_NE(whatsnew, nullptr);
    EXPECT_EQ(whatsnew->get_child_text(0), U(" Новое "));
    // Depth counts the ancestors: version, app and cfg.
    EXPECT_EQ(whatsnew->get_depth(), 3);
}

TEST(XmlReader, ParseStringDoesNotEmptyTheDocumentFirst)
{
    K_XMLParser doc;
    doc.set_name("old");
    doc.add_attribute("keep", "1");
    doc.add_child_node("before");
    // The name is replaced, but attributes and children are added to those already present. A
    // caller who wants a fresh document has to call clear_data first.
    ASSERT_TRUE(doc.parse_string("<new extra=\"2\"><after/></new>"));
    EXPECT_EQ(doc.get_xml_string(true),
              "<new keep=\"1\" extra=\"2\">\r\n\t<before/>\r\n\t<after/>\r\n</new>\r\n");

    // A tokenizer failure leaves the tree as it was; a builder failure empties it.
    EXPECT_FALSE(doc.parse_string("<x><!-- open"));
    EXPECT_EQ(doc.get_name(), "new");
    EXPECT_EQ(doc.get_child_nodes_count(), 2);
    // The attribute keep is still there from the beginning of the test, so this valid input fails
    // as a duplicate.
    EXPECT_FALSE(doc.parse_string("<new keep=\"again\"/>"));
    EXPECT_EQ(doc.get_last_error(), "Cannot add attribute: keep");
    EXPECT_EQ(doc.get_name(), "");
    EXPECT_EQ(doc.get_attributes_count(), 0);
    EXPECT_EQ(doc.get_child_nodes_count(), 0);

    // The next parse starts with an empty error.
    EXPECT_TRUE(doc.parse_string("<ok/>"));
    EXPECT_EQ(doc.get_last_error(), "");
}

TEST(XmlReader, ClearDataKeepsTheLastError)
{
    K_XMLParser doc;
    EXPECT_FALSE(doc.parse_string("<a>"));
    ASSERT_TRUE(doc.parse_string("<?xml encoding=\"x\"?><a b=\"1\"><c/>t</a>"));
    EXPECT_FALSE(doc.parse_string("<<"));
    doc.clear_data();
    // This is the error of the latest parse; the one from the first line of the test was already
    // replaced.
    EXPECT_EQ(doc.get_last_error(), "Unknown symbol: <");
    EXPECT_EQ(doc.get_encoding(), "");
    EXPECT_EQ(doc.get_name(), "");
    EXPECT_EQ(doc.get_attributes_count(), 0);
    EXPECT_EQ(doc.get_child_nodes_count() + doc.get_child_texts_count(), 0);
    EXPECT_EQ(doc.get_xml_string(true), "</>\r\n"); // no declaration line either
}

// The elements get different names on purpose. With one repeated name the first closing tag would
// end the outermost element below the root, and the document would be refused for that reason
// instead of its depth.
QString Nested(int levels)
{
    QString xml;
    for (int i = 0; i < levels; ++i)
        xml += QStringLiteral("<n%1>").arg(i);
    for (int i = levels - 1; i >= 0; --i)
        xml += QStringLiteral("</n%1>").arg(i);
    return xml;
}

TEST(XmlReader, NestingLimit)
{
    // The deepest accepted document fits on a modest thread stack.
    bool deepest = false;
    // The parser is a temporary inside the thread's function, so both building and destroying the
    // tree have to fit on the 2048 KB stack.
    OnStack(2048, [&deepest] { deepest = K_XMLParser().parse_string(Nested(K_XMLParser::kMaxNesting)); });
    EXPECT_TRUE(deepest);

    K_XMLParser doc;
    ASSERT_TRUE(doc.parse_string(Nested(K_XMLParser::kMaxNesting))) << doc.get_last_error().toStdString();
    const K_XMLNode* node = &doc;
    // With the limit as the number of levels, the walk ends at the element numbered one less,
    // because the root is n0.
    while (node->get_child_nodes_count() > 0)
        node = node->get_child_node(0);
    EXPECT_EQ(node->get_name(), QStringLiteral("n%1").arg(K_XMLParser::kMaxNesting - 1));

    // One level more, and the error names the first element beyond the limit. The tree is emptied,
    // although the document had been filled by the parse before.
    EXPECT_FALSE(doc.parse_string(Nested(K_XMLParser::kMaxNesting + 1)));
    EXPECT_EQ(doc.get_last_error(), QStringLiteral("Nesting too deep: n%1").arg(K_XMLParser::kMaxNesting));
    EXPECT_EQ(doc.get_child_nodes_count(), 0);

    // A self-closing element one level too deep counts as well.
    QString leaf = Nested(K_XMLParser::kMaxNesting);
    // The first closing tag belongs to the innermost element, so the leaf lands inside it, one
    // level below the deepest place allowed.
    leaf.insert(leaf.indexOf("</"), "<leaf/>");
    EXPECT_FALSE(doc.parse_string(leaf));
    EXPECT_EQ(doc.get_last_error(), "Nesting too deep: leaf");

    // Here only the start of the message is checked, so the test does not depend on which element
    // is named.
    EXPECT_FALSE(doc.parse_string(Nested(10000)));
    EXPECT_TRUE(doc.get_last_error().startsWith("Nesting too deep: "));
}

TEST(XmlReader, HugeValueAndText)
{
    // That is 10,485,760 characters, used once as a value and once as a text.
    const QString big(10 * 1024 * 1024, u'v');
    K_XMLParser doc;
    ASSERT_TRUE(doc.parse_string("<a b=\"" + big + "\">" + big + "</a>"));
    EXPECT_EQ(doc.get_attribute_value("b"), big);
    EXPECT_EQ(doc.get_child_text(0), big);
}

TEST(XmlReader, HugeNumbersOfAttributesAndSiblings)
{
    QString many = "<a";
    // Comparing each new name with all earlier ones would take about five thousand million
    // comparisons for 100000 attributes, so a simple search for duplicates would be felt here.
    for (int i = 0; i < 100000; ++i)
        many += QStringLiteral(" k%1=\"%1\"").arg(i);
    {
        K_XMLParser doc;
        ASSERT_TRUE(doc.parse_string(many + "/>"));
        EXPECT_EQ(doc.get_attribute_value("K99999"), "99999");
    }
    {
        K_XMLParser doc;
        // K5 clashes with k5 near the start of the list, and the error gives the name as it was
        // written.
        EXPECT_FALSE(doc.parse_string(many + " K5=\"x\"/>"));
        EXPECT_EQ(doc.get_last_error(), "Cannot add attribute: K5");
    }
    // Many siblings of one name: each closing tag is the next one.
    {
        K_XMLParser doc;
        // All the items share one name but none lies inside another, so the rule of the first
        // closing tag pairs them correctly.
        ASSERT_TRUE(doc.parse_string("<r>" + QString("<item><x/></item>").repeated(100000) + "</r>"));
        ASSERT_EQ(doc.get_child_nodes_count(), 100000);
        EXPECT_EQ(doc.get_child_node(99999)->get_child_node(0)->get_name(), "x");
    }
    // ... and none of them closed: the first one already fails.
    {
        K_XMLParser doc;
        // Searching to the end of the input for each item would again be a huge amount of work.
        // The parse has to stop at the first one.
        EXPECT_FALSE(doc.parse_string("<r>" + QString("<item>").repeated(100000) + "</r>"));
        EXPECT_EQ(doc.get_last_error(), "Unclosed node: item");
    }
}

// ---------------------------------------------------------------------------------------------
// Files

class XmlFiles : public ::testing::Test
{
protected:
    // A fatal failure in SetUp keeps the test body from running without a folder.
    void SetUp() override { ASSERT_TRUE(tree.isValid()); }

    // Loads `bytes` from a file; the code page applies to files without a byte-order mark.
    bool Load(K_XMLParser& doc, const QByteArray& bytes, const QByteArray& codePage = "UTF-8")
    {
        // The same file is overwritten by each call, so a test can load many inputs in turn.
        const QString path = tree.write("in.xml", bytes);
        return doc.load_from_file(path, codePage);
    }

    TempTree tree;
};

TEST_F(XmlFiles, CannotOpen)
{
    K_XMLParser doc;
    // Gives the document a name, so that the empty name after the failed load proves something.
    ASSERT_TRUE(doc.parse_string("<keep/>"));
    EXPECT_FALSE(doc.load_from_file(tree.path("missing.xml")));
    EXPECT_EQ(doc.get_last_error(), "Cannot open file");
    EXPECT_EQ(doc.get_name(), ""); // emptied before the attempt
    EXPECT_FALSE(doc.load_from_file(tree.path()));
    EXPECT_EQ(doc.get_last_error(), "Cannot open file");
    EXPECT_FALSE(doc.load_from_file(""));
    EXPECT_EQ(doc.get_last_error(), "Cannot open file");
    // A FIFO without a writer would block an ordinary open for ever.
    const QByteArray fifo = QFile::encodeName(tree.path("pipe.xml"));
    // mkfifo returns 0 on success. The path was converted with encodeName because this is a C
    // function that takes the bytes of the file system.
    ASSERT_EQ(mkfifo(fifo.constData(), 0600), 0);
    // A regression would show as a test that hangs here and not as a failed comparison.
    EXPECT_FALSE(doc.load_from_file(tree.path("pipe.xml")));
    EXPECT_EQ(doc.get_last_error(), "Cannot open file");
}

TEST_F(XmlFiles, TooLargeToLoad)
{
    // A sparse file: nothing is written to the disk.
    QFile huge(tree.path("huge.xml"));
    ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
    // The file is one byte over the limit. Its size alone must lead to the refusal, before the
    // contents are read into memory.
    ASSERT_TRUE(huge.resize(K_XMLParser::kMaxFileSize + 1));
    huge.close();
    K_XMLParser doc;
    EXPECT_FALSE(doc.load_from_file(huge.fileName()));
    EXPECT_EQ(doc.get_last_error(), "File is too large");
}

TEST_F(XmlFiles, Decoding)
{
    struct Case
    {
        const char* label;
        QByteArray bytes;
        QByteArray codePage;
        QString error;
        QString value; // attribute v of the root after success
    };
    const QByteArray cyrillicUtf8 = "<a v=\"\xD0\x96\xD1\x91\"/>";
    // A UTF-8 mark wins over the code page, but it needs at least one byte after it. Without the
    // mark, a zero second byte selects UTF-16, of which only the low bytes are kept, and otherwise
    // the code page applies. Multi-byte UTF-8 is not decoded on that last path: the four bytes of
    // two letters give four replacement characters. Inputs with zero bytes carry an explicit
    // length, since a plain literal would end at the first zero.
    const Case cases[] = {
        {"utf8_bom", kBom + cyrillicUtf8, "UTF-8", "", U("Жё")},
        {"utf8_bom_ignores_code_page", kBom + cyrillicUtf8, "windows-1251", "", U("Жё")},
        {"utf8_without_bom_is_garbled", cyrillicUtf8, "UTF-8", "", QString(4, QChar(0xFFFD))},
        {"cp1251_without_bom", "<a v=\"\xC6\xB8\"/>", "windows-1251", "", U("Жё")},
        {"declared_encoding_plays_no_part", "<?xml encoding=\"utf-8\"?><a v=\"\xC6\"/>", "windows-1251", "",
         U("Ж")},
        {"utf16le_without_bom", QByteArray("<\0a\0 \0v\0=\0\"\0\x41\x04\"\0/\0>\0", 20), "UTF-8", "",
         "A"}, // U+0441 keeps only its low byte
        {"utf16le_odd_byte_dropped", QByteArray("<\0a\0/\0>\0\n", 9), "UTF-8", "", ""},
        {"invalid_utf8_after_bom", kBom + "<a v=\"x\xFF\xC0y\"/>", "UTF-8", "", S(u"x\uFFFD\uFFFDy")},
        {"zero_bytes", "", "UTF-8", "File is Empty!", ""},
        {"bom_and_space", kBom + " ", "UTF-8", "File is Empty!", ""},
        {"bom_only_is_not_a_bom", kBom, "UTF-8", S(u"Unknown text: \uFFFD\uFFFD\uFFFD"), ""},
        {"utf16_bom_not_recognised", QByteArray("\xFF\xFE<\0a\0/\0>\0", 10), "windows-1251",
         S(u"Unknown text: \u044f\u044e"), ""},
        {"truncated", kBom + "<a v=\"1\"><b", "UTF-8", "Unclosed node: a", ""},
    };
    for (const Case& c : cases) {
        K_XMLParser doc;
        const bool ok = Load(doc, c.bytes, c.codePage);
        EXPECT_EQ(doc.get_last_error(), c.error) << c.label;
        EXPECT_EQ(ok, c.error.isEmpty()) << c.label;
        if (ok)
            EXPECT_EQ(doc.get_attribute_value("v"), c.value) << c.label;
    }
}

// Large files are read in pieces; the text must come out as if decoded in one go, whatever
// sequences straddle the piece boundaries.
TEST_F(XmlFiles, LargeFilesDecodeAsAWhole)
{
    // Complete, cut-off and invalid UTF-8 sequences of different lengths are mixed, so that piece
    // boundaries fall inside all sorts of them. No entry contains an angle bracket or an
    // ampersand, so the parser sees one single text.
    const QByteArray pool[] = {"\xD0\x96", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF",
                               "\xC0",     "\x80",         "\xE2\x82",         "\xF0\x9F",
                               "x",        "\xEF\xBB\xBF", "\xC6\xE8",         "\xB8"};
    QByteArray middle;
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    quint32 seed = 7;
    while (middle.size() < 1500 * 1024) {
        // The unsigned arithmetic wraps, and the index comes from the upper half of the result.
        // The first round gives 7 * 1664525 + 1013904223 = 1025555898; shifted right by 16 that is
        // 15648, and 15648 % 12 is 0, the first entry.
        seed = seed * 1664525u + 1013904223u;
        middle += pool[(seed >> 16) % std::size(pool)];
    }
    // The x at both ends keeps the random bytes apart from the tags and from the trimming of
    // texts, so the comparison with the whole input holds.
    middle = "x" + middle + "x";

    K_XMLParser doc;
    ASSERT_TRUE(Load(doc, kBom + "<a>" + middle + "</a>"));
    // Comparing inside EXPECT_TRUE keeps a failure from printing more than a million characters.
    EXPECT_TRUE(doc.get_child_text(0) == QString::fromUtf8(middle)) << "UTF-8";

    ASSERT_TRUE(Load(doc, "<a>" + middle + "</a>", "windows-1251"));
    EXPECT_TRUE(doc.get_child_text(0) == DecodeAnsiBytes(middle, "windows-1251")) << "code page";

    QByteArray utf16;
    QString expected;
    for (const char c : QByteArray("<a>x") + middle + "x</a>") {
        utf16 += c;
        // At this point the size is 1 only for the first character, which therefore gets the zero
        // that selects UTF-16. The others get 0x04 as their high byte: the letter a is stored as
        // 61 04 and must still be read as a, because the high byte is dropped.
        utf16 += char(utf16.size() == 1 ? 0 : 0x04); // a zero second byte marks UTF-16
        // The cast to unsigned char is needed where char is signed: 0xD0 would otherwise turn into
        // 0xFFD0.
        expected += QChar(char16_t(static_cast<unsigned char>(c)));
    }
    utf16 += 'z'; // an odd last byte is dropped
    ASSERT_TRUE(Load(doc, utf16));
    EXPECT_TRUE("<a>" + doc.get_child_text(0) + "</a>" == expected) << "UTF-16";
}

TEST_F(XmlFiles, EveryTruncationFailsCleanlyOrReadsAPrefix)
{
    const QByteArray full = kBom + SampleDocument()->get_xml_string(true).toUtf8();
    // Zero and the full length are both included. Some cuts still parse: without its last three
    // bytes the text ends in a closing root tag that lacks its bracket, which the reader accepts.
    for (qsizetype cut = 0; cut <= full.size(); ++cut) {
        K_XMLParser doc;
        const bool ok = Load(doc, full.left(cut));
        // Success and an empty error must go together at each length.
        EXPECT_EQ(ok, doc.get_last_error().isEmpty()) << cut;
        if (!ok) {
            EXPECT_EQ(doc.get_child_nodes_count(), 0) << cut;
            EXPECT_EQ(doc.get_name(), "") << cut;
        }
    }
    K_XMLParser doc;
    EXPECT_TRUE(Load(doc, full));
}

TEST_F(XmlFiles, LoadReplacesTheTreeAndClearsTheError)
{
    K_XMLParser doc;
    // No mark, and the second byte is not zero, so this is read through the code page.
    EXPECT_FALSE(Load(doc, "<a>"));
    EXPECT_EQ(doc.get_last_error(), "Unclosed node found:\ra");
    ASSERT_TRUE(Load(doc, kBom + "<first><x/></first>"));
    EXPECT_EQ(doc.get_last_error(), "");
    ASSERT_TRUE(Load(doc, kBom + "<second/>"));
    EXPECT_EQ(doc.get_xml_string(true), "<second/>\r\n");
}

TEST_F(XmlFiles, Utf8SaveAndReadBack)
{
    auto doc = SampleDocument();
    doc->add_child_text("  padded  ");
    const QString path = tree.path("out.xml");
    ASSERT_TRUE(doc->save_to_file(path, true));
    EXPECT_EQ(doc->get_last_error(), "");

    const QByteArray bytes = tree.read("out.xml");
    EXPECT_EQ(bytes, kBom + doc->get_xml_string(true).toUtf8());

    K_XMLParser back;
    ASSERT_TRUE(back.load_from_file(path)) << back.get_last_error().toStdString();
    // The same tree, except that text children lose their surrounding white space.
    doc->remove_child(doc->get_global_index(0, true));
    // The padded text was the root's last child, so removing it and adding the trimmed one keeps
    // the order of the children.
    doc->add_child_text("padded");
    EXPECT_EQ(back.get_xml_string(true), doc->get_xml_string(true));
}

TEST_F(XmlFiles, Utf16SaveAndReadBack)
{
    K_XMLParser doc;
    doc.set_name("r");
    doc.add_attribute("v", U("Ёлка € \"q\""));
    doc.add_child_text(U("中"));
    const QString path = tree.path("utf16.xml");
    ASSERT_TRUE(doc.save_to_file(path, false));

    const QString text = doc.get_xml_string(false);
    EXPECT_EQ(text,
              U("<r v=\"&uml;&euml;&ecirc;&agrave;&nbsp;&euro;&nbsp;&quot;q&quot;\">\r\n\t中\r\n</r>\r\n"));
    const QByteArray bytes = tree.read("utf16.xml");
    // Two bytes for each UTF-16 unit and nothing in front of them.
    ASSERT_EQ(bytes.size(), text.size() * 2);
    EXPECT_EQ(bytes.left(4), QByteArray("<\0r\0", 4)); // little-endian, no byte-order mark
    EXPECT_EQ(bytes.mid(bytes.size() - 4), QByteArray("\r\0\n\0", 4));

    // Read back, only the low byte of each unit survives: entity-written characters do, "中" does not.
    K_XMLParser back;
    ASSERT_TRUE(back.load_from_file(path));
    EXPECT_EQ(back.get_attribute_value("v"), U("Ёлка € \"q\""));
    // 中 is U+4E2D and has no entity, so it is written as it is. Its low byte 0x2D comes back as a
    // hyphen.
    EXPECT_EQ(back.get_child_text(0), QString(QChar(0x2D)));
}

TEST_F(XmlFiles, SaveReplacesAnExistingFile)
{
    // The old file is far longer than the new one, so leftover bytes would show in the comparison.
    const QString path = tree.write("cfg.xml", QByteArray(100000, 'x'));
    K_XMLParser doc;
    doc.set_name("small");
    ASSERT_TRUE(doc.save_to_file(path, true));
    EXPECT_EQ(tree.read("cfg.xml"), kBom + "<small/>\r\n");
    // Hidden files are listed too, so that a forgotten temporary file cannot go unnoticed.
    EXPECT_EQ(QDir(tree.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"cfg.xml"});
}

TEST_F(XmlFiles, SaveFailuresWhenTheFileCannotBeCreated)
{
    auto doc = SampleDocument();
    const QString before = doc->get_xml_string(true);
    // One target lies in a folder that does not exist, the other is itself a folder.
    const QString targets[] = {tree.path("no/such/folder/out.xml"), tree.path()};
    for (const QString& target : targets) {
        try {
            doc->save_to_file(target, true);
            ADD_FAILURE() << "no exception for " << target.toStdString();
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().category(), std::generic_category());
            EXPECT_NE(e.code().value(), 0);
            EXPECT_NE(std::string(e.what()).find(target.toStdString()), std::string::npos) << e.what();
        }
        // The two formats report this differently: the UTF-8 form throws with the path in the
        // message, while the UTF-16 form returns false and sets the last error. A caller has to
        // handle both ways.
        EXPECT_FALSE(doc->save_to_file(target, false));
        EXPECT_EQ(doc->get_last_error(), "Cannot create file");
        EXPECT_EQ(doc->get_xml_string(true), before);
    }
    // A successful save also clears the error left by the loop.
    ASSERT_TRUE(doc->save_to_file(tree.path("fine.xml"), false));
    EXPECT_EQ(doc->get_last_error(), "");
}

TEST(XmlFullDisk, SaveKeepsThePreviousFile)
{
    SmallTmpfs disk;
    ORVI_SKIP_UNLESS_MOUNTED(disk);
    const QByteArray previous = kBom + "<previous/>\r\n";
    const QString path = disk.write("cfg.xml", previous);
    ASSERT_TRUE(disk.fill());
    K_XMLParser doc;
    // A write this small can succeed into memory, and the full disk then shows only on flushing.
    // Errors from that last step must be passed on too.
    doc.set_name("small"); // far below any write buffer
    for (const bool utf8 : {true, false}) {
        try {
            // Unlike a file that cannot be created, a failed write throws in both formats.
            doc.save_to_file(path, utf8);
            ADD_FAILURE() << "no exception, utf8 " << utf8;
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::no_space_on_device) << e.what();
            EXPECT_NE(std::string(e.what()).find(path.toStdString()), std::string::npos) << e.what();
        }
        EXPECT_EQ(disk.read("cfg.xml"), previous) << utf8;
        EXPECT_EQ(disk.files(), (QStringList{".filler", "cfg.xml"})) << utf8;
    }
}

TEST_F(XmlFiles, InterruptedSaveLeavesThePreviousFileIntact)
{
    const QByteArray previous = kBom + "<previous/>\r\n";
    const QString path = tree.write("cfg.xml", previous);
    K_XMLParser doc;
    doc.set_name("big");
    // With 65536 characters the output is well beyond the 4096 bytes allowed below, so the save is
    // stopped part of the way through.
    doc.add_attribute("v", QString(64 * 1024, u'x'));
    const QString before = doc.get_xml_string(true);

    for (const bool utf8 : {true, false}) {
        {
            // The block ends the limit before the checks that follow and before the second round
            // sets it again.
            FileSizeLimit limit(4096);
            ASSERT_TRUE(limit.ok());
            EXPECT_THROW(doc.save_to_file(path, utf8), std::system_error) << utf8;
        }
        // Old contents that are complete, together with a single file in the folder, mean that the
        // partial output went elsewhere and was removed.
        EXPECT_EQ(tree.read("cfg.xml"), previous) << utf8;
        EXPECT_EQ(QDir(tree.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"cfg.xml"}) << utf8;
        EXPECT_EQ(doc.get_xml_string(true), before);
    }
}

} // namespace
