// Empress library interface, served by SQLite.
//
// The daemon's Empress back end was written against the Empress library. This
// library offers the operations that back end uses on top of SQLite: a
// database path names one SQLite file, which must exist (nothing here creates
// a database or a table). Every call opens the file, does its work and closes
// it again, waiting on a database that another process holds locked.
//
// mscall also takes the Empress form of an insert with its values unbracketed,
// "insert into t(a,b) values x, y", besides the bracketed SQL form.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The library's status record.
typedef struct empress_status {
    int32_t status;  // result of the last call: 0 or the failure's code
    int32_t errcode; // code of the last error (the SQLite result code)
} empress_status;

extern empress_status *gv_pub;

// When 0 (the default) a failed table operation prints its error and ends the
// process; when 1 the operation reports it through its result.
extern int mxerret;

// Milliseconds a call waits for a database that another process has locked.
#define EMPRESS_BUSY_TIMEOUT_MS 30000

int msinit(void);
// Opens a table of a database; mode "u" for update, "r" for reading.
// Returns a handle, or 0 when the table cannot be opened so.
void *mxopen(const char *database, const char *table, const char *mode);
// Closes the earliest table still open under this name.
int mxclose(const char *table);
// Closes every table still open.
void mxaclose(void);
// Carries out one statement on the database: 0 on success, else the code of
// the failure, whose text mrerrmsg gives.
int mscall(const char *database, const char *statement);
const char *mrerrmsg(void);

#ifdef __cplusplus
}
#endif
