/*
 * Fills a pattern's placeholders from left to right; those left once the arguments run out stay as
 * written, and surplus arguments are ignored.
 */
#include "core/rpc/ngErrors.h"

namespace kastelo
{

std::string FormatMessage(const char* pattern, std::initializer_list<std::string> args)
{
    std::string out;
    auto next = args.begin();
    for (const char* p = pattern; *p; ++p) {
        if (p[0] == '%' && (p[1] == 's' || p[1] == 'd') && next != args.end()) {
            out += *next++;
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

} // namespace kastelo
