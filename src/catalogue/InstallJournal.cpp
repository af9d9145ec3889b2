/*
 * Keeps an XML list, in the data folder, of versions whose install is not yet covered by a saved
 * catalogue. Each operation loads the whole list, changes it in memory and writes it back, so
 * nothing is held between calls. An entry is an application element with one version nested in it,
 * and start code plus version number identify it. Writing comes before the move, forgetting after
 * a rollback, replay feeds the entries to the catalogue, and settling follows the catalogue's
 * save.
 */
#include "catalogue/InstallJournal.h"

#include "catalogue/OrviVersionMgr.h"
#include "core/KelXMLParser.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <memory>
#include <system_error>
#include <vector>

namespace {

const QString RootName = QStringLiteral("orvi_install_journal");

QString JournalPath(const QString& dataPath)
{
    // Joined without a separator, so `dataPath` must already end in one.
    return dataPath + InstallJournalFileName;
}

// The journal, or an empty one when there is none or it cannot be read.
std::unique_ptr<K_XMLParser> LoadJournal(const QString& dataPath)
{
    auto doc = std::make_unique<K_XMLParser>();
    const QString path = JournalPath(dataPath);
    // A missing and an unreadable file both become an empty document with its root named, so
    // callers can append at once.
    if (!QFileInfo(path).isFile() || !doc->load_from_file(path)) {
        doc->clear_data();
        doc->set_name(RootName);
    }
    return doc;
}

bool SaveJournal(K_XMLParser& doc, const QString& dataPath, QString* error)
{
    const QString path = JournalPath(dataPath);
    // An empty journal is kept as no file at all; one already gone counts as success.
    if (doc.get_child_nodes_count() == 0) {
        if (!QFile::exists(path) || QFile::remove(path))
            return true;
        if (error)
            *error = path + QStringLiteral(": не удалось удалить");
        return false;
    }
    // A failed write can show as a false return or as a system_error; both become false here.
    try {
        if (doc.save_to_file(path, true))
            return true;
        if (error)
            *error = path + QStringLiteral(": не удалось записать");
    } catch (const std::system_error& e) {
        if (error)
            *error = path + QStringLiteral(": ") + QString::fromLocal8Bit(e.what());
    }
    return false;
}

QString VersionOf(K_XMLNode* entry)
{
    K_XMLNode* version = entry->get_first_child_node_by_name(QStringLiteral("version"));
    return version ? version->get_attribute_value(QStringLiteral("value")) : QString();
}

// Both parts must match exactly, so two versions of one application have separate entries.
bool SameEntry(K_XMLNode* entry, const QString& code, const QString& version)
{
    return entry->get_attribute_value(QStringLiteral("start")) == code && VersionOf(entry) == version;
}

// Removes the entries `drop` chooses; true when any went.
template <typename Drop> bool RemoveEntries(K_XMLParser& doc, Drop drop)
{
    return doc.remove_child_nodes([&](const K_XMLNode* e) { return drop(const_cast<K_XMLNode*>(e)); }) > 0;
}

} // namespace

bool WriteInstallJournal(const QString& dataPath, const TOrviAppVersion* version, bool makeDefault,
                         QString* error)
{
    const TOrviApp* app = version ? version->getParentApp() : nullptr;
    if (!app)
        return false;
    const std::unique_ptr<K_XMLParser> journal = LoadJournal(dataPath);
    K_XMLParser& doc = *journal;
    // Dropping an earlier entry first keeps one per version, so a repeated install also replaces
    // its old `make_default` mark.
    RemoveEntries(doc,
                  [&](K_XMLNode* e) { return SameEntry(e, app->getStartCode(), version->getVersion()); });
    // Files are listed whether or not they are on disk yet: they are what the move brings.
    std::unique_ptr<K_XMLParser> entry = app->buildEntry(false);
    std::unique_ptr<K_XMLParser> versionEntry = version->buildEntry(false);
    if (makeDefault)
        versionEntry->set_attribute(QStringLiteral("make_default"), QStringLiteral("1"), false);
    // The attribute has to be set before this move, which leaves `versionEntry` null.
    entry->append_child_node(std::move(versionEntry));
    doc.append_child_node(std::move(entry));
    return SaveJournal(doc, dataPath, error);
}

void ForgetInstallJournalEntry(const QString& dataPath, const TOrviAppVersion* version)
{
    const TOrviApp* app = version ? version->getParentApp() : nullptr;
    if (!app || !QFileInfo::exists(JournalPath(dataPath)))
        return;
    const std::unique_ptr<K_XMLParser> journal = LoadJournal(dataPath);
    K_XMLParser& doc = *journal;
    // Saved only when an entry went, so an unreadable journal, loaded as empty, is left on disk as
    // it was.
    if (RemoveEntries(doc,
                      [&](K_XMLNode* e) { return SameEntry(e, app->getStartCode(), version->getVersion()); }))
        SaveJournal(doc, dataPath, nullptr);
}

bool ReplayInstallJournal(TOrviVersionMgr& catalogue, const QString& dataPath, bool settle, QString* problem)
{
    const QString path = JournalPath(dataPath);
    const QFileInfo info(path);
    if (!info.exists())
        return false;
    // Checked before loading; a file of exactly 16 MiB is still read.
    if (info.size() > MaxInstallJournalSize) {
        // Not read: no run could have left that much, and reading it would hold up every start.
        // A writer moves it out of the way; its versions stay unrecorded, as after a rollback.
        QString said = path + QStringLiteral(": журнал установки больше %1 МиБ, он не учитывается")
                                  .arg(MaxInstallJournalSize / (1024 * 1024));
        if (settle) {
            const QString aside = path + QStringLiteral(".too-large");
            // QFile::rename does not overwrite, so an older file set aside has to go first.
            QFile::remove(aside);
            said += QFile::rename(path, aside) ? QStringLiteral(" и отложен в ") + aside
                                               : QStringLiteral(" (не удалось отложить его)");
        }
        if (problem)
            *problem = said + u'.';
        return false;
    }
    const std::unique_ptr<K_XMLParser> journal = LoadJournal(dataPath);
    K_XMLParser& doc = *journal;
    // These pointers belong to `doc` and share their index with `recorded`; the removal below
    // finds nodes by the same addresses, so `doc` must not be reloaded in between.
    std::vector<K_XMLNode*> entries;
    entries.reserve(size_t(doc.get_child_nodes_count()));
    for (int i = 0; i < doc.get_child_nodes_count(); ++i)
        entries.push_back(doc.get_child_node(i));
    std::vector<char> recorded;
    // An entry already installed in the catalogue counts as recorded without being a change, so
    // `changed` can be false with every entry in place.
    const bool changed = catalogue.recordEntries(entries, recorded);
    QSet<const K_XMLNode*> notInPlace;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!recorded[i])
            notInPlace.insert(entries[i]);
    }
    // An unreadable journal, or entries whose files never arrived: nothing to keep.
    if (settle && (!notInPlace.isEmpty() || doc.get_child_nodes_count() == 0)) {
        // Recorded entries stay, since the catalogue is not saved yet: of three entries with one
        // not in place, two remain for the next replay.
        RemoveEntries(doc, [&](K_XMLNode* e) { return notInPlace.contains(e); });
        SaveJournal(doc, dataPath, nullptr);
    }
    return changed;
}

void SettleInstallJournal(const TOrviVersionMgr& catalogue, const QString& dataPath)
{
    if (!QFileInfo::exists(JournalPath(dataPath)))
        return;
    const std::unique_ptr<K_XMLParser> journal = LoadJournal(dataPath);
    K_XMLParser& doc = *journal;
    const bool removed = RemoveEntries(doc, [&](K_XMLNode* e) {
        const TOrviApp* app = catalogue.getApp(e->get_attribute_value(QStringLiteral("start")));
        return app && app->getVersion(VersionOf(e), true);
    });
    // The second condition also deletes a journal that has no entries or could not be read.
    if (removed || doc.get_child_nodes_count() == 0)
        SaveJournal(doc, dataPath, nullptr);
}
