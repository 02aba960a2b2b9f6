/*
 * Binds a Segment's pointers to fixed offsets in the device segment and writes reply texts into
 * its reply_text field, cut to fit and closed with a NUL; finishEntry runs last in an entry and
 * replaces the text when the result is -2.
 */
#include "reply.h"

#include <cstddef>
#include <cstring>

namespace tolv {

Segment::Segment(transaction *base)
{
    auto *seg = reinterpret_cast<DeviceSegment *>(base);
    // Any change to DeviceSegment's layout that moves these fields stops the build.
    static_assert(offsetof(DeviceSegment, reply_text) == 312 && offsetof(DeviceSegment, cancel_flag) == 444 &&
                  offsetof(DeviceSegment, host_reply) == 448);
    request = &seg->request;
    replyText = seg->reply_text;
    replyCode = &seg->reply_code;
    cancelFlag = &seg->cancel_flag;
    hostReply = &seg->host_reply;
}

void setReplyText(char *replyText, const char *text, std::size_t length)
{
    constexpr std::size_t room = sizeof(DeviceSegment::reply_text) - 1;
    std::size_t n = strnlen(text, length < room ? length : room);
    // memmove allows text to overlap replyText.
    std::memmove(replyText, text, n);
    replyText[n] = '\0';
}

void setReplyText(char *replyText, const char *text) { setReplyText(replyText, text, std::strlen(text)); }

int finishEntry(int result, char *replyText)
{
    if (result == -2)
        setReplyText(replyText, kInterrupted);
    return result;
}

}  // namespace tolv
