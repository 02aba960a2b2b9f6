// How long one exchange with a clearing house may take, from the plug-in's
// entry to its return, whatever the host repeats: every wait, write and drain
// on the line ends by then. The daemon's shutdown gives a device in a call its
// dial, this limit and kRecordSeconds for what follows the exchange, so that a
// device is never ended between the host's booking and its record.
#pragma once

#include <string>

namespace tolv {

// The global keys that change the limits, and their defaults in seconds.
inline constexpr const char *kTransactionLimitKey = "transaction limit";
inline constexpr const char *kBatchCloseLimitKey = "batch close limit";
inline constexpr unsigned kTransactionLimit = 140;
inline constexpr unsigned kBatchCloseLimit = 560;
inline constexpr unsigned kLongestLimit = 3600;

// After the exchange: the record (the merchant's files, up to 30 s of an SQL
// server), the hang-up, the modem's reset and the client's answer.
inline constexpr unsigned kRecordSeconds = 40;
// What an mSQL back end may add to a record: the count before the insert,
// and after a lost answer a new session, the old one's end and the lookup,
// each within the layer's 30 s limit.
inline constexpr unsigned kLostAnswerSeconds = 190;
// All statements of one record to an mSQL back end's server together, and the
// retries after a lost answer: within what the shutdown gives the record,
// with 30 s left for the merchant's files, the hang-up and the answer.
inline constexpr unsigned kSQLRecordSeconds = 200;
static_assert(kSQLRecordSeconds + 30 <= kRecordSeconds + kLostAnswerSeconds, "an mSQL record outlasts the shutdown");

// A batch close sends what makes the host close its batch only while this
// much of its limit is left, for the write and the waits for the answer:
// vesk's record 81 (its write 15 s, the answer's STX 40 s and text 45 s) and
// calvora's 70 record after the upload (its write and its drain 15 s each,
// the verdict 50 s). A `batch close limit` not above it could never close a
// batch of the protocol, so the daemon refuses it at start.
inline constexpr unsigned kVeskRecord81Seconds = 100;
inline constexpr unsigned kCalvoraLast70Seconds = 80;

// The limit a configured value gives (the key's text, "" when absent): whole
// seconds from 1 to kLongestLimit, otherwise the default.
unsigned exchangeLimit(const std::string &configured, bool batchClose);

}  // namespace tolv
