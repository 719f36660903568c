/*
 * Program entry that hands the arguments to velmora::run.
 */
#include "platform/linux/run.h"

int main(int argc, char** argv) {
    velmora::run(argc, argv);
}
