// syslog and its fortified form, forwarded to the vsyslog that the test
// program defines, so that the test sees every line the code under test logs.
// Include it in one source file of the program only.
#pragma once

#include <cstdarg>
#include <syslog.h>

extern "C" void syslog(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

extern "C" void __syslog_chk(int priority, int, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}
