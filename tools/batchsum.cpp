// batchsum: a totals inquiry to the clearing house.
#include "toolflow.h"

int main(int argc, char **argv)
{
    if (argc != 3)
        return toolUsage("\nUsage: batchsum <merchant> <level code>\n",
                         "Example: batchsum dralo 5\n");
    transaction t = emptyTransaction(CMD_BATCHSUM);
    fillField(t.merchant, argv[1]);
    t.host_total_level = argv[2][0]; // only the first character; an empty level sends 0
    return sendTransaction(t);
}
