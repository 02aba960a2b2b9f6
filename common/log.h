// Messages of the plug-ins and of the daemon's request reader: LOG_ERR, with every
// card number masked and every control byte escaped as the daemon escapes
// client text ("\n", "\x1b"), so that no line can be split or carry terminal
// escapes.
#pragma once

namespace tolv {

void logErr(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tolv
