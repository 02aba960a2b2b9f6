// addrcheck: an address check by zip code.
#include "toolflow.h"

int main(int argc, char **argv)
{
    // Exactly five arguments after the program name are required; any other count prints the usage
    // and exits with 255.
    if (argc != 6)
        return toolUsage("\nUsage: addrcheck <merchant> <card number> <expiry> <amount> <zip/postal>\n",
                         "Example: addrcheck test 1234567891234 1299 5.00 12345\n");
    transaction t = emptyTransaction(CMD_ADDRCHECK_ZIP);
    fillField(t.merchant, argv[1]);
    fillField(t.cardnum, argv[2]);
    fillField(t.expiry, argv[3]);
    fillField(t.amount, argv[4]);
    fillField(t.zip, argv[5]);
    // No auth field is filled here, so it goes out all zero.
    return sendTransaction(t);
}
