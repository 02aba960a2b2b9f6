// Apart from the line code, so that a program using only the line needs no
// configuration tables.
#include "config.h"
#include "deadline.h"
#include "line.h"

namespace tolv {

unsigned configuredLimit(bool batchClose)
{
    auto value = config::GlobalConfigMap_.find(batchClose ? kBatchCloseLimitKey : kTransactionLimitKey);
    return exchangeLimit(value == config::GlobalConfigMap_.end() ? std::string() : value->second, batchClose);
}

}  // namespace tolv
