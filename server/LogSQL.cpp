// Log::SQLSetup: the SQL back end that the global configuration asks for.
#include <syslog.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include "Log.h"
#include "config.h"
#include "empressSQL.h"
#include "miniSQL.h"

namespace {

std::string lowered(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

} // namespace

void Log::SQLSetup()
{
    if (lowered(config::globalValue(protocol_ + ".database")) != "true") {
        syslog(LOG_ERR, "%s.Database != true. No SQL logging for this protocol.",
               protocol_.c_str());
        return;
    }
    std::string type = config::globalValue(protocol_ + ".database.type");
    transaction *segment = &segment_->request;
    std::unique_ptr<SQL> backend;
    if (lowered(type) == "msql") {
        backend = std::make_unique<miniSQL>(segment, protocol_);
    } else if (type == "empress") {
        backend = std::make_unique<empressSQL>(segment, protocol_);
    } else {
        syslog(LOG_ERR, "database %s is not supported", type.c_str());
        return;
    }
    // The device processes of a protocol set up at about the same time, and
    // the self-tests of one would meet the test row (a fixed key) of another,
    // or a table another just created. They take turns on the lock of the
    // protocol's first merchant, whose files every one of them holds open.
    std::optional<MerchantLock> turn;
    if (!merchantInfoMap_.empty())
        turn.emplace(merchantInfoMap_.begin()->second.successFd);
    // A back end that fails either step is destroyed here and never used.
    backend->openDatabase();
    backend->verifyDatabase();
    sqlSet_.insert(backend.get());
    backend.release();
}
