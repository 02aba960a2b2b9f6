/*
 * Turns a configured limit into whole seconds, or the transaction or batch-close default when the
 * text is not 1 to kLongestLimit.
 */
#include "deadline.h"

namespace tolv {

unsigned exchangeLimit(const std::string &configured, bool batchClose)
{
    unsigned long seconds = 0;
    for (char c : configured) {
        // Stopping once past the longest limit keeps a long digit string from overflowing.
        if (c < '0' || c > '9' || seconds > kLongestLimit) {
            seconds = 0;
            break;
        }
        seconds = seconds * 10 + static_cast<unsigned long>(c - '0');
    }
    if (seconds == 0 || seconds > kLongestLimit)
        return batchClose ? kBatchCloseLimit : kTransactionLimit;
    return static_cast<unsigned>(seconds);
}

}  // namespace tolv
