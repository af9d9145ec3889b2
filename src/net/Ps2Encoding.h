#pragma once

#include <QString>

// The field text of a text request travels as one form field "ps2": every "=" of the text is
// replaced by the first marker, every "&" by the second. The update server reverses it. The
// markers are a contract with the server: changing them breaks every deployed server.
namespace Ps2 {

inline constexpr char FieldName[] = "ps2";
inline constexpr char EqualsMarker[] = "EQ30571948";
inline constexpr char AmpersandMarker[] = "AN86204153";

// The encoded value alone (what follows "ps2=").
inline QString EncodeValue(const QString& fieldText)
{
    QString value = fieldText;
    value.replace(QLatin1Char('='), QLatin1String(EqualsMarker));
    value.replace(QLatin1Char('&'), QLatin1String(AmpersandMarker));
    return value;
}

// "ps2=" followed by the encoded value; an empty field text gives "ps2=" alone.
inline QString Encode(const QString& fieldText)
{
    return QLatin1String(FieldName) + QLatin1Char('=') + EncodeValue(fieldText);
}

// The field text back from the value of the ps2 field. A field text that itself contained a
// marker cannot be told apart; the markers were chosen so that real field texts do not.
inline QString DecodeValue(const QString& value)
{
    QString text = value;
    text.replace(QLatin1String(AmpersandMarker), QLatin1String("&"));
    text.replace(QLatin1String(EqualsMarker), QLatin1String("="));
    return text;
}

} // namespace Ps2
