#pragma once

#include <QString>

#include <array>
#include <optional>
#include <vector>

// Version numbers are four decimal integers a.b.c.d.

// A decimal 32-bit integer with an optional sign and nothing else around it.
bool TryStrToInt(QStringView text, qint32& value);

// The four parts of a strict four-part number (ASCII digits only, nothing empty), or nothing.
std::optional<std::array<QString, 4>> SplitVersionNumber(const QString& version);

// 0 when either text is malformed, 1 when a is lower than b, 2 when a is greater or equal.
int CompareVersions(const QString& a, const QString& b);

// Whether sort name a may stand before b: version numbers from the highest down, other
// names alphabetically upwards ignoring case.
bool InSortOrder(const QString& a, const QString& b);

// A sort name prepared once, so that ordering long lists does not redo the text work.
class TSortKey
{
public:
    explicit TSortKey(const QString& sortName);
    // The same answer as InSortOrder on the two original texts.
    static bool inOrder(const TSortKey& a, const TSortKey& b);

private:
    bool m_isVersion = false;
    std::array<qint32, 4> m_parts{};
    std::array<bool, 4> m_partOk{};
    QString m_upper;
};
