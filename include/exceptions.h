// Exceptions thrown for every fatal condition of the daemon and of a device
// process; caught at the top of the process, which logs why() and ends.
#pragma once

#include <string>
#include <utility>

// Values count from 0 in declaration order, so inserting a member before EX_TERM_SIGNAL shifts the
// values checked below and fails the static_assert.
enum ErrorCode {
    EX_GENERIC_ERROR = 0,
    EX_INITIALIZE_ERROR,
    EX_INITIPC_FAILED,
    EX_IPC_FAILED,
    EX_STARTLOG_FAILED,
    EX_MAKESECURE_FAILED,
    EX_MAKELOCKS_FAILED,
    EX_CONFIG_FAILED,
    EX_CONFIG_ENOEXIST,
    EX_OPEN_FAILED,
    EX_PIPE_FAILED,
    EX_PIPE_SIGNAL,
    EX_SQL_FAILED,
    EX_CONFIG_SQL_FAILED,
    EX_CHILD_DIE,
    EX_MMAP_FAILED,
    EX_MODEM_FAILED,
    EX_MODEM_BUSY,
    EX_MODEM_INUSE,
    EX_LIB_FAILED,
    EX_SIGNAL_FAILED,
    EX_SELECT_FAILED,
    EX_TCPINIT_FAILED,
    EX_CHILD_DIED,
    EX_ACCEPT_FAILED,
    EX_LIBREAD_FAILED,
    EX_SOCKET_FAILED,
    EX_STAT_FAILED,
    EX_PROTOCOL_FAILED,
    EX_NO_DATABASE,
    EX_VOIDLOG_FAILED,
    EX_SSL_FAILED,
    EX_TERM_SIGNAL,
};
static_assert(EX_CONFIG_FAILED == 7 && EX_MMAP_FAILED == 15 && EX_SIGNAL_FAILED == 20 &&
                  EX_NO_DATABASE == 29 && EX_TERM_SIGNAL == 32,
              "ErrorCode values are fixed");

// Carries a code and a reason; either can be changed after construction through the setters.
class TolvEx {
public:
    TolvEx(ErrorCode code, std::string reason) : error_(code), reason_(std::move(reason)) {}
    // Returns a copy of the reason, so the caller's text outlives the exception.
    std::string why() const { return reason_; }
    ErrorCode GetExCode() const { return error_; }
    void SetExErrorCode(ErrorCode code) { error_ = code; }
    void SetExReason(std::string reason) { reason_ = std::move(reason); }

private:
    ErrorCode error_;
    std::string reason_;
};

// Adds no state, only a type that a handler can catch apart from other TolvEx exceptions.
class GenericFailed : public TolvEx {
public:
    GenericFailed(ErrorCode code, std::string reason) : TolvEx(code, std::move(reason)) {}
};
