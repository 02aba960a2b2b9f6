// settle: the batch close.
#include "toolflow.h"

int main(int argc, char **argv)
{
    if (argc != 2)
        return toolUsage("\nUsage: settle <merchant>\n",
                         "Example: settle dralo\n");
    transaction t = emptyTransaction(CMD_SETTLE);
    // The merchant is the only field filled; the rest of the record stays zero.
    fillField(t.merchant, argv[1]);
    return sendTransaction(t);
}
