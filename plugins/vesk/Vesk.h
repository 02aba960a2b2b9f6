// The vesk clearing house: transactions (sale, refund, void) and the batch
// close with its review report. One object serves one call of an entry
// function and is dropped when it returns.
#pragma once

#include <cstddef>
#include <string>

#include "line.h"
#include "records.h"
#include "reply.h"

class Vesk {
public:
    Vesk(transaction *segment, int line, totals *merchantTotals, int successLog);
    ~Vesk();
    Vesk(const Vesk &) = delete;
    Vesk &operator=(const Vesk &) = delete;

    int Vtransmit();
    int getReference();
    int Vsettle();
    int review();

    static int lrc(const unsigned char *buf, int n);
    static int lrc2(const unsigned char *buf, int n);

    static constexpr std::size_t BUFSIZE = 256;

private:
    // Request buffer. Building stops at the first field that would not fit,
    // and the request is then refused before anything is sent.
    void clearRequest();
    void put(const char *text, std::size_t n);
    void put(const std::string &text);
    void putByte(unsigned char c);
    void buildHeader();
    bool buildRecord(const char *code, const char *last);
    bool finishRequest();

    // Steps of the dialogue; each returns 0, -1 or -2.
    int waitForEnq(unsigned seconds, bool logOthers);
    int sendRequest();
    int readReply();
    int acknowledge();
    int evaluate();
    int exchange(const char *code);
    int evaluateRecord(bool record80);
    const char *findFs(const char *from) const;
    bool hostAmount(long long &amount);
    void writeReview(const char *text, std::size_t n);

    // A step that did not deliver: -2 when the client has gone, otherwise the
    // step's text (logged when asked) and -1.
    int failed(const char *text, bool log);
    void setReply(const char *text);
    std::string merchantValue(const char *key) const;

    tolv::Segment seg_;
    transaction *request_;
    totals *totals_;
    int successLog_;
    tolv::Line line_;
    std::string workDir_;

    unsigned char requestBuf_[BUFSIZE];
    std::size_t requestLen_;
    bool requestOverflow_;
    // Where the card number stands in the request, so that the log hides it.
    std::size_t cardOffset_;
    std::size_t cardLength_;

    unsigned char replyBuf_[BUFSIZE];
    std::size_t replyLen_;
    std::size_t replyReceived_;  // bytes after STX through ETX, stored or not
    std::size_t replyEtx_;       // index of the ETX in a record reply

    char fieldBuf_[BUFSIZE];
    char textBuf_[BUFSIZE];
    unsigned char cell_;
    long responseCode_;
    int reviewFd_;
    bool reviewEndless_;  // the review ended at its page bound
};
