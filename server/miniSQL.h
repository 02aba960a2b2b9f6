// SQL back end for an mSQL database server: one database per protocol, named
// after the protocol, holding the tables success and fail.
#pragma once

#include <string>

#include "SQL.h"
#include "exceptions.h"
#include "msql.h"
#include "records.h"

class miniSQL : public SQL {
public:
    // segment is the address of the device's DeviceSegment. Nothing is sent yet.
    miniSQL(transaction *segment, const std::string &protocol);
    ~miniSQL() override;
    miniSQL(const miniSQL &) = delete;
    miniSQL &operator=(const miniSQL &) = delete;

    void openDatabase() override;
    void verifyDatabase() override;
    void createSuccessTable() override;
    void createFailTable() override;
    void logFail(totals *t) override;
    void logSuccess(totals *t, int key) override;
    void logVoid(const std::string &key) override;
    void closeDatabase() override;

    // A text as an mSQL string literal, quotes included: a quote or a
    // backslash is preceded by a backslash, so the value can't end its literal.
    static std::string quoted(const std::string &value);

private:
    // Sends one statement; -1 from the server throws code with its reason.
    void send(const std::string &statement, ErrorCode code);
    // Sends a statement that stores a row (or marks one) and throws
    // EX_SQL_FAILED when it fails. When its answer is lost, `lookup`, a
    // select of the rows like it, counted before and after, decides whether
    // it is sent once more, and a line names the row by `what`; with no
    // lookup it is sent once more.
    void store(const std::string &statement, const std::string &lookup, const std::string &what);
    // The rows a select returns, or -1.
    int count(const std::string &lookup);
    // Sends a table's DDL, a second time when the first failed.
    void create(const char *statement);

    int sock_;
    bool connected_;
    std::string protocol_;
    transaction *request_;
    const char *replyText_;
    const hostReply *hostReply_;
    // Scratch state of verifyDatabase.
    m_result *result_;
    m_row row_;
    std::string message_;
};
