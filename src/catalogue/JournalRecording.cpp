#include "catalogue/CatalogueXml.h"
#include "catalogue/OrviVersionMgr.h"
#include "core/KelXMLParser.h"

#include <QSet>

#include <algorithm>
#include <vector>

using namespace CatalogueXml;

// ---------------------------------------------------------------------------------------------
// TOrviVersionMgr: recording the versions the install journal names

bool TOrviVersionMgr::recordEntry(K_XMLNode* appElement)
{
    std::vector<char> recorded;
    recordEntries({appElement}, recorded);
    return recorded.front() != 0;
}

namespace {

// What recording journal entries did to one application.
struct TTouched
{
    QSet<QString> installed; // numbers whose first version is installed, as getVersion finds them
    bool hadNone = false;
    TOrviAppVersion* first = nullptr;       // the first recorded here
    TOrviAppVersion* makeDefault = nullptr; // the last recorded here that asks to be the default
};

TTouched& TouchedState(QHash<TOrviApp*, TTouched>& touched, TOrviApp* app)
{
    auto found = touched.find(app);
    if (found != touched.end())
        return *found;
    TTouched state;
    QSet<QString> seen;
    for (int i = 0; i < app->getChildrenCount(); ++i) {
        auto* version = static_cast<TOrviAppVersion*>(app->getChild(i));
        const QString number = version->getVersion();
        if (!seen.contains(number) && version->isInstalled())
            state.installed.insert(number);
        seen.insert(number);
    }
    state.hadNone = state.installed.isEmpty();
    return *touched.insert(app, state);
}

} // namespace

TOrviAppVersion* TOrviVersionMgr::recordIntactVersion(K_XMLNode* appElement, K_XMLNode* versionElement,
                                                      TOrviApp*& app)
{
    // Every file of the version must be in place and intact; a version half in place is not
    // recorded, and nothing is deleted here. The application's own files are kept as a load
    // keeps them: those that are there.
    TIntegrityReport report;
    report.deleteDamaged = false;
    TIntegrityStats unused;
    TIntegrityChecker checker(&report, unused, m_checkedFolders, 0);
    m_check = &checker;
    const auto versionIntact = [&] {
        return std::none_of(report.problems.begin(), report.problems.end(),
                            [&](const TIntegrityReport::Problem& p) { return !p.version.isEmpty(); });
    };
    TOrviAppVersion* version = nullptr;
    if (!app) {
        auto fresh = std::make_unique<TOrviApp>(this);
        if (fresh->init(appElement) && versionIntact()) {
            app = fresh.get();
            appendChild(std::move(fresh));
            version = app->getVersion(versionElement->get_attribute_value(AttrValue), true);
        }
    } else {
        auto added = std::make_unique<TOrviAppVersion>(app);
        if (added->init(versionElement) && versionIntact()) {
            version = added.get();
            app->appendChild(std::move(added));
        }
    }
    m_check = nullptr;
    return version;
}

bool TOrviVersionMgr::recordEntries(const std::vector<K_XMLNode*>& appElements, std::vector<char>& recorded)
{
    recorded.assign(appElements.size(), 0);
    // Lookups by hash and one sort at the end: a long journal costs linear time, not a scan of
    // the catalogue per entry.
    QHash<QString, TOrviApp*> apps; // the first application of each code, as getApp finds it
    for (auto it = m_children.rbegin(); it != m_children.rend(); ++it) {
        if ((*it)->kind() == Kind::App)
            apps.insert(static_cast<TOrviApp*>(it->get())->getStartCode(), static_cast<TOrviApp*>(it->get()));
    }
    QHash<TOrviApp*, TTouched> touched;
    bool changed = false;
    for (size_t i = 0; i < appElements.size(); ++i) {
        K_XMLNode* appElement = appElements[i];
        K_XMLNode* versionElement =
            appElement ? appElement->get_first_child_node_by_name(ElemVersion) : nullptr;
        if (!versionElement)
            continue;
        const QString number = versionElement->get_attribute_value(AttrValue);
        const QString code = appElement->get_attribute_value(AttrStart);
        TOrviApp* app = apps.value(code);
        if (app && TouchedState(touched, app).installed.contains(number)) {
            recorded[i] = 1;
            continue;
        }
        const bool freshApp = !app;
        TOrviAppVersion* version = recordIntactVersion(appElement, versionElement, app);
        if (freshApp && app)
            apps.insert(code, app);
        if (!version || !version->isInstalled())
            continue;
        recorded[i] = 1;
        changed = true;
        if (freshApp)
            touched.insert(app, TTouched{{}, true, nullptr, nullptr});
        TTouched& state = TouchedState(touched, app);
        state.installed.insert(number);
        if (!state.first)
            state.first = version;
        if (versionElement->get_attribute_value(QStringLiteral("make_default")) == u"1")
            state.makeDefault = version;
    }
    for (auto it = touched.begin(); it != touched.end(); ++it) {
        // As one by one: the last that asked to be the default, else the first version of an
        // application that had none installed.
        if (TOrviAppVersion* chosen = it->makeDefault ? it->makeDefault : it->hadNone ? it->first : nullptr)
            chosen->setDefault();
        if (it->first)
            it.key()->sortChildren();
    }
    if (changed) {
        sortChildren();
        setModified();
    }
    return changed;
}
