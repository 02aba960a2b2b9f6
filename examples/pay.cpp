// A merchant program: one sale through the local server.
//   c++ -o pay pay.cpp -ltolvane -Wl,-rpath,/usr/local/lib
#include <tolvane/libtolvane.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 5)
        return std::puts("usage: pay <merchant> <card number> <expiry> <amount>"), 2;
    transaction t{};
    t.command = CMD_SALE;
    std::strncpy(t.merchant, argv[1], 31), std::strncpy(t.cardnum, argv[2], 31);
    std::strncpy(t.expiry, argv[3], 4), std::strncpy(t.amount, argv[4], 11);
    int s = tolvConnect(nullptr);  // the local socket "/dev/tolvane"
    response r = s == -1 ? response{-1, {}} : tolvTransmit(s, &t);
    if (r.response == -2)
        r = tolvQuery(s);  // queued: wait for the clearing house's answer
    std::printf("%s %s\n", r.response == 'S' ? "approved:" : "refused:", s == -1 ? tolvErrMsg : r.data);
    return r.response == 'S' ? 0 : 1;
}
