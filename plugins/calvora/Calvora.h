// The clearing house "calvora": online sale authorisation (Ctransmit) and the
// batch upload of the success log at the close (Csettle). One object lives for
// one call of an entry function.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

#include <sys/stat.h>

#include "copy.h"
#include "line.h"
#include "records.h"

class Calvora {
public:
    Calvora(transaction *segment, int line, ::totals *totals, int successFd);
    Calvora(const Calvora &) = delete;
    Calvora &operator=(const Calvora &) = delete;

    int Ctransmit();
    int Csettle();

    static int lrc(const char *buf, int n);
    static int lrc2(const char *buf, int n);

    // Batch upload helpers.
    int getlogline();
    // Field n of the current line into dest (width characters and a NUL);
    // *cut, when given, tells whether the field was longer than width.
    int getlinevalue(int n, char *dest, std::size_t width, bool *cut = nullptr);
    enum class Rje { failed, skipped, built };
    Rje createRJE(unsigned char *check);
    int endRJE();

    // Widths of the success-log fields that the upload reads.
    static constexpr std::size_t kCodeWidth = 1;     // field 4
    static constexpr std::size_t kCardWidth = sizeof(transaction::cardnum);  // field 5, whole
    static constexpr std::size_t kAmountWidth = 9;   // field 7
    static constexpr std::size_t kTimeWidth = 15;    // field 8
    static constexpr std::size_t kNumberWidth = 4;   // field 9
    static constexpr std::size_t kAuthWidth = 6;     // field 10
    static constexpr std::size_t kDescWidth = 4;     // field 11

    static constexpr int kRecord70Length = 72;
    static constexpr int kRjeLength = 63;

    // Time limits of the dialogue, in seconds.
    static constexpr unsigned kSaleEnqWait = 15;
    static constexpr unsigned kSaleWrite = 9;
    static constexpr unsigned kSaleReply = 45;
    static constexpr unsigned kSettleEnqWait = 40;
    static constexpr unsigned k70Write = 15;
    static constexpr unsigned k70Ack = 40;
    static constexpr unsigned kAckRead = 30;
    static constexpr unsigned kStxWrite = 3;
    static constexpr unsigned kRecordWrite = 15;
    static constexpr unsigned kDrain = 15;          // our choice: as long as the record's write
    static constexpr unsigned kBlockEndWrite = 4;   // our choice: like the other block-end writes
    static constexpr unsigned kBlockAck = 50;
    static constexpr unsigned kLastWrite = 4;
    static constexpr unsigned kLastZXWait = 55;
    static constexpr unsigned kLastZXRead = 45;
    static constexpr unsigned kVerdictWait = 50;

private:
    transaction *transaction_;
    char *replyText_;
    hostReply *hostReply_;
    volatile char *cancelFlag_;
    ::totals *totals_;
    int successFd_;
    int runningCheck_;         // block check of the upload block being sent
    int uploadCount_;          // records to upload
    char *logImage_;           // the success log read into memory
    int logPosition_;          // next unread byte of the log image
    char line_[256];           // current success-log line
    int lineFd_;
    unsigned char byte_;       // single bytes read from or written to the line
    struct stat logStatus_;
    char message_[256];        // the sale request or the 70 record
    int messageLength_;
    int record70Length_;
    char reply_[256];          // STX, text, ETX, block check; or a five-byte acknowledgement
    int replyIndex_;           // reply position; during the upload, the block end
    char uploadRecord_[128];
    int uploadRecordLength_;
    time_t recordTime_;
    struct tm recordTm_;
    tolv::Line serial_;        // the line with the segment's cancel flag

    DeviceSegment *segment() const { return reinterpret_cast<DeviceSegment *>(transaction_); }
    std::string merchantKey(const char *key) const;
    void setReply(const char *text);
    void setReplyLogged(const char *text);

    bool fitsUpload();
    int buildSale();
    int awaitReply();
    int evaluateSale(int etx);
    void build70();
    int checkZX(bool logBad, bool logLrc);
    int send70(tolv::Repeats &resends);
    int uploadPass();
    int sendRecord(tolv::CopyFile &copy);
    int verdict(bool &zxSeen);

    int failed(const char *text, bool logged);
    bool writeByte(unsigned char c, unsigned seconds);
};
