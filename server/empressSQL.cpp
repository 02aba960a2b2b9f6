// The Empress back end of the transaction log.
#include "empressSQL.h"

#include <syslog.h>

#include <cstdio>

#include "SQLRow.h"
#include "config.h"
#include "empress.h"
#include "exceptions.h"

namespace {

// The self-test statements in Empress's own insert form, with the failure
// each one raises. The date 9999 is one no logged row can have.
struct SelfTest {
    const char *statement;
    const char *failure;
};
// verifyDatabase runs these from top to bottom and stops at the first statement whose call returns
// nonzero. Each table's read and delete target the row written by the insert just before them.
const SelfTest selfTests[] = {
    {"insert into success(date,keynum) values '9999',32767;", "Table success failed insert test"},
    {"select date from success where date = '9999';", "Table success failed read test"},
    {"delete from success where date = '9999';", "Table success failed delete test"},
    {"insert into fail(date) values 9999", "Table fail failed insert test"},
    {"select date from fail where date = 9999", "Table fail failed read test"},
    {"delete from fail where date = 9999", "Table fail failed delete test"},
};

} // namespace

// replyText_ and hostReply_ point into the segment's DeviceSegment, and nothing here frees it.
// Both pointers are therefore good only while the segment lives.
empressSQL::empressSQL(transaction *segment, const std::string &protocol)
    : segment_(segment), replyText_(reinterpret_cast<DeviceSegment *>(segment)->reply_text),
      hostReply_(&reinterpret_cast<DeviceSegment *>(segment)->host_reply), totals_(nullptr),
      protocol_(protocol), databasePath_(), status_(0)
{
    msinit();
    mxerret = 1;
    // With working dir "/var/tolvane" and protocol "visa", name becomes "/var/tolvane/visa", the
    // path every later statement goes to.
    name = config::globalValue("working dir") + "/" + protocol_;
    // A configuration line is at most 127 characters, so the path fits; a
    // cut path would name another database, so one that doesn't is refused.
    if (name.size() >= sizeof databasePath_)
        throw GenericFailed(EX_CONFIG_SQL_FAILED, "Couldn't open database (" + name + ")");
    // The size check above leaves room for the terminating null, so this copy never cuts the path.
    std::snprintf(databasePath_, sizeof databasePath_, "%s", name.c_str());
}

empressSQL::~empressSQL() = default;

// Doubling each single quote keeps the value inside one literal: O'Brien becomes 'O''Brien'. The
// reserve covers only the two outer quotes; doubled quotes grow the string past it.
std::string empressSQL::quoted(const std::string &value)
{
    std::string out;
    out.reserve(value.size() + 2);
    out += '\'';
    for (char c : value) {
        if (c == '\'')
            out += '\'';
        out += c;
    }
    out += '\'';
    return out;
}

// An empty text becomes the bare keyword NULL rather than '', so the column is left without a
// value.
std::string empressSQL::quotedOrNull(const std::string &value)
{
    return value.empty() ? "NULL" : quoted(value);
}

int empressSQL::call()
{
    // The path goes with every statement, so no handle is kept between calls.
    return mscall(databasePath_, statement_.c_str());
}

void empressSQL::logEngineError()
{
    // When gv_pub is null the logged mroperr is 0. status_ holds the result of the statement that
    // failed.
    syslog(LOG_ERR, "dbname = %s, emperror=%d, mroperr=%d, mrerrmsg=%s", databasePath_, status_,
           gv_pub ? static_cast<int>(gv_pub->errcode) : 0, mrerrmsg());
}

void empressSQL::openDatabase()
{
    statement_ = name;
    error_ = "Couldn't open database (" + statement_ + ")";
    // Opening each table in "u" mode shows that both exist and can be opened before any logging
    // starts. If "fail" fails after "success" opened, mxaclose still closes "success".
    for (const char *table : {"success", "fail"})
        if (mxopen(statement_.c_str(), table, "u") == nullptr) {
            // Nothing may stay open after a failed check either.
            mxaclose();
            throw GenericFailed(EX_CONFIG_SQL_FAILED, error_);
        }
    mxclose("success");
    mxclose("fail");
    mxaclose();
}

void empressSQL::verifyDatabase()
{
    for (const SelfTest &test : selfTests) {
        statement_ = test.statement;
        // Later statements are not run after a failure, and the text thrown names the first
        // failing test.
        if (call() != 0) {
            error_ = test.failure;
            throw GenericFailed(EX_CONFIG_SQL_FAILED, error_);
        }
    }
    syslog(LOG_ERR, "Empress SQL Database and tables passed all tests");
}

// The tables are made before the daemon starts; the back end never makes them.
void empressSQL::createSuccessTable() {}
void empressSQL::createFailTable() {}
void empressSQL::closeDatabase() {}

// The totals argument is not used. The reply text is read no further than its field's fixed size,
// and an empty one is logged as "No Response".
void empressSQL::logFail(totals *)
{
    sqlrow::Stamp when(hostReply_->time);
    std::string response = sqlrow::text(replyText_, sizeof(DeviceSegment::reply_text));
    if (response.empty())
        response = "No Response";
    statement_ = "insert into fail(merchant,card_number,transaction_code,amount,expiry,response,"
                 "date,time,description_code) values (";
    statement_ += quoted(sqlrow::field(segment_->merchant)) + ",";
    statement_ += quoted(sqlrow::field(segment_->cardnum)) + ",";
    statement_ += quoted(sqlrow::transactionCode(segment_->command)) + ",";
    statement_ += quoted(sqlrow::field(segment_->amount)) + ",";
    statement_ += quoted(sqlrow::field(segment_->expiry)) + ",";
    statement_ += quoted(response) + ",";
    statement_ += quoted(when.date) + ",";
    statement_ += quoted(when.time) + ",";
    statement_ += quotedOrNull(sqlrow::field(hostReply_->description_code)) + ")";
    if (call() != 0) {
        error_ = "Problem logging to fail table";
        throw GenericFailed(EX_SQL_FAILED, error_);
    }
}

// product_code and key go into the statement as bare numbers, while transaction_number is quoted
// as text. totals_ keeps t for later calls.
void empressSQL::logSuccess(totals *t, int key)
{
    sqlrow::Stamp when(hostReply_->time);
    totals_ = t;
    statement_ = "insert into success(merchant,authorization,date,time,amount,product_code,"
                 "transaction_code,transaction_number,description_code,card_number,expiry,keynum) "
                 "values (";
    statement_ += quoted(sqlrow::field(segment_->merchant)) + ",";
    statement_ += quotedOrNull(sqlrow::field(hostReply_->authorization)) + ",";
    statement_ += quoted(when.date) + ",";
    statement_ += quoted(when.time) + ",";
    statement_ += quoted(sqlrow::field(segment_->amount)) + ",";
    statement_ += std::to_string(segment_->product_code) + ",";
    statement_ += quoted(sqlrow::transactionCode(segment_->command)) + ",";
    statement_ += quoted(std::to_string(totals_->transaction_number)) + ",";
    statement_ += quotedOrNull(sqlrow::field(hostReply_->description_code)) + ",";
    statement_ += quoted(sqlrow::field(segment_->cardnum)) + ",";
    statement_ += quoted(sqlrow::field(segment_->expiry)) + ",";
    statement_ += std::to_string(key) + ")";
    // status_ is kept so that logEngineError can report the engine's code.
    status_ = call();
    if (status_ != 0) {
        logEngineError();
        error_ = "Problem logging to success table";
        throw GenericFailed(EX_SQL_FAILED, error_);
    }
}

void empressSQL::logVoid(const std::string &key)
{
    // keyNumber turns the key into an integer, so the where clause carries only its decimal
    // digits, never the caller's raw text.
    statement_ = "update success set transaction_code = 'D' where keynum = " +
                 std::to_string(sqlrow::keyNumber(key));
    syslog(LOG_ERR, "Success log Query = %s", statement_.c_str());
    status_ = call();
    if (status_ != 0) {
        logEngineError();
        error_ = "Problem logging to success table";
        throw GenericFailed(EX_SQL_FAILED, error_);
    }
}
