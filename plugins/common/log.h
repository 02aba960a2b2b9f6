// Plug-in messages: LOG_ERR through the device process's syslog, with every
// card number masked.
#pragma once

namespace tolv {

void logErr(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tolv
