// The clearing house "kiv": one request and one reply per transaction on the
// dialled line, ended by our ACK and the host's EOT. The batch close needs no
// call. One object serves one call of an entry function.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

#include "line.h"
#include "records.h"

class Kiv {
public:
    Kiv(transaction *segment, int line, totals *merchantTotals, int successLog);
    Kiv(const Kiv &) = delete;
    Kiv &operator=(const Kiv &) = delete;

    int KivTransmit();
    int KivSettle();

    // Index just past the token's FS, or -1 when the token cannot be taken.
    int tokenParse(int index);

    static int lrc(const unsigned char *buf, int n);
    static int lrc2(const unsigned char *buf, int n);

    static constexpr std::size_t BUFSIZE = 256;

    // Time limits of the dialogue, in seconds.
    static constexpr unsigned kEnqWait = 30;
    static constexpr unsigned kWriteWait = 30;
    static constexpr unsigned kReplyStart = 30;
    static constexpr unsigned kReplyBody = 45;
    static constexpr unsigned kAckWrite = 1;
    static constexpr unsigned kNakWrite = 1;  // one byte, like the ACK
    static constexpr unsigned kEotWait = 30;

private:
    bool buildRequest();
    void put(const char *text, std::size_t n);
    void put(const char *text);
    void putByte(unsigned char c);
    void putField(const char *field, std::size_t width);
    void putCardTokens(char type);
    std::string merchantValue(const char *key) const;

    int sendRequest();
    // A step that did not deliver: -2 when the client has gone, otherwise
    // the step's text and -1.
    int failed(const char *text);
    int evaluate();
    void takeAuthorization();
    bool approvedByR() const;

    transaction *request_;
    char *replyText_;
    int32_t *replyCode_;
    hostReply *hostReply_;
    totals *totals_;
    int successLog_;
    tolv::Line serial_;  // the line with the segment's cancel flag
    std::tm now_;

    unsigned char requestBuf_[BUFSIZE];
    std::size_t requestLen_;
    bool requestOverflow_;
    bool badCharacter_;

    unsigned char replyBuf_[BUFSIZE];
    int etxIndex_;  // index of the reply's ETX in replyBuf_

    unsigned char cell_;

    char dText_[32];
    char hText_[16];
    char lText_[16];
    char mText_[32];
    char rText_[8];
    char jLetter_;
    bool gsSeen_;
};
