// The interface through which Log copies outcomes into an SQL database. The
// back ends (mSQL, Empress) derive from it; each device process has at most one.
#pragma once

#include <string>

#include "records.h"

class SQL {
public:
    SQL() : name() {}
    virtual ~SQL() {}

    virtual void openDatabase() = 0;
    virtual void verifyDatabase() = 0;
    virtual void createSuccessTable() = 0;
    virtual void createFailTable() = 0;
    // One row in `fail` for the transaction in the segment.
    virtual void logFail(totals *t) = 0;
    // One row in `success`, keyed by `key` (field 21 of the log record).
    virtual void logSuccess(totals *t, int key) = 0;
    // Marks the `success` row whose keynum is `key` (decimal text) as voided.
    virtual void logVoid(const std::string &key) = 0;
    virtual void closeDatabase() = 0;

    std::string name;
};
