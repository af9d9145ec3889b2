// A stand-in application library for the launch loop tests. It records every call with its
// arguments, one line each, in the file named by ORVI_FIXTURE_LOG, and its exitApp returns the
// n-th number of ORVI_FIXTURE_EXIT ("5,0": 5 on the first run, 0 afterwards). Built with g++,
// its std::to_string brings unique symbols, so that it stays mapped after it is unloaded, as
// publishers' libraries do.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string ToUtf8(const char16_t* text)
{
    std::string out;
    for (const char16_t* p = text; *p; ++p) {
        char32_t c = *p;
        if (c >= 0xD800 && c < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void Record(const std::string& line)
{
    if (const char* log = std::getenv("ORVI_FIXTURE_LOG")) {
        std::ofstream out(log, std::ios::app | std::ios::binary);
        out << line << '\n';
    }
}

int PreviousExits()
{
    const char* log = std::getenv("ORVI_FIXTURE_LOG");
    if (!log)
        return 0;
    std::ifstream in(log, std::ios::binary);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        n += line == "exitApp";
    return n;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void setAppParams(const char16_t* openFile, const char16_t* helpFile)
{
    Record("setAppParams|" + ToUtf8(openFile) + "|" + ToUtf8(helpFile) + "|" +
           std::to_string(std::char_traits<char16_t>::length(openFile)));
}

__attribute__((visibility("default"))) void runApp()
{
    Record(std::string("runApp|") + RECORDING_APP_NAME);
}

__attribute__((visibility("default"))) int32_t exitApp()
{
    const int run = PreviousExits();
    Record("exitApp");
    const char* codes = std::getenv("ORVI_FIXTURE_EXIT");
    std::stringstream list(codes ? codes : "0");
    std::string item;
    int32_t code = 0;
    for (int i = 0; i <= run && std::getline(list, item, ','); ++i)
        code = static_cast<int32_t>(std::stoi(item));
    return code;
}
}
