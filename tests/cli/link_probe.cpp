// A program built from one library alone, so that the link check sees that library's whole link
// interface in the shared libraries the program needs.
#include PROBE_HEADER

int main()
{
    // Taking the entry point keeps the library's code in the program.
    auto* volatile entry = &PROBE_ENTRY;
    return entry == nullptr;
}
