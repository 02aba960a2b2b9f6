// Fixed-layout records and codes shared by the daemon, its device processes,
// the plug-ins, the client library and the tools. Every record here crosses a
// process or file boundary as its raw bytes, so the layouts are pinned below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

enum COMMAND : char {
    CMD_SALE = 1,
    CMD_REFUND = 2,
    CMD_VOID = 3,
    CMD_RESERVE = 4,
    CMD_SETTLE = 5,
    CMD_ADDRCHECK_ZIP = 6,
    CMD_ADDRCHECK_STREET = 7,
    CMD_ADDRCHECK_BOTH = 8,
    CMD_BATCHSUM = 9,
    CMD_VOUCH = 10,
};

enum PROTOCOL : char {
    SRV_TRANSMIT = 10,
    SRV_CLOSE = 11,
    SRV_CANCEL = 12,
    SRV_QUERY_RESULT = 13,
    SRV_ETA_RESULT = 14,
    SRV_FINISHED = 15,
    SRV_LOG = 16,
    CHLD_ACKCOM = 17,
    CHLD_RESULT = 18,
    CHLD_ACKCAN = 19,
    CHLD_CANCEL = 20,
    LIB_TRANSMIT = 21,
    LIB_QUERY = 22,
    LIB_ETA = 23,
    LOG_DONE = 24,
};

enum ccard_type_ty {
    ccard_type_unknown = 0,
    ccard_type_mastercard = 1,
    ccard_type_visa = 2,
    ccard_type_amex = 3,
    ccard_type_diners = 4,
    ccard_type_discover = 5,
    ccard_type_enroute = 6,
    ccard_type_jcb = 7,
    ccard_type_bankcard = 8,
};

enum ccard_error_ty {
    ccard_error_none = 0,
    ccard_error_type_unknown = 1,
    ccard_error_non_numeric = 2,
    ccard_error_too_long = 3,
    ccard_error_length_incorrect = 4,
    ccard_error_checksum = 5,
};

// Request record: the same 312 bytes at the tool, the server, the device
// segment and the plug-in. Constructing one clears nothing (senders clear it).
struct transaction {
    char merchant[32];
    char command;
    char protocol;
    char cardnum[32];
    char expiry[5];
    char amount[12];
    char auth[16];
    char operator_id[4];
    char terminal_id[21];
    int32_t product_code;
    char ctype;
    char referencenum[8];
    char st_address[128];
    char zip[16];
    char avsop[7];
    char position[16];
    char host_total_level;
    char from_date[7];

    bool operator==(const transaction &o) const { return std::memcmp(this, &o, sizeof *this) == 0; }
    bool operator!=(const transaction &o) const { return !(*this == o); }
};

struct response {
    signed char response;
    char data[128];
};

struct hostReply {
    int32_t time;
    char authorization[7];
    char description_code[5];
    char ritid[16];
    char ltd[7];
    char rrn[13];
    char raci;
    char authsc;
    char rcc[3];
    char vcc[5];
    char tsn[5];
    char avs_code;
};

struct DeviceSegment {
    transaction request;
    char reply_text[128];
    int32_t reply_code;
    char cancel_flag;
    // How far the device has come with the request in service, so that the
    // daemon can tell a client what the books hold when the device ends
    // before its answer (DEVICE_*). Cleared by the daemon as it hands a
    // request over. Lies in room the layout leaves unused.
    char progress;
    char unused1_[2];
    hostReply host_reply;
    // The sequence number drawn for the request in service, -1 when none.
    int32_t sequence_number;
    char unused2_[3576];
};

// DeviceSegment.progress: nothing went to the host yet; the host may have the
// request and the books may or may not hold its outcome; the outcome in
// reply_code and reply_text is recorded and is the one the client hears.
enum : char {
    DEVICE_BEFORE_CALL = 0,
    DEVICE_IN_CALL = 1,
    DEVICE_RECORDED = 2,
};

struct totals {
    int32_t transaction_number;
    int32_t batch_number;
    int32_t return_count;
    int32_t return_total;
    int32_t sale_count;
    int32_t sale_total;
    int32_t card_total[9];
};

// A device's pipe ends: [0] read end, [1] write end of each direction.
struct pipes {
    int fromChild[2];
    int toChild[2];
};

struct shmem {
    int id;
    void *address;
};

struct merchantInfo {
    int errorsFd;
    int successFd;
    int totalsFd;
    ::totals *totals;
};

// Commands that carry a card: its number and expiry, an amount in cents and
// a card type. The client library checks these fields; the daemon refuses a
// request whose amount or card type would corrupt the books.
inline bool isCardCommand(int cmd)
{
    return cmd == CMD_SALE || cmd == CMD_REFUND || cmd == CMD_RESERVE || cmd == CMD_ADDRCHECK_ZIP ||
           cmd == CMD_ADDRCHECK_STREET || cmd == CMD_ADDRCHECK_BOTH || cmd == CMD_VOUCH;
}

// Text length of a fixed field that may arrive without its NUL.
template <std::size_t N>
inline std::size_t fieldLen(const char (&f)[N]) { return strnlen(f, N); }

#define TOLV_OFFSET(T, f, o) static_assert(offsetof(T, f) == (o), #T "." #f " offset")

TOLV_OFFSET(transaction, merchant, 0);
TOLV_OFFSET(transaction, command, 32);
TOLV_OFFSET(transaction, protocol, 33);
TOLV_OFFSET(transaction, cardnum, 34);
TOLV_OFFSET(transaction, expiry, 66);
TOLV_OFFSET(transaction, amount, 71);
TOLV_OFFSET(transaction, auth, 83);
TOLV_OFFSET(transaction, operator_id, 99);
TOLV_OFFSET(transaction, terminal_id, 103);
TOLV_OFFSET(transaction, product_code, 124);
TOLV_OFFSET(transaction, ctype, 128);
TOLV_OFFSET(transaction, referencenum, 129);
TOLV_OFFSET(transaction, st_address, 137);
TOLV_OFFSET(transaction, zip, 265);
TOLV_OFFSET(transaction, avsop, 281);
TOLV_OFFSET(transaction, position, 288);
TOLV_OFFSET(transaction, host_total_level, 304);
TOLV_OFFSET(transaction, from_date, 305);
static_assert(sizeof(transaction) == 312, "transaction size");

TOLV_OFFSET(response, response, 0);
TOLV_OFFSET(response, data, 1);
static_assert(sizeof(response) == 129, "response size");

TOLV_OFFSET(hostReply, time, 0);
TOLV_OFFSET(hostReply, authorization, 4);
TOLV_OFFSET(hostReply, description_code, 11);
TOLV_OFFSET(hostReply, ritid, 16);
TOLV_OFFSET(hostReply, ltd, 32);
TOLV_OFFSET(hostReply, rrn, 39);
TOLV_OFFSET(hostReply, raci, 52);
TOLV_OFFSET(hostReply, authsc, 53);
TOLV_OFFSET(hostReply, rcc, 54);
TOLV_OFFSET(hostReply, vcc, 57);
TOLV_OFFSET(hostReply, tsn, 62);
TOLV_OFFSET(hostReply, avs_code, 67);
static_assert(sizeof(hostReply) == 68, "hostReply size");

TOLV_OFFSET(DeviceSegment, request, 0);
TOLV_OFFSET(DeviceSegment, reply_text, 312);
TOLV_OFFSET(DeviceSegment, reply_code, 440);
TOLV_OFFSET(DeviceSegment, cancel_flag, 444);
TOLV_OFFSET(DeviceSegment, progress, 445);
TOLV_OFFSET(DeviceSegment, host_reply, 448);
TOLV_OFFSET(DeviceSegment, sequence_number, 516);
static_assert(sizeof(DeviceSegment) == 4096, "DeviceSegment size");

TOLV_OFFSET(totals, transaction_number, 0);
TOLV_OFFSET(totals, batch_number, 4);
TOLV_OFFSET(totals, return_count, 8);
TOLV_OFFSET(totals, return_total, 12);
TOLV_OFFSET(totals, sale_count, 16);
TOLV_OFFSET(totals, sale_total, 20);
TOLV_OFFSET(totals, card_total, 24);
static_assert(offsetof(totals, card_total) + 4 * ccard_type_visa == 32, "visa card_total at 32");
static_assert(sizeof(totals) == 60, "totals size");

#undef TOLV_OFFSET
