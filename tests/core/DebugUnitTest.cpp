/*
 * Checks the trace log: the exact text of its lines, the time in them, and what happens when
 * several threads write or the file cannot be written. The fixture moves the data directory into a
 * temporary tree, so the log file can be read back as bytes. Most tests write through the trace
 * functions and pass the new line to checkLine(), which splits off the thread id and the body and
 * returns the time between them. The paths, the default locale and the current folder belong to
 * the whole process, so the tests that change them put them back.
 */
#include "core/DebugUnit.h"

#include "fixtures/QtPrinting.h"
#include "fixtures/ScopedEnvironment.h"
#include "fixtures/TempTree.h"
#include "platform/DataPath.h"
#include "platform/ThreadId.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringEncoder>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// Lines are expected in the system's local encoding, not in a fixed one, so the Russian body has
// to be encoded the same way before it is compared.
QByteArray ansi(const QString& s)
{
    QStringEncoder encode(QStringConverter::System);
    return encode(s);
}

// A data directory inside a temporary tree, in normal (not portable) mode.
class TraceLogTest : public ::testing::Test
{
protected:
    // Declared before the variable below, whose initial value is a path in this tree.
    TempTree tree;
    ScopedEnvVar xdg{"XDG_DATA_HOME", tree.path("data")};

    void SetUp() override
    {
        QDir().mkpath(tree.path("nosys"));
        // Gives the lookup of the data path names inside the tree instead of the machine's own, so
        // the result does not depend on where the tests run.
        SetDataPathEnvironment({tree.path("nosys"), tree.path("nomountinfo"), tree.path("launcher")});
        // If the data path led elsewhere, the tests would read one file while the log went to
        // another, so they stop here.
        ASSERT_EQ(GetDataPath(false), tree.path("data") + "/OrVi/");
    }
    // Back to the defaults, so that a later test does not work with paths of a tree that is gone.
    void TearDown() override { SetDataPathEnvironment(DataPathEnvironment()); }

    QByteArray log() const { return tree.read("data/OrVi/_trace_output.log"); }

    // Checks that `line` is "[<tid>] <time>: <body>" and returns the time part.
    static QByteArray checkLine(const QByteArray& line, qint64 tid, const QString& body)
    {
        const QByteArray prefix = "[" + QByteArray::number(tid) + "] ";
        const QByteArray suffix = ": " + ansi(body);
        EXPECT_TRUE(line.startsWith(prefix)) << line.toStdString();
        EXPECT_TRUE(line.endsWith(suffix))
            << line.toStdString() << "\nexpected end: " << suffix.toStdString();
        // A line too short for both parts would give a negative length below. The checks above
        // have already reported it.
        if (line.size() < prefix.size() + suffix.size())
            return QByteArray();
        const QByteArray time = line.mid(prefix.size(), line.size() - prefix.size() - suffix.size());
        EXPECT_FALSE(time.isEmpty());
        // With ": " ruled out inside the time, the first one after the thread id must be the start
        // of the body.
        EXPECT_FALSE(time.contains('\n') || time.contains('\r') || time.contains(": ")) << time.toStdString();
        return time;
    }
};

} // namespace

// Each case writes one line and compares it whole. A proxy is named only when it has both a host
// and a port; with either missing the line says NO PROXY. Fields are added to the address as
// "?a=1&b=2", while an empty list adds no question mark.
TEST_F(TraceLogTest, LinesHaveTheirExactFormats)
{
    const QStringList twoFields{"a=1", "b=2"};
    const QStringList noFields;
    struct Case
    {
        const char* name;
        std::function<void()> trace;
        QString body;
    };
    const Case cases[] = {
        {"GET without fields, no proxy",
         [] {
             TraceRequest({}, "do_get_inet_text", "GET", nullptr,
                          "https://h.example/bin/apps.php?bla=45000.5");
         },
         "REQUEST - do_get_inet_text GET[NO PROXY]: https://h.example/bin/apps.php?bla=45000.5"},
        {"POST with two fields through a proxy",
         [&] {
             TraceRequest({"proxy.local", 3128}, "do_get_inet_file", "POST", &twoFields,
                          "https://h.example/x");
         },
         "REQUEST - do_get_inet_file POST[proxy.local:3128]: https://h.example/x?a=1&b=2"},
        {"proxy host with port 0",
         [] {
             TraceRequest({"proxy.local", 0}, "do_get_inet_text", "GET", nullptr, "https://h/");
         },
         "REQUEST - do_get_inet_text GET[NO PROXY]: https://h/"},
        {"proxy port without host",
         [] {
             TraceRequest({QString(), 8080}, "do_get_inet_text", "GET", nullptr, "https://h/");
         },
         "REQUEST - do_get_inet_text GET[NO PROXY]: https://h/"},
        {"empty field list",
         [&] { TraceRequest({}, "do_get_inet_json_text", "POST", &noFields, "https://h/j"); },
         "REQUEST - do_get_inet_json_text POST[NO PROXY]: https://h/j"},
        {"upload",
         [] {
             TraceRequest({}, "do_send_stream_data", "POST", nullptr,
                          "https://h/up multipart/form-data; boundary=xyz, bytes: 1234");
         },
         "REQUEST - do_send_stream_data POST[NO PROXY]: https://h/up multipart/form-data; boundary=xyz, "
         "bytes: 1234"},
        {"response", [] { TraceResponse("do_get_inet_json_text", "POST", "{\"ok\":1}"); },
         "RESPONSE - do_get_inet_json_text POST: {\"ok\":1}"},
        {"empty response", [] { TraceResponse("do_get_inet_file", "GET", QString()); },
         "RESPONSE - do_get_inet_file GET: "},
        {"error without a response",
         [] {
             TraceError({0, QString()}, "do_get_inet_text");
         },
         "ERROR - do_get_inet_text [0]: "},
        {"error status",
         [] {
             TraceError({404, "Not Found"}, "do_send_stream_data");
         },
         "ERROR - do_send_stream_data [404]: Not Found"},
        {"plain line in Russian", [] { WriteTraceLine("Загрузка прервана"); }, "Загрузка прервана"},
    };
    const qint64 tid = CurrentThreadId();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is read before and after the call, so the new line is found by length and the
        // lines of earlier cases need not be removed.
        const QByteArray before = log();
        c.trace();
        const QByteArray after = log();
        // The file only grows, by exactly one CR LF line.
        ASSERT_TRUE(after.startsWith(before));
        const QByteArray added = after.mid(before.size());
        ASSERT_TRUE(added.endsWith("\r\n")) << added.toStdString();
        const QByteArray line = added.chopped(2);
        EXPECT_FALSE(line.contains('\n'));
        checkLine(line, tid, c.body);
    }
}

// The zone letters go together with the space, comma or brackets around them, so "H:mm:ss (t)"
// becomes "H:mm:ss" without an empty pair. Text in quotes is literal: the t in 'at' is no zone.
TEST(TraceTimeTest, ZoneIsDroppedFromTheLocalesLongTimeFormat)
{
    const struct
    {
        QString format;
        QString withoutZone;
    } cases[] = {
        {"HH:mm:ss t", "HH:mm:ss"},
        {"h:mm:ss AP t", "h:mm:ss AP"},
        {"h:mm:ss AP, t", "h:mm:ss AP"},
        {"t HH:mm:ss", "HH:mm:ss"},
        {"H:mm:ss (t)", "H:mm:ss"},
        {"APh:mm:ss [t]", "APh:mm:ss"},
        {"HH:mm:ss tttt", "HH:mm:ss"},
        {"H 'h' mm 'min' ss 's' t", "H 'h' mm 'min' ss 's'"},
        {"'kl'. HH:mm:ss t", "'kl'. HH:mm:ss"},
        {"'at' HH:mm:ss", "'at' HH:mm:ss"}, // quoted letters stay
        {"HH:mm:ss", "HH:mm:ss"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TimeFormatWithoutZone(c.format), c.withoutZone) << c.format.toStdString();
}

TEST_F(TraceLogTest, TimeIsHoursMinutesAndSecondsInTheLocalesOrder)
{
    // A default-constructed QLocale takes on the current default, which makes this a copy to
    // restore from.
    const QLocale saved;
    const struct
    {
        QLocale locale;
        // A pattern for the time part alone. It is anchored at both ends, so a zone name left
        // behind would not match.
        const char* time;
    } cases[] = {
        {QLocale(QLocale::Russian, QLocale::Russia), "^\\d\\d:\\d\\d:\\d\\d$"},
        {QLocale(QLocale::English, QLocale::UnitedStates), "^\\d{1,2}:\\d\\d:\\d\\d [AP]M$"},
        {QLocale(QLocale::Korean, QLocale::SouthKorea), "^(오전|오후) \\d{1,2}시 \\d{1,2}분 \\d{1,2}초$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        QLocale::setDefault(c.locale);
        const QByteArray before = log();
        WriteTraceLine("x");
        const QByteArray line = log().mid(before.size()).chopped(2);
        // Restored before the checks, so the rest of the loop does not run under the foreign
        // locale.
        QLocale::setDefault(saved);
        const QString time = QString::fromLocal8Bit(checkLine(line, CurrentThreadId(), "x"));
        EXPECT_TRUE(QRegularExpression(QString::fromUtf8(c.time)).match(time).hasMatch())
            << time.toStdString();
    }
}

// Eight threads write 40 lines each. All 320 must come out whole, exactly once and under the id of
// the thread that wrote them.
TEST_F(TraceLogTest, ConcurrentWritersNeverInterleave)
{
    constexpr int Threads = 8;
    constexpr int Lines = 40;
    // Makes each line over 3000 characters long, so that pieces of two writes mixed together would
    // break the run of x the pattern asks for.
    const QString padding(3000, QLatin1Char('x'));
    // Sized before the threads start: each one stores into its own element, so no lock is needed
    // and nothing is reallocated.
    std::vector<qint64> ids(Threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
        workers.emplace_back([&, t] {
            ids[size_t(t)] = CurrentThreadId();
            for (int n = 0; n < Lines; ++n)
                WriteTraceLine(QStringLiteral("thread %1 line %2 ").arg(t).arg(n) + padding);
        });
    }
    for (std::thread& w : workers)
        w.join();

    // The log ends with a line feed, so the split leaves one empty element at the end, which is
    // dropped below.
    QList<QByteArray> lines = log().split('\n');
    ASSERT_TRUE(lines.last().isEmpty()); // ends with a line end
    lines.removeLast();
    const QRegularExpression shape(
        QStringLiteral("^\\[(\\d+)\\] [^\\r\\n]+: thread (\\d+) line (\\d+) x{3000}\\r$"));
    std::set<std::pair<int, int>> seen;
    for (const QByteArray& l : lines) {
        const auto m = shape.match(QString::fromUtf8(l));
        ASSERT_TRUE(m.hasMatch()) << l.left(200).toStdString();
        const int t = m.captured(2).toInt();
        // Must hold before the number is used as an index into ids.
        ASSERT_LT(t, Threads);
        EXPECT_EQ(m.captured(1).toLongLong(), ids[size_t(t)]);
        EXPECT_TRUE(seen.insert({t, m.captured(3).toInt()}).second) << "line written twice";
    }
    std::set<std::pair<int, int>> all;
    for (int t = 0; t < Threads; ++t)
        for (int n = 0; n < Lines; ++n)
            all.insert({t, n});
    // Duplicates were caught on insertion; this comparison finds lines that were lost.
    EXPECT_EQ(seen, all);
}

TEST_F(TraceLogTest, UnwritableLogIsSkippedSilently)
{
    // A folder or a FIFO without reader where the log belongs: the line is dropped, nothing waits.
    const QString log = tree.path("data/OrVi/_trace_output.log");
    // Creates a folder under the log's own name, so it cannot be opened as a file.
    ASSERT_TRUE(QDir().mkpath(log));
    TraceError({500, "Internal Server Error"}, "do_get_inet_text");
    EXPECT_TRUE(QFileInfo(log).isDir());
    EXPECT_TRUE(QDir(log).isEmpty());

    ASSERT_TRUE(QDir(log).removeRecursively());
    // Opening a FIFO for writing normally blocks until a reader comes. If the log were opened that
    // way, this test would hang.
    ASSERT_EQ(::mkfifo(QFile::encodeName(log).constData(), 0600), 0);
    WriteTraceLine("dropped");
    // The FIFO must not have been replaced by a regular file.
    EXPECT_FALSE(QFileInfo(log).isFile());
}

TEST_F(TraceLogTest, WithoutADataDirectoryTheLogGoesToTheCurrentFolder)
{
    // A plain file as the parent means that neither of the two folders below can be created, which
    // leaves the data path empty.
    tree.write("plain", "a file where folders are needed");
    const ScopedEnvVar noData("XDG_DATA_HOME", tree.path("plain/data"));
    const ScopedEnvVar noHome("HOME", tree.path("plain/home"));
    ASSERT_EQ(GetDataPath(false), QString());
    QDir().mkpath(tree.path("cwd"));
    // The current folder is shared by the whole process. It is put back right after the write,
    // before an assertion on the content can leave the test.
    const QString oldCurrent = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(tree.path("cwd")));
    WriteTraceLine("here");
    QDir::setCurrent(oldCurrent);

    const QByteArray content = tree.read("cwd/_trace_output.log");
    ASSERT_TRUE(content.endsWith("\r\n"));
    checkLine(content.chopped(2), CurrentThreadId(), "here");
}
