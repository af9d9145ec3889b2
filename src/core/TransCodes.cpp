/*
 * Turns special characters into HTML entities and back, and formats byte counts as short text.
 * Full encoding and decoding share one lookup, built from EntityTable on first use: encoding goes
 * from character to row, decoding from name or numeric form to character. Basic encoding handles
 * four characters and needs no table. Encoders and decoder walk the text once, copying unchanged
 * stretches in one piece with replacements between them. Table codes must stay unique and within
 * kLastCode, and the order of rows sharing a name decides what that name decodes to.
 */
#include "TransCodes.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// clang-format off
const std::array<TEntityRow, 310> EntityTable = {{
    // HTML 4 entities; "&nbsp;" is a plain space here, written back as "&#160;".
    {"&quot;", "&#34;", 0x0022},
    {"&amp;", "&#38;", 0x0026},
    {"&lt;", "&#60;", 0x003C},
    {"&gt;", "&#62;", 0x003E},
    {"&nbsp;", "&#160;", 0x0020},
    {"&iexcl;", "&#161;", 0x00A1},
    {"&cent;", "&#162;", 0x00A2},
    {"&pound;", "&#163;", 0x00A3},
    {"&curren;", "&#164;", 0x00A4},
    {"&yen;", "&#165;", 0x00A5},
    {"&brvbar;", "&#166;", 0x00A6},
    {"&sect;", "&#167;", 0x00A7},
    {"&uml;", "&#168;", 0x00A8},
    {"&copy;", "&#169;", 0x00A9},
    {"&ordf;", "&#170;", 0x00AA},
    {"&laquo;", "&#171;", 0x00AB},
    {"&not;", "&#172;", 0x00AC},
    {"&shy;", "&#173;", 0x00AD},
    {"&reg;", "&#174;", 0x00AE},
    {"&macr;", "&#175;", 0x00AF},
    {"&deg;", "&#176;", 0x00B0},
    {"&plusmn;", "&#177;", 0x00B1},
    {"&sup2;", "&#178;", 0x00B2},
    {"&sup3;", "&#179;", 0x00B3},
    {"&acute;", "&#180;", 0x00B4},
    {"&micro;", "&#181;", 0x00B5},
    {"&para;", "&#182;", 0x00B6},
    {"&middot;", "&#183;", 0x00B7},
    {"&cedil;", "&#184;", 0x00B8},
    {"&sup1;", "&#185;", 0x00B9},
    {"&ordm;", "&#186;", 0x00BA},
    {"&raquo;", "&#187;", 0x00BB},
    {"&frac14;", "&#188;", 0x00BC},
    {"&frac12;", "&#189;", 0x00BD},
    {"&frac34;", "&#190;", 0x00BE},
    {"&iquest;", "&#191;", 0x00BF},
    {"&Agrave;", "&#192;", 0x00C0},
    {"&Aacute;", "&#193;", 0x00C1},
    {"&Acirc;", "&#194;", 0x00C2},
    {"&Atilde;", "&#195;", 0x00C3},
    {"&Auml;", "&#196;", 0x00C4},
    {"&Aring;", "&#197;", 0x00C5},
    {"&AElig;", "&#198;", 0x00C6},
    {"&Ccedil;", "&#199;", 0x00C7},
    {"&Egrave;", "&#200;", 0x00C8},
    {"&Eacute;", "&#201;", 0x00C9},
    {"&Ecirc;", "&#202;", 0x00CA},
    {"&Euml;", "&#203;", 0x00CB},
    {"&Igrave;", "&#204;", 0x00CC},
    {"&Iacute;", "&#205;", 0x00CD},
    {"&Icirc;", "&#206;", 0x00CE},
    {"&Iuml;", "&#207;", 0x00CF},
    {"&ETH;", "&#208;", 0x00D0},
    {"&Ntilde;", "&#209;", 0x00D1},
    {"&Ograve;", "&#210;", 0x00D2},
    {"&Oacute;", "&#211;", 0x00D3},
    {"&Ocirc;", "&#212;", 0x00D4},
    {"&Otilde;", "&#213;", 0x00D5},
    {"&Ouml;", "&#214;", 0x00D6},
    {"&times;", "&#215;", 0x00D7},
    {"&Oslash;", "&#216;", 0x00D8},
    {"&Ugrave;", "&#217;", 0x00D9},
    {"&Uacute;", "&#218;", 0x00DA},
    {"&Ucirc;", "&#219;", 0x00DB},
    {"&Uuml;", "&#220;", 0x00DC},
    {"&Yacute;", "&#221;", 0x00DD},
    {"&THORN;", "&#222;", 0x00DE},
    {"&agrave;", "&#224;", 0x00E0},
    {"&aacute;", "&#225;", 0x00E1},
    {"&acirc;", "&#226;", 0x00E2},
    {"&atilde;", "&#227;", 0x00E3},
    {"&auml;", "&#228;", 0x00E4},
    {"&aring;", "&#229;", 0x00E5},
    {"&aelig;", "&#230;", 0x00E6},
    {"&ccedil;", "&#231;", 0x00E7},
    {"&egrave;", "&#232;", 0x00E8},
    {"&eacute;", "&#233;", 0x00E9},
    {"&ecirc;", "&#234;", 0x00EA},
    {"&euml;", "&#235;", 0x00EB},
    {"&igrave;", "&#236;", 0x00EC},
    {"&iacute;", "&#237;", 0x00ED},
    {"&icirc;", "&#238;", 0x00EE},
    {"&iuml;", "&#239;", 0x00EF},
    {"&eth;", "&#240;", 0x00F0},
    {"&ntilde;", "&#241;", 0x00F1},
    {"&ograve;", "&#242;", 0x00F2},
    {"&oacute;", "&#243;", 0x00F3},
    {"&ocirc;", "&#244;", 0x00F4},
    {"&otilde;", "&#245;", 0x00F5},
    {"&ouml;", "&#246;", 0x00F6},
    {"&divide;", "&#247;", 0x00F7},
    {"&oslash;", "&#248;", 0x00F8},
    {"&ugrave;", "&#249;", 0x00F9},
    {"&uacute;", "&#250;", 0x00FA},
    {"&ucirc;", "&#251;", 0x00FB},
    {"&uuml;", "&#252;", 0x00FC},
    {"&yacute;", "&#253;", 0x00FD},
    {"&thorn;", "&#254;", 0x00FE},
    {"&yuml;", "&#255;", 0x00FF},
    {"&OElig;", "&#338;", 0x0152},
    {"&oelig;", "&#339;", 0x0153},
    {"&Scaron;", "&#352;", 0x0160},
    {"&scaron;", "&#353;", 0x0161},
    {"&Yuml;", "&#376;", 0x0178},
    {"&fnof;", "&#402;", 0x0192},
    {"&circ;", "&#710;", 0x02C6},
    {"&tilde;", "&#732;", 0x02DC},
    {"&Alpha;", "&#913;", 0x0391},
    {"&Beta;", "&#914;", 0x0392},
    {"&Gamma;", "&#915;", 0x0393},
    {"&Delta;", "&#916;", 0x0394},
    {"&Epsilon;", "&#917;", 0x0395},
    {"&Zeta;", "&#918;", 0x0396},
    {"&Eta;", "&#919;", 0x0397},
    {"&Theta;", "&#920;", 0x0398},
    {"&Iota;", "&#921;", 0x0399},
    {"&Kappa;", "&#922;", 0x039A},
    {"&Lambda;", "&#923;", 0x039B},
    {"&Mu;", "&#924;", 0x039C},
    {"&Nu;", "&#925;", 0x039D},
    {"&Xi;", "&#926;", 0x039E},
    {"&Omicron;", "&#927;", 0x039F},
    {"&Pi;", "&#928;", 0x03A0},
    {"&Rho;", "&#929;", 0x03A1},
    {"&Sigma;", "&#931;", 0x03A3},
    {"&Tau;", "&#932;", 0x03A4},
    {"&Upsilon;", "&#933;", 0x03A5},
    {"&Phi;", "&#934;", 0x03A6},
    {"&Chi;", "&#935;", 0x03A7},
    {"&Psi;", "&#936;", 0x03A8},
    {"&Omega;", "&#937;", 0x03A9},
    {"&alpha;", "&#945;", 0x03B1},
    {"&beta;", "&#946;", 0x03B2},
    {"&gamma;", "&#947;", 0x03B3},
    {"&delta;", "&#948;", 0x03B4},
    {"&epsilon;", "&#949;", 0x03B5},
    {"&zeta;", "&#950;", 0x03B6},
    {"&eta;", "&#951;", 0x03B7},
    {"&theta;", "&#952;", 0x03B8},
    {"&iota;", "&#953;", 0x03B9},
    {"&kappa;", "&#954;", 0x03BA},
    {"&lambda;", "&#955;", 0x03BB},
    {"&mu;", "&#956;", 0x03BC},
    {"&nu;", "&#957;", 0x03BD},
    {"&xi;", "&#958;", 0x03BE},
    {"&omicron;", "&#959;", 0x03BF},
    {"&pi;", "&#960;", 0x03C0},
    {"&rho;", "&#961;", 0x03C1},
    {"&sigmaf;", "&#962;", 0x03C2},
    {"&sigma;", "&#963;", 0x03C3},
    {"&tau;", "&#964;", 0x03C4},
    {"&upsilon;", "&#965;", 0x03C5},
    {"&phi;", "&#966;", 0x03C6},
    {"&chi;", "&#967;", 0x03C7},
    {"&psi;", "&#968;", 0x03C8},
    {"&omega;", "&#969;", 0x03C9},
    {"&thetasym;", "&#977;", 0x03D1},
    {"&upsih;", "&#978;", 0x03D2},
    {"&piv;", "&#982;", 0x03D6},
    {"&ndash;", "&#8211;", 0x2013},
    {"&mdash;", "&#8212;", 0x2014},
    {"&lsquo;", "&#8216;", 0x2018},
    {"&rsquo;", "&#8217;", 0x2019},
    {"&sbquo;", "&#8218;", 0x201A},
    {"&ldquo;", "&#8220;", 0x201C},
    {"&rdquo;", "&#8221;", 0x201D},
    {"&bdquo;", "&#8222;", 0x201E},
    {"&dagger;", "&#8224;", 0x2020},
    {"&Dagger;", "&#8225;", 0x2021},
    {"&bull;", "&#8226;", 0x2022},
    {"&hellip;", "&#8230;", 0x2026},
    {"&permil;", "&#8240;", 0x2030},
    {"&prime;", "&#8242;", 0x2032},
    {"&Prime;", "&#8243;", 0x2033},
    {"&lsaquo;", "&#8249;", 0x2039},
    {"&rsaquo;", "&#8250;", 0x203A},
    {"&oline;", "&#8254;", 0x203E},
    {"&frasl;", "&#8260;", 0x2044},
    {"&euro;", "&#8364;", 0x20AC},
    {"&trade;", "&#8482;", 0x2122},
    {"&larr;", "&#8592;", 0x2190},
    {"&uarr;", "&#8593;", 0x2191},
    {"&rarr;", "&#8594;", 0x2192},
    {"&darr;", "&#8595;", 0x2193},
    {"&harr;", "&#8596;", 0x2194},
    {"&crarr;", "&#8629;", 0x21B5},
    {"&lArr;", "&#8656;", 0x21D0},
    {"&uArr;", "&#8657;", 0x21D1},
    {"&rArr;", "&#8658;", 0x21D2},
    {"&dArr;", "&#8659;", 0x21D3},
    {"&hArr;", "&#8660;", 0x21D4},
    {"&forall;", "&#8704;", 0x2200},
    {"&part;", "&#8706;", 0x2202},
    {"&exist;", "&#8707;", 0x2203},
    {"&empty;", "&#8709;", 0x2205},
    {"&nabla;", "&#8711;", 0x2207},
    {"&isin;", "&#8712;", 0x2208},
    {"&notin;", "&#8713;", 0x2209},
    {"&ni;", "&#8715;", 0x220B},
    {"&prod;", "&#8719;", 0x220F},
    {"&sum;", "&#8721;", 0x2211},
    {"&minus;", "&#8722;", 0x2212},
    {"&lowast;", "&#8727;", 0x2217},
    {"&radic;", "&#8730;", 0x221A},
    {"&prop;", "&#8733;", 0x221D},
    {"&infin;", "&#8734;", 0x221E},
    {"&ang;", "&#8736;", 0x2220},
    {"&and;", "&#8743;", 0x2227},
    {"&or;", "&#8744;", 0x2228},
    {"&cap;", "&#8745;", 0x2229},
    {"&cup;", "&#8746;", 0x222A},
    {"&int;", "&#8747;", 0x222B},
    {"&there4;", "&#8756;", 0x2234},
    {"&sim;", "&#8764;", 0x223C},
    {"&cong;", "&#8773;", 0x2245},
    {"&asymp;", "&#8776;", 0x2248},
    {"&ne;", "&#8800;", 0x2260},
    {"&equiv;", "&#8801;", 0x2261},
    {"&le;", "&#8804;", 0x2264},
    {"&ge;", "&#8805;", 0x2265},
    {"&sub;", "&#8834;", 0x2282},
    {"&sup;", "&#8835;", 0x2283},
    {"&nsub;", "&#8836;", 0x2284},
    {"&sube;", "&#8838;", 0x2286},
    {"&supe;", "&#8839;", 0x2287},
    {"&oplus;", "&#8853;", 0x2295},
    {"&otimes;", "&#8855;", 0x2297},
    {"&perp;", "&#8869;", 0x22A5},
    {"&sdot;", "&#8901;", 0x22C5},
    {"&lceil;", "&#8968;", 0x2308},
    {"&rceil;", "&#8969;", 0x2309},
    {"&lfloor;", "&#8970;", 0x230A},
    {"&rfloor;", "&#8971;", 0x230B},
    {"&lang;", "&#9001;", 0x2329},
    {"&rang;", "&#9002;", 0x232A},
    {"&loz;", "&#9674;", 0x25CA},
    {"&spades;", "&#9824;", 0x2660},
    {"&clubs;", "&#9827;", 0x2663},
    {"&hearts;", "&#9829;", 0x2665},
    {"&diams;", "&#9830;", 0x2666},
    // Cyrillic: the Latin-1 name whose code equals the letter's code page 1251 byte.
    {"&Agrave;", "&#1040;", 0x0410},
    {"&Aacute;", "&#1041;", 0x0411},
    {"&Acirc;", "&#1042;", 0x0412},
    {"&Atilde;", "&#1043;", 0x0413},
    {"&Auml;", "&#1044;", 0x0414},
    {"&Aring;", "&#1045;", 0x0415},
    {"&AElig;", "&#1046;", 0x0416},
    {"&Ccedil;", "&#1047;", 0x0417},
    {"&Egrave;", "&#1048;", 0x0418},
    {"&Eacute;", "&#1049;", 0x0419},
    {"&Ecirc;", "&#1050;", 0x041A},
    {"&Euml;", "&#1051;", 0x041B},
    {"&Igrave;", "&#1052;", 0x041C},
    {"&Iacute;", "&#1053;", 0x041D},
    {"&Icirc;", "&#1054;", 0x041E},
    {"&Iuml;", "&#1055;", 0x041F},
    {"&ETH;", "&#1056;", 0x0420},
    {"&Ntilde;", "&#1057;", 0x0421},
    {"&Ograve;", "&#1058;", 0x0422},
    {"&Oacute;", "&#1059;", 0x0423},
    {"&Ocirc;", "&#1060;", 0x0424},
    {"&Otilde;", "&#1061;", 0x0425},
    {"&Ouml;", "&#1062;", 0x0426},
    {"&times;", "&#1063;", 0x0427},
    {"&Oslash;", "&#1064;", 0x0428},
    {"&Ugrave;", "&#1065;", 0x0429},
    {"&Uacute;", "&#1066;", 0x042A},
    {"&Ucirc;", "&#1067;", 0x042B},
    {"&Uuml;", "&#1068;", 0x042C},
    {"&Yacute;", "&#1069;", 0x042D},
    {"&THORN;", "&#1070;", 0x042E},
    {"&szlig;", "&#1071;", 0x042F},
    {"&agrave;", "&#1072;", 0x0430},
    {"&aacute;", "&#1073;", 0x0431},
    {"&acirc;", "&#1074;", 0x0432},
    {"&atilde;", "&#1075;", 0x0433},
    {"&auml;", "&#1076;", 0x0434},
    {"&aring;", "&#1077;", 0x0435},
    {"&aelig;", "&#1078;", 0x0436},
    {"&ccedil;", "&#1079;", 0x0437},
    {"&egrave;", "&#1080;", 0x0438},
    {"&eacute;", "&#1081;", 0x0439},
    {"&ecirc;", "&#1082;", 0x043A},
    {"&euml;", "&#1083;", 0x043B},
    {"&igrave;", "&#1084;", 0x043C},
    {"&iacute;", "&#1085;", 0x043D},
    {"&icirc;", "&#1086;", 0x043E},
    {"&iuml;", "&#1087;", 0x043F},
    {"&eth;", "&#1088;", 0x0440},
    {"&ntilde;", "&#1089;", 0x0441},
    {"&ograve;", "&#1090;", 0x0442},
    {"&oacute;", "&#1091;", 0x0443},
    {"&ocirc;", "&#1092;", 0x0444},
    {"&otilde;", "&#1093;", 0x0445},
    {"&ouml;", "&#1094;", 0x0446},
    {"&divide;", "&#1095;", 0x0447},
    {"&oslash;", "&#1096;", 0x0448},
    {"&ugrave;", "&#1097;", 0x0449},
    {"&uacute;", "&#1098;", 0x044A},
    {"&ucirc;", "&#1099;", 0x044B},
    {"&uuml;", "&#1100;", 0x044C},
    {"&yacute;", "&#1101;", 0x044D},
    {"&thorn;", "&#1102;", 0x044E},
    {"&yuml;", "&#1103;", 0x044F},
    {"&uml;", "&#1025;", 0x0401},
    {"&cedil;", "&#1105;", 0x0451},
    {"&Iukcy;", "&#1030;", 0x0406},
    {"&Ubrcy;", "&#1038;", 0x040E},
    {"&iukcy;", "&#1110;", 0x0456},
    {"&ubrcy;", "&#1118;", 0x045E},
}};
// clang-format on

namespace {

// The highest code in EntityTable, that of "&diams;". It sizes rowByCode and bounds the reads from
// it, so a row with a higher code needs this raised first, or BuildLookup would write past the
// array.
constexpr char16_t kLastCode = 0x2666;

// Both directions of the table, filled once by BuildLookup and only read afterwards. The keys of
// byText are views into the strings of `storage`, so the two must stay together: a copy of the
// struct would have a map still pointing at the original's strings.
struct EntityLookup
{
    // Row index by character code, -1 when no row has the code.
    std::array<qint16, kLastCode + 1> rowByCode{};
    // Name or numeric form -> character. Later rows replace earlier ones, which gives the
    // "search from the last row" rule in one step.
    std::unordered_map<std::u16string_view, char16_t> byText;
    // Both texts of each row as UTF-16: row i has its name at 2 * i and its numeric form at 2 * i
    // + 1, so row 0 gives "&quot;" at 0 and "&#34;" at 1.
    std::vector<std::u16string> storage;
    // Length in UTF-16 units of the longest text, "&" and ";" included. With this table it is 10,
    // from "&thetasym;".
    qsizetype longest = 0;
};

// Two passes: the first stores the texts and indexes the rows by code, the second fills the map.
// Keying the map only once all texts are stored keeps its views valid even if the vector had to
// reallocate on the way.
EntityLookup BuildLookup()
{
    EntityLookup l;
    // Zero is a real row index, that of "&quot;", so slots without a row need another mark.
    l.rowByCode.fill(-1);
    l.storage.reserve(EntityTable.size() * 2);
    for (size_t i = 0; i < EntityTable.size(); ++i) {
        const TEntityRow& row = EntityTable[i];
        // Codes are unique in the table, so no slot is written twice, and the last index, 309,
        // fits in a qint16.
        l.rowByCode[row.code] = qint16(i);
        for (const char* text : {row.name, row.numeric}) {
            // The table's texts are plain ASCII, so widening each char to one char16_t gives the
            // right UTF-16.
            l.storage.emplace_back(text, text + std::strlen(text));
            l.longest = std::max<qsizetype>(l.longest, qsizetype(l.storage.back().size()));
        }
    }
    // Views into `storage`, which no longer grows.
    for (size_t i = 0; i < EntityTable.size(); ++i) {
        // Assigning through operator[] overwrites, where insert would keep the first entry.
        // "&Agrave;" is mapped to U+00C0 and later, by its Cyrillic row, to U+0410, while "&#192;"
        // keeps U+00C0.
        l.byText[l.storage[2 * i]] = EntityTable[i].code;
        l.byText[l.storage[2 * i + 1]] = EntityTable[i].code;
    }
    // Built in place or moved: a moved vector hands over its buffer, so the strings keep their
    // addresses and the views in byText stay valid.
    return l;
}

const EntityLookup& Lookup()
{
    // A local static is initialised once, at the first call, even when several threads arrive
    // together; after that it is only read.
    static const EntityLookup lookup = BuildLookup();
    return lookup;
}

// Next occurrence of `c` at or after `from`, for callers whose `from` never moves back: each
// character is scanned once however often the caller asks.
class ForwardFinder
{
public:
    // Keeps a view, not a copy, so the characters must outlive the finder.
    ForwardFinder(QStringView text, char16_t c) : m_text(text), m_char(c) {}
    // Scans only when nothing is remembered or the remembered hit lies before `from`. In "a;b;"
    // next(0) finds 1, next(1) returns it without a scan, and next(2) scans on to 3. A result of
    // -1 is final, since a later start cannot find what an earlier one did not.
    qsizetype next(qsizetype from)
    {
        if (m_found == kUnknown || (m_found >= 0 && m_found < from))
            m_found = m_text.indexOf(QChar(m_char), from);
        return m_found;
    }

private:
    // Must differ from -1, which indexOf returns for "no match" and which counts as a finished
    // answer here.
    static constexpr qsizetype kUnknown = -2;
    QStringView m_text;
    char16_t m_char;
    qsizetype m_found = kUnknown;
};

} // namespace

// `start` is the first character not yet copied. For "a<b" the run "a" goes out when "<" is
// reached, then "&lt;", and the closing append adds "b". Text without any of the four characters
// is appended in a single call.
void AppendBasicEntities(QString& out, QStringView text)
{
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const char* replacement = nullptr;
        switch (c) {
        case u'&':
            replacement = "&amp;";
            break;
        case u'"':
            replacement = "&quot;";
            break;
        case u'<':
            replacement = "&lt;";
            break;
        case u'>':
            replacement = "&gt;";
            break;
        default:
            // Continues the for loop, not the switch: the character stays in the current run and
            // is copied with it later.
            continue;
        }
        out.append(text.sliced(start, i - start));
        out.append(QLatin1StringView(replacement));
        start = i + 1;
    }
    // When the last character was replaced, `start` equals the size and this appends an empty
    // view.
    out.append(text.sliced(start));
}

// Copies runs as AppendBasicEntities does but takes the replacements from the table. U+00A9
// becomes "&copy;", and U+0410 becomes "&Agrave;", which decodes to U+0410 again. A plain space
// has a row too, so "a b" comes out as "a&nbsp;b".
void AppendEntities(QString& out, QStringView text)
{
    const EntityLookup& l = Lookup();
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        // The kLastCode test must precede the array access, which would otherwise run past the end
        // for higher codes, surrogates included. The tests before it keep round trips intact:
        // U+00C0 written as "&Agrave;" would come back as U+0410.
        if (c == 0xA8 || c == 0xB8 || (c >= 0xC0 && c <= 0xFF) || c > kLastCode || l.rowByCode[c] < 0)
            continue;
        out.append(text.sliced(start, i - start));
        out.append(QLatin1StringView(EntityTable[size_t(l.rowByCode[c])].name));
        start = i + 1;
    }
    out.append(text.sliced(start));
}

QString EncodeBasicEntities(QStringView text)
{
    QString out;
    // A lower bound: each replacement is longer than the one character it stands for, so the
    // string may still grow.
    out.reserve(text.size());
    AppendBasicEntities(out, text);
    return out;
}

QString EncodeEntities(QStringView text)
{
    QString out;
    out.reserve(text.size());
    AppendEntities(out, text);
    return out;
}

// `pos` is the first character not yet handled. "a&amp;b" gives "a", then "&" for positions 1 to
// 5, then "b". Output is not scanned again, so "&amp;lt;" becomes "&lt;" and stays that way.
QString DecodeEntities(QStringView text)
{
    ForwardFinder amps(text, u'&');
    ForwardFinder semicolons(text, u';');
    // Tested before Lookup is called, so text without references does not cause the table to be
    // built.
    if (amps.next(0) < 0)
        return text.toString();

    const EntityLookup& l = Lookup();
    QString out;
    out.reserve(text.size());
    qsizetype pos = 0;
    for (;;) {
        const qsizetype amp = amps.next(pos);
        if (amp < 0) {
            out.append(text.sliced(pos));
            break;
        }
        out.append(text.sliced(pos, amp - pos));
        pos = amp;
        // The finder remembers this position between rounds; otherwise a long row of "&" before
        // one distant ";" would be scanned to its end for each "&".
        const qsizetype semicolon = semicolons.next(pos);
        // With no ";" left, no later "&" can be completed either, so the whole rest is copied.
        if (semicolon < 0) {
            out.append(text.sliced(pos));
            break;
        }
        // Another "&" before the ";": this one is not a reference and passes through.
        const qsizetype second = amps.next(pos + 1);
        // Moving on to `second` gives the inner reference its turn: in "&x&lt;" the "&x" is
        // copied, and the next round reads "&lt;".
        if (second >= 0 && second < semicolon) {
            out.append(text.sliced(pos, second - pos));
            pos = second;
            continue;
        }
        // Includes both "&" and ";", as the keys of byText do.
        const QStringView candidate = text.sliced(pos, semicolon + 1 - pos);
        pos = semicolon + 1;
        // A stretch longer than the longest key cannot match, so it is not hashed, however far
        // away the ";" was.
        if (candidate.size() <= l.longest) {
            const auto it = l.byText.find(std::u16string_view(candidate.utf16(), size_t(candidate.size())));
            if (it != l.byText.end()) {
                // One UTF-16 unit is enough, since no code in the table exceeds kLastCode.
                out.append(QChar(it->second));
                continue;
            }
        }
        // An unknown reference is kept whole. "&AMP;" ends here, and so do hexadecimal forms such
        // as "&#x26;", because the table lists only decimal ones.
        out.append(candidate);
    }
    return out;
}

QString DecodeEntities(const QString& text)
{
    if (!text.contains(u'&'))
        return text;
    // The explicit view selects the other overload; passing `text` itself would call this one
    // again.
    return DecodeEntities(QStringView(text));
}

// Divides by 1024 until at most 800 remains, so a value moves to the next unit before it needs
// four digits: 800 stays "800 b", while 801 becomes 801 / 1024 = "0.782 k". The largest qint32,
// 2147483647, takes three divisions and gives "2.00 G".
QString FormatFileSize(qint32 size, const QLocale& locale)
{
    static const char* const units[] = {"b", "k", "M", "G", "T", "E"};
    double v = size;
    int i = 0;
    while (v > 800) {
        v /= 1024;
        ++i;
    }
    const QString unit = i < 6 ? QString::fromLatin1(units[i]) : QStringLiteral("?");
    // Without this case zero would fall under v < 1 below and print as "0.000 b".
    if (v == 0)
        return QStringLiteral("0 ") + unit;
    // Keeps about three significant digits: 0.782, 1.50, 15.0, 150. The choice is made before
    // rounding, so 10236 bytes, 9.996 k, print as "10.00 k".
    const int decimals = v < 1 ? 3 : v < 10 ? 2 : v < 100 ? 1 : 0;
    // Only the decimal separator follows the locale: no digit grouping, no native digits.
    QString number = QString::number(v, 'f', decimals);
    // QString::number writes a "." whatever the locale; with no decimals there is none and nothing
    // changes.
    number.replace(u'.', locale.decimalPoint());
    return number + u' ' + unit;
}
