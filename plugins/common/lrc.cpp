#include "lrc.h"

namespace tolv {

namespace {

// The result is the byte widened with its sign, as the hosts' old C code did;
// only the low byte is ever sent or compared.
int xorRange(const unsigned char *buf, int from, int to)
{
    unsigned char check = 0;
    for (int i = from; i <= to; ++i)
        check ^= buf[i];
    return static_cast<signed char>(check);
}

}  // namespace

int lrc(const unsigned char *buf, int n) { return xorRange(buf, 1, n); }
int lrc(const char *buf, int n) { return lrc(reinterpret_cast<const unsigned char *>(buf), n); }
int lrc2(const unsigned char *buf, int n) { return xorRange(buf, 0, n); }
int lrc2(const char *buf, int n) { return lrc2(reinterpret_cast<const unsigned char *>(buf), n); }

}  // namespace tolv
