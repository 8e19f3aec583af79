/*
 * Entry point: RunProcess's result becomes the exit status.
 */
#include "core/Process.h"

int main(int argc, char** argv)
{
    return vesk::RunProcess(argc, argv);
}
