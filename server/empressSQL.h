// SQL back end for an Empress database: the database of a protocol is the
// path "working dir" + "/" + protocol, and every statement is one call on that
// path, so nothing stays open between calls.
#pragma once

#include <string>

#include "SQL.h"
#include "records.h"

class empressSQL : public SQL {
public:
    // segment is the address of the device's DeviceSegment.
    empressSQL(transaction *segment, const std::string &protocol);
    ~empressSQL() override;
    empressSQL(const empressSQL &) = delete;
    empressSQL &operator=(const empressSQL &) = delete;

    void openDatabase() override;
    void verifyDatabase() override;
    void createSuccessTable() override;
    void createFailTable() override;
    void logFail(totals *t) override;
    void logSuccess(totals *t, int key) override;
    void logVoid(const std::string &key) override;
    void closeDatabase() override;

    // A text as an SQL string literal: quotes doubled, nothing else changed.
    static std::string quoted(const std::string &value);
    // The literal of a text, or NULL when the text is empty.
    static std::string quotedOrNull(const std::string &value);

private:
    // Runs the statement in statement_; the engine's result.
    int call();
    // The "dbname = ..." line that precedes a failed success-table statement.
    void logEngineError();

    transaction *segment_;
    const char *replyText_;
    const hostReply *hostReply_;
    totals *totals_;
    std::string protocol_;
    std::string error_;
    // Held as a string: a statement whose values need escaping can be longer
    // than any fixed buffer.
    std::string statement_;
    char databasePath_[256];
    int status_;
};
