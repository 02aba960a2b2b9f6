#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <syslog.h>

#include "mask.h"
#include "printable.h"

namespace tolv {

void logErr(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    char small[1024];
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string text;
    if (n >= static_cast<int>(sizeof small)) {
        // A whole success log, say: logged whole, as the line it is.
        std::vector<char> big(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(big.data(), big.size(), format, again);
        text.assign(big.data(), static_cast<std::size_t>(n));
    } else if (n > 0) {
        text.assign(small, static_cast<std::size_t>(n));
    }
    va_end(again);
    // Masked while the control bytes still part the fields, then escaped.
    ::syslog(LOG_ERR, "%s", printable(maskCardNumbers(text)).c_str());
}

}  // namespace tolv
