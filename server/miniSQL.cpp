// The mSQL back end of the transaction log.
#include "miniSQL.h"

#include <syslog.h>

#include "SQLRow.h"
#include "config.h"
#include "deadline.h"
#include "exceptions.h"
#include "printable.h"

namespace {

// The six statements that prove both tables take, return and drop a row. The
// date '9999' is one no logged row can have.
const char *const selfTests[] = {
    "insert into success(date,keynum) values ('9999',2147483647)",
    "select date from success where date = '9999'",
    "delete from success where date = '9999'",
    "insert into fail(date)values ('9999')",
    "select date from fail where date = '9999'",
    "delete from fail where date = '9999'",
};

// A record's statements, a lost answer's settling and retries all, end
// within what the shutdown gives a device to record.
struct RecordLimit {
    RecordLimit() { msqllayer::setRecordLimit(tolv::kSQLRecordSeconds); }
    ~RecordLimit() { msqllayer::setRecordLimit(0); }
    RecordLimit(const RecordLimit &) = delete;
    RecordLimit &operator=(const RecordLimit &) = delete;
};

} // namespace

miniSQL::miniSQL(transaction *segment, const std::string &protocol)
    : sock_(-1), connected_(false), protocol_(protocol), request_(segment),
      replyText_(reinterpret_cast<DeviceSegment *>(segment)->reply_text),
      hostReply_(&reinterpret_cast<DeviceSegment *>(segment)->host_reply), result_(nullptr),
      row_(nullptr)
{
}

miniSQL::~miniSQL()
{
    if (connected_)
        closeDatabase();
}

std::string miniSQL::quoted(const std::string &value)
{
    std::string out;
    out.reserve(value.size() + 2);
    out += '\'';
    for (char c : value) {
        if (c == '\'' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

void miniSQL::send(const std::string &statement, ErrorCode code)
{
    if (msqlQuery(sock_, statement.c_str()) == -1)
        throw GenericFailed(code, msqlErrMsg);
}

int miniSQL::count(const std::string &lookup)
{
    int n = msqlQuery(sock_, lookup.c_str());
    // A select changes nothing: one whose answer was lost is sent again.
    if (n == -1 && msqllayer::lastFailure() == msqllayer::Failure::answerLost)
        n = msqlQuery(sock_, lookup.c_str());
    return n;
}

void miniSQL::store(const std::string &statement, const std::string &lookup, const std::string &what)
{
    // Rows like this one may be there already (a decline identical to an
    // earlier one in the same second, or one that differs only in letter
    // case, which the table's collation takes for equal): a lost answer is
    // settled by how many there are before the statement and after it.
    int before = 0;
    if (!lookup.empty() && (before = count(lookup)) == -1)
        throw GenericFailed(EX_SQL_FAILED, msqlErrMsg);
    if (msqlQuery(sock_, statement.c_str()) != -1)
        return;
    // A lost answer leaves the statement done or undone for good (the layer
    // ended its session): only a missing row is sent again, once. An update
    // with no lookup marks its row once however often it is sent.
    if (msqllayer::lastFailure() != msqllayer::Failure::answerLost)
        throw GenericFailed(EX_SQL_FAILED, msqlErrMsg);
    std::string lost = msqlErrMsg;
    int after = lookup.empty() ? before : count(lookup);
    if (after == -1)
        throw GenericFailed(EX_SQL_FAILED, msqlErrMsg);
    if (after == before + 1) {
        syslog(LOG_ERR, "mSQL answer lost for %s: %s", what.c_str(), "the row was stored, once");
        return;
    }
    // Rows like it came or went meanwhile: not from the merchant's devices,
    // which store one row at a time under its lock, but by other hands.
    if (after != before)
        throw GenericFailed(EX_SQL_FAILED, lost + "; whether the row was stored cannot be told: rows like it were " +
                                               std::to_string(before) + " before the statement and " +
                                               std::to_string(after) + " after it");
    if (msqlQuery(sock_, statement.c_str()) == -1)
        throw GenericFailed(EX_SQL_FAILED, msqlErrMsg);
    syslog(LOG_ERR, "mSQL answer lost for %s: %s", what.c_str(),
           lookup.empty() ? "the update has been sent again" : "the row was not stored and has been sent again");
}

// A table whose creation lost its answer may be there already: the statement
// is one that can be repeated, and is sent once more when the first try
// failed, so that a lost answer does not fail the device's start.
void miniSQL::create(const char *statement)
{
    if (msqlQuery(sock_, statement) == -1)
        send(statement, EX_CONFIG_SQL_FAILED);
}

void miniSQL::openDatabase()
{
    std::string machine = config::globalValue(protocol_ + ".database.machine");
    if (machine.empty())
        throw GenericFailed(EX_SQL_FAILED,
                            "For mSQL databases, you need both a database.type AND a database.machine");
    sock_ = msqlConnect(machine.c_str());
    if (sock_ == -1)
        throw GenericFailed(EX_CONFIG_SQL_FAILED, msqlErrMsg);
    connected_ = true;
    name = protocol_;
}

void miniSQL::verifyDatabase()
{
    bool found = false;
    if ((result_ = msqlListDBs(sock_)) != nullptr) {
        while ((row_ = msqlFetchRow(result_)) != nullptr)
            if (row_[0] && name == row_[0]) {
                found = true;
                break;
            }
        msqlFreeResult(result_);
        result_ = nullptr;
    }
    if (!found) {
        syslog(LOG_ERR, "Didn't find database");
        throw GenericFailed(EX_NO_DATABASE, "Database " + name +
                                                " doesn't exist. Please see section 'creating "
                                                "databases' in the manual");
    }

    if (msqlSelectDB(sock_, name.c_str()) == -1)
        throw GenericFailed(EX_SQL_FAILED, msqlErrMsg);

    result_ = msqlListTables(sock_);
    row_ = result_ ? msqlFetchRow(result_) : nullptr;
    if (!row_) {
        syslog(LOG_ERR, "No tables in %s, creating", name.c_str());
        if (result_)
            msqlFreeResult(result_);
        result_ = nullptr;
        createSuccessTable();
        createFailTable();
        result_ = msqlListTables(sock_);
        row_ = result_ ? msqlFetchRow(result_) : nullptr;
    }
    // Both tables, listed first, in either order.
    std::string first = row_ && row_[0] ? row_[0] : "";
    row_ = row_ ? msqlFetchRow(result_) : nullptr;
    std::string second = row_ && row_[0] ? row_[0] : "";
    if (result_)
        msqlFreeResult(result_);
    result_ = nullptr;
    row_ = nullptr;
    if (!((first == "success" && second == "fail") || (first == "fail" && second == "success"))) {
        message_ = "Tables missing in ";
        message_ += " database: ";
        message_ += name;
        throw GenericFailed(EX_CONFIG_SQL_FAILED, message_);
    }

    for (const char *statement : selfTests)
        send(statement, EX_CONFIG_SQL_FAILED);
    syslog(LOG_ERR, "mSQL Database and tables passed all tests");
}

// keynum is indexed but not unique: every device of the protocol adds the
// self-test's row with the key 2147483647 as it starts, and the devices start
// together, so a unique key could refuse one device's row and end it. The
// counter keeps the postings' keys unique.
void miniSQL::createSuccessTable()
{
    create("CREATE TABLE IF NOT EXISTS success (\n\tauthorization CHAR(7),\n\tmerchant CHAR(32),\n\tdate CHAR(12),"
           "\n\ttime CHAR(12),\n\tproduct_code int,\n\tkeynum int,\n\tamount CHAR(12),"
           "\n\ttransaction_code CHAR(3),\n\ttransaction_number CHAR(5),\n\tdescription_code "
           "CHAR(5),\n\tcard_number CHAR(17),\n\texpiry CHAR(5),\n\tritid CHAR(16),\n\tltd "
           "CHAR(7),\n\trrn CHAR(13),\n\traci CHAR(1),\n\tauthsc CHAR(1),\n\trcc CHAR(3),\n\tvcc "
           "CHAR(5),\n\ttsn CHAR(5),\n\tINDEX (keynum)\n)");
}

void miniSQL::createFailTable()
{
    create("CREATE TABLE IF NOT EXISTS fail (\n\tmerchant CHAR(32),\n\tcard_number CHAR(17),\n\ttransaction_code "
           "CHAR(3),\n\tamount CHAR(9),\n\texpiry CHAR(5),\n\tresponse CHAR(128),\n\tdate "
           "CHAR(7),\n\ttime CHAR(7),\n\tdescription_code CHAR(5)\n)");
}

void miniSQL::logSuccess(totals *t, int key)
{
    RecordLimit limit;
    sqlrow::Stamp when(hostReply_->time);
    std::string statement =
        "insert into success(merchant,authorization,date,time,amount,product_code,"
        "transaction_code,transaction_number,description_code,card_number,expiry,keynum) values (";
    statement += quoted(sqlrow::field(request_->merchant)) + ",";
    statement += quoted(sqlrow::field(hostReply_->authorization)) + ",";
    statement += quoted(when.date) + ",";
    statement += quoted(when.time) + ",";
    statement += quoted(sqlrow::field(request_->amount)) + ",";
    statement += std::to_string(request_->product_code) + ",";
    statement += quoted(sqlrow::transactionCode(request_->command)) + ",";
    statement += quoted(std::to_string(t->transaction_number)) + ",";
    statement += quoted(sqlrow::field(hostReply_->description_code)) + ",";
    statement += quoted(sqlrow::field(request_->cardnum)) + ",";
    statement += quoted(sqlrow::field(request_->expiry)) + ",";
    statement += std::to_string(key) + ")";
    store(statement, "select keynum from success where keynum = " + std::to_string(key),
          "keynum " + std::to_string(key) + " in table success");
}

void miniSQL::logFail(totals *)
{
    RecordLimit limit;
    sqlrow::Stamp when(hostReply_->time);
    // Column, value, and the width the table cuts the value to where it can
    // be longer than its column (0: it always fits).
    struct Value {
        const char *column;
        std::string literal;
        int width;
    } values[] = {
        {"merchant", quoted(sqlrow::field(request_->merchant)), 0},
        {"card_number", quoted(sqlrow::field(request_->cardnum)), 17},
        {"transaction_code", quoted(sqlrow::transactionCode(request_->command)), 0},
        {"amount", quoted(sqlrow::field(request_->amount)), 9},
        {"expiry", quoted(sqlrow::field(request_->expiry)), 0},
        {"response", quoted(sqlrow::text(replyText_, sizeof(DeviceSegment::reply_text))), 0},
        {"date", quoted(when.date), 0},
        {"time", quoted(when.time), 0},
        {"description_code", quoted(sqlrow::field(hostReply_->description_code)), 0},
    };
    std::string columns, literals, lookup = "select date from fail where ";
    for (const Value &v : values) {
        bool first = columns.empty();
        columns += (first ? "" : ",") + std::string(v.column);
        literals += (first ? "" : ",") + v.literal;
        // The row has no key: rows like it are found by every value as
        // the table stores it.
        lookup += (first ? "" : " and ") + std::string(v.column) + " = " +
                  (v.width ? "left(" + v.literal + "," + std::to_string(v.width) + ")" : v.literal);
    }
    store("insert into fail(" + columns + ") values (" + literals + ")", lookup,
          "merchant " + tolv::printable(request_->merchant) + ", date " + when.date + " and time " + when.time +
              " in table fail");
}

void miniSQL::logVoid(const std::string &key)
{
    RecordLimit limit;
    std::string keynum = std::to_string(sqlrow::keyNumber(key));
    std::string statement = "update success set transaction_code = 'D' where keynum = " + keynum;
    syslog(LOG_ERR, "Success log Query = %s", statement.c_str());
    // Marking a row twice marks it once: nothing to look up.
    store(statement, "", "transaction_code D at keynum " + keynum + " in table success");
}

void miniSQL::closeDatabase()
{
    if (connected_)
        msqlClose(sock_);
    connected_ = false;
    sock_ = -1;
}
