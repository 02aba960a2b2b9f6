/*
 * Formats a printf-style message into 1024 bytes, masks card numbers in it and sends it to syslog
 * at LOG_ERR.
 */
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include <syslog.h>

#include "mask.h"

namespace tolv {

void logErr(const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ::syslog(LOG_ERR, "%s", maskCardNumbers(text).c_str());
}

}  // namespace tolv
