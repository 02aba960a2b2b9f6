// What every plug-in writes back into the device segment.
#pragma once

#include <cstddef>

#include "records.h"

namespace tolv {

inline constexpr char kInterrupted[] = "Interrupted by client";

// Pointers to the segment fields at their fixed offsets from its base.
struct Segment {
    explicit Segment(transaction *base);

    transaction *request;
    char *replyText;          // base + 312
    int32_t *replyCode;       // base + 440
    volatile char *cancelFlag;  // base + 444
    ::hostReply *hostReply;   // base + 448
};

// Copies text into the 128-byte reply_text, cut to 127 characters and a NUL.
void setReplyText(char *replyText, const char *text);
void setReplyText(char *replyText, const char *text, std::size_t length);

// The last step of every entry function: a result of -2 always ends with
// "Interrupted by client", whatever text the plug-in had set.
int finishEntry(int result, char *replyText);

}  // namespace tolv
